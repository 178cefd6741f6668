#pragma once
// Release files fetched from the launcher service host into a per-release cache folder of a game
// root (`online-updates/<sequence>/`): the address of a release's file, the checked download that
// reuses a matching cached copy, the bridge executable fetched under the update lock, and the
// progress record every long operation of the launcher publishes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "release.hpp"
#include "result.hpp"

namespace download {

// One step of a running operation as the page shows it.
struct Progress {
  std::string phase;                 // "download", "verify", "extract", "activate", "ready", ...
  std::uint64_t done = 0;            // units finished so far
  std::uint64_t total = 0;           // units in all, 0 when the step has no measure
  std::uint64_t bytesPerSecond = 0;  // average rate of a download step, else 0

  bool operator==(const Progress&) const = default;
};

// {"phase":…,"done":…,"total":…,"bytesPerSecond":…} in that order.
void to_json(nlohmann::ordered_json& out, const Progress& progress);

// Receives one record at a time, on the thread that runs the operation.
using ProgressSink = std::function<void(const Progress&)>;

inline constexpr std::string_view cache_folder = "online-updates";
inline constexpr std::string_view bridge_name = "Quorvanta-Launcher.exe";

inline constexpr std::string_view invalid_platform_error = "Invalid native package platform.";
inline constexpr std::string_view interrupted_error =
    "Download interrupted. Retry to keep your current installation.";
inline constexpr std::string_view unavailable_error = "Update download is unavailable.";
inline constexpr std::string_view oversized_error = "Download exceeds declared size.";
inline constexpr std::string_view incomplete_error = "Download incomplete. Retry installation.";
inline constexpr std::string_view checksum_error =
    "Download checksum mismatch. Your installed game was kept.";

// The address of a file of the release, chosen by the release's package name: a Windows package's
// files live under <realm prefix>/releases/<sequence>/, the other platforms' under
// <realm prefix>/platforms/<platform>/<sequence>/. Any other package: "Invalid native package platform.".
Result<std::string> download_address(const release::Release& release, std::string_view name);

// Fetches the release's file `name` into the cache folder and checks its size and SHA-256 (64
// lower-case hex digits). A cached copy that already matches is returned without a request. The body
// is streamed into "<name>.part", which never outlives the call, and renamed into place only once
// both checks pass. Progress: "download" records at most every 100 ms plus one when the last byte is
// written, then one "verify" record.
Result<std::filesystem::path> download(const std::filesystem::path& game_root,
                                       const release::Release& release, std::string_view name,
                                       std::uint64_t size, std::string_view digest, const ProgressSink& sink);

// The release's bridge executable "Quorvanta-Launcher.exe", downloaded (or reused) while holding the
// game root's update lock.
Result<std::filesystem::path> prepare_bridge(const std::filesystem::path& game_root,
                                             const release::Release& release, const ProgressSink& sink);

// Average bytes per second after `bytes` in `elapsed`; the divisor is at least one millisecond.
std::uint64_t average_rate(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

}  // namespace download
