#pragma once
// The launcher's start-up step: resolves the data folder, loads the saved state into the one shared
// Backend, decides whether a saved sign-in is restored, and starts the session-restore thread.
// Free of any GUI, so the window and the headless driver run the same start-up.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop_state.hpp"
#include "result.hpp"

// `args` are the process's arguments, argument 0 (the program name) included. Fails only with
// "LOCALAPPDATA is unavailable" when neither "--root DIR", LOCALAPPDATA nor HOME names a data folder.
Result<std::shared_ptr<desktop_state::Backend>> setup_launcher(const std::vector<std::string>& args);

namespace setup {

// The process's argument list as texts, as start-up reads it.
std::vector<std::string> process_arguments(int argc, const char* const* argv);

// The data folder: the argument after the first "--root", else "Quorvanta Ryvo Development"
// under LOCALAPPDATA, or under HOME's ".local/share" when LOCALAPPDATA is not set.
Result<std::filesystem::path> base_directory(const std::vector<std::string>& args);

// A fresh Data filled by the start-up loads; each failed load leaves its field alone and puts its
// text into the notice, so the last failure wins.
desktop_state::Data load_data(const std::filesystem::path& base_dir);

}  // namespace setup
