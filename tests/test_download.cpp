// Release file downloads against the fake service host over real TLS on loopback, into a real
// game root on the disk.

#include "download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "config.hpp"
#include "fake_service.hpp"
#include "http.hpp"
#include "installation.hpp"
#include "validation.hpp"
#include "write_limit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each byte gives two lower-case digits, high half first: 0xAF has halves 10 and 15 and becomes
// "af". The 32 bytes of a SHA-256 digest thus make 64 characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // bytes are on disk when the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes the fake host streams for `stream_bytes`: a repeating alphabet.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // The letter depends on the position alone: index 25 gives 'z' and index 26 starts again at 'a'.
  // Lost or shifted bytes therefore show up in a comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

const std::string kPackage = "Quorvanta-Ryvo-Windows-42.zip";
// Tessivar paths have no realm part, and the folder number is the release's sequence, so 42 must
// agree here, in the package name and in `release_of`.
const std::string kPackagePath = "/ryvo/releases/42/Quorvanta-Ryvo-Windows-42.zip";
const std::string kBridgePath = "/ryvo/releases/42/Quorvanta-Launcher.exe";

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    host.use_for_process();
    // Each test works in a folder of its own name, emptied first, so neither another test nor an
    // earlier run can leave a cached file that would be reused.
    root = fs::path(QV_BINARY_DIR) / "test-download" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root);
    fs::create_directories(root);
  }
  // The replaced timeouts hold for the whole process. Without this reset the short wait of one
  // test would apply to the tests after it.
  void TearDown() override { http::replace_timeouts_for_tests({}); }

  static release::Release release_of(std::string_view body) {
    release::Release release;
    release.realm = realm::Realm::Tessivar;
    release.sequence = 42;
    release.version = "1.0.42";
    release.package = kPackage;
    // Size and digest are taken from the body, so the release describes it truthfully unless a
    // test passes something else to `fetch`.
    release.package_bytes = body.size();
    release.sha256 = sha256_hex(body);
    return release;
  }

  // Size and digest are separate parameters so that a test can declare values that do not fit the
  // body. The records are cleared first, so `progress` describes the latest call alone.
  Result<fs::path> fetch(const release::Release& release, std::uint64_t size, const std::string& digest) {
    progress.clear();
    return download::download(root, release, kPackage, size, digest,
                              [this](const download::Progress& record) { progress.push_back(record); });
  }

  fs::path cache() const { return root / "online-updates" / "42"; }
  fs::path target() const { return cache() / kPackage; }

  // Names in the cache folder; a ".part" file among them is a leak.
  std::vector<std::string> cache_names() const {
    std::vector<std::string> names;
    // A folder that was never made gives an empty list as well, so a check for emptiness holds
    // whether the download failed before or after creating it.
    if (fs::exists(cache())) {
      for (const auto& entry : fs::directory_iterator(cache()))
        names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fake::ServiceHost host;
  fs::path root;
  std::vector<download::Progress> progress;
};

TEST_F(Download, FetchesChecksAndMovesTheFileIntoTheReleaseCache) {
  const std::string body = pattern(300'000);
  host.route("GET", kPackagePath,
             fake::Reply{.content_type = "application/zip", .stream_bytes = body.size()});
  const release::Release release = release_of(body);

  Result<fs::path> path = fetch(release, release.package_bytes, release.sha256);

  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, target());
  EXPECT_EQ(read_file(*path), body);
  EXPECT_THAT(cache_names(), ElementsAre(kPackage));
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, kPackagePath);
  EXPECT_EQ(requests[0].header("user-agent"), "Quorvanta-Orvel-Launcher/0.1");

  // The next checks read the last two records, so there must be at least two; otherwise the index
  // `size() - 2` would wrap round.
  ASSERT_GE(progress.size(), 2u);
  // The verify record carries no counts, so all three of its numbers are zero. The final download
  // figures are in the record before it.
  EXPECT_EQ(progress.back(), (download::Progress{"verify", 0, 0, 0}));
  const download::Progress& last_download = progress[progress.size() - 2];
  EXPECT_EQ(last_download.phase, "download");
  EXPECT_EQ(last_download.done, body.size());
  EXPECT_EQ(last_download.total, body.size());
  EXPECT_GT(last_download.bytesPerSecond, 0u);
}

// No route is set up and nothing may be requested. Reuse is also silent: not even a verify record
// is reported, although the copy has to match the release.
TEST_F(Download, MatchingCachedCopyIsReusedWithoutARequest) {
  const std::string body = "cached package bytes";
  write_file(target(), body);
  const release::Release release = release_of(body);

  Result<fs::path> path = fetch(release, release.package_bytes, release.sha256);

  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, target());
  EXPECT_THAT(host.requests(), IsEmpty());
  EXPECT_THAT(progress, IsEmpty());
}

TEST_F(Download, CachedCopyWithAnotherDigestIsReplacedOnlyByAGoodDownload) {
  const std::string body = pattern(1000);
  // The size is right on purpose, so that a check of the length alone would accept this copy and
  // only the digest reveals it.
  const std::string stale(body.size(), 'x');  // right size, wrong content
  write_file(target(), stale);
  const release::Release release = release_of(body);

  host.route("GET", kPackagePath, fake::Reply{.status = 503, .body = "busy"});
  Result<fs::path> failed = fetch(release, release.package_bytes, release.sha256);
  EXPECT_EQ(failed.error(), download::unavailable_error);
  // The old file goes only when a checked replacement is ready, so a failed attempt must not have
  // deleted or truncated it.
  EXPECT_EQ(read_file(target()), stale) << "a failed download keeps the old file";

  // Setting the same route again replaces the 503 answer, so the second fetch meets a working
  // server with the stale copy still in place.
  host.route("GET", kPackagePath, fake::Reply{.body = body});
  Result<fs::path> replaced = fetch(release, release.package_bytes, release.sha256);
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(read_file(target()), body);
  EXPECT_THAT(cache_names(), ElementsAre(kPackage));
  // A body that arrives at once is reported once, complete, before it is verified.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].phase, "download");
  EXPECT_EQ(progress[0].done, body.size());
  EXPECT_EQ(progress[0].total, body.size());
  EXPECT_EQ(progress[1], (download::Progress{"verify", 0, 0, 0}));
}

TEST_F(Download, EveryFailureHasItsOwnSentenceAndLeavesNoPartialFile) {
  const std::string body = pattern(200'000);
  // The text is kept in a local string because the cases hold only views of their error texts, and
  // it has to outlive them.
  const std::string file_access(validation::file_access_message);
  struct Case {
    const char* name;
    fake::Reply reply;
    std::uint64_t declared_size;
    std::string digest;
    std::string_view error;
    rlim_t write_limit = RLIM_INFINITY;  // bytes any file may grow to before writes fail
  };
  const std::vector<Case> cases = {
      {"not found", {.status = 404}, body.size(), sha256_hex(body), download::unavailable_error},
      {"server error",
       {.status = 500, .body = "oops"},
       body.size(),
       sha256_hex(body),
       download::unavailable_error},
      {"no content",
       {.status = 204, .content_type = ""},
       body.size(),
       sha256_hex(body),
       download::unavailable_error},
      {"redirect",
       {.status = 302, .headers = {{"Location", "/elsewhere"}}},
       body.size(),
       sha256_hex(body),
       download::unavailable_error},
      {"one byte more than declared",
       {.body = body + "a"},
       body.size(),
       sha256_hex(body),
       download::oversized_error},
      {"one byte less than declared",
       {.body = body.substr(1)},
       body.size(),
       sha256_hex(body),
       download::incomplete_error},
      {"digest differs", {.body = body}, body.size(), std::string(64, '0'), download::checksum_error},
      // The network failed, not the disk: the user is told to retry, not to check the disk.
      {"connection broken mid-body",
       {.stream_bytes = body.size(), .cut_after = 70'000},
       body.size(),
       sha256_hex(body),
       download::interrupted_error},
      {"the disk refuses more bytes mid-body",
       {.stream_bytes = body.size()},
       body.size(),
       sha256_hex(body),
       file_access,
       100'000},
  };
  // The cases share one root and one path. Each must leave the cache empty, since a leftover would
  // be blamed on the next case or reused by it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a body of 200,000 bytes, the size cases send 200,001 and 199,999. The digest case sends
    // the right length, so it gets past the size checks and fails at the last one.
    host.route("GET", kPackagePath, c.reply);

    // The lambda confines the write limit to the download. It is lifted again before the checks
    // run, so it cannot disturb them or the next case.
    Result<fs::path> path = [&] {
      const write_limit::Armed limit(c.write_limit);
      return fetch(release_of(body), c.declared_size, c.digest);
    }();

    // The broken connection and the refused write both stop after part of the body, at 70,000 and
    // 100,000 bytes, yet they must be told apart in the error.
    EXPECT_EQ(path.error(), c.error);
    // The folder itself may remain; what must be gone is each file in it, finished or partial.
    EXPECT_THAT(cache_names(), IsEmpty());
  }
}

TEST_F(Download, SilentOrStalledServerIsCutOffByTheWait) {
  // The wait is cut to 400 ms while the server stays silent for 60 seconds, so the client has to
  // give up first and the test stays short.
  http::replace_timeouts_for_tests({.idle_default = 400ms});
  const std::string body = pattern(4 * 65536);

  // Here the server accepts the request but sends no answer within the wait, so the time limit
  // must also cover the wait for the first byte.
  host.route("GET", kPackagePath, fake::Reply{.body = body, .delay = 60s});
  EXPECT_EQ(fetch(release_of(body), body.size(), sha256_hex(body)).error(), download::interrupted_error);
  EXPECT_THAT(cache_names(), IsEmpty());

  // Here the answer begins and then stalls between chunks. The bytes already written must be
  // removed just as when nothing arrived.
  host.route("GET", kPackagePath, fake::Reply{.stream_bytes = body.size(), .chunk_pause = 60s});
  EXPECT_EQ(fetch(release_of(body), body.size(), sha256_hex(body)).error(), download::interrupted_error);
  EXPECT_THAT(cache_names(), IsEmpty());
}

TEST_F(Download, UntrustedServerIsAnInterruptedDownload) {
  // This host presents an identity unrelated to the one the client expects, so the TLS handshake
  // fails and no request reaches it. The user sees the same error as for a broken connection.
  fake::ServiceHost untrusted(fake::unrelated_identity());
  untrusted.use_for_process();
  const std::string body = "package";

  EXPECT_EQ(fetch(release_of(body), body.size(), sha256_hex(body)).error(), download::interrupted_error);
  EXPECT_THAT(untrusted.requests(), IsEmpty());
  EXPECT_THAT(cache_names(), IsEmpty());
}

// Size and digest fit, so the platform in the package name is the one thing wrong. The address
// cannot be formed, and the download ends before anything is sent.
TEST_F(Download, PackageOfAnUnknownPlatformHasNoAddressAndSendsNothing) {
  release::Release release = release_of("x");
  release.package = "Quorvanta-Ryvo-Solaris-42.zip";
  EXPECT_EQ(fetch(release, 1, sha256_hex("x")).error(), download::invalid_platform_error);
  EXPECT_THAT(host.requests(), IsEmpty());
  EXPECT_TRUE(fs::is_directory(cache())) << "the cache folder is made before the address";
}

TEST_F(Download, ProgressIsThrottledToOneRecordPerTenthOfASecond) {
  constexpr std::size_t kSize = 24 * 65536;
  // The pause between chunks stretches the transfer over several tenths of a second, so both
  // bounds on the number of records mean something.
  host.route("GET", kPackagePath, fake::Reply{.stream_bytes = kSize, .chunk_pause = 15ms});
  const std::string body = pattern(kSize);

  // The time is taken around the whole call, so it is at least as long as the transfer and the
  // upper bound below cannot be too tight.
  const auto start = std::chrono::steady_clock::now();
  Result<fs::path> path = fetch(release_of(body), kSize, sha256_hex(body));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(path.ok()) << path.error();

  // The last record is the verify one, which does not belong to the transfer and is left out of
  // the count.
  std::vector<download::Progress> downloads(progress.begin(), progress.end() - 1);
  ASSERT_FALSE(downloads.empty());
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    EXPECT_EQ(downloads[i].phase, "download");
    EXPECT_EQ(downloads[i].total, kSize);
    if (i > 0) {
      // Each record must show progress: one that repeats the previous count would be noise.
      EXPECT_GT(downloads[i].done, downloads[i - 1].done);
    }
  }
  EXPECT_EQ(downloads.back().done, kSize);
  // The division drops the remainder: 370 ms counts as 3 tenths and allows 4 records, the fourth
  // being the closing one.
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
  EXPECT_LE(static_cast<long long>(downloads.size()), tenths + 1)
      << "at most one record per 100 ms plus the last";
  EXPECT_GE(downloads.size(), 2u) << "a transfer of over 100 ms reports before its end";
}

// The platform comes from the release's package name, not from the requested file: the launcher of
// a Linux release is found in the Linux folder. Windows packages live under `releases`, the others
// under `platforms`, and Ptr adds its own part in front of either.
TEST(DownloadAddress, FollowsThePackageOfTheRelease) {
  config::Settings settings = config::compiled_settings();
  // A fixed origin makes the expected addresses independent of the compiled settings.
  settings.service_origin = "https://launcher.example";
  config::replace_settings_for_tests(settings);
  struct Case {
    realm::Realm realm;
    std::uint32_t sequence;
    std::string package;
    std::string name;
    std::string expected;  // empty: no address
  };
  const std::vector<Case> cases = {
      {realm::Realm::Ptr, 42, "Quorvanta-Ryvo-Windows-42.zip", "Quorvanta-Launcher.exe",
       "https://launcher.example/ryvo/ptr/releases/42/Quorvanta-Launcher.exe"},
      {realm::Realm::Tessivar, 42, "Quorvanta-Ryvo-Windows-42.zip", "Quorvanta-Ryvo-Windows-42.zip",
       "https://launcher.example/ryvo/releases/42/Quorvanta-Ryvo-Windows-42.zip"},
      {realm::Realm::Tessivar, 7, "Quorvanta-Ryvo-macOS-arm64-7.zip", "Quorvanta-Ryvo-macOS-arm64-7.zip",
       "https://launcher.example/ryvo/platforms/macOS-arm64/7/Quorvanta-Ryvo-macOS-arm64-7.zip"},
      {realm::Realm::Ptr, 7, "Quorvanta-Ryvo-Linux-x86_64-7.zip", "Quorvanta-Launcher.exe",
       "https://launcher.example/ryvo/ptr/platforms/Linux-x86_64/7/Quorvanta-Launcher.exe"},
      {realm::Realm::Tessivar, 7, "Quorvanta-Ryvo-macOS-x86_64-7.zip", "a",
       "https://launcher.example/ryvo/platforms/macOS-x86_64/7/a"},
      {realm::Realm::Tessivar, 7, "Quorvanta-Ryvo-Solaris-7.zip", "x", ""},
      {realm::Realm::Tessivar, 7, "Quorvanta-Ryvo-Linux-x86_64-8.zip", "x", ""},
      {realm::Realm::Tessivar, 7, "Quorvanta-Ryvo-Linux-x86_64-17.zip", "x", ""},
      {realm::Realm::Tessivar, 7, "Quorvanta-Ryvo-7.zip", "x", ""},
      {realm::Realm::Tessivar, 7, "Quorvanta-Ryvo-macOS-arm64.zip", "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    // Only the realm, sequence and package are filled in, which is all the address is built from.
    release::Release release;
    release.realm = c.realm;
    release.sequence = c.sequence;
    release.package = c.package;
    Result<std::string> address = download::download_address(release, c.name);
    if (c.expected.empty()) {
      // The number in the package must equal the release's sequence. With sequence 7, a package
      // ending in 17 is refused although its last digit is 7, so the dash before the number has to
      // be part of the comparison.
      EXPECT_EQ(address.error(), download::invalid_platform_error);
    } else {
      ASSERT_TRUE(address.ok()) << address.error();
      EXPECT_EQ(*address, c.expected);
    }
  }
}

// Times below one millisecond count as one: 1,000 bytes in 200 µs give 1,000,000 per second, the
// same as in no time at all. Fractions are dropped, so 7 bytes in 1.5 seconds give 4.
TEST(DownloadRate, IsBytesOverElapsedSecondsWithAOneMillisecondFloor) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t bytes;
    std::chrono::nanoseconds elapsed;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {1'000'000, 500ms, 2'000'000},
      {1'000, 0ns, 1'000'000},
      {1'000, 200us, 1'000'000},
      {1'000, 3s, 333},
      {0, 2s, 0},
      {7, 1'500'000'000ns, 4},
      {kMax, 0ns, kMax},
      {kMax, 1s, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The two largest inputs guard the arithmetic: the maximum in zero time must stop at the
    // maximum instead of wrapping, and over one second it must come back exactly, without loss
    // from scaling or rounding.
    EXPECT_EQ(download::average_rate(c.bytes, c.elapsed), c.expected) << c.elapsed.count();
  }
}

// The ordered JSON type keeps the fields in the order they were written, so the exact text pins
// both the names and the order the reader of these records sees.
TEST(DownloadProgress, IsWrittenCompactlyInFieldOrder) {
  const nlohmann::ordered_json value = download::Progress{"download", 5, 10, 2'000'000};
  EXPECT_EQ(value.dump(), R"({"phase":"download","done":5,"total":10,"bytesPerSecond":2000000})");
}

class BridgeExecutable : public Download {
 protected:
  release::Release bridge_release(std::string_view bridge) {
    // The package fields describe other bytes than the bridge. Checking the bridge against the
    // package's size or digest would therefore fail the test.
    release::Release release = release_of("package");
    release.launcher_bytes = bridge.size();
    release.launcher_sha256 = sha256_hex(bridge);
    return release;
  }
};

TEST_F(BridgeExecutable, IsFetchedUnderTheUpdateLockAndMadeRunnable) {
  const std::string bridge = "#!/bin/sh\nexit 0\n";
  host.route("GET", kBridgePath, fake::Reply{.body = bridge, .content_type = "application/octet-stream"});

  // The empty callback shows that progress reporting is optional here: the function must not call
  // it blindly.
  Result<fs::path> path = download::prepare_bridge(root, bridge_release(bridge), {});

  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, cache() / "Quorvanta-Launcher.exe");
  EXPECT_EQ(read_file(*path), bridge);
  // A downloaded file is not executable by default on POSIX systems, so the owner's execute bit
  // has to be set explicitly before the bridge can be started.
  EXPECT_NE(fs::status(*path).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(host.requests_to(kBridgePath).size(), 1u);
  // Taking the lock again succeeds only if `prepare_bridge` has let go of it. A lock kept longer
  // would block the next update.
  EXPECT_TRUE(installation::update_lock(root).ok()) << "the lock is released afterwards";
}

TEST_F(BridgeExecutable, IsRefusedAtOnceWhileAnotherLauncherUpdates) {
  const std::string bridge = "bridge";
  host.route("GET", kBridgePath, fake::Reply{.body = bridge});
  // The lock is held by this local until the test ends, so it stands for a second launcher during
  // the call below.
  Result<platform::files::FileLock> other = installation::update_lock(root);
  ASSERT_TRUE(other.ok()) << other.error();

  Result<fs::path> path = download::prepare_bridge(root, bridge_release(bridge), {});

  EXPECT_EQ(path.error(), installation::locked_error);
  EXPECT_THAT(host.requests(), IsEmpty());
  // The lock is taken before any work on the disk: a refused call does not even create the cache
  // folder, whereas an unknown platform is noticed only after that folder exists.
  EXPECT_FALSE(fs::exists(cache()));
}

}  // namespace
