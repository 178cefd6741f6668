// Pruning on real game roots: only folders whose names and contents are the launcher's own are
// removed; the active and previous builds and downloads always stay, and links are never followed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "installation.hpp"
#include "retention.hpp"
#include "scratch_dir.hpp"
#include "storage.hpp"

namespace {

namespace fs = std::filesystem;
using installation::Installed;

// The sixteen lower-case hex digits in the middle of a build folder's name. The second value gives
// a folder with the same sequence but another name.
const std::string hex16 = "0123456789abcdef";
const std::string other16 = "fedcba9876543210";

// For 42 this gives version "v42" and folder "42-0123456789abcdef-client". The 64 letters only
// fill the place of the file's digest; the files laid out below hold other contents, so these
// tests do not depend on the two matching.
Installed windows_build(std::uint32_t sequence) {
  return Installed{sequence,
                   std::string("v").append(std::to_string(sequence)),
                   std::to_string(sequence) + "-" + hex16 + "-client",
                   {{"quorvanta-client.exe", std::string(64, 'a')}}};
}

// Lays out a game root: "path" is a file, "path/" an empty folder, "path->target" a link to a path
// under the root.
void lay_out(const fs::path& root, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    if (const std::size_t arrow = entry.find("->"); arrow != std::string::npos) {
      // Creating a link does not create the folders above it, so they are made first.
      fs::create_directories((root / entry.substr(0, arrow)).parent_path());
      // The target is joined to the root because a bare relative target would be resolved from the
      // link's own folder, not from the game root.
      fs::create_symlink(root / entry.substr(arrow + 2), root / entry.substr(0, arrow));
    } else if (entry.ends_with('/')) {
      fs::create_directories(root / entry);
    } else {
      // The files all get the same contents, so what decides a case is names, kinds and places.
      scratch::write_file(root / entry, "bytes");
    }
  }
}

// The layout uses the notation of lay_out; removed and kept are plain paths under the root.
struct Case {
  const char* name;
  std::vector<std::string> layout;
  std::vector<std::string> removed;
  std::vector<std::string> kept;
};

// Plays one case in a fresh root. The active build 43 is handed over as an argument, while the
// previous build 42 is known to the pruning only through previous.json. With with_previous false
// that file is missing.
void run(const Case& c, bool with_previous = true) {
  scratch::Dir root;
  const Installed active = windows_build(43);
  if (with_previous) {
    // ASSERT leaves only this function, so a failed write ends this case and the caller goes on
    // with the next.
    ASSERT_TRUE(storage::write_json(root / "previous.json", windows_build(42)).ok());
  }
  lay_out(root.path(), c.layout);
  retention::prune_versions(root.path(), active);
  for (const std::string& path : c.removed) {
    // symlink_status looks at the link itself. A plain exists would follow it and report a link as
    // gone once its target is missing, which would hide a wrongly removed target or link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / path))) << c.name << ": " << path << " should be gone";
  }
  for (const std::string& path : c.kept) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(root / path))) << c.name << ": " << path << " should stay";
  }
}

// In every case 43 is active and 42 is previous, so numbers such as 41 or 35 stand for old ones. A
// folder goes only as a whole: one unexpected entry inside keeps it.
TEST(PruneVersions, RemovesOnlyOldFoldersOfTheLaunchersOwnShape) {
  const std::string v41 = "versions/41-" + hex16 + "-client";
  const std::string v42 = "versions/42-" + hex16 + "-client";
  const std::string v43 = "versions/43-" + hex16 + "-client";
  // A build is protected by its full folder name, so 43 with other digits goes although 43 is
  // active. A download is protected by its number: "+43" and "0042" stay. The package inside must
  // carry the folder's number in plain form, so 041 with a launcher goes, but 040 holding a
  // package named 040 stays. Folder 39 stays because its package is number 38, while packages of
  // other platforms do not keep theirs. Build numbers have to fit 32 bits: 4294967295 is removable
  // and 4294967296 is off the pattern.
  const std::vector<Case> cases = {
      {"old build and download go, active and previous stay",
       {v41 + "/quorvanta-client.exe", v41 + "/nvngx_dlss.dll", v42 + "/quorvanta-client.exe",
        v43 + "/quorvanta-client.exe", "online-updates/41/Quorvanta-Ryvo-Windows-41.zip",
        "online-updates/41/Quorvanta-Launcher.exe", "online-updates/42/Quorvanta-Launcher.exe",
        "online-updates/43/Quorvanta-Ryvo-Windows-43.zip"},
       {v41, "online-updates/41"},
       {v42, v43, "online-updates/42", "online-updates/43/Quorvanta-Ryvo-Windows-43.zip"}},
      {"builds are protected by folder name, downloads by number",
       {"versions/43-" + other16 + "-client/quorvanta-client.exe", "online-updates/43/unexpected.bin"},
       {"versions/43-" + other16 + "-client"},
       {"online-updates/43/unexpected.bin"}},
      {"a build holding a sub-folder stays",
       {"versions/40-" + hex16 + "/Quorvanta.app/Contents/Info.plist"},
       {},
       {"versions/40-" + hex16 + "/Quorvanta.app/Contents/Info.plist"}},
      {"linux builds: only the client alone is removable",
       {"versions/40-" + hex16 + "-client/quorvanta-client",
        "versions/40-" + hex16 + "-client/libnvidia-ngx-dlss.so.310.9.1",
        "versions/39-" + hex16 + "-client/quorvanta-client",
        "versions/38-" + hex16 + "-client/quorvanta-client",
        "versions/38-" + hex16 + "-client/dlss_wgpu-MIT.txt"},
       {"versions/39-" + hex16 + "-client"},
       {"versions/40-" + hex16 + "-client/libnvidia-ngx-dlss.so.310.9.1",
        "versions/38-" + hex16 + "-client/dlss_wgpu-MIT.txt"}},
      {"downloads with a partial or unknown file stay",
       {"online-updates/40/Quorvanta-Ryvo-Windows-40.zip.part",
        "online-updates/39/Quorvanta-Ryvo-Windows-38.zip", "online-updates/38/notes.txt",
        "online-updates/37/release.json", "online-updates/36/Quorvanta-Ryvo-Linux-x86_64-36.zip",
        "online-updates/35/Quorvanta-Ryvo-macOS-arm64-35.zip"},
       {"online-updates/37", "online-updates/36", "online-updates/35"},
       {"online-updates/40/Quorvanta-Ryvo-Windows-40.zip.part",
        "online-updates/39/Quorvanta-Ryvo-Windows-38.zip", "online-updates/38/notes.txt"}},
      {"names off the pattern stay",
       {"versions/41-0123456789ABCDEF-client/quorvanta-client.exe",
        "versions/41-0123456789abcde-client/quorvanta-client.exe",
        "versions/41-" + hex16 + "-server/quorvanta-client.exe",
        "versions/x41-" + hex16 + "/quorvanta-client.exe",
        "versions/4294967296-" + hex16 + "/quorvanta-client.exe", "online-updates/41a/Quorvanta-Launcher.exe",
        "online-updates/-41/Quorvanta-Launcher.exe"},
       {},
       {"versions/41-0123456789ABCDEF-client", "versions/41-0123456789abcde-client",
        "versions/41-" + hex16 + "-server", "versions/x41-" + hex16, "versions/4294967296-" + hex16,
        "online-updates/41a", "online-updates/-41"}},
      {"empty folders of the right names go",
       {"versions/41-" + hex16 + "-client/", "versions/4294967295-" + hex16 + "/", "online-updates/41/"},
       {"versions/41-" + hex16 + "-client", "versions/4294967295-" + hex16, "online-updates/41"},
       {}},
      {"a file named like a build folder stays",
       {"versions/41-" + hex16 + "-client", "online-updates/41"},
       {},
       {"versions/41-" + hex16 + "-client", "online-updates/41"}},
      {"signed and zero-padded numbers name the same download",
       {"online-updates/+41/Quorvanta-Ryvo-Windows-41.zip", "online-updates/041/Quorvanta-Launcher.exe",
        "online-updates/040/Quorvanta-Ryvo-Windows-040.zip", "online-updates/+43/Quorvanta-Launcher.exe",
        "online-updates/0042/Quorvanta-Launcher.exe"},
       {"online-updates/+41", "online-updates/041"},
       {"online-updates/040/Quorvanta-Ryvo-Windows-040.zip", "online-updates/+43", "online-updates/0042"}},
      {"links are never followed or removed",
       {"elsewhere/build/quorvanta-client.exe", "elsewhere/download/Quorvanta-Launcher.exe",
        "versions/41-" + hex16 + "-client->elsewhere/build", "online-updates/41->elsewhere/download",
        "versions/40-" + hex16 + "-client/quorvanta-client.exe->elsewhere/build/quorvanta-client.exe",
        "online-updates/40/Quorvanta-Launcher.exe->elsewhere/download/Quorvanta-Launcher.exe"},
       {},
       {"versions/41-" + hex16 + "-client", "online-updates/41", "elsewhere/build/quorvanta-client.exe",
        "elsewhere/download/Quorvanta-Launcher.exe", "versions/40-" + hex16 + "-client/quorvanta-client.exe",
        "online-updates/40/Quorvanta-Launcher.exe"}},
      {"a build holding a file that is not a leaf name stays",
       {"versions/41-" + hex16 + "-client/.hidden.exe", "versions/40-" + hex16 + "-client/readme.txt"},
       {},
       {"versions/41-" + hex16 + "-client/.hidden.exe", "versions/40-" + hex16 + "-client/readme.txt"}},
  };
  for (const Case& c : cases) run(c);
}

// Covers a missing record first, then unreadable ones. In both situations pruning still runs and
// treats 42 like any other old build.
TEST(PruneVersions, WithoutAUsablePreviousRecordThePreviousBuildIsOld) {
  const Case c{
      "previous build unprotected",
      {"versions/42-" + hex16 + "-client/quorvanta-client.exe", "online-updates/42/Quorvanta-Launcher.exe"},
      {"versions/42-" + hex16 + "-client", "online-updates/42"},
      {}};
  run(c, /*with_previous=*/false);

  // A complete, good record followed by a NUL byte and a letter. The explicit length 2 keeps the
  // NUL in the string. A reader that stopped at the NUL would accept the record and protect build
  // 42.
  const std::string with_nul =
      storage::compact_json(nlohmann::ordered_json(windows_build(42))).value() + std::string("\0x", 2);
  // An object cut short, JSON of the wrong kind, and the record with bytes after its end. None of
  // them may protect a build or stop the pruning.
  for (const std::string& damaged : {std::string("{\"sequence\":42"), std::string("[]"), with_nul}) {
    scratch::Dir root;
    scratch::write_file(root / "previous.json", damaged);
    lay_out(root.path(), c.layout);
    retention::prune_versions(root.path(), windows_build(43));
    EXPECT_FALSE(fs::exists(root / c.removed[0])) << damaged;
  }
}

// previous.json is bounded like active.json: padded to the limit it still protects its build, one
// byte more and it counts as unreadable.
TEST(PruneVersions, PreviousRecordIsReadUpToTheRecordLimit) {
  const std::string record = storage::compact_json(nlohmann::ordered_json(windows_build(42))).value();
  // Exactly at the limit and one byte above it. The padding is spaces, which JSON allows after a
  // value, so both texts would parse and only their length differs.
  for (const std::size_t size : {installation::record_limit, installation::record_limit + 1}) {
    scratch::Dir root;
    // The subtraction is unsigned, so the record itself has to be shorter than the limit.
    scratch::write_file(root / "previous.json", record + std::string(size - record.size(), ' '));
    lay_out(root.path(), {"versions/42-" + hex16 + "-client/quorvanta-client.exe"});
    retention::prune_versions(root.path(), windows_build(43));
    // One comparison states both outcomes: the folder exists exactly when the size equals the
    // limit.
    EXPECT_EQ(fs::exists(root / "versions" / ("42-" + hex16 + "-client")), size == installation::record_limit)
        << size;
  }
}

// The first call finds an empty root, the second a plain file where the builds folder belongs.
// Neither call may throw, and the file has to be left alone.
TEST(PruneVersions, MissingFoldersAreNoError) {
  scratch::Dir root;
  retention::prune_versions(root.path(), windows_build(43));
  scratch::write_file(root / "versions", "a file");
  retention::prune_versions(root.path(), windows_build(43));
  EXPECT_TRUE(fs::is_regular_file(root / "versions"));
}

}  // namespace
