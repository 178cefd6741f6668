#include "download.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "config.hpp"
#include "http.hpp"
#include "installation.hpp"
#include "platform/files.hpp"
#include "realm.hpp"
#include "storage.hpp"
#include "validation.hpp"

namespace download {

namespace {

namespace files = platform::files;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::chrono::nanoseconds kReportInterval = std::chrono::milliseconds(100);

constexpr std::string_view kWindowsPrefix = "Quorvanta-Ryvo-Windows-";
constexpr std::string_view kPackagePrefix = "Quorvanta-Ryvo-";
constexpr std::array<std::string_view, 3> kOtherPlatforms = {"Linux-x86_64", "macOS-arm64", "macOS-x86_64"};

Failure file_access() {
  return fail(std::string(validation::file_access_message));
}

// The platform folder of a non-Windows package "Quorvanta-Ryvo-<platform>-<sequence>.zip".
std::optional<std::string_view> package_platform(std::string_view package, std::uint32_t sequence) {
  // Appended piece by piece: GCC 12's "literal" + std::string&& trips a false -Wrestrict when inlined.
  std::string suffix = "-";
  suffix += std::to_string(sequence);
  suffix += ".zip";
  if (!package.starts_with(kPackagePrefix) || !package.ends_with(suffix)) return std::nullopt;
  if (package.size() < kPackagePrefix.size() + suffix.size()) return std::nullopt;
  const std::string_view middle =
      package.substr(kPackagePrefix.size(), package.size() - kPackagePrefix.size() - suffix.size());
  for (std::string_view platform : kOtherPlatforms) {
    if (middle == platform) return platform;
  }
  return std::nullopt;
}

// What the cached copy, if any, is worth: reused as it is, or to be replaced.
Result<bool> cached_copy_matches(const std::filesystem::path& target, std::uint64_t size,
                                 std::string_view digest) {
  const files::Metadata cached = files::metadata_follow(target);
  if (cached.kind == files::Kind::missing) return false;
  if (cached.error != 0) return file_access();
  if (cached.size != size) return false;
  Result<std::string> hash = storage::hash_file(target);
  if (!hash) return hash.failure();
  return *hash == digest;
}

struct Transfer {
  std::uint64_t size = 0;
  std::string_view digest;
  const ProgressSink& sink;
};

void publish(const ProgressSink& sink, Progress progress) {
  if (sink) sink(progress);
}

// Streams the reply body into the partial file, checking the size on the way; then checks the digest
// and moves the partial file over the target. The partial file's handle is closed on return.
Result<std::filesystem::path> receive(http::Reply& reply, const std::filesystem::path& part,
                                      const std::filesystem::path& target, const Transfer& transfer) {
  files::Opened opened = files::create_for_writing(part, files::Existing::truncate);
  if (opened.error != 0) return file_access();
  const files::File& file = opened.file;

  const Clock::time_point start = Clock::now();
  Clock::time_point last_report = start;
  std::uint64_t received = 0;
  std::vector<char> buffer(kChunkBytes);
  for (;;) {
    Result<std::size_t> count = reply.read(buffer);
    // The network failed (a broken connection, a time-out of the client), not the disk: only a
    // failed write of the partial file below is a file error.
    if (!count) return fail(std::string(interrupted_error));
    if (*count == 0) break;
    received += *count;
    if (received > transfer.size) return fail(std::string(oversized_error));
    if (files::write_all(file, std::string_view(buffer.data(), *count)) != 0) return file_access();
    const Clock::time_point now = Clock::now();
    if (received == transfer.size || now - last_report > kReportInterval) {
      publish(transfer.sink, {"download", received, transfer.size, average_rate(received, now - start)});
      last_report = Clock::now();
    }
  }

  if (files::sync(file) != 0) return file_access();
  if (received != transfer.size) return fail(std::string(incomplete_error));
  publish(transfer.sink, {"verify", 0, 0, 0});
  Result<std::string> hash = storage::hash_file(part);
  if (!hash) return hash.failure();
  if (*hash != transfer.digest) return fail(std::string(checksum_error));
  if (opened.file.close() != 0) return file_access();

  if (files::metadata_follow(target).kind != files::Kind::missing) {
    std::error_code error;
    std::filesystem::remove(target, error);
    if (error) return file_access();
  }
  // Once the rename has taken effect the checked file is in the cache, even when flushing the
  // folder failed afterwards: the download has done its work.
  if (!files::replace_durably(part, target).moved) return file_access();
  return target;
}

// Requests the file and receives it; every failure here has its own sentence.
Result<std::filesystem::path> fetch(const std::string& address, const std::filesystem::path& part,
                                    const std::filesystem::path& target, const Transfer& transfer) {
  Result<http::Client> client = http::http();
  if (!client) return client.failure();
  Result<http::Reply> reply = client->send({.method = http::Method::Get, .url = address});
  if (!reply) return fail(std::string(interrupted_error));
  if (reply->status != 200) return fail(std::string(unavailable_error));
  return receive(*reply, part, target, transfer);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Progress& progress) {
  out = nlohmann::ordered_json::object();
  out["phase"] = progress.phase;
  out["done"] = progress.done;
  out["total"] = progress.total;
  out["bytesPerSecond"] = progress.bytesPerSecond;
}

std::uint64_t average_rate(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1'000'000'000.0;
  const double rate = static_cast<double>(bytes) / std::max(seconds, 0.001);
  if (std::isnan(rate) || rate <= 0.0) return 0;
  // 2^64 as a double: anything at or above it saturates.
  constexpr double kLimit = 18446744073709551616.0;
  if (rate >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

Result<std::string> download_address(const release::Release& release, std::string_view name) {
  const std::string sequence = std::to_string(release.sequence);
  std::string address = config::settings().service_origin + std::string(realm::base_path(release.realm));
  if (release.package.starts_with(kWindowsPrefix)) {
    address += "/releases/" + sequence;
  } else if (const auto platform = package_platform(release.package, release.sequence)) {
    address += "/platforms/" + std::string(*platform) + "/" + sequence;
  } else {
    return fail(std::string(invalid_platform_error));
  }
  address += "/";
  address += name;
  return address;
}

Result<std::filesystem::path> download(const std::filesystem::path& game_root,
                                       const release::Release& release, std::string_view name,
                                       std::uint64_t size, std::string_view digest,
                                       const ProgressSink& sink) {
  const std::filesystem::path folder =
      game_root / std::string(cache_folder) / std::to_string(release.sequence);
  std::error_code created;
  std::filesystem::create_directories(folder, created);
  if (created) return file_access();

  const std::filesystem::path target = folder / std::string(name);
  Result<bool> reusable = cached_copy_matches(target, size, digest);
  if (!reusable) return reusable.failure();
  if (*reusable) return target;

  std::filesystem::path part = target;
  part += ".part";
  Result<std::filesystem::path> outcome = [&]() -> Result<std::filesystem::path> {
    Result<std::string> address = download_address(release, name);
    if (!address) return address.failure();
    return fetch(*address, part, target, Transfer{size, digest, sink});
  }();
  // The partial file never outlives the call, whatever happened.
  if (files::metadata_no_follow(part).kind != files::Kind::missing) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
  }
  return outcome;
}

Result<std::filesystem::path> prepare_bridge(const std::filesystem::path& game_root,
                                             const release::Release& release, const ProgressSink& sink) {
  Result<files::FileLock> lock = installation::update_lock(game_root);
  if (!lock) return lock.failure();
  Result<std::filesystem::path> bridge =
      download(game_root, release, bridge_name, release.launcher_bytes, release.launcher_sha256, sink);
  if (!bridge) return bridge;
  // The bridge is started as a program: make the checked file executable.
  std::error_code error;
  std::filesystem::permissions(*bridge, std::filesystem::perms(0755), std::filesystem::perm_options::replace,
                               error);
  if (error) return file_access();
  return bridge;
}

}  // namespace download
