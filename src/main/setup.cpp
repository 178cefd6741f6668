/*
 * Turns the process arguments into a data folder, loads the saved state from it into a new
 * Backend, and hands any saved sign-in to a detached thread. The folder has to be settled first,
 * because the state loads and the legacy token lookup both read from it. Failed loads become a
 * notice and start-up goes on; a missing data folder or a thread that cannot start ends it.
 */
#include "main/setup.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "credentials.hpp"
#include "installation.hpp"
#include "location.hpp"
#include "main/session_restore.hpp"
#include "realm.hpp"

namespace setup {

namespace {

// The folder of local application data: LOCALAPPDATA when it is set, else the desktop's usual
// place for it under HOME. Without either there is none.
Result<std::filesystem::path> local_data_folder() {
  if (const char* local_app_data = std::getenv("LOCALAPPDATA")) return std::filesystem::path(local_app_data);
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the result would be a path relative to the working
  // directory.
  if (home == nullptr || *home == '\0') return fail("LOCALAPPDATA is unavailable");
  return std::filesystem::path(home) / ".local/share";
}

}  // namespace

std::vector<std::string> process_arguments(int argc, const char* const* argv) {
  if (argc < 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv, argv + argc);  // argument 0 counts for both switches
}

Result<std::filesystem::path> base_directory(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--root") continue;
    // The argument is taken as it stands, with no application folder added: {"launcher", "--root",
    // "/data"} gives "/data".
    if (i + 1 < args.size()) return std::filesystem::path(args[i + 1]);
    break;  // only the first "--root" counts; with nothing after it the environment decides
  }
  auto local = local_data_folder();
  if (!local) return local.failure();
  return *local / "Quorvanta Ryvo Development";
}

desktop_state::Data load_data(const std::filesystem::path& base_dir) {
  desktop_state::Data data;
  if (auto locations = location::InstallLocations::load(base_dir)) {
    data.locations = std::move(*locations);
  } else {
    data.notice = locations.error();
  }
  if (auto selected = realm::read_realm(base_dir)) {
    data.selected_realm = *selected;
  } else {
    data.notice = selected.error();
  }
  // Must come after the two loads above, since the game root depends on both the locations and the
  // realm; where one failed, its default is used.
  if (auto installed =
          installation::read_installed(data.locations.game_root(data.selected_realm, base_dir))) {
    data.installed = std::move(*installed);
  } else {
    data.notice = installed.error();
  }
  return data;
}

}  // namespace setup

namespace {

struct SavedSignIn {
  std::optional<std::string> token;
  bool from_legacy = true;  // true unless the credential store gave the token
};

SavedSignIn saved_sign_in(const std::vector<std::string>& args, const std::filesystem::path& base_dir) {
  SavedSignIn saved;
  if (!desktop_state::restore_session_allowed(false, args)) return saved;
  saved.token = credentials::saved_token();
  if (saved.token) {
    saved.from_legacy = false;
    return saved;
  }
  // With no legacy token either, `from_legacy` stays true, but `restore_session` returns before
  // reading it.
  saved.token = credentials::legacy_token(base_dir);
  return saved;
}

}  // namespace

Result<std::shared_ptr<desktop_state::Backend>> setup_launcher(const std::vector<std::string>& args) {
  auto base_dir = setup::base_directory(args);
  if (!base_dir) return base_dir.failure();
  std::error_code ignored;
  std::filesystem::create_directories(*base_dir, ignored);

  auto backend = std::make_shared<desktop_state::Backend>(*base_dir, setup::load_data(*base_dir));
  SavedSignIn saved = saved_sign_in(args, *base_dir);
  // Set before the thread starts, because the thread clears it as its last step; a later store
  // could leave the launcher busy for good.
  backend->busy.store(saved.token.has_value());
  try {
    std::thread(session_restore::restore_session, std::move(saved.token), backend, saved.from_legacy)
        .detach();
  } catch (const std::system_error&) {
    return fail("Could not start the session restore.");
  }
  return backend;
}
