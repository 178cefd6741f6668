#include "main/install_commands.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "download.hpp"
#include "http_services.hpp"
#include "installation.hpp"
#include "location.hpp"
#include "release.hpp"

namespace commands {
namespace {

using desktop_state::Backend;

constexpr const char* cancelled_install_notice = "Installation cancelled";
constexpr const char* cancelled_folder_notice = "Folder selection cancelled";
constexpr const char* folder_selected_notice =
    "Installation folder selected. Install or launch the game here.";
constexpr const char* nothing_to_verify_notice = "Install Quorvanta before verifying files.";
constexpr const char* verified_notice = "All installed game files verified";

WorkerEnd ended_with(const std::string& error) {
  return {.error = error, .closing_notice = std::nullopt};
}

WorkerEnd ended_with_notice(const char* notice) {
  return {.error = std::nullopt, .closing_notice = std::string(notice)};
}

void end_operation(Backend& backend, const WorkerEnd& end) {
  if (end.game_ran) {
    backend.end_session(end.error);
  } else {
    backend.finish(end.error);
  }
  if (end.closing_notice) backend.data()->notice = *end.closing_notice;
}

realm::Realm selected_realm(Backend& backend) {
  return backend.data()->selected_realm;
}

// Fetches the selected realm's current release and installs it into the game root, reporting
// progress; stores the release and the new record together once it is active.
Result<void> install_current_release(Backend& backend) {
  Result<release::Release> release = http::latest_for(selected_realm(backend));
  if (!release) return release.failure();
  Result<installation::Installed> installed =
      installation::install(backend.game_root(), *release,
                            [&backend](const download::Progress& progress) { backend.report(progress); });
  if (!installed) return installed.failure();
  auto data = backend.data();
  data->latest = std::move(*release);
  data->installed = std::move(*installed);
  return {};
}

WorkerEnd install_worker(Backend& backend, const std::optional<FolderDialog>& dialog) {
  if (dialog) {
    Result<bool> chosen = choose_location(backend, show_dialog(*dialog));
    if (!chosen) return ended_with(chosen.error());
    if (!*chosen) return ended_with_notice(cancelled_install_notice);
  }
  if (Result<void> installed = install_current_release(backend); !installed)
    return ended_with(installed.error());
  return {};
}

WorkerEnd folder_worker(Backend& backend, const FolderDialog& dialog) {
  Result<bool> chosen = choose_location(backend, show_dialog(dialog));
  if (!chosen) return ended_with(chosen.error());
  return ended_with_notice(*chosen ? folder_selected_notice : cancelled_folder_notice);
}

WorkerEnd verify_worker(Backend& backend) {
  backend.report(download::Progress{.phase = "verify"});
  const std::filesystem::path game_root = backend.game_root();
  Result<std::optional<installation::Installed>> record = installation::read_installed(game_root);
  if (!record) return ended_with(record.error());
  if (!*record) return ended_with(nothing_to_verify_notice);
  // Refused, like an install, while a game of any launcher runs from this root, without writing
  // anything (the folder may be read-only); a repair below checks again under the install's own
  // locks.
  Result<std::optional<platform::files::FileLock>> closed = installation::game_closed_check(game_root);
  if (!closed) return ended_with(closed.error());
  if (installation::verify_installation(game_root, **record)) return ended_with_notice(verified_notice);
  // Whatever the check found, the build is repaired from the realm's current release; the reason
  // itself is not shown.
  if (Result<void> repaired = install_current_release(backend); !repaired)
    return ended_with(repaired.error());
  return ended_with_notice(verified_notice);
}

}  // namespace

FolderDialog installation_dialog(platform::AppHost& window, const std::filesystem::path& start) {
  return FolderDialog{.window = &window, .title = std::string(folder_dialog_title), .start = start};
}

std::optional<std::filesystem::path> show_dialog(const FolderDialog& dialog) {
  return dialog.window->pick_folder(dialog.title, dialog.start);
}

Result<bool> choose_location(Backend& backend, const std::optional<std::filesystem::path>& picked) {
  if (!picked) return false;
  realm::Realm realm = realm::Realm::Tessivar;
  location::InstallLocations locations;
  {
    auto data = backend.data();
    realm = data->selected_realm;
    locations = data->locations;
  }
  // Another launcher window on this data folder may have stored its own choice since this one
  // loaded the record: the choice changes only this realm's entry of the record as stored now,
  // read and saved under the lock. A stored record that cannot be read was reported at start-up
  // and is replaced by this launcher's copy.
  Result<platform::files::FileLock> held = location::lock_record(backend.base_dir);
  if (!held) return held.failure();
  if (Result<location::InstallLocations> stored = location::InstallLocations::load(backend.base_dir)) {
    locations = std::move(*stored);
  }
  Result<std::filesystem::path> folder = locations.choose(backend.base_dir, realm, *picked);
  if (!folder) return folder.failure();
  Result<std::optional<installation::Installed>> record = installation::read_installed(*folder);
  if (!record) return record.failure();
  if (Result<void> saved = locations.save(backend.base_dir); !saved) return saved.failure();
  auto data = backend.data();
  data->locations = std::move(locations);
  data->installed = std::move(*record);
  return true;
}

Result<void> start_worker(const std::shared_ptr<Backend>& backend, std::function<WorkerEnd()> work) {
  try {
    std::thread([backend, work = std::move(work)] {
      WorkerEnd end;
      try {
        end = work();
      } catch (...) {
        // Nothing may unwind out of a detached thread; the operation still ends.
        end = ended_with(std::string(worker_failed_error));
      }
      end_operation(*backend, end);
    }).detach();
  } catch (const std::system_error&) {
    backend->finish(std::string(worker_start_error));
    return fail(std::string(worker_start_error));
  }
  return {};
}

Result<void> install_game(const std::shared_ptr<Backend>& backend, platform::AppHost& window) {
  if (Result<void> begun = backend->begin(); !begun) return begun;
  bool first_install = false;
  {
    auto data = backend->data();
    first_install = !data->installed && !data->locations.contains(data->selected_realm);
  }
  std::optional<FolderDialog> dialog;
  if (first_install) dialog = installation_dialog(window, backend->game_root());
  return start_worker(backend,
                      [backend = backend.get(), dialog] { return install_worker(*backend, dialog); });
}

Result<void> choose_install_folder(const std::shared_ptr<Backend>& backend, platform::AppHost& window) {
  if (Result<void> begun = backend->begin(); !begun) return begun;
  FolderDialog dialog = installation_dialog(window, backend->game_root());
  return start_worker(backend, [backend = backend.get(), dialog] { return folder_worker(*backend, dialog); });
}

Result<void> verify_game(const std::shared_ptr<Backend>& backend) {
  if (Result<void> begun = backend->begin(); !begun) return begun;
  return start_worker(backend, [backend = backend.get()] { return verify_worker(*backend); });
}

}  // namespace commands
