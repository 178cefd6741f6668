#pragma once
// Signing the pilot in and out: the account service, the saved token in the credential store, the
// session-choice marker, and the account in the shared state.

#include <string>

#include "desktop_state.hpp"
#include "result.hpp"

namespace commands {

// The blocking work of `sign_in`, run while the caller holds `busy`; clears `busy` on every path
// before it returns. Succeeds with a warning about the saved sign-in, or with the empty text.
// Writes the session-choice marker before it touches the credential store, and fails on it with
// nothing changed.
Result<std::string> sign_in(desktop_state::Backend& backend, const std::string& username,
                            const std::string& password, bool remember);

// Writes the marker, forgets the saved token and drops the account; a failure keeps the account,
// and a failed marker write also keeps the token. Holds `busy` while it works, so it never runs
// beside a sign-in, an install or a game session.
Result<void> sign_out(desktop_state::Backend& backend);

}  // namespace commands
