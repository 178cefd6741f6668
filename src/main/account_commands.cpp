#include "main/account_commands.hpp"

#include <optional>
#include <utility>

#include "account.hpp"
#include "credentials.hpp"

namespace commands {

Result<std::string> sign_in(desktop_state::Backend& backend, const std::string& username,
                            const std::string& password, bool remember) {
  const desktop_state::ReleaseBusy release_busy{backend};

  auto signed_in = account::login(username, password, remember);
  if (!signed_in) return signed_in.failure();

  // The marker comes before the credential store: when it cannot be written the sign-in fails
  // with nothing stored, so the next start does not sign in a pilot this one was told failed.
  if (auto marked = credentials::mark_session_choice(backend.base_dir); !marked) return marked.failure();
  // An unticked box also removes a token saved by an earlier remembered sign-in.
  const auto stored = credentials::remember_token(remember ? std::optional(signed_in->token) : std::nullopt);
  {
    auto data = backend.data();
    data->remembered = remember && stored.ok();
    data->account = std::move(*signed_in);
  }
  return stored ? std::string() : stored.error();
}

Result<void> sign_out(desktop_state::Backend& backend) {
  if (!backend.begin()) return fail("Finish the current session before signing out.");
  const desktop_state::ReleaseBusy release_busy{backend};

  // The marker first, as for sign-in: a sign-out that fails on it keeps the saved token, so the
  // pilot stays signed in and remembered, as the snapshot still shows.
  if (auto marked = credentials::mark_session_choice(backend.base_dir); !marked) return marked.failure();
  if (auto cleared = credentials::remember_token(std::nullopt); !cleared) return cleared.failure();
  auto data = backend.data();
  data->account.reset();
  return {};
}

}  // namespace commands
