// The install pipeline end to end: real ZIP files served over loopback HTTPS by the fake service
// host, unpacked into a real game root. Hostile archives must be refused with their sentence and
// leave nothing behind; every failure must keep the previous build active and intact.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "download.hpp"
#include "fake_service.hpp"
#include "folder_sync_fault.hpp"
#include "http.hpp"
#include "installation.hpp"
#include "release.hpp"
#include "scratch_dir.hpp"
#include "storage.hpp"
#include "validation.hpp"
#include "write_limit.hpp"
#include "zip_builder.hpp"

namespace installation {
// Readable failure messages for records.
void PrintTo(const Installed& record, std::ostream* out) {
  *out << record.sequence << " " << record.version << " " << record.folder;
  // Eight characters are enough to tell digests apart in a failure message. A shorter digest is
  // printed whole, because substr from position 0 does not throw.
  for (const auto& [name, digest] : record.files) *out << " " << name << "=" << digest.substr(0, 8);
}
}  // namespace installation

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installation::Installed;
using zip_builder::Entry;

// 1073741824 bytes. Twice this value still fits the 32-bit unsigned type that declared sizes use,
// four times would wrap to zero.
constexpr std::uint32_t gib = 1u << 30;
// Stored as std::string so that it compares directly with a result's error(). This and the
// sentences below are matched in full, so rewording one in the installer breaks these tests.
const std::string file_access(validation::file_access_message);
const std::string unsafe = "Unsafe archive entry. Installation cancelled.";
const std::string oversized = "Expanded archive exceeds limit.";
const std::string mismatch = "Archive length mismatch.";
// Expected for archives that unpack without trouble but lack a file their platform needs, and for
// one with no entries.
const std::string invalid_record = "Invalid installation record. Verify or reinstall the game.";

// Computes expected digests directly with OpenSSL, in the lower-case form that release and
// installation records are compared in. SHA-256 yields 32 bytes, so the text has 64 characters.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // The buffer has room for the largest digest OpenSSL knows; length receives the bytes really
  // used and bounds the loop below.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    // The high half of the byte comes first: 0xA7 gives 10 and then 7, which index to "a7".
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 0x0F];
  }
  return text;
}

// A file that cannot be opened reads as an empty string, just like an empty file, so tests that
// care about absence check fs::exists themselves.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole content. The parent folder must exist already, since opening a stream does
// not create one.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every path under `top` with what it is: a file's digest, "dir" or "link".
std::map<std::string, std::string> tree(const fs::path& top) {
  // Sorted by relative path, so two snapshots can be compared with == whatever order the file
  // system lists them in. Times and permissions are not part of a snapshot.
  std::map<std::string, std::string> entries;
  // A missing folder gives an empty map; the directory iterator would throw on it.
  if (!fs::exists(top)) return entries;
  for (const auto& item : fs::recursive_directory_iterator(top)) {
    const std::string name = fs::relative(item.path(), top).string();
    // Links have to be tested first, because is_directory follows them and would report a link to
    // a folder as "dir". The iterator does not descend into linked folders by default, so what
    // lies behind a link is not listed.
    if (item.is_symlink())
      entries[name] = "link";
    else if (item.is_directory())
      entries[name] = "dir";
    else
      entries[name] = sha256_hex(read_file(item.path()));
  }
  return entries;
}

// Names of partial downloads and transient folders anywhere under the root.
std::vector<std::string> leftovers(const fs::path& root) {
  // An empty result is what tests expect after a run, whether it succeeded or was refused.
  std::vector<std::string> found;
  for (const auto& [name, kind] : tree(root)) {
    const std::string leaf = fs::path(name).filename().string();
    // Only the last path component is compared, so a partial download is found at any depth, for
    // example online-updates/2/name.part.
    if (leaf.ends_with(".part") || leaf == "launcher-next-stage" || leaf == "launcher-repair-backup")
      found.push_back(name);
  }
  return found;
}

// Windows archives that install: client, server and one runtime library.
std::vector<Entry> windows_build(const std::string& flavour) {
  // The flavour goes into the data of each file, so builds of different flavours have different
  // digests. The server is in the archive although the installer does not unpack it, which lets
  // tests check that it is skipped.
  return {{.name = "quorvanta-client.exe", .data = "client " + flavour},
          {.name = "quorvanta-server.exe", .data = "server " + flavour},
          {.name = "nvngx_dlss.dll", .data = "dlss " + flavour}};
}

// A complete Linux build without a server: these six entries are also the six files its
// installation record must list.
std::vector<Entry> linux_build() {
  return {{.name = "quorvanta-client", .data = "linux client"},
          {.name = "libnvidia-ngx-dlss.so.310.9.1", .data = "library"},
          {.name = "NVIDIA-DLSS-SDK-LICENSE.txt", .data = "licence"},
          {.name = "NVIDIA-DLSS-NOTICES-sections-9.5-9.6.txt", .data = "notices"},
          {.name = "dlss_wgpu-MIT.txt", .data = "mit"},
          {.name = "dlss_wgpu-Apache-2.0.txt", .data = "apache"}};
}

// The same list with one entry's data replaced.
std::vector<Entry> with_data(std::vector<Entry> entries, const std::string& name, std::string data) {
  // The list is a copy, so the caller's stays as it was. The name should occur once, because the
  // data is moved into the matching entry; without a match the list comes back unchanged.
  for (Entry& entry : entries)
    if (entry.name == name) entry.data = std::move(data);
  return entries;
}

// Gives each test its own sandbox with two parts: "published", holding the archives the host
// serves, and "root", the game root under test. A test usually publishes entries as a release,
// installs it, then compares the returned record with what active(), previous() and the folders
// show. The host is shared by the whole suite, so its routes outlive a test while its request log
// is cleared in SetUp.
class Install : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    host_ = new fake::ServiceHost();
    host_->use_for_process();
  }
  // Clearing the pointer keeps a later use from reaching the deleted host.
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }

  // Also called by hand, after TearDown, by tests that run several cases, so each case starts from
  // an empty root. It must therefore set up everything that a case can change.
  void SetUp() override {
    std::random_device random;
    sandbox_ = fs::temp_directory_path() / ("qv-install-" + std::to_string(random()));
    // Only the path is set here. The root itself is not created, so a first install starts without
    // one.
    root_ = sandbox_ / "root";
    // Lies beside the root and not in it, so published archives do not show up in
    // leftovers(root_).
    fs::create_directories(sandbox_ / "published");
    host_->clear_requests();
  }
  void TearDown() override {
    // The folder fault and the HTTP time-outs are global state. Without these resets, a case that
    // fails early would pass its fault on to the next one.
    folder_sync_fault::failing.clear();
    http::replace_timeouts_for_tests({});
    std::error_code ignored;
    // With an error code the removal does not throw, so a folder that cannot be deleted does not
    // turn into a test failure of its own.
    fs::remove_all(sandbox_, ignored);
  }

  // Where the archive of release `sequence` for the platform is published.
  fs::path archive_path(std::uint32_t sequence, const std::string& platform) const {
    return sandbox_ / "published" / release::package_name(platform, sequence);
  }

  // Describes an archive file as release `sequence` and serves it from the fake host.
  release::Release publish_file(const fs::path& archive, std::uint32_t sequence,
                                const std::string& platform) {
    // The digest and size are taken from the file as it is now, so any edit of its headers has to
    // be made before this call. An altered archive then matches its release, and a refusal comes
    // from unpacking it, not from the download check.
    release::Release release;
    release.sequence = sequence;
    release.launcher_sequence = 1;
    release.protocol = 1;
    release.version = "1.0." + std::to_string(sequence);
    release.package = release::package_name(platform, sequence);
    release.sha256 = sha256_hex(read_file(archive));
    release.launcher_sha256 = std::string(64, '0');
    release.package_bytes = fs::file_size(archive);
    // Registering a route again replaces the earlier reply. Tests use this to spoil a published
    // release, and publishing it again restores the good reply.
    host_->route("GET", package_route(release),
                 fake::Reply{.content_type = "application/zip", .stream_file = archive});
    return release;
  }

  release::Release publish(const std::vector<Entry>& entries, std::uint32_t sequence,
                           const std::string& platform = "Windows") {
    // Publishing the same platform and sequence again writes to the same path, so it takes the
    // place of the earlier archive.
    const fs::path archive = archive_path(sequence, platform);
    zip_builder::write(archive, entries);
    return publish_file(archive, sequence, platform);
  }

  // Turns the full download address into the path that the host routes by, by cutting off as many
  // characters as the host's origin has. The address must therefore begin with that origin. A
  // failure is reported here and gives an empty route.
  static std::string package_route(const release::Release& release) {
    Result<std::string> address = download::download_address(release, release.package);
    EXPECT_TRUE(address.ok()) << address.error();
    return address.ok() ? address->substr(host_->origin().size()) : std::string();
  }

  Result<Installed> install(const release::Release& release) {
    // Cleared first, so progress_ and phases() describe the latest run only, also in tests that
    // install more than once.
    progress_.clear();
    return installation::install(root_, release,
                                 [this](const download::Progress& record) { progress_.push_back(record); });
  }

  // Installs a good Windows build that every later step must keep intact.
  Installed install_good_build(std::uint32_t sequence = 1) {
    // After a failure the test is marked failed but goes on with an empty record, so the first
    // reported error is the one to look at.
    Result<Installed> installed = install(publish(windows_build("good"), sequence));
    EXPECT_TRUE(installed.ok()) << installed.error();
    return installed.ok() ? *installed : Installed{};
  }

  std::optional<Installed> active() const {
    // The outer result says whether the record could be read, the inner optional whether there is
    // one. An unreadable record fails the test and then counts as none.
    Result<std::optional<Installed>> record = installation::read_installed(root_);
    EXPECT_TRUE(record.ok()) << record.error();
    return record.ok() ? *record : std::nullopt;
  }

  std::optional<Installed> previous() const {
    // There is no previous.json until an update has copied an old record into it, so a missing
    // file is a normal answer and not an error.
    if (!fs::exists(root_ / "previous.json")) return std::nullopt;
    Result<Installed> record = installation::parse_installed(read_file(root_ / "previous.json"));
    EXPECT_TRUE(record.ok()) << record.error();
    return record.ok() ? std::optional<Installed>(*record) : std::nullopt;
  }

  fs::path build_folder(const Installed& record) const { return root_ / "versions" / record.folder; }

  // The active build is the given one and still verifies; nothing transient is left.
  void expect_intact(const Installed& record) const {
    // An absent record compares unequal to any given one. The assertion leaves only this helper,
    // so the calling test goes on after a mismatch.
    ASSERT_EQ(active(), record);
    // The record alone would still match if files had been damaged, so the build on disk is
    // checked against it as well.
    const Result<void> verified = installation::verify_installation(root_, record);
    EXPECT_TRUE(verified.ok()) << verified.error();
    EXPECT_THAT(leftovers(root_), ::testing::IsEmpty());
  }

  // The phases reported, in order, a run of "download" records counted once.
  std::vector<std::string> phases() const {
    std::vector<std::string> names;
    // Only repeated download records are dropped, because their number depends on how the data
    // arrives. Thus download, download, verify, extract, extract becomes download, verify,
    // extract, extract.
    for (const download::Progress& record : progress_)
      if (names.empty() || names.back() != record.phase || record.phase != "download")
        names.push_back(record.phase);
    return names;
  }

  // Static because the suite's set-up runs before any fixture object exists.
  static fake::ServiceHost* host_;
  fs::path sandbox_;
  fs::path root_;
  std::vector<download::Progress> progress_;
};

fake::ServiceHost* Install::host_ = nullptr;

TEST_F(Install, FirstInstallUnpacksClientAndRuntimeAndRecordsThemButNotTheServer) {
  const release::Release release = publish(windows_build("one"), 42);
  Result<Installed> installed = install(release);
  ASSERT_TRUE(installed.ok()) << installed.error();

  // The build folder is named by the sequence, the first 16 digest characters and, on Windows,
  // "-client". Two builds with the same sequence but different content thus get different folders.
  const std::string folder = "42-" + release.sha256.substr(0, 16) + "-client";
  // The server was in the archive, yet it must appear neither in the record nor in the folder.
  const Installed expected{
      42,
      "1.0.42",
      folder,
      {{"nvngx_dlss.dll", sha256_hex("dlss one")}, {"quorvanta-client.exe", sha256_hex("client one")}}};
  EXPECT_EQ(*installed, expected);
  EXPECT_EQ(active(), expected);
  EXPECT_EQ(previous(), std::nullopt);
  EXPECT_EQ(read_file(root_ / "versions" / folder / "quorvanta-client.exe"), "client one");
  EXPECT_FALSE(fs::exists(root_ / "versions" / folder / "quorvanta-server.exe"));
  EXPECT_FALSE(fs::exists(root_ / "online-updates" / "42" / release.package)) << "the archive is removed";
  EXPECT_THAT(leftovers(root_), ::testing::IsEmpty());

  EXPECT_THAT(phases(),
              ::testing::ElementsAre("download", "verify", "extract", "extract", "activate", "ready"));
  // The client is entry 1, the server entry 2 and the library entry 3. Progress counts positions
  // in the archive and the skipped server sends no record, so the reports jump from 1 of 3 to 3 of
  // 3.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extracted;
  for (const download::Progress& record : progress_)
    if (record.phase == "extract") extracted.emplace_back(record.done, record.total);
  EXPECT_THAT(extracted, ::testing::ElementsAre(std::pair<std::uint64_t, std::uint64_t>{1, 3},
                                                std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  // The closing "ready" record is reported as 1 of 1, a finished run whatever the number of
  // entries was.
  EXPECT_EQ(progress_.back().done, 1u);
  EXPECT_EQ(progress_.back().total, 1u);
}

TEST_F(Install, UpdateMovesTheOldRecordIntoPreviousAndKeepsItsBuild) {
  const Installed first = install_good_build(1);
  Result<Installed> second = install(publish(windows_build("two"), 2));
  ASSERT_TRUE(second.ok()) << second.error();

  EXPECT_EQ(active(), *second);
  EXPECT_EQ(previous(), first);
  // Checked on its own because expect_intact covers only the active build, and that is now the
  // second one.
  EXPECT_TRUE(installation::verify_installation(root_, first).ok()) << "the previous build stays usable";
  EXPECT_THAT(leftovers(root_), ::testing::IsEmpty());
}

TEST_F(Install, ReinstallOfTheActiveBuildKeepsItsFolderAndPrevious) {
  const Installed first = install_good_build(1);
  const release::Release release = publish(windows_build("two"), 2);
  Result<Installed> second = install(release);
  ASSERT_TRUE(second.ok()) << second.error();
  // The marker is not part of the record. It survives only if the installer leaves a folder that
  // verifies in place, so it shows whether the folder was replaced.
  write_file(build_folder(*second) / "marker", "left by the user");

  Result<Installed> again = install(release);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *second);
  // Copying the active record here as in a real update would make previous.json name the active
  // build itself and lose the first build as the one to go back to.
  EXPECT_EQ(previous(), first) << "reinstalling the same folder leaves previous.json alone";
  EXPECT_EQ(read_file(build_folder(*second) / "marker"), "left by the user") << "a sound folder is untouched";
  expect_intact(*second);
}

TEST_F(Install, RepairReplacesADamagedBuildThroughTheBackup) {
  const release::Release release = publish(windows_build("one"), 1);
  Result<Installed> installed = install(release);
  ASSERT_TRUE(installed.ok()) << installed.error();
  // Same name, different bytes: the file is present, so only comparing its digest reveals the
  // damage.
  write_file(build_folder(*installed) / "nvngx_dlss.dll", "tampered");

  Result<Installed> repaired = install(release);
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_EQ(read_file(build_folder(*installed) / "nvngx_dlss.dll"), "dlss one");
  EXPECT_FALSE(fs::exists(root_ / "launcher-repair-backup"));
  // A repair writes to the folder that is already active, so there is no older build to record.
  EXPECT_EQ(previous(), std::nullopt);
  expect_intact(*installed);
}

TEST_F(Install, LinkedBuildFolderIsReplacedWithoutTouchingWhatItPointsTo) {
  const release::Release release = publish(windows_build("one"), 1);
  fs::create_directories(sandbox_ / "elsewhere");
  // The linked folder holds exactly the bytes of the release, so comparing digests through the
  // link would succeed. The link itself must be the reason for replacing the folder.
  write_file(sandbox_ / "elsewhere" / "quorvanta-client.exe", "client one");
  write_file(sandbox_ / "elsewhere" / "nvngx_dlss.dll", "dlss one");
  fs::create_directories(root_ / "versions");
  // Has to be the very name the installer will choose, otherwise it would unpack beside the link
  // and the test would prove nothing.
  const fs::path folder = root_ / "versions" / ("1-" + release.sha256.substr(0, 16) + "-client");
  fs::create_directory_symlink(sandbox_ / "elsewhere", folder);

  Result<Installed> installed = install(release);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_FALSE(fs::is_symlink(folder));
  // If the link were followed while the old folder was cleared away, these files would be gone.
  EXPECT_EQ(read_file(sandbox_ / "elsewhere" / "nvngx_dlss.dll"), "dlss one");
  EXPECT_EQ(read_file(sandbox_ / "elsewhere" / "quorvanta-client.exe"), "client one");
  expect_intact(*installed);
}

// A repair stopped between moving the damaged build aside and removing it (the launcher closed or
// crashed) leaves launcher-repair-backup. The next run keeps whichever copy of the active build is
// complete, removes the backup and goes on, instead of refusing every later repair.
TEST_F(Install, RepairBackupLeftByAnInterruptedRepairIsRecoveredByTheNextRun) {
  // Each case starts from a good installed build; interrupt then arranges the build folder and the
  // backup as a stopped repair would have left them.
  struct Case {
    const char* what;
    void (*interrupt)(const fs::path& build, const fs::path& backup);  // lays out what the stop left
    std::uint32_t next_release;
    bool backup_restored;  // the backup's copy (marked) is the one kept
  };
  const auto damaged_copy = [](const fs::path& build, const fs::path& backup) {
    // Copies the files directly inside the folder and no subfolders, which is enough because a
    // Windows build is flat.
    fs::copy(build, backup);
    write_file(backup / "nvngx_dlss.dll", "tampered");
  };
  // When the build folder is complete, the backup is simply dropped. When both copies are damaged,
  // the build comes from the archive again and no marker appears. When only the backup is
  // complete, it is moved back, and its marker is then found in the build folder. The last case
  // goes on to release 2 and must still leave release 1 usable.
  const Case cases[] = {
      {"stopped after the new copy was moved in", damaged_copy, 1, false},
      {"stopped before the new copy was moved in",
       [](const fs::path& build, const fs::path& backup) {
         write_file(build / "nvngx_dlss.dll", "tampered");
         fs::rename(build, backup);
       },
       1, false},
      {"stopped while a failed copy was removed, the backup complete",
       [](const fs::path& build, const fs::path& backup) {
         fs::copy(build, backup);
         write_file(backup / "marker", "the backup's copy");
         fs::remove(build / "quorvanta-client.exe");
       },
       1, true},
      {"the backup complete and the build folder gone",
       [](const fs::path& build, const fs::path& backup) {
         write_file(build / "marker", "the backup's copy");
         fs::rename(build, backup);
       },
       1, true},
      {"an update to the next release", damaged_copy, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture has already been set up once for the test, so the first pass discards an unused
    // sandbox, and later passes discard that of the case before.
    TearDown();
    SetUp();
    const Installed good = install_good_build(1);
    c.interrupt(build_folder(good), root_ / "launcher-repair-backup");

    // Release 1 is published with the same entries as the good build, so that run is a repair of
    // it; release 2 has other content and is an update.
    Result<Installed> next =
        install(publish(windows_build(c.next_release == 1 ? "good" : "two"), c.next_release));
    ASSERT_TRUE(next.ok()) << next.error();
    // symlink_status does not follow links, so even a dangling link under this name would count as
    // a backup still left.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "launcher-repair-backup")));
    // For the update, expect_intact below looks only at release 2, so the recovered release 1
    // needs its own check.
    const Result<void> kept = installation::verify_installation(root_, good);
    EXPECT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(fs::exists(build_folder(good) / "marker"), c.backup_restored);
    expect_intact(*next);
  }
}

// Only a backup that cannot be removed still stops a repair, and then nothing is changed.
TEST_F(Install, RepairIsRefusedWhileABackupThatCannotBeRemovedIsLeft) {
  const release::Release release = publish(windows_build("one"), 1);
  Result<Installed> installed = install(release);
  ASSERT_TRUE(installed.ok()) << installed.error();
  write_file(build_folder(*installed) / "nvngx_dlss.dll", "tampered");
  fs::create_directories(root_ / "launcher-repair-backup");
  write_file(root_ / "launcher-repair-backup" / "kept", "old");
  // A file with this attribute cannot be deleted, so clearing the backup fails. Where the
  // attribute cannot be set the situation cannot be produced, and the test is skipped.
  if (!scratch::set_immutable(root_ / "launcher-repair-backup" / "kept", true))
    GTEST_SKIP() << "no immutable attribute on this file system";
  // Taken after the damage was done, so the comparison below expects the damaged file to be still
  // there: a refused repair must not have half replaced the build.
  const auto before = tree(root_ / "versions");

  Result<Installed> repaired = install(release);
  // Taken off before the first check, so that TearDown can delete the sandbox however the checks
  // end.
  scratch::set_immutable(root_ / "launcher-repair-backup" / "kept", false);
  EXPECT_EQ(repaired.error(), "A previous repair backup exists. Check diagnostics before retrying.");
  EXPECT_EQ(tree(root_ / "versions"), before);
  EXPECT_EQ(read_file(root_ / "launcher-repair-backup" / "kept"), "old");
  // Only the record is compared. expect_intact would fail here, since the build stays damaged and
  // the backup stays in place.
  EXPECT_EQ(active(), *installed);
  EXPECT_FALSE(fs::exists(root_ / "launcher-next-stage"));
}

TEST_F(Install, CachedPackageIsInstalledWithoutAnyRequest) {
  const release::Release release = publish(windows_build("one"), 5);
  fs::create_directories(root_ / "online-updates" / "5");
  // Puts the package where a finished download would have left it: online-updates, then the
  // sequence, then the package name.
  fs::copy_file(archive_path(5, "Windows"), root_ / "online-updates" / "5" / release.package);
  host_->clear_requests();

  Result<Installed> installed = install(release);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_THAT(host_->requests(), ::testing::IsEmpty());
  // With a cached package the run starts at extraction and reports neither a download nor a verify
  // phase.
  EXPECT_THAT(phases(), ::testing::ElementsAre("extract", "extract", "activate", "ready"));
  expect_intact(*installed);
}

TEST_F(Install, StagingLeftFromAnInterruptedRunIsStartedAfresh) {
  // One stale entry is a folder no build contains, the other has the name of a real file.
  // Unpacking over the old stage would carry the first into the new build.
  fs::create_directories(root_ / "launcher-next-stage" / "stale");
  write_file(root_ / "launcher-next-stage" / "quorvanta-client.exe", "stale");

  Result<Installed> installed = install(publish(windows_build("one"), 1));
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_file(build_folder(*installed) / "quorvanta-client.exe"), "client one");
  EXPECT_FALSE(fs::exists(build_folder(*installed) / "stale"));
  expect_intact(*installed);
}

TEST_F(Install, MacBuildKeepsItsBundleFoldersAndItsArchive) {
  // Bundle files keep their full relative paths, and the folders are made from those paths: an
  // archive that lists a folder as an entry of its own is refused.
  const std::vector<Entry> bundle = {
      {.name = "Quorvanta.app/Contents/Info.plist", .data = "plist"},
      {.name = "Quorvanta.app/Contents/MacOS/quorvanta-client", .data = "mac"}};
  const release::Release release = publish(bundle, 3, "macOS-arm64");
  Result<Installed> installed = install(release);
  ASSERT_TRUE(installed.ok()) << installed.error();
  // Unlike a Windows build folder, the name has no "-client" suffix.
  EXPECT_EQ(installed->folder, "3-" + release.sha256.substr(0, 16));
  EXPECT_EQ(read_file(build_folder(*installed) / "Quorvanta.app/Contents/MacOS/quorvanta-client"), "mac");
  // The Windows archive is deleted after its install, this one has to stay in the cache.
  EXPECT_TRUE(fs::exists(root_ / "online-updates" / "3" / release.package));
  expect_intact(*installed);
}

TEST_F(Install, LinuxNoticeTextsAreBoundedAndMustNotBeEmpty) {
  struct Case {
    std::string licence;
    std::string error;  // empty: installs
  };
  // The limit is 256 KiB and inclusive: 262144 bytes install and 262145 do not. An empty text is
  // refused with the same sentence as one that is too long.
  const std::vector<Case> cases = {
      {std::string(262144, 'l'), ""},
      {std::string(262145, 'l'), oversized},
      {"", oversized},
  };
  std::uint32_t sequence = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.licence.size());
    const std::vector<Entry> entries = with_data(linux_build(), "NVIDIA-DLSS-SDK-LICENSE.txt", c.licence);
    // The root is kept across these cases, so each takes a new sequence (11, 12, 13) and with it
    // its own package name and cache folder. A successful result has an empty error, which is why
    // an empty expected text means that it installs.
    Result<Installed> installed = install(publish(entries, ++sequence, "Linux-x86_64"));
    EXPECT_EQ(installed.error(), c.error);
    if (installed.ok()) {
      EXPECT_EQ(installed->files.size(), 6u);
    }
    EXPECT_THAT(leftovers(root_), ::testing::IsEmpty());
  }
}

TEST_F(Install, UnreadableActiveRecordIsReplacedInsteadOfBlockingEveryInstall) {
  struct Case {
    std::string what;
    std::string active_json;
  };
  // The three cases stand for text that is not complete JSON, a file one byte over 64 KiB, and
  // JSON that parses but carries values no real record has, such as sequence 0 and no files.
  const std::vector<Case> cases = {
      {"damaged", "{\"sequence\":1,"},
      {"oversized", std::string(65537, ' ')},
      {"structurally invalid", R"({"sequence":0,"version":"v","folder":"f","files":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const release::Release release = publish(windows_build("one"), 1);
    Result<Installed> first = install(release);
    ASSERT_TRUE(first.ok()) << first.error();
    write_file(root_ / "active.json", c.active_json);
    // With the build damaged as well, the run cannot succeed by just writing the record again; it
    // has to repair the files too.
    write_file(build_folder(*first) / "nvngx_dlss.dll", "damaged too");

    // A repair of the same build repairs, and an update installs; neither copies the bad record.
    Result<Installed> repaired = install(release);
    ASSERT_TRUE(repaired.ok()) << repaired.error();
    // Copying the bad record would leave a previous.json that cannot be read, so none may be
    // written.
    EXPECT_EQ(previous(), std::nullopt);
    expect_intact(*first);

    // The repair above has written a good record again, so it is spoiled a second time to cover
    // the update.
    write_file(root_ / "active.json", c.active_json);
    Result<Installed> updated = install(publish(windows_build("two"), 2));
    ASSERT_TRUE(updated.ok()) << updated.error();
    EXPECT_EQ(previous(), std::nullopt);
    expect_intact(*updated);
  }
}

// Another launcher holds the root: its install (the update lock) or its running game (the session
// lock, which no launcher's install, update or repair may pass while the game runs).
TEST_F(Install, RunBesideAnotherLauncherOnTheSameRootIsRefusedAtOnce) {
  struct Case {
    std::string holder;
    // Takes the lock on the given root and returns its holder, the same way another launcher
    // would.
    std::function<Result<platform::files::FileLock>(const fs::path&)> take;
    std::string text;
  };
  const Case cases[] = {
      {"an install", installation::update_lock, "Another launcher is updating this installation."},
      {"a game session", installation::session_lock, "Close the game before updating or verifying files."},
  };
  const Installed good = install_good_build(1);
  const release::Release update = publish(windows_build("two"), 2);
  for (const Case& c : cases) {
    // Publishing and the first install may have left requests in the log, and the check after the
    // refusal needs an empty one.
    host_->clear_requests();
    {
      // The lock lasts as long as this object, so the inner block decides when it is released.
      // Being held by the same process does not let the install pass.
      Result<platform::files::FileLock> held = c.take(root_);
      ASSERT_TRUE(held.ok()) << c.holder << ": " << held.error();
      EXPECT_EQ(install(update).error(), c.text) << c.holder;
    }
    // The locks must be taken before anything is fetched: a refused launcher sends no request at
    // all.
    EXPECT_THAT(host_->requests(), ::testing::IsEmpty()) << c.holder;
    expect_intact(good);
  }
  EXPECT_TRUE(install(update).ok()) << "the lock is released with its holder";
}

TEST_F(Install, FailedDownloadOrActivationKeepsThePreviousBuildActive) {
  struct Case {
    std::string what;
    // Runs after release 2 was published and just before it is installed. It may change the
    // release itself, the host's reply, the root or a global fault setting.
    std::function<void(Install&, release::Release&)> spoil;
    std::string error;
    bool previous_rewritten = false;     // the old record was already copied when the run failed
    rlim_t write_limit = RLIM_INFINITY;  // bytes any file may grow to before writes fail
  };
  // Needed for the one case about a nested folder, since Windows builds have no folders inside.
  const std::vector<Entry> bundle = {
      {.name = "Quorvanta.app/Contents/Info.plist", .data = "plist"},
      {.name = "Quorvanta.app/Contents/MacOS/quorvanta-client", .data = "mac"}};
  // previous.json is written after the new build is in place and before active.json is replaced.
  // So only the case that blocks active.json finds the old record already copied; the other
  // failures strike earlier and leave no previous.json.
  const std::vector<Case> cases = {
      {"the package is missing",
       [](Install&, release::Release& release) {
         // Takes the place of the good reply that publish has just registered for this package.
         host_->route("GET", package_route(release), fake::Reply{.status = 404});
       },
       "Update download is unavailable."},
      {"the package does not match its digest",
       [](Install&, release::Release& release) { release.sha256 = std::string(64, 'a'); },
       "Download checksum mismatch. Your installed game was kept."},
      {"the connection breaks mid-way",
       [](Install& test, release::Release& release) {
         host_->route("GET", package_route(release),
                      fake::Reply{.stream_file = test.archive_path(2, "Windows"), .cut_after = 40});
       },
       std::string(download::interrupted_error)},
      {"the body stalls past the client's time-out",
       [](Install& test, release::Release& release) {
         // The host pauses for 60 seconds after 40 bytes while the client gives up after 400 ms
         // without data, so the case ends quickly and by the time-out.
         http::replace_timeouts_for_tests({.idle_default = 400ms});
         host_->route(
             "GET", package_route(release),
             fake::Reply{
                 .stream_file = test.archive_path(2, "Windows"), .cut_after = 40, .chunk_pause = 60s});
       },
       std::string(download::interrupted_error)},
      {"the disk runs full mid-download", [](Install&, release::Release&) {}, file_access, false, 40},
      {"active.json cannot be rewritten",
       [](Install& test, release::Release&) { fs::create_directories(test.root_ / "active.json.next"); },
       file_access, true},
      // The new build's folder must be on the disk before active.json names it.
      {"the new build's folder cannot be flushed into versions",
       [](Install& test, release::Release&) { folder_sync_fault::failing = test.root_ / "versions"; },
       file_access},
      // So must the entries of the build folder itself, and of every folder inside it.
      {"the staged build's folder cannot be flushed",
       [](Install& test, release::Release&) {
         // Failing to flush the stage must stop the run before the build is moved into versions.
         folder_sync_fault::failing = test.root_ / "launcher-next-stage";
       },
       file_access},
      {"a folder inside the staged build cannot be flushed",
       [&bundle](Install& test, release::Release& release) {
         // Published anew under the same sequence for another platform. The caller's release is
         // overwritten, so the install that follows uses the bundle.
         release = test.publish(bundle, 2, "macOS-arm64");
         folder_sync_fault::failing = test.root_ / "launcher-next-stage" / "Quorvanta.app" / "Contents";
       },
       file_access},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const Installed good = install_good_build(1);
    release::Release release = publish(windows_build("two"), 2);
    c.spoil(*this, release);

    {
      // Holds only for this block. A limit of 40 bytes would also stop the tests' own later
      // writes, such as publishing the archive again; the other cases pass RLIM_INFINITY and are
      // not restricted.
      const write_limit::Armed limit(c.write_limit);
      EXPECT_EQ(install(release).error(), c.error);
    }
    EXPECT_EQ(previous(), c.previous_rewritten ? std::optional<Installed>(good) : std::nullopt);
    expect_intact(good);

    // Once the cause is gone, the next run installs as any other.
    folder_sync_fault::failing.clear();
    http::replace_timeouts_for_tests({});
    fs::remove_all(root_ / "active.json.next");
    // Publishing again restores the host's reply and yields a release with the right digest,
    // undoing what spoil did to either.
    Result<Installed> retried = install(publish(windows_build("two"), 2));
    ASSERT_TRUE(retried.ok()) << retried.error();
    // Now that the update has gone through, the good build becomes the previous one in every case,
    // whether or not its record had been copied before.
    EXPECT_EQ(previous(), good);
    expect_intact(*retried);
  }
}

// A move that has taken effect is reported as done even when its folder cannot be flushed
// afterwards: once active.json has been replaced the caller's record must agree with it, and a
// checked package moved into the cache is there to be installed.
TEST_F(Install, FolderFlushFailingAfterItsMoveTookEffectStillInstallsTheBuild) {
  // The counterpart of the flush failures above: those strike before active.json is replaced and
  // stop the run, these strike after a move and must not.
  struct Case {
    std::string what;
    fs::path folder;  // under the game root
  };
  const std::vector<Case> cases = {
      {"the game root, after active.json was replaced", "."},
      {"the download cache, after the package was moved in", fs::path("online-updates") / "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const Installed good = install_good_build(1);
    const release::Release release = publish(windows_build("two"), 2);
    // The cache folder does not exist yet for release 2, so it is made before the fault is armed
    // on it.
    fs::create_directories(root_ / c.folder);
    const folder_sync_fault::Armed fault(root_ / c.folder);
    Result<Installed> installed = install(release);
    // Shows that the fault was really met. Without this, the test would also pass if the installer
    // never flushed the folder.
    EXPECT_GT(folder_sync_fault::refused, 0);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(active(), *installed);
    EXPECT_EQ(previous(), good);
    expect_intact(*installed);
  }
}

// An archive that must be refused, and the sentence it is refused with.
struct Hostile {
  std::string what;
  std::string platform;
  std::vector<Entry> entries;
  // Lets a file of a few bytes claim a size near 1 GiB, so the limits can be tested without
  // writing that much data.
  std::vector<std::pair<std::string, std::uint32_t>> declared;  // sizes the headers claim instead
  std::vector<std::pair<std::string, std::string>> renamed;     // names rewritten after writing
  std::vector<std::pair<std::string, std::uint16_t>> methods;   // compression methods rewritten
  // When set, these bytes become the whole file and the entries are ignored.
  std::optional<std::string> raw;                               // bytes that are not built as a ZIP
  std::string error;
};

// The names are on no platform's list either. That 65 of them are refused for their number shows
// that the count is checked before the names.
std::vector<Entry> many_entries(int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i) entries.push_back({.name = "file" + std::to_string(i), .data = "x"});
  return entries;
}

// An expected mismatch where a limit is tested means the archive passed that limit and failed only
// later, when the few real bytes did not fill the declared size. Such a case marks the largest
// allowed value, and its neighbour the first refused one.
const std::vector<Hostile>& hostile_archives() {
  // In the sum cases the server claims 1 GiB, the second library really has 10 bytes and the
  // client claims the rest. With 1 GiB - 10 the total is exactly 2 GiB and passes, with 1 GiB - 9
  // it is one byte more and is refused. The server counts although it is not installed. For the
  // doubled name, an entry is written with another name of equal length and renamed afterwards.
  static const std::vector<Hostile> cases = {
      {.what = "a parent-folder path",
       .platform = "Windows",
       .entries = zip_builder::named({"quorvanta-client.exe", "../quorvanta-client.exe"}),
       .error = unsafe},
      {.what = "a path with a folder",
       .platform = "Windows",
       .entries = zip_builder::named({"versions/quorvanta-client.exe"}),
       .error = unsafe},
      {.what = "an absolute name",
       .platform = "Windows",
       .entries = zip_builder::named({"/quorvanta-client.exe"}),
       .error = unsafe},
      {.what = "a backslash path",
       .platform = "Windows",
       .entries = zip_builder::named({"..\\quorvanta-client.exe"}),
       .error = unsafe},
      {.what = "a name in another case",
       .platform = "Windows",
       .entries = zip_builder::named({"Quorvanta-Client.exe"}),
       .error = unsafe},
      {.what = "a name of another platform",
       .platform = "Windows",
       .entries = zip_builder::named({"quorvanta-client"}),
       .error = unsafe},
      {.what = "a name outside the list",
       .platform = "Windows",
       .entries = zip_builder::named({"quorvanta-client.exe", "readme.txt"}),
       .error = unsafe},
      {.what = "a directory entry",
       .platform = "Linux-x86_64",
       .entries = {{.name = "quorvanta-client", .data = "c"}, {.name = "lib/", .directory = true}},
       .error = unsafe},
      {.what = "an explicit bundle folder",
       .platform = "macOS-arm64",
       .entries = {{.name = "Quorvanta.app/", .directory = true},
                   {.name = "Quorvanta.app/Contents/Info.plist", .data = "p"},
                   {.name = "Quorvanta.app/Contents/MacOS/quorvanta-client", .data = "c"}},
       .error = unsafe},
      {.what = "a symbolic link with an allowed name",
       .platform = "Windows",
       .entries = {{.name = "quorvanta-client.exe", .data = "/etc/passwd", .unix_mode = 0120777}},
       .error = unsafe},
      {.what = "the same name twice",
       .platform = "Windows",
       .entries = zip_builder::named({"quorvanta-client.exe", "quorvanta-client.exf"}),
       .renamed = {{"quorvanta-client.exf", "quorvanta-client.exe"}},
       .error = unsafe},
      {.what = "an entry of an unknown compression method",
       .platform = "Windows",
       .entries = zip_builder::named({"quorvanta-client.exe"}),
       .methods = {{"quorvanta-client.exe", 77}},
       .error = "Invalid archive entry."},
      {.what = "65 entries",
       .platform = "Windows",
       .entries = many_entries(65),
       .error = "Too many archive entries."},
      {.what = "not a ZIP file",
       .platform = "Windows",
       .raw = "PK but not an archive",
       .error = "Invalid game archive."},
      {.what = "no entries", .platform = "Windows", .entries = {}, .error = invalid_record},
      {.what = "no client",
       .platform = "Windows",
       .entries = zip_builder::named({"nvngx_dlss.dll"}),
       .error = invalid_record},
      {.what = "an incomplete Linux SDK",
       .platform = "Linux-x86_64",
       .entries = zip_builder::named({"quorvanta-client", "quorvanta-server", "libnvidia-ngx-dlss.so.310.9.1",
                                      "NVIDIA-DLSS-SDK-LICENSE.txt", "dlss_wgpu-MIT.txt",
                                      "dlss_wgpu-Apache-2.0.txt"}),
       .error = invalid_record},
      {.what = "an entry over 1 GiB",
       .platform = "Windows",
       .entries = zip_builder::named({"quorvanta-client.exe"}),
       .declared = {{"quorvanta-client.exe", gib + 1}},
       .error = oversized},
      {.what = "an entry of exactly 1 GiB passes its cap",
       .platform = "Windows",
       .entries = zip_builder::named({"quorvanta-client.exe"}),
       .declared = {{"quorvanta-client.exe", gib}},
       .error = mismatch},
      {.what = "the DLSS library over 128 MiB",
       .platform = "Linux-x86_64",
       .entries = linux_build(),
       .declared = {{"libnvidia-ngx-dlss.so.310.9.1", (128u << 20) + 1}},
       .error = oversized},
      {.what = "exactly 2 GiB in all passes the sum",
       .platform = "Windows",
       .entries = {{.name = "quorvanta-server.exe", .data = "s"},
                   {.name = "msvcp140.dll", .data = "0123456789"},
                   {.name = "quorvanta-client.exe", .data = "c"}},
       .declared = {{"quorvanta-server.exe", gib}, {"quorvanta-client.exe", gib - 10}},
       .error = mismatch},
      {.what = "one byte over 2 GiB in all, mostly in the server",
       .platform = "Windows",
       .entries = {{.name = "quorvanta-server.exe", .data = "s"},
                   {.name = "msvcp140.dll", .data = "0123456789"},
                   {.name = "quorvanta-client.exe", .data = "c"}},
       .declared = {{"quorvanta-server.exe", gib}, {"quorvanta-client.exe", gib - 9}},
       .error = oversized},
      {.what = "more data than declared",
       .platform = "Windows",
       .entries = {{.name = "quorvanta-client.exe", .data = std::string(100, 'c')}},
       .declared = {{"quorvanta-client.exe", 50}},
       .error = mismatch},
      {.what = "less data than declared",
       .platform = "Windows",
       .entries = {{.name = "quorvanta-client.exe", .data = std::string(50, 'c')}},
       .declared = {{"quorvanta-client.exe", 100}},
       .error = mismatch},
      {.what = "stored data shorter than declared, which the reader reports",
       .platform = "Windows",
       .entries = {{.name = "quorvanta-client.exe", .data = std::string(50, 'c'), .store = true}},
       .declared = {{"quorvanta-client.exe", 100}},
       .error = file_access},
  };
  return cases;
}

TEST_F(Install, HostileArchivesAreRefusedAndChangeNothingButTheCache) {
  for (const Hostile& c : hostile_archives()) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const Installed good = install_good_build(1);

    // Release 2 throughout, so its cache folder is separate from the one the good build used.
    const fs::path archive = archive_path(2, c.platform);
    if (c.raw)
      write_file(archive, *c.raw);
    else
      zip_builder::write(archive, c.entries);
    // These edits look entries up by name, so sizes are set while the names are still distinct.
    // They must also be finished before publish_file takes the digest.
    for (const auto& [name, size] : c.declared) zip_builder::set_declared_size(archive, name, size);
    for (const auto& [name, stored] : c.renamed) zip_builder::set_stored_name(archive, name, stored);
    for (const auto& [name, method] : c.methods) zip_builder::set_method(archive, name, method);
    const release::Release release = publish_file(archive, 2, c.platform);
    // Covers the whole sandbox and not just the root, so a file that escaped into a neighbouring
    // folder is noticed too. It is taken after publishing, so the archive itself is no difference.
    const auto before = tree(sandbox_);

    Result<Installed> installed = install(release);
    EXPECT_EQ(installed.error(), c.error);
    auto after = tree(sandbox_);
    // The downloaded package may stay in the cache after a refusal, so what belongs to release 2
    // there is left out. The prefix would match a release 20 as well, but only 1 and 2 occur here.
    std::erase_if(after, [](const auto& item) { return item.first.starts_with("root/online-updates/2"); });
    EXPECT_EQ(after, before);
    // The entry with an absolute name would land here, outside the sandbox, where the snapshots
    // cannot see it.
    EXPECT_FALSE(fs::exists("/quorvanta-client.exe"));
    expect_intact(good);
  }
}

}  // namespace
