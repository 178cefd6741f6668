#pragma once
// Reclaiming disk space in a game root after an activation: old build folders under `versions` and
// old download folders under `online-updates` are removed, keeping the active and previous builds.
// Only folders whose names and contents match the launcher's own shapes exactly are touched, links
// are never followed or removed, and nothing is reported.

#include <filesystem>
#include <string_view>

#include "installation.hpp"

namespace retention {

// Best effort and silent; runs under the game root's update lock, after `active.json` was written.
void prune_versions(const std::filesystem::path& game_root, const installation::Installed& active);

// The name rules, exposed for their tests: a build folder "<u32>-<16 hex>[-client]" and a download
// folder "<u32>"; the number may carry one "+" and leading zeros.
bool build_folder_name(std::string_view name);
bool download_folder_name(std::string_view name);

}  // namespace retention
