#pragma once
// The commands that put the selected realm's build on disk and keep it intact: install (or update)
// the current release, move the realm's game root to a folder the user picks, and verify every
// installed file, repairing the build when a check fails. Each takes `busy`, starts one detached
// worker and answers at once; the outcome reaches the page as the snapshot's notice.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_state.hpp"
#include "platform/app_host.hpp"
#include "result.hpp"

namespace commands {

inline constexpr std::string_view folder_dialog_title = "Choose a parent folder for Quorvanta";
inline constexpr std::string_view worker_start_error = "The launcher could not start this operation.";
inline constexpr std::string_view worker_failed_error = "The launcher could not complete this request.";

// The folder picker, configured on the calling thread and shown later by a worker.
struct FolderDialog {
  platform::AppHost* window;  // the window that made the call; owns the dialog
  std::string title;
  std::filesystem::path start;
};

// How a worker ends its operation: `Backend::finish` with `error` (none: the ready notice), and
// then, when set, the worker's own closing notice in place of the ready one. A game session whose
// bridge ran gave `busy` back when the game started; it ends through `Backend::end_session`.
struct WorkerEnd {
  std::optional<std::string> error;
  std::optional<std::string> closing_notice;
  bool game_ran = false;
};

// Configures the picker with its title, the start folder and the calling window; shows nothing.
FolderDialog installation_dialog(platform::AppHost& window, const std::filesystem::path& start);

// Shows the picker and waits for the user: one absolute folder, or nothing when cancelled.
std::optional<std::filesystem::path> show_dialog(const FolderDialog& dialog);

// Applies a picked parent folder to the selected realm: derives and creates the realm's install
// folder below it, reads the build record found there, saves the install locations and only then
// stores both in the shared state. The locations changed and kept are those stored at that moment,
// read and saved under the record's lock, so the other realm's folder that another launcher window
// stored meanwhile survives. False when nothing was picked (no change at all).
Result<bool> choose_location(desktop_state::Backend& backend,
                             const std::optional<std::filesystem::path>& picked);

// Runs `work` on a detached thread holding the Backend, and ends the operation with what it
// returns. When no thread can be started, the operation ends at once with a failure that is
// also returned, so `busy` is never left set.
Result<void> start_worker(const std::shared_ptr<desktop_state::Backend>& backend,
                          std::function<WorkerEnd()> work);

// Installs or updates the selected realm's current release. A first install (nothing installed and
// no folder stored for the realm) lets the user pick a parent folder first.
Result<void> install_game(const std::shared_ptr<desktop_state::Backend>& backend, platform::AppHost& window);

// Lets the user pick a parent folder for the selected realm's game root.
Result<void> choose_install_folder(const std::shared_ptr<desktop_state::Backend>& backend,
                                   platform::AppHost& window);

// Verifies the selected realm's installed files; any failed check repairs the build by installing
// the realm's current release.
Result<void> verify_game(const std::shared_ptr<desktop_state::Backend>& backend);

}  // namespace commands
