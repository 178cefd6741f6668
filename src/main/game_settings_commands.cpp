#include "main/game_settings_commands.hpp"

#include <atomic>
#include <utility>

#include "desktop_state.hpp"
#include "game_settings.hpp"

namespace commands {
namespace {

// Gives `busy` back when the save ends, whichever way it ends.
class BusyRelease {
 public:
  explicit BusyRelease(std::atomic<bool>& busy) : busy_(busy) {}
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;
  ~BusyRelease() { busy_.store(false); }

 private:
  std::atomic<bool>& busy_;
};

}  // namespace

Result<nlohmann::json> read_game_settings() {
  auto settings_path = game_settings::path();
  if (!settings_path) return settings_path.failure();
  return game_settings::read(*settings_path);
}

Result<nlohmann::json> save_game_settings(nlohmann::json changes, nlohmann::json expected,
                                          desktop_state::Backend& backend) {
  auto begun = backend.begin();
  if (!begun) return begun.failure();  // `busy` stays as the other holder left it
  const BusyRelease release(backend.busy);
  auto settings_path = game_settings::path();
  if (!settings_path) return settings_path.failure();
  return game_settings::save(*settings_path, std::move(changes), std::move(expected));
}

}  // namespace commands
