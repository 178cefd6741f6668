#include "main/game_settings_commands.hpp"

#include <utility>

#include "desktop_state.hpp"
#include "game_settings.hpp"

namespace commands {

Result<nlohmann::json> read_game_settings() {
  auto settings_path = game_settings::path();
  if (!settings_path) return settings_path.failure();
  return game_settings::read(*settings_path);
}

Result<nlohmann::json> save_game_settings(nlohmann::json changes, nlohmann::json expected,
                                          desktop_state::Backend& backend) {
  auto begun = backend.begin();
  if (!begun) return begun.failure();                 // `busy` stays as the other holder left it
  const desktop_state::ReleaseBusy release{backend};  // gives `busy` back however the save ends
  auto settings_path = game_settings::path();
  if (!settings_path) return settings_path.failure();
  return game_settings::save(*settings_path, std::move(changes), std::move(expected));
}

}  // namespace commands
