#pragma once
// The online game session: `play_game` checks that the realm is ready and a pilot is signed in,
// then a detached session worker resumes the session, checks the realm and the installed build
// again, fetches the verified bridge program and runs it until it exits. The bridge gets the
// client's path and the realm's session folder on its command line and the pilot, realm, session
// token and portrait in its environment; its output goes to "logs/orvel-bridge.log" of the session
// folder. The token reaches the bridge only through its environment and is written nowhere.
// For the whole session the game root's session lock and the log's lock are held, by the launcher
// and for as long as the bridge runs: no launcher on the same folders changes the running build or
// bridge or starts a second session meanwhile, even once this launcher is gone. The bridge and what
// it starts never hold them, so a process that the game leaves behind keeps nothing locked.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account.hpp"
#include "desktop_state.hpp"
#include "result.hpp"

namespace commands {

inline constexpr std::string_view bridge_log_name = "orvel-bridge.log";

// Starts a game session of the signed-in pilot on the selected realm; answers at once.
Result<void> play_game(const std::shared_ptr<desktop_state::Backend>& backend);

// The session itself, on the session worker: from the session resume to the bridge's exit.
// Sets `running` once the bridge has started and leaves it set when it returns: the session's end
// (`Backend::end_session`) clears it with the rest of the session's state.
Result<void> launch_online(desktop_state::Backend& backend, const account::Account& account);

// The bridge's command line after its program name.
std::vector<std::string> bridge_arguments(const std::filesystem::path& client,
                                          const std::filesystem::path& session_root);

}  // namespace commands
