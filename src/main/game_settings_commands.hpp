#pragma once
// The page's two game-settings commands. Both run synchronously inside the command dispatcher.

#include <nlohmann/json.hpp>

#include "result.hpp"

namespace desktop_state {
struct Backend;
}

namespace commands {

// `read_game_settings`: the editable view of the game's settings file. Touches no shared state.
Result<nlohmann::json> read_game_settings();

// `save_game_settings`: saves "changes" after checking them against "expected" (both JSON objects;
// the dispatcher refuses other types) and returns the new editable view. Holds the launcher's
// `busy` flag for the whole save and clears it on every outcome after taking it.
Result<nlohmann::json> save_game_settings(nlohmann::json changes, nlohmann::json expected,
                                          desktop_state::Backend& backend);

}  // namespace commands
