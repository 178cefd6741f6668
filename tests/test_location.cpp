// Per-realm install folders on real files: the strict, bounded reader of install-locations.json,
// the folder rules (both realms never in one folder, however it is spelled) and the choice of a
// realm's install folder from a picked folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "location.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using location::InstallLocations;
using realm::Realm;

// Takes InstallLocations through reading a record from disk, judging its two folders, writing it
// back and changing it when a folder is picked. The same folder rules stand behind load, save and
// choose, so several tests compare against the sentences below, always in full. error() is an
// empty string on success, which lets one table column cover accepted and refused rows. The tests
// of refused saves and choices also check that the record stays as it was.
const std::string absolute_error = "Choose an absolute installation folder.";
const std::string separate_error = "Tessivar and PTR must use separate game folders.";
const std::string invalid_error = "Invalid installation location record.";
const std::string read_error = "Cannot read installation locations.";

TEST(LoadLocations, NoFileGivesTheDefaults) {
  scratch::Dir data;
  // A missing record counts as success, so a first start needs no special handling by the caller.
  const Result<InstallLocations> loaded = InstallLocations::load(data.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, InstallLocations{});
  EXPECT_EQ(loaded->game_root(Realm::Tessivar, data.path()), data.path());
  EXPECT_EQ(loaded->game_root(Realm::Ptr, data.path()), data / "realms/ptr");
  // game_root answers with a default even when nothing was chosen; contains tells the two
  // situations apart.
  EXPECT_FALSE(loaded->contains(Realm::Tessivar));
}

TEST(LoadLocations, ReadsEachFileAsTheRecordOrItsSentence) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;
    InstallLocations expected;
  };
  // The NUL row passes its length of 12 because the plain constructor would stop at the zero byte
  // and leave a valid "{}". The limit is 32768 bytes: 2 for the braces plus 32766 spaces is
  // accepted, and one more space is refused although the JSON itself is still well formed.
  const std::vector<Case> cases = {
      {"empty object", "{}", "", {}},
      {"both null", R"({"tessivar":null,"ptr":null})", "", {}},
      {"both folders", R"( {"ptr":"/b","tessivar":"/a"} )", "", {fs::path("/a"), fs::path("/b")}},
      {"third key", R"({"tessivar":null,"ptr":null,"other":null})", invalid_error, {}},
      {"key twice", R"({"tessivar":"/a","tessivar":"/b"})", invalid_error, {}},
      {"key in another case", R"({"Tessivar":"/a"})", invalid_error, {}},
      {"number as folder", R"({"tessivar":1})", invalid_error, {}},
      {"byte-order mark", "\xEF\xBB\xBF{}", invalid_error, {}},
      {"truncated", R"({"tessivar":"/a")", invalid_error, {}},
      {"array", "[]", invalid_error, {}},
      {"NUL byte after the object", std::string("{}\0{\"ptr\":1}", 12), invalid_error, {}},
      {"relative folder", R"({"tessivar":"games"})", absolute_error, {}},
      {"empty folder", R"({"ptr":""})", absolute_error, {}},
      {"same folder twice", R"({"tessivar":"/G/Quorvanta","ptr":"/g/quorvanta"})", separate_error, {}},
      {"same folder through a parent step", R"({"tessivar":"/g/q","ptr":"/g/x/../q"})", separate_error, {}},
      // The system would open "/g/a" for both: a folder text cannot hold a NUL byte.
      {"NUL byte in a folder", R"({"tessivar":"/g/a\u0000x","ptr":"/g/a\u0000y"})", absolute_error, {}},
      {"exactly the limit", "{}" + std::string(32766, ' '), "", {}},
      {"one byte over the limit",
       "{}" + std::string(32767, ' '),
       "Installation location record exceeds limit.",
       {}},
  };
  for (const Case& c : cases) {
    scratch::Dir data;
    scratch::write_file(data / "install-locations.json", c.content);
    const Result<InstallLocations> loaded = InstallLocations::load(data.path());
    EXPECT_EQ(loaded.error(), c.error) << c.name;
    // The expected record matters only for accepted rows; a refused load has no value to
    // dereference.
    if (loaded.ok()) {
      EXPECT_EQ(*loaded, c.expected) << c.name;
    }
    // Loading must not rewrite the file, neither to normalize a good record nor to replace a bad
    // one.
    EXPECT_EQ(scratch::read_file(data / "install-locations.json"), c.content) << c.name;
  }
}

TEST(LoadLocations, SomethingOtherThanAFileCannotBeReadAndDoesNotBlock) {
  scratch::Dir folder_data;
  fs::create_directory(folder_data / "install-locations.json");
  EXPECT_EQ(InstallLocations::load(folder_data.path()).error(), read_error);

  // A plain read-only open of a FIFO waits for a writer, so a loader that did this would hang the
  // test instead of failing it.
  scratch::Dir fifo_data;
  ASSERT_EQ(::mkfifo((fifo_data / "install-locations.json").c_str(), 0644), 0);
  EXPECT_EQ(InstallLocations::load(fifo_data.path()).error(), read_error);
}

TEST(ValidateLocations, OneFolderSpelledTwoWaysIsStillOneFolder) {
  struct Case {
    const char* tessivar;
    const char* ptr;
    bool separate;
  };
  // Paths are compared after dropping empty, "." and ".." steps and folding ASCII case. For
  // example "/../games/quorvanta/x/.." becomes "/games/quorvanta", since ".." at the root stays at
  // the root. A parent step is not refused by itself: "/games/quorvanta/ptr/../ptr" becomes the
  // nested folder "/games/quorvanta/ptr", which is allowed.
  const Case cases[] = {
      {"/games/quorvanta", "/games/quorvanta/ptr", true},  // nesting is allowed
      {"/games/quorvanta", "/games/other", true},
      {"/games/quorvanta", "/GAMES/Quorvanta", false},
      {"/games/quorvanta", "/games/quorvanta/", false},
      {"/games/quorvanta", "/games//quorvanta", false},
      {"/games/quorvanta", "/games/./quorvanta", false},
      {"/games/quorvanta", "//games/quorvanta/.", false},
      {"/games/qu\xC3\xA9", "/games/QU\xC3\x89", true},  // only ASCII letters are folded
      {"/games/quorvanta", "/games/x/../quorvanta", false},
      {"/games/quorvanta", "/../games/quorvanta/x/..", false},
      {"/games/quorvanta", "/games/quorvanta/ptr/../ptr", true},
  };
  for (const Case& c : cases) {
    const InstallLocations locations{fs::path(c.tessivar), fs::path(c.ptr)};
    EXPECT_EQ(locations.validate().error(), c.separate ? "" : separate_error) << c.tessivar << " " << c.ptr;
  }
  // The length limit is 4096 bytes including the slash: 1 + 4095 passes, 1 + 4096 does not. The
  // parentheses around the record keep the comma inside its braces from splitting the macro's
  // arguments.
  EXPECT_EQ((InstallLocations{fs::path("/" + std::string(4095, 'a')), std::nullopt}).validate().error(), "");
  EXPECT_EQ((InstallLocations{fs::path("/" + std::string(4096, 'a')), std::nullopt}).validate().error(),
            absolute_error);
}

TEST(SaveLocations, WritesBothKeysCompactlyAndReadsBack) {
  scratch::Dir data;
  const InstallLocations locations{std::nullopt, fs::path("/games/Quorvanta/PTR")};
  ASSERT_TRUE(locations.save(data.path()).ok());
  // Both keys are written, with null for a realm without a folder, and the folder keeps its
  // spelling: case folding serves comparison only.
  EXPECT_EQ(scratch::read_file(data / "install-locations.json"),
            R"({"tessivar":null,"ptr":"/games/Quorvanta/PTR"})");
  EXPECT_EQ(InstallLocations::load(data.path()).value(), locations);
}

TEST(SaveLocations, RefusedRecordsLeaveTheOldFile) {
  struct Case {
    const char* name;
    InstallLocations locations;
    std::string error;
  };
  // The \xFF path passes the folder rules, being absolute and alone, and fails only when it is
  // turned into JSON, because that byte cannot occur in UTF-8. The NUL path is refused earlier, by
  // the folder rules.
  const std::vector<Case> cases = {
      {"relative", {fs::path("games"), std::nullopt}, absolute_error},
      {"same folder", {fs::path("/g/q"), fs::path("/g/q/")}, separate_error},
      {"not valid UTF-8", {fs::path("/g/\xFF"), std::nullopt}, "Cannot serialize launcher state."},
      {"NUL byte", {fs::path(std::string("/g/a\0x", 6)), std::nullopt}, absolute_error},
  };
  for (const Case& c : cases) {
    scratch::Dir data;
    scratch::write_file(data / "install-locations.json", "{}");
    EXPECT_EQ(c.locations.save(data.path()).error(), c.error) << c.name;
    EXPECT_EQ(scratch::read_file(data / "install-locations.json"), "{}") << c.name;
    // A refused save must not leave a half-finished neighbour behind either.
    EXPECT_FALSE(fs::exists(data / "install-locations.json.next")) << c.name;
  }
}

TEST(ChooseLocation, TurnsAPickedFolderIntoTheRealmsInstallFolder) {
  struct Case {
    Realm realm;
    const char* picked;  // under the scratch folder
    const char* target;
  };
  // The result depends on how the picked path ends, ignoring case. Tessivar adds "Quorvanta"
  // unless it is already the last step; PTR adds "PTR" after a "Quorvanta" ending, and both steps
  // otherwise. "Games/ptr" gets both because its parent is not "Quorvanta". The data folder is the
  // exception: there each realm gets its default folder, even when that is picked in another
  // spelling.
  const Case cases[] = {
      {Realm::Tessivar, "Games", "Games/Quorvanta"},
      {Realm::Tessivar, "Games/quorvanta", "Games/quorvanta"},
      {Realm::Tessivar, "Games/quorvanta/", "Games/quorvanta/"},
      {Realm::Ptr, "Games", "Games/Quorvanta/PTR"},
      {Realm::Ptr, "Games/Quorvanta", "Games/Quorvanta/PTR"},
      {Realm::Ptr, "Games/QUORVANTA/ptr", "Games/QUORVANTA/ptr"},
      {Realm::Ptr, "Games/ptr", "Games/ptr/Quorvanta/PTR"},
      {Realm::Tessivar, "data", "data"},
      {Realm::Ptr, "data", "data/realms/ptr"},
      {Realm::Ptr, "data//realms/./ptr/", "data/realms/ptr"},
  };
  for (const Case& c : cases) {
    scratch::Dir dir;
    const fs::path data = dir / "data";
    InstallLocations locations;
    // The picked path is joined as text, so that double slashes, "." steps and trailing slashes
    // reach choose unchanged.
    const Result<fs::path> chosen = locations.choose(data, c.realm, dir.path().string() + "/" + c.picked);
    ASSERT_TRUE(chosen.ok()) << c.picked << ": " << chosen.error();
    EXPECT_EQ(*chosen, dir.path().string() + "/" + c.target) << c.picked;
    // None of these folders existed before the call, so choose has to create the target with all
    // its parents.
    EXPECT_TRUE(fs::is_directory(*chosen)) << c.picked;
    // A choice is recorded even when it equals the default, and only for the realm asked for.
    EXPECT_TRUE(locations.contains(c.realm));
    EXPECT_FALSE(locations.contains(c.realm == Realm::Tessivar ? Realm::Ptr : Realm::Tessivar));
    EXPECT_EQ(locations.game_root(c.realm, data), *chosen);
  }
}

TEST(ChooseLocation, RefusalsCreateNothingAndKeepTheRecord) {
  scratch::Dir dir;
  scratch::write_file(dir / "blocked", "a file where the folder would go");
  // Tessivar is deliberately placed where PTR would go by default below "Games", so that picking
  // "Games/Quorvanta" for PTR collides only after "PTR" has been appended.
  const InstallLocations before{fs::path(dir.path().string() + "/Games/Quorvanta/PTR"), std::nullopt};
  struct Case {
    Realm realm;
    std::string picked;
    std::string error;
  };
  // The last row passes the folder rules but fails on disk: "blocked" is a regular file, so no
  // folder can be made below it.
  const std::vector<Case> cases = {
      {Realm::Ptr, "relative/Games", absolute_error},
      // PTR's target would be Tessivar's folder in another case and spelling.
      {Realm::Ptr, dir.path().string() + "/games//quorvanta/", separate_error},
      {Realm::Ptr, dir.path().string() + "/Games/elsewhere/../Quorvanta", separate_error},
      {Realm::Ptr, dir.path().string() + std::string("/Games/a\0x", 10), absolute_error},
      {Realm::Tessivar, dir.path().string() + "/blocked/Quorvanta",
       "Cannot write to the selected installation folder."},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh copy, so a change made by one refusal cannot hide in the next.
    InstallLocations locations = before;
    EXPECT_EQ(locations.choose(dir / "data", c.realm, c.picked).error(), c.error) << c.picked;
    EXPECT_EQ(locations, before) << c.picked;
  }
  // A relative target would be created below the working directory, not below the scratch folder,
  // so it is looked for there.
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_FALSE(fs::exists(dir / "games"));
  EXPECT_FALSE(fs::exists(dir / "Games"));
}

}  // namespace
