#pragma once
// Signs the pilot back in at start-up with the saved session token, in the background, while the
// launcher reports itself busy.

#include <memory>
#include <optional>
#include <string>

#include "desktop_state.hpp"

namespace session_restore {

// Resumes the session of `token` (absent: nothing to restore) and stores the account, or the
// failure as the notice; `from_legacy` tells that the token came from the legacy session file and
// must be copied into the credential store. With a token, clears `busy` (which start-up set for
// it) as its last step on every path; without one, leaves `busy` to whoever holds it.
void restore_session(std::optional<std::string> token, std::shared_ptr<desktop_state::Backend> backend,
                     bool from_legacy);

}  // namespace session_restore
