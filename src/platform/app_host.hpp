#pragma once
// What the launcher's commands need of the application shell that hosts them. The real window
// provides one; the headless driver and the tests provide their own.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {

struct AppHost {
  virtual ~AppHost() = default;

  // Runs blocking work on the shell's pool for blocking jobs, never on the UI thread.
  virtual void run_blocking(std::function<void()> job) = 0;

  // Shows the native folder picker over the main window and waits for the user's answer: one
  // absolute folder, or nothing when the pick was cancelled. Called from a worker thread; the
  // shell runs the dialog on its UI thread.
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title,
                                                           const std::filesystem::path& start) = 0;

  // Restarts the application after a launcher update was installed. Does not return on success.
  virtual void restart() = 0;
};

}  // namespace platform
