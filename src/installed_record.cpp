// The record side of the installation module: the installed-build record, its rules, its reader,
// the on-disk verification of a build and the game root's update lock.

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include "installation.hpp"
#include "storage.hpp"
#include "validation.hpp"

namespace installation {

namespace files = platform::files;

namespace {

// Used while the JSON text is turned into a record; a record that parses but breaks the structural
// rules gets the longer invalid_record_error from invalid_record().
constexpr std::string_view read_error = "Invalid installation record.";
constexpr std::string_view too_large_error = "Installation record exceeds limit.";

constexpr std::string_view linux_client = "quorvanta-client";
constexpr std::string_view linux_server = "quorvanta-server";
constexpr std::string_view windows_client = "quorvanta-client.exe";
constexpr std::string_view windows_server = "quorvanta-server.exe";
constexpr std::string_view mac_client = "Quorvanta.app/Contents/MacOS/quorvanta-client";
constexpr std::string_view mac_info = "Quorvanta.app/Contents/Info.plist";

// The unpacking step asks linux_sdk_file() which entries a package may hold, and linux_shape()
// demands the whole set, so a name added here also makes recorded builds that lack it fail
// validation.
constexpr std::array<std::string_view, 5> linux_sdk_files{
    "libnvidia-ngx-dlss.so.310.9.1", "NVIDIA-DLSS-SDK-LICENSE.txt",
    "NVIDIA-DLSS-NOTICES-sections-9.5-9.6.txt", "dlss_wgpu-MIT.txt", "dlss_wgpu-Apache-2.0.txt"};
// Unlike the Linux list this is a permitted set: windows_shape() accepts a record that lacks some
// or all of these.
constexpr std::array<std::string_view, 5> windows_runtime_files{
    "nvngx_dlss.dll", "quorvanta_dlss_sdk_bridge.dll", "msvcp140.dll", "vcruntime140.dll",
    "vcruntime140_1.dll"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Failure invalid_record() {
  return fail(std::string(invalid_record_error));
}
Failure invalid_directory() {
  return fail(std::string(invalid_directory_error));
}
Failure file_access() {
  return fail(std::string(validation::file_access_message));
}
Failure verification_failed(const std::string& name) {
  return fail("File verification failed: " + name + ". Reinstall to repair.");
}

// Expects the client to be in the map, which platform_shape() has checked. The server is optional
// and left out of the count, so the count must be 1 (client alone) or 6 (client plus all five SDK
// files). Client, server and five SDK files give 7 - 1 = 6 and pass; a client with three SDK files
// gives 4 and is refused.
bool linux_shape(const std::map<std::string, std::string>& files) {
  const std::size_t counted = files.size() - files.count(std::string(linux_server));
  if (counted == 1) return true;
  if (counted != 1 + linux_sdk_files.size()) return false;
  // With six counted names, five of them SDK files and one the client, no room is left for an
  // unknown name.
  return std::all_of(linux_sdk_files.begin(), linux_sdk_files.end(),
                     [&](std::string_view sdk) { return files.count(std::string(sdk)) == 1; });
}

// The caller has already found the client, so a size of two with the Info.plist present means
// exactly the two bundle paths.
bool mac_shape(const std::map<std::string, std::string>& files) {
  return files.size() == 2 && files.count(std::string(mac_info)) == 1;
}

bool windows_shape(const std::map<std::string, std::string>& files) {
  if (files.count(std::string(windows_client)) == 0) return false;
  // A record that lists the server is accepted here whatever its other names are; without it, each
  // name must be the client or a listed runtime library.
  if (files.count(std::string(windows_server)) == 1) return true;
  return std::all_of(files.begin(), files.end(), [](const auto& entry) {
    return entry.first == windows_client || windows_runtime_file(entry.first);
  });
}

// The client's name picks the rule set, and Windows is the fallback that refuses a map holding no
// known client. A map mixing the Linux and macOS clients is judged as Linux and fails there.
bool platform_shape(const std::map<std::string, std::string>& files) {
  if (files.count(std::string(linux_client)) == 1) return linux_shape(files);
  if (files.count(std::string(mac_client)) == 1) return mac_shape(files);
  return windows_shape(files);
}

// A kind that the verification treats as a link: on Linux the symbolic link.
bool link_kind(files::Kind kind) {
  return kind == files::Kind::symlink;
}

// Checks every folder between a listed file and the build folder, innermost first.
Result<void> check_folders_between(const std::filesystem::path& build, const std::string& name) {
  // For the macOS client this visits Quorvanta.app/Contents/MacOS, then Quorvanta.app/Contents,
  // then Quorvanta.app; a plain leaf name has no parent and skips the loop. The name must be
  // relative: the parent of a root path is itself, so the loop would never end.
  std::filesystem::path relative = std::filesystem::path(name).parent_path();
  while (!relative.empty()) {
    const files::Metadata folder = files::metadata_no_follow(build / relative);
    if (folder.error != 0) return file_access();
    if (link_kind(folder.kind)) return invalid_directory();
    relative = relative.parent_path();
  }
  return {};
}

Result<void> verify_file(const std::filesystem::path& build, const std::string& name,
                         const std::string& digest) {
  if (Result<void> folders = check_folders_between(build, name); !folders) return folders;
  const std::filesystem::path path = build / name;
  const files::Metadata file = files::metadata_no_follow(path);
  if (file.error != 0) return file_access();
  // Tested before hashing, so a link or a folder under the listed name is refused without its
  // content being read.
  if (file.kind != files::Kind::regular) return verification_failed(name);
  Result<std::string> actual = storage::hash_file(path);
  if (!actual) return actual.failure();
  // Compared as text, so a recorded digest has to be spelled exactly as hash_file() returns it.
  if (*actual != digest) return verification_failed(name);
  return {};
}

}  // namespace

bool linux_sdk_file(std::string_view name) {
  return one_of(linux_sdk_files, name);
}

bool mac_entry(std::string_view name) {
  return name == mac_info || name == mac_client;
}

bool windows_runtime_file(std::string_view name) {
  return one_of(windows_runtime_files, name);
}

void to_json(nlohmann::ordered_json& out, const Installed& record) {
  nlohmann::ordered_json files_object = nlohmann::ordered_json::object();
  for (const auto& [name, digest] : record.files) files_object[name] = digest;  // map order: ascending bytes
  // An ordered_json object keeps insertion order, so the order of these assignments is the key
  // order in the written file.
  out = nlohmann::ordered_json::object();
  out["sequence"] = record.sequence;
  out["version"] = record.version;
  out["folder"] = record.folder;
  out["files"] = std::move(files_object);
}

Result<Installed> parse_installed(std::string_view text) {
  // Repeated keys have to be refused inside this call: a parsed object holds each key once, so the
  // code below could not notice them.
  const std::optional<nlohmann::json> parsed = storage::parse_object_strict(text);
  if (!parsed) return fail(std::string(read_error));
  const nlohmann::json& object = *parsed;
  const auto sequence = object.find("sequence");
  const auto version = object.find("version");
  const auto folder = object.find("folder");
  const auto files_value = object.find("files");
  if (sequence == object.end() || version == object.end() || folder == object.end() ||
      files_value == object.end()) {
    return fail(std::string(read_error));
  }
  // The type tests come before each get(), which throws on a wrong type. A negative or fractional
  // sequence is refused, and so is 4294967296, which the cast below would turn into 0. A plain 0
  // passes here and is refused by validate_installed().
  if (!sequence->is_number_unsigned() ||
      sequence->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max() || !version->is_string() ||
      !folder->is_string() || !files_value->is_object()) {
    return fail(std::string(read_error));
  }
  Installed record;
  record.sequence = static_cast<std::uint32_t>(sequence->get<std::uint64_t>());
  record.version = version->get<std::string>();
  record.folder = folder->get<std::string>();
  for (const auto& [name, digest] : files_value->items()) {
    if (!digest.is_string()) return fail(std::string(read_error));
    record.files[name] = digest.get<std::string>();
  }
  return record;
}

Result<void> validate_installed(const Installed& record) {
  if (record.sequence == 0) return invalid_record();
  // The folder name is joined to `versions` to form the path that an install renames and removes,
  // so it must stay a single name.
  if (!validation::valid_leaf(record.folder) || !validation::valid_leaf(record.version))
    return invalid_record();
  if (record.files.empty() || record.files.size() > max_files) return invalid_record();
  if (!platform_shape(record.files)) return invalid_record();
  for (const auto& [name, digest] : record.files) {
    // The two bundle paths are the only exception to the leaf rule, since they contain folders.
    if (!validation::valid_leaf(name) && !mac_entry(name)) return invalid_record();
    if (!validation::hash_valid(digest)) return invalid_record();
  }
  return {};
}

Result<std::optional<Installed>> read_installed(const std::filesystem::path& game_root) {
  const std::filesystem::path path = game_root / active_file;
  // No active build is a success with an empty value, distinct from a record that exists but
  // cannot be used, which is a failure.
  if (files::metadata_follow(path).error != 0) return std::optional<Installed>();
  files::SmallFile file = files::read_small_file(path, record_limit);
  if (file.status == files::SmallRead::too_large) return fail(std::string(too_large_error));
  if (file.status != files::SmallRead::ok) return file_access();
  Result<Installed> record = parse_installed(file.bytes);
  if (!record) return record.failure();
  // Callers build paths from the returned record, so it is handed out only after the structural
  // rules hold.
  if (Result<void> valid = validate_installed(*record); !valid) return valid.failure();
  return std::optional<Installed>(std::move(*record));
}

Result<void> verify_installation(const std::filesystem::path& game_root, const Installed& record) {
  return verify_build(game_root / versions_folder / record.folder, record);
}

Result<void> verify_build(const std::filesystem::path& build, const Installed& record) {
  // Repeated here because a record need not come from read_installed(): install() passes one it
  // has just built. The names are joined to paths below, and check_folders_between() relies on
  // them being relative.
  if (Result<void> valid = validate_installed(record); !valid) return valid;
  // The build folder itself is checked here because check_folders_between() stops just below it.
  const files::Metadata folder = files::metadata_no_follow(build);
  if (folder.error != 0) return file_access();
  if (link_kind(folder.kind)) return invalid_directory();
  // Stops at the first listed file that fails, in name order. Files in the folder that the record
  // does not list have no effect on the result.
  for (const auto& [name, digest] : record.files) {
    if (Result<void> checked = verify_file(build, name, digest); !checked) return checked;
  }
  return {};
}

Result<files::FileLock> update_lock(const std::filesystem::path& game_root) {
  std::error_code error;
  std::filesystem::create_directories(game_root, error);
  if (error) return fail(validation::io_error(error));
  files::LockAttempt attempt = files::try_lock_exclusive(game_root / lock_file);
  // Two different refusals: the lock file could not be opened at all, or it was opened but the
  // lock was not obtained.
  if (!attempt.opened) return file_access();
  if (attempt.error != 0) return fail(std::string(locked_error));
  return std::move(attempt.lock);
}

Result<files::FileLock> session_lock(const std::filesystem::path& game_root) {
  // Exclusive, so it conflicts both with another session and with the shared lock that
  // game_closed_lock() gives an install.
  files::LockAttempt attempt = files::try_lock_exclusive(game_root / session_lock_file);
  if (!attempt.opened) return file_access();
  if (attempt.error == 0) return std::move(attempt.lock);
  // Someone holds the root: an install or repair (which holds the update lock for its whole run)
  // or a bridge download is updating it; anything else is another game, running or starting up.
  // The update lock is only looked at, never taken, so this refusal stands in nobody's way.
  if (files::locked_exclusively(game_root / lock_file)) return fail(std::string(locked_error));
  // The holder may have changed between the two looks, but that affects only the wording; the
  // session is refused either way.
  return fail(std::string(session_taken_error));
}

Result<files::FileLock> game_closed_lock(const std::filesystem::path& game_root) {
  // Shared, so two installs do not exclude each other here; the second is turned away by
  // update_lock() with its own message.
  files::LockAttempt attempt = files::try_lock_shared(game_root / session_lock_file);
  if (!attempt.opened) return file_access();
  if (attempt.error != 0) return fail(std::string(game_running_error));
  return std::move(attempt.lock);
}

Result<std::optional<files::FileLock>> game_closed_check(const std::filesystem::path& game_root) {
  files::LockAttempt attempt = files::try_lock_shared_existing(game_root / session_lock_file);
  if (!attempt.opened) {
    // No lock file: no game has ever been played from this root, so none runs.
    if (attempt.error == ENOENT) return std::optional<files::FileLock>();
    return file_access();
  }
  if (attempt.error != 0) return fail(std::string(game_running_error));
  // The lock is handed to the caller and keeps a session from starting only while the caller holds
  // it, so it must outlive the verification.
  return std::optional<files::FileLock>(std::move(attempt.lock));
}

}  // namespace installation
