#include "main/session_restore.hpp"

#include <utility>

#include "account.hpp"
#include "credentials.hpp"

namespace session_restore {
namespace {

void resume_and_store(const std::string& token, desktop_state::Backend& backend, bool from_legacy) {
  auto resumed = account::resume(token);
  if (!resumed) {
    auto data = backend.data();
    data->notice = resumed.error();
    return;
  }
  bool remembered = true;
  // A legacy token moves into the credential store; only once it is there does the marker end the
  // migration, so a failed copy leaves the legacy file to be read again at the next start.
  if (from_legacy && !credentials::remember_token(resumed->token)) {
    remembered = false;
  } else {
    (void)credentials::mark_session_choice(backend.base_dir);  // a failed marker write is not reported
  }
  auto data = backend.data();
  data->account = std::move(*resumed);
  data->remembered = remembered;
}

}  // namespace

void restore_session(std::optional<std::string> token, std::shared_ptr<desktop_state::Backend> backend,
                     bool from_legacy) {
  if (!backend) return;
  // Start-up set `busy` only when there was a token to restore. Without one, the flag may already
  // belong to an operation the page started meanwhile, so it is left alone.
  if (!token) return;
  const desktop_state::ReleaseBusy release_busy{*backend};
  try {
    resume_and_store(*token, *backend, from_legacy);
  } catch (...) {
    // Nothing may escape a detached thread; the launcher simply starts signed out.
  }
}

}  // namespace session_restore
