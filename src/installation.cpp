// The install pipeline: under the game root's update lock, the release's package is downloaded and
// checked, unpacked entry by entry into a fresh staging folder under strict archive rules (each
// file hashed as it is written), moved into its own folder under `versions` (or the folder already
// there is kept or repaired), verified, and made the active build.

#include <array>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "download.hpp"
#include "installation.hpp"
#include "platform/files.hpp"
#include "platform/zip_archive.hpp"
#include "release.hpp"
#include "retention.hpp"
#include "storage.hpp"
#include "validation.hpp"

namespace installation {
namespace {

namespace fs = std::filesystem;
using Sink = std::function<void(const download::Progress&)>;
namespace files = platform::files;

constexpr std::string_view staging_folder = "launcher-next-stage";
constexpr std::string_view repair_backup_folder = "launcher-repair-backup";

constexpr std::uint64_t max_entries = 64;
constexpr std::uint64_t total_limit = 2ull << 30;  // 2 GiB, allowed exactly
constexpr std::uint64_t entry_limit = 1ull << 30;  // 1 GiB
constexpr std::uint64_t dlss_library_limit = 128ull << 20;
constexpr std::uint64_t notice_text_limit = 256ull << 10;
constexpr std::size_t copy_buffer_size = 64 * 1024;

constexpr std::string_view unsafe_entry_error = "Unsafe archive entry. Installation cancelled.";
constexpr std::string_view oversized_error = "Expanded archive exceeds limit.";
constexpr std::string_view backup_exists_error =
    "A previous repair backup exists. Check diagnostics before retrying.";

enum class PackageKind { Windows, Mac, Linux };

PackageKind package_kind(std::string_view package) {
  if (package.starts_with("Quorvanta-Ryvo-Windows-")) return PackageKind::Windows;
  if (package.starts_with("Quorvanta-Ryvo-macOS-")) return PackageKind::Mac;
  return PackageKind::Linux;
}

bool server_entry(std::string_view name) {
  return name == "quorvanta-server.exe" || name == "quorvanta-server";
}

bool allowed_entry(PackageKind kind, std::string_view name) {
  switch (kind) {
    case PackageKind::Windows:
      return name == "quorvanta-client.exe" || name == "quorvanta-server.exe" || windows_runtime_file(name);
    case PackageKind::Mac:
      return mac_entry(name);
    case PackageKind::Linux:
      return name == "quorvanta-client" || name == "quorvanta-server" || linux_sdk_file(name);
  }
  return false;
}

std::uint64_t entry_cap(PackageKind kind, std::string_view name) {
  if (kind != PackageKind::Linux || !linux_sdk_file(name)) return entry_limit;
  return name == "libnvidia-ngx-dlss.so.310.9.1" ? dlss_library_limit : notice_text_limit;
}

std::string build_folder_name(const release::Release& release, PackageKind kind) {
  std::string name = std::to_string(release.sequence) + "-" + release.sha256.substr(0, 16);
  if (kind != PackageKind::Mac) name += "-client";
  return name;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

Failure io_failure() {
  return fail(std::string(validation::file_access_message));
}

// Whether anything (a link included) is at the path.
Result<bool> present(const fs::path& path) {
  const files::Metadata info = files::metadata_no_follow(path);
  if (info.kind == files::Kind::missing) return false;
  if (info.error != 0) return io_failure();
  return true;
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);  // never follows links: a link is removed, not its target
}

// Copies one entry's data into a new file inside the staging folder and returns its digest.
// At most the declared size plus one byte is read, so an entry that yields more is caught at once.
Result<std::string> unpack_entry(platform::ZipEntryStream& stream, const fs::path& target,
                                 std::uint64_t declared) {
  files::Opened created = files::create_for_writing(target, files::Existing::refuse);
  if (!created.file.is_open()) return io_failure();
  storage::Sha256 digest;  // fed as the bytes are written, so no file is read back to hash it
  std::array<std::byte, copy_buffer_size> buffer{};
  std::uint64_t copied = 0;
  for (;;) {
    const std::uint64_t wanted = std::min<std::uint64_t>(buffer.size(), declared + 1 - copied);
    const platform::ZipRead got = platform::zip_read(stream, std::span(buffer).first(wanted));
    if (got.failed) return io_failure();
    if (got.bytes == 0) break;
    copied += got.bytes;
    if (copied > declared) return fail("Archive length mismatch.");
    const std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), got.bytes);
    if (files::write_all(created.file, chunk) != 0) return io_failure();
    digest.update(chunk);
  }
  if (copied != declared) return fail("Archive length mismatch.");
  if (files::sync(created.file) != 0) return io_failure();
  return digest.hex();
}

// Running state of the entry checks across one archive.
struct EntryChecks {
  PackageKind kind;
  std::set<std::string> seen_folded;
  std::uint64_t expanded = 0;
};

// The checks every entry passes before anything of it is written.
Result<void> check_entry(EntryChecks& checks, const platform::ZipEntry& entry) {
  const std::string& name = entry.name;
  const Failure unsafe = fail(std::string(unsafe_entry_error));
  const bool bundle_path = checks.kind == PackageKind::Mac && mac_entry(name);
  if (!validation::valid_leaf(name) && !bundle_path) return unsafe;
  if (!allowed_entry(checks.kind, name)) return unsafe;
  if (!checks.seen_folded.insert(ascii_lower(name)).second) return unsafe;  // names differing only in case
  if (entry.unix_mode && (*entry.unix_mode & 0xF000u) == 0xA000u) return unsafe;  // a symbolic link
  if (entry.size > UINT64_MAX - checks.expanded) return fail("Invalid archive size.");
  checks.expanded += entry.size;
  const bool empty_sdk_file = checks.kind == PackageKind::Linux && linux_sdk_file(name) && entry.size == 0;
  if (checks.expanded > total_limit || entry.size > entry_cap(checks.kind, name) || empty_sdk_file)
    return fail(std::string(oversized_error));
  return {};
}

// Unpacks the archive into the staging folder and returns the digests of the unpacked files.
Result<std::map<std::string, std::string>> unpack_archive(const fs::path& archive_path,
                                                          const fs::path& staging, PackageKind kind,
                                                          const Sink& sink) {
  platform::ZipOpened opened = platform::zip_open_archive(archive_path);
  if (opened.status == platform::ZipOpenStatus::file_unreadable) return io_failure();
  if (opened.status != platform::ZipOpenStatus::opened) return fail("Invalid game archive.");
  const std::uint64_t count = platform::zip_entry_count(opened.archive);
  if (count > max_entries) return fail("Too many archive entries.");

  EntryChecks checks{kind, {}, 0};
  std::map<std::string, std::string> digests;
  for (std::uint64_t index = 0; index < count; ++index) {
    std::optional<platform::ZipOpenedEntry> opened_entry = platform::zip_open_entry(opened.archive, index);
    if (!opened_entry) return fail("Invalid archive entry.");
    const platform::ZipEntry& entry = opened_entry->entry;
    if (Result<void> checked = check_entry(checks, entry); !checked) return checked.failure();
    if (server_entry(entry.name)) continue;

    const fs::path target = staging / entry.name;
    if (kind == PackageKind::Mac) {
      std::error_code error;
      fs::create_directories(target.parent_path(), error);
      if (error) return io_failure();
    }
    Result<std::string> digest = unpack_entry(opened_entry->stream, target, entry.size);
    if (!digest) return digest.failure();
    digests[entry.name] = std::move(*digest);
    sink(download::Progress{"extract", index + 1, count, 0});
  }
  return digests;
}

// Flushes the entries of `folder` and of every folder inside it to the disk, deepest first. Each
// file was flushed as it was written, but their names live in these folders: without this a power
// cut could leave active.json naming a build folder whose entries were lost.
Result<void> sync_tree(const fs::path& folder) {
  const files::Listing listing = files::list_no_follow(folder);
  if (listing.error != 0) return io_failure();
  for (const files::DirEntry& entry : listing.entries) {
    if (entry.error != 0) return io_failure();
    if (entry.kind != files::Kind::directory) continue;
    if (Result<void> synced = sync_tree(folder / entry.name); !synced) return synced;
  }
  if (files::sync_folder(folder) != 0) return io_failure();
  return {};
}

// Replaces a damaged build folder by the staged one, keeping the damaged folder aside as the
// repair backup until the replacement verifies, and putting it back when it does not.
Result<void> repair_build(const fs::path& root, const fs::path& staging, const fs::path& target,
                          const Installed& record) {
  const fs::path backup = root / repair_backup_folder;
  Result<bool> backup_present = present(backup);
  if (!backup_present) return backup_present.failure();
  if (*backup_present) return fail(std::string(backup_exists_error));

  std::error_code error;
  std::error_code ignored;
  fs::rename(target, backup, error);
  if (error) return io_failure();
  fs::rename(staging, target, error);
  if (error) {
    fs::rename(backup, target, ignored);
    return io_failure();
  }
  if (Result<void> repaired = verify_installation(root, record); !repaired) {
    fs::remove_all(target, ignored);
    fs::rename(backup, target, ignored);
    return repaired;
  }
  remove_tree_quietly(backup);
  return {};
}

// A repair stopped between moving the damaged build aside and removing it (the launcher closed or
// crashed) leaves the backup behind, which would refuse every later repair and keep a build's
// worth of space. Of the active build's folder and the backup, the copy that verifies stays and
// the backup goes. Runs under the update lock, so no other run can be in the middle of a repair.
void recover_repair_backup(const fs::path& root) {
  const fs::path backup = root / repair_backup_folder;
  if (files::metadata_no_follow(backup).kind == files::Kind::missing) return;
  const Result<std::optional<Installed>> active = read_installed(root);
  if (active.ok() && active.value()) {
    const Installed& record = *active.value();
    if (!verify_installation(root, record) && verify_build(backup, record)) {
      const fs::path target = root / versions_folder / record.folder;
      std::error_code error;
      remove_tree_quietly(target);
      fs::create_directories(target.parent_path(), error);
      fs::rename(backup, target, error);
      // On an error the only complete copy stays where it is. A failed flush is not an error here:
      // should the rename be lost, the next run recovers the backup again.
      if (!error) files::sync_folder(target.parent_path());
      return;
    }
  }
  remove_tree_quietly(backup);
}

// Moves the staged build to `versions`/folder, keeps a sound folder that is already there, or
// repairs a damaged one; then verifies what is in place.
Result<void> place_build(const fs::path& root, const fs::path& staging, const Installed& record) {
  std::error_code error;
  fs::create_directories(root / versions_folder, error);
  if (error) return io_failure();
  const fs::path target = root / versions_folder / record.folder;

  Result<bool> target_present = present(target);
  if (!target_present) return target_present.failure();
  const bool keep_existing = *target_present && verify_installation(root, record).ok();
  if (!keep_existing) {
    // The staged build is complete on the disk before it takes the build's name.
    if (Result<void> synced = sync_tree(staging); !synced) return synced;
    if (!*target_present) {
      fs::rename(staging, target, error);
      if (error) return io_failure();
    } else if (Result<void> repaired = repair_build(root, staging, target, record); !repaired) {
      return repaired;
    }
  }
  // The build's name in `versions` must be on the disk before active.json names it.
  if (files::sync_folder(root / versions_folder) != 0) return io_failure();
  return verify_installation(root, record);
}

// Switches `previous.json` and `active.json` to the new build and prunes old builds.
Result<void> activate(const fs::path& root, const Installed& record, const fs::path& archive_path,
                      PackageKind kind, const Sink& sink) {
  if (kind != PackageKind::Mac) {
    std::error_code error;
    fs::remove(archive_path, error);
    if (error) return io_failure();
  }
  sink(download::Progress{"activate", 0, 0, 0});
  // A current record that cannot be read (damaged, oversized) is treated as absent: keeping it
  // would refuse every later install or repair here, after each had downloaded the package again.
  const Result<std::optional<Installed>> current = read_installed(root);
  if (current.ok() && current.value() && current.value()->folder != record.folder) {
    if (Result<void> kept = storage::write_json(root / previous_file, *current.value()); !kept) return kept;
  }
  if (Result<void> written = storage::write_json(root / active_file, record); !written) return written;
  retention::prune_versions(root, record);
  sink(download::Progress{"ready", 1, 1, 0});
  return {};
}

// Every step after the staging folder exists; the caller removes that folder afterwards.
Result<Installed> install_from_staging(const fs::path& root, const release::Release& release,
                                       const fs::path& archive_path, const fs::path& staging,
                                       const Sink& sink) {
  const PackageKind kind = package_kind(release.package);
  Result<std::map<std::string, std::string>> digests = unpack_archive(archive_path, staging, kind, sink);
  if (!digests) return digests.failure();

  Installed record{release.sequence, release.version, build_folder_name(release, kind), std::move(*digests)};
  if (Result<void> valid = validate_installed(record); !valid) return valid.failure();
  if (Result<void> placed = place_build(root, staging, record); !placed) return placed.failure();
  if (Result<void> activated = activate(root, record, archive_path, kind, sink); !activated)
    return activated.failure();
  return record;
}

// Removes what an earlier run may have left and creates the staging folder empty.
Result<void> fresh_staging(const fs::path& staging) {
  Result<bool> leftover = present(staging);
  if (!leftover) return leftover.failure();
  std::error_code error;
  if (*leftover) {
    fs::remove_all(staging, error);
    if (error) return io_failure();
  }
  fs::create_directory(staging, error);
  if (error) return io_failure();
  return {};
}

}  // namespace

Result<Installed> install(const fs::path& game_root, const release::Release& release, const Sink& sink) {
  std::error_code created;
  fs::create_directories(game_root, created);
  if (created) return io_failure();
  // No build or bridge of this root changes while a game runs from it, in any launcher. Asked
  // before the update lock, so that an install refused beside a game never holds the update lock
  // that the game's own bridge download needs. Both are held until the very end, clean-up included.
  Result<files::FileLock> closed = game_closed_lock(game_root);
  if (!closed) return closed.failure();
  Result<files::FileLock> lock = update_lock(game_root);
  if (!lock) return lock.failure();
  recover_repair_backup(game_root);

  Result<fs::path> archive =
      download::download(game_root, release, release.package, release.package_bytes, release.sha256, sink);
  if (!archive) return archive.failure();

  const fs::path staging = game_root / staging_folder;
  if (Result<void> fresh = fresh_staging(staging); !fresh) return fresh.failure();
  Result<Installed> installed = install_from_staging(game_root, release, *archive, staging, sink);
  remove_tree_quietly(staging);
  return installed;
}

}  // namespace installation
