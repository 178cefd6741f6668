/*
 * Removes stale build and download folders from a game root. The active record comes from the
 * caller and the previous one is read once from disk, then both go to the build pass and the
 * download pass, so the two passes keep the same releases. Each pass lists its parent folder,
 * skips what it must keep or does not recognise, and hands the remaining folders to one shared
 * helper that checks the contents before deleting. Nothing is remembered between calls, and an
 * error skips the folder concerned.
 */
#include "retention.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "platform/files.hpp"
#include "validation.hpp"

namespace retention {

namespace files = platform::files;

namespace {

constexpr std::string_view downloads_folder = "online-updates";
constexpr std::string_view client_suffix = "-client";
constexpr std::array<std::string_view, 3> other_platforms{"Linux-x86_64", "macOS-arm64", "macOS-x86_64"};

// An unsigned 32-bit decimal number: one optional "+", one or more digits, leading zeros allowed.
std::optional<std::uint32_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit sum from overflowing: it is at most 4294967295
    // before a step, so at most 42949672959 after it. "4294967296" is refused at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool removable_build_file(std::string_view name) {
  return validation::valid_leaf(name) &&
         (name.ends_with(".exe") || name.ends_with(".dll") || name == "quorvanta-client");
}

// The file name must carry the folder's own number in plain decimal. A folder "007" parses to 7,
// so it may hold "Quorvanta-Ryvo-Windows-7.zip" but not the same name with "007".
bool removable_download_file(std::string_view name, std::uint32_t sequence) {
  const std::string number = std::to_string(sequence);
  if (name == "Quorvanta-Launcher.exe" || name == "release.json") return true;
  if (name == "Quorvanta-Ryvo-Windows-" + number + ".zip") return true;
  for (const std::string_view platform : other_platforms) {
    if (name == "Quorvanta-Ryvo-" + std::string(platform) + "-" + number + ".zip") return true;
  }
  return false;
}

// A file the launcher may delete: readable, neither a folder nor a link.
bool plain_entry(const files::DirEntry& entry) {
  return entry.error == 0 && entry.kind != files::Kind::directory && entry.kind != files::Kind::symlink &&
         entry.kind != files::Kind::missing;
}

// Removes a folder of the launcher's own when every entry in it is removable content.
template <class Removable>
void remove_if_only(const std::filesystem::path& folder, Removable removable) {
  const files::Listing listing = files::list_no_follow(folder);
  if (listing.error != 0) return;
  // The whole listing is checked before anything is deleted, so one unknown, unreadable or linked
  // entry, or any subfolder, keeps the folder complete. An empty folder passes the loop and is
  // removed.
  for (const files::DirEntry& entry : listing.entries) {
    if (!plain_entry(entry) || !removable(entry.name)) return;
  }
  // The error_code overload reports a file system failure here instead of throwing, so the caller
  // goes on to the next folder.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

bool real_folder(const files::DirEntry& entry) {
  return entry.error == 0 && entry.kind == files::Kind::directory;
}

// Bounded like active.json: a larger file counts as unreadable, so it is never read into memory.
std::optional<installation::Installed> previous_record(const std::filesystem::path& game_root) {
  const files::SmallFile file =
      files::read_small_file(game_root / installation::previous_file, installation::record_limit);
  if (file.status != files::SmallRead::ok) return std::nullopt;
  Result<installation::Installed> record = installation::parse_installed(file.bytes);
  // A record that parses but fails validation counts as absent, and then only the active build is
  // protected.
  if (!record || !installation::validate_installed(*record)) return std::nullopt;
  return std::move(*record);
}

void prune_builds(const std::filesystem::path& game_root, const installation::Installed& active,
                  const std::optional<installation::Installed>& previous) {
  const std::filesystem::path versions = game_root / installation::versions_folder;
  const files::Listing listing = files::list_no_follow(versions);
  if (listing.error != 0) return;
  for (const files::DirEntry& entry : listing.entries) {
    if (entry.error != 0) continue;
    if (entry.name == active.folder || (previous && entry.name == previous->folder)) continue;
    // The name shape is tested as well as the kind, so a folder someone else put under versions
    // stays.
    if (!build_folder_name(entry.name) || !real_folder(entry)) continue;
    remove_if_only(versions / entry.name, removable_build_file);
  }
}

void prune_downloads(const std::filesystem::path& game_root, const installation::Installed& active,
                     const std::optional<installation::Installed>& previous) {
  const std::filesystem::path downloads = game_root / downloads_folder;
  const files::Listing listing = files::list_no_follow(downloads);
  if (listing.error != 0) return;
  for (const files::DirEntry& entry : listing.entries) {
    if (entry.error != 0) continue;
    const std::optional<std::uint32_t> sequence = parse_number(entry.name);
    if (!sequence) continue;
    // Numbers are compared, not names: with active sequence 7, the folders "7", "+7" and "007" are
    // all kept.
    if (*sequence == active.sequence || (previous && *sequence == previous->sequence)) continue;
    if (!real_folder(entry)) continue;
    remove_if_only(downloads / entry.name,
                   [&](std::string_view name) { return removable_download_file(name, *sequence); });
  }
}

}  // namespace

bool build_folder_name(std::string_view name) {
  const std::size_t dash = name.find('-');
  // The first dash ends the number. "12-0123456789abcdef-client" gives 12 and the tail
  // "0123456789abcdef-client", which loses its suffix and leaves the 16 hex digits required. The
  // suffix is cut once, so a doubled one fails the length test.
  if (dash == std::string_view::npos || !parse_number(name.substr(0, dash))) return false;
  std::string_view tail = name.substr(dash + 1);
  if (tail.ends_with(client_suffix)) tail.remove_suffix(client_suffix.size());
  return tail.size() == 16 && lower_hex(tail);
}

bool download_folder_name(std::string_view name) {
  return parse_number(name).has_value();
}

void prune_versions(const std::filesystem::path& game_root, const installation::Installed& active) {
  const std::optional<installation::Installed> previous = previous_record(game_root);
  prune_builds(game_root, active, previous);
  prune_downloads(game_root, active, previous);
}

}  // namespace retention
