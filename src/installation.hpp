#pragma once
// A game root's installed builds: the record `Installed` kept as `active.json` (the build in use)
// and `previous.json` (the one before it), its structural rules, the on-disk check of a build
// against its record, and the game root's cross-process locks: the update lock of an install or a
// bridge download, and the session lock that keeps a running game's builds and bridge in place.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "result.hpp"

namespace installation {

inline constexpr std::size_t record_limit = 65536;  // bytes of active.json
inline constexpr std::size_t max_files = 64;

inline constexpr std::string_view active_file = "active.json";
inline constexpr std::string_view previous_file = "previous.json";
inline constexpr std::string_view lock_file = "update.lock";
inline constexpr std::string_view session_lock_file = "session.lock";
inline constexpr std::string_view versions_folder = "versions";

inline constexpr std::string_view invalid_record_error =
    "Invalid installation record. Verify or reinstall the game.";
inline constexpr std::string_view invalid_directory_error = "Invalid installation directory.";
inline constexpr std::string_view locked_error = "Another launcher is updating this installation.";
inline constexpr std::string_view game_running_error = "Close the game before updating or verifying files.";
inline constexpr std::string_view session_taken_error = "Another operation is in progress.";

struct Installed {
  std::uint32_t sequence = 0;
  std::string version;
  std::string folder;                        // the build's folder under `versions`
  std::map<std::string, std::string> files;  // entry name -> SHA-256, ascending byte order

  bool operator==(const Installed&) const = default;
};

// {"sequence":…,"version":…,"folder":…,"files":{…}} compact, in that order.
void to_json(nlohmann::ordered_json& out, const Installed& record);

// Reads a record's JSON text: all four keys required, none twice, others ignored, "sequence" a
// non-negative integer up to 4294967295, exactly one JSON value. Fails with
// "Invalid installation record." (the structural rules are `validate_installed`'s).
Result<Installed> parse_installed(std::string_view text);

// The structural rules: sequence not 0, folder and version leaf names, 1 to 64 files in one of the
// platform shapes, every name a leaf (or a macOS bundle path) with a digest.
Result<void> validate_installed(const Installed& record);

// `active.json` of the game root: nothing when it does not exist, else the checked record.
Result<std::optional<Installed>> read_installed(const std::filesystem::path& game_root);

// Checks the record's build folder under `versions`: no links on the way, every listed file a
// regular file with the recorded digest.
Result<void> verify_installation(const std::filesystem::path& game_root, const Installed& record);

// The same check of a build folder wherever it lies (a build moved aside during a repair).
Result<void> verify_build(const std::filesystem::path& build, const Installed& record);

// Takes the game root's exclusive update lock without waiting (creating the root and
// `update.lock` when missing). Closing or destroying the handle releases it.
Result<platform::files::FileLock> update_lock(const std::filesystem::path& game_root);

// A game session's hold on its game root, kept from before the build is verified until the game
// has exited: an exclusive lock on `session.lock`, taken without waiting. It is held for as long
// as the bridge runs, whatever becomes of the launcher. A refusal names the holder:
// "Another launcher is updating this installation." while an install, repair or bridge download
// holds the update lock, else "Another operation is in progress." (another game, running or
// starting up). The root must exist: a session is only started on an installed build.
Result<platform::files::FileLock> session_lock(const std::filesystem::path& game_root);

// What an install or repair holds, before and beside the update lock, for its whole run: a shared
// lock on `session.lock`, refused with "Close the game before updating or verifying files." while
// a game session of any launcher runs from the root, and keeping a session from starting
// meanwhile. The root must exist.
Result<platform::files::FileLock> game_closed_lock(const std::filesystem::path& game_root);

// The same refusal for a verification, which must work where nothing can be written: the lock
// file is opened read-only and never created. Nothing to hold when there is no lock file, since
// then no game has ever been started from the root.
Result<std::optional<platform::files::FileLock>> game_closed_check(const std::filesystem::path& game_root);

// One of the five files of the Linux DLSS SDK (exact names).
bool linux_sdk_file(std::string_view name);
// One of the two macOS bundle paths (exact).
bool mac_entry(std::string_view name);
// One of the Windows runtime libraries shipped beside the client (exact).
bool windows_runtime_file(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Install pipeline: declarations for src/installation.cpp go below this line.
// ---------------------------------------------------------------------------------------------

}  // namespace installation

namespace download {
struct Progress;
}
namespace release {
struct Release;
}

namespace installation {

// Puts the release into the game root and makes it the active build: under the update lock, the
// package is downloaded (or taken from the cache) and checked, unpacked under strict archive rules
// into `launcher-next-stage`, moved to `versions` (or the folder there kept or repaired), verified,
// and `previous.json` and `active.json` are switched; old builds are pruned. Progress goes to the
// sink on the calling thread: the download's records, "extract" per unpacked entry, "activate",
// "ready". After any failure `active.json` still names the build that was active before.
Result<Installed> install(const std::filesystem::path& game_root, const release::Release& release,
                          const std::function<void(const download::Progress&)>& sink);

}  // namespace installation
