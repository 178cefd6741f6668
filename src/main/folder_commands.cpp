/*
 * Maps a folder keyword to a path taken from the shared Backend, makes sure it exists and hands it
 * to the desktop; a portrait is read from disk only after the request matches the signed-in
 * account.
 */
#include "main/folder_commands.hpp"

#include <filesystem>
#include <system_error>

#include "config.hpp"
#include "platform/desktop_open.hpp"
#include "portrait.hpp"

namespace commands {

Result<void> open_folder(desktop_state::Backend& backend, const std::string& folder) {
  std::filesystem::path target;
  if (folder == "install") {
    target = backend.game_root();
  } else if (folder == "logs") {
    target = backend.session_root() / "logs";
  } else {
    return fail("Unknown launcher folder.");
  }
  std::error_code error;
  // Creates missing parents too, so "logs" can open before any session has written there; a
  // directory that already exists leaves `error` clear.
  std::filesystem::create_directories(target, error);
  if (error) return fail("Cannot open launcher directory.");
  // The desktop opener takes absolute paths only; a relative data folder resolves against the
  // working directory, as every other file of the launcher does.
  const auto absolute = std::filesystem::absolute(target, error);
  if (error || !platform::open_folder(absolute)) return fail("Could not open folder.");
  return {};
}

Result<void> open_discord() {
  if (!platform::open_link(config::settings().community_url)) {
    return fail("Could not open Discord in your browser.");
  }
  return {};
}

std::optional<std::string> profile_portrait(desktop_state::Backend& backend, realm::Realm realm,
                                            const std::string& username) {
  {
    // The state is locked only for this comparison: the block ends before the portrait is read, so
    // slow disk access does not hold up other threads.
    auto data = backend.data();
    const bool signed_in_here =
        realm == data->selected_realm && data->account && data->account->username == username;
    if (!signed_in_here) return std::nullopt;
  }
  return portrait::read_portrait(realm::game_root(realm, backend.base_dir), username);
}

}  // namespace commands
