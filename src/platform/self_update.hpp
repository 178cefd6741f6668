#pragma once
// What the launcher's self-update needs of the operating system: the feed entry its packages are
// published under, where the running executable is, how a verified package replaces it, and how
// the new launcher is started in place of this one. Everything else of the update (the feed, the
// versions, the signatures, the download) is the same on every system and lives in `self_update`.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace platform::self_update {

// The key of this system's entry under the update feed's "platforms".
std::string_view platform_key();

// The running executable's path; empty when the system cannot tell. Take it before an update
// has replaced the file: the system then names the running one as deleted.
std::filesystem::path running_executable();

// Replaces the executable `target` with `package`: the new file is written beside it, executable
// by everyone, flushed to the disk and moved over the target in one step. A failure leaves the
// target and its folder as they were.
Result<void> replace_executable(const std::filesystem::path& target, std::span<const std::uint8_t> package);

// Starts `executable` with `arguments` (after its own name) and ends this process with exit code
// 0. Returns only when the new process could not be started.
void restart(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace platform::self_update
