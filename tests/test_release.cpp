// Release manifests: every check that decides a download, a file name or a folder name refuses the
// manifest; notes and history that break a bound are dropped without refusing it. The base manifest
// is a fixture; each case changes one thing.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "release.hpp"
#include "scratch_dir.hpp"
#include "storage.hpp"

namespace {

using release::Release;
using Json = nlohmann::ordered_json;

// Refusals share this one text, apart from those for size and platform, so a failing case cannot
// tell which check spoke. That makes it matter that a case breaks a single rule.
const std::string invalid = "Invalid update manifest.";

// Returns the raw text and not a parsed object, because some tests below edit it byte by byte: a
// prefix, a cut, padding up to an exact length.
std::string fixture_text() {
  return scratch::read_file(std::filesystem::path(QV_TEST_DATA_DIR) / "release" / "windows-42.json");
}
// Each call parses a separate object, so a change made for one case cannot leak into the next.
Json fixture() {
  return Json::parse(fixture_text());
}

// Writes the changed object out as text and parses that, so the production parser sees what a
// download would hold. The default platform has to match the fixture's package name,
// Quorvanta-Ryvo-Windows-42.zip; for another platform the caller must change the package as well.
Result<Release> parse_json(const Json& manifest, const char* platform = "Windows") {
  return Release::parse_for_platform(manifest.dump(), platform);
}

// An empty items list stays in the section as an empty array. That differs from a section with no
// items key, which a case below builds by hand.
Json section(const std::string& title, std::vector<std::string> items) {
  return Json{{"title", title}, {"items", std::move(items)}};
}

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(ParseRelease, ReadsTheFixtureWithEveryField) {
  const Result<Release> parsed = Release::parse(fixture_text());
  // ASSERT and not EXPECT, since the lines below read through the result and a failed one holds no
  // release.
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->realm, realm::Realm::Ptr);
  EXPECT_EQ(parsed->sequence, 42u);
  EXPECT_EQ(parsed->launcher_sequence, 40u);
  EXPECT_EQ(parsed->protocol, 7u);
  EXPECT_EQ(parsed->version, "1.4.2-ptr");
  EXPECT_EQ(parsed->package, "Quorvanta-Ryvo-Windows-42.zip");
  EXPECT_EQ(parsed->package_bytes, 123456789u);
  EXPECT_EQ(parsed->launcher_bytes, 4096u);
  // The size is asserted before the elements are indexed; with a shorter list the next line would
  // read past its end.
  ASSERT_EQ(parsed->notes.size(), 2u);
  EXPECT_EQ(parsed->notes[0],
            (release::ReleaseSection{"Flight", {"Smoother pitch control.", "New hangar lights."}}));
  ASSERT_EQ(parsed->release_history.size(), 2u);
  EXPECT_EQ(parsed->release_history[0].version, "1.4.1");
  // A history entry without a version is still read, with an empty optional in its place and not
  // an empty string.
  EXPECT_EQ(parsed->release_history[1].version, std::nullopt);
}

// The comparison is made on text, so the key order counts. The second history entry has no version
// key at all, where a null would make the test fail.
TEST(ParseRelease, WritesTheTwelveKeysInOrderAndLeavesOutAMissingVersion) {
  const Result<Release> parsed = Release::parse(fixture_text());
  ASSERT_TRUE(parsed.ok());
  const std::string expected =
      R"({"realm":"ptr","sequence":42,"launcher_sequence":40,"protocol":7,"version":"1.4.2-ptr",)"
      R"("package":"Quorvanta-Ryvo-Windows-42.zip",)"
      R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("launcher_sha256":"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210",)"
      R"("package_bytes":123456789,"launcher_bytes":4096,)"
      R"("notes":[{"title":"Flight","items":["Smoother pitch control.","New hangar lights."]},)"
      R"({"title":"Fixes","items":["Crash on undock."]}],)"
      R"("release_history":[{"sequence":41,"version":"1.4.1","notes":[{"title":"Fixes","items":["Audio stutter."]}]},)"
      R"({"sequence":40,"notes":[{"title":"Launch","items":["First PTR build."]}]}]})";
  EXPECT_EQ(storage::compact_json(Json(*parsed)).value(), expected);
}

// Only a missing key gets a default. A realm that is present but null or a number is refused in
// the table of the next test.
TEST(ParseRelease, OptionalKeysHaveTheirDefaults) {
  Json manifest = fixture();
  manifest.erase("realm");
  manifest.erase("notes");
  manifest.erase("release_history");
  const Result<Release> parsed = parse_json(manifest);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->realm, realm::Realm::Tessivar);
  EXPECT_TRUE(parsed->notes.empty());
  EXPECT_TRUE(parsed->release_history.empty());
}

TEST(ParseRelease, RefusesEveryBadDecidingField) {
  using Change = std::function<void(Json&)>;
  struct Case {
    const char* name;
    Change change;
    // True for values that sit exactly on a bound. They keep the refusing rows honest: 4294967295
    // passes as protocol and 4294967296 does not.
    bool accepted;
  };
  // Still 64 hex digits, with capitals in the first sixteen only, so nothing but the letter case
  // can cause the refusal.
  const std::string upper_digest = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  // The bounds are relative to the fixture's sequence of 42: launcher sequence 42 passes, 43 and 0
  // do not. A package may have 1 to 536870912 bytes and a launcher 1 to 16777216, and zero is
  // refused for both. The protocol must be written as an integer, so 7.0 fails although it equals
  // 7. The package name has to agree with both the sequence and the platform, in the exact letter
  // case.
  const std::vector<Case> cases = {
      {"launcher sequence equal to sequence", [](Json& m) { m["launcher_sequence"] = 42; }, true},
      {"launcher sequence 0", [](Json& m) { m["launcher_sequence"] = 0; }, false},
      {"launcher sequence over sequence", [](Json& m) { m["launcher_sequence"] = 43; }, false},
      {"sequence 0", [](Json& m) { m["sequence"] = 0; }, false},
      {"protocol 0", [](Json& m) { m["protocol"] = 0; }, false},
      {"largest protocol", [](Json& m) { m["protocol"] = 4294967295u; }, true},
      {"protocol over 32 bits", [](Json& m) { m["protocol"] = 4294967296u; }, false},
      {"negative protocol", [](Json& m) { m["protocol"] = -7; }, false},
      {"fractional protocol", [](Json& m) { m["protocol"] = 7.0; }, false},
      {"protocol as text", [](Json& m) { m["protocol"] = "7"; }, false},
      {"version not a leaf", [](Json& m) { m["version"] = "../1.4"; }, false},
      {"package of another sequence", [](Json& m) { m["package"] = "Quorvanta-Ryvo-Windows-41.zip"; }, false},
      {"package of another platform", [](Json& m) { m["package"] = "Quorvanta-Ryvo-Linux-x86_64-42.zip"; },
       false},
      {"package in another case", [](Json& m) { m["package"] = "quorvanta-ryvo-windows-42.zip"; }, false},
      {"upper-case digest", [&](Json& m) { m["sha256"] = upper_digest; }, false},
      {"upper-case launcher digest", [&](Json& m) { m["launcher_sha256"] = upper_digest; }, false},
      {"largest package", [](Json& m) { m["package_bytes"] = 536870912; }, true},
      {"package over the limit", [](Json& m) { m["package_bytes"] = 536870913; }, false},
      {"empty package", [](Json& m) { m["package_bytes"] = 0; }, false},
      {"largest launcher", [](Json& m) { m["launcher_bytes"] = 16777216; }, true},
      {"launcher over the limit", [](Json& m) { m["launcher_bytes"] = 16777217; }, false},
      {"empty launcher", [](Json& m) { m["launcher_bytes"] = 0; }, false},
      {"bytes beyond 64 bits", [](Json& m) { m["package_bytes"] = 1e20; }, false},
      {"missing sha256", [](Json& m) { m.erase("sha256"); }, false},
      {"unknown realm", [](Json& m) { m["realm"] = "PTR"; }, false},
      {"realm null", [](Json& m) { m["realm"] = nullptr; }, false},
      {"realm a number", [](Json& m) { m["realm"] = 1; }, false},
  };
  for (const Case& c : cases) {
    Json manifest = fixture();
    c.change(manifest);
    // A result that is ok has an empty error, so one comparison covers both outcomes and also pins
    // the message of a refusal.
    EXPECT_EQ(parse_json(manifest).error(), c.accepted ? "" : invalid) << c.name;
  }
}

// These cases damage the text itself, which a changed Json object could not express: it cannot
// hold a key twice or carry bytes after its end.
TEST(ParseRelease, RefusesWhatIsNotOneStrictJsonObject) {
  const std::string text = fixture_text();
  // The repeated key puts sequence 41 ahead of the fixture's own 42; a parser that lets the last
  // one win would see a good manifest. The syntax error sits inside notes, whose bad values are
  // otherwise just dropped, and still refuses the whole. The NUL case needs the explicit length 2,
  // because a string built from the bare literal would stop at the NUL and add nothing.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + text},
      {"trailing text", text + "x"},
      {"truncated", text.substr(0, text.size() - 3)},
      {"repeated top-level key", "{\"sequence\":41," + text.substr(text.find('{') + 1)},
      {"syntax error inside notes",
       R"({"notes":[{"title":"a","items":[}],)" + text.substr(text.find('{') + 1)},
      {"an array", "[" + text + "]"},
      {"empty", ""},
      {"NUL byte after the object", text + std::string("\0x", 2)},
  };
  for (const auto& [name, body] : cases) EXPECT_EQ(Release::parse(body).error(), invalid) << name;
}

TEST(ParseRelease, BodyOfExactlyTheLimitIsReadAndOneByteMoreIsRefusedFirst) {
  const std::string text = fixture_text();
  // Spaces after the object are legal JSON, so the padded text stays a good manifest and its
  // length alone decides.
  const std::string at_limit = text + std::string(65536 - text.size(), ' ');
  EXPECT_TRUE(Release::parse(at_limit).ok());
  EXPECT_EQ(Release::parse(at_limit + " ").error(), "Update manifest exceeds limit.");
  // This body is not JSON either, yet the size error comes back, which shows that the length is
  // checked before parsing.
  EXPECT_EQ(Release::parse(std::string(65537, 'x')).error(), "Update manifest exceeds limit.");
}

TEST(ParseRelease, KnowsTheFourPlatformsAndKeepsMacOsToTessivar) {
  EXPECT_EQ(Release::parse_for_platform(fixture_text(), "windows").error(), "Unsupported game platform.");
  // The body is both over the size limit and not JSON, and still the platform error is the one
  // returned: the platform is checked first. The line above shows that its name is case-sensitive.
  EXPECT_EQ(Release::parse_for_platform(std::string(70000, 'x'), "Solaris").error(),
            "Unsupported game platform.");
  for (const char* platform : {"Linux-x86_64", "macOS-arm64", "macOS-x86_64"}) {
    Json manifest = fixture();
    // The fixture names the Windows package, so without this the manifest would be refused for its
    // package name and the realm would never be tested.
    manifest["package"] = release::package_name(platform, 42);
    manifest["realm"] = "tessivar";
    EXPECT_TRUE(parse_json(manifest, platform).ok()) << platform;
    manifest["realm"] = "ptr";
    const bool mac = std::string(platform).starts_with("macOS");
    // Only the realm differs from the accepted manifest above. Linux takes ptr, while both macOS
    // platforms refuse it.
    EXPECT_EQ(parse_json(manifest, platform).error(), mac ? invalid : "") << platform;
  }
}

TEST(ParseRelease, NotesBreakingABoundAreDroppedAndTheHistoryStays) {
  std::vector<Json> nine(9, section("Title", {"item"}));
  std::vector<std::string> thirteen(13, "item");
  // With one space on either side this makes 80 characters, the longest title that is kept.
  const std::string title78 = std::string(78, 'T');
  struct Case {
    const char* name;
    Json notes;
    bool kept;
  };
  // Lengths are counted in characters, not bytes: 80 two-byte characters are 160 bytes and are
  // kept, and 512 four-byte ones are 2048 bytes and are kept too. A title or item made of white
  // space alone counts as empty, Unicode spaces included.
  const std::vector<Case> cases = {
      {"eight sections", std::vector<Json>(8, section("Title", {"item"})), true},
      {"nine sections", nine, false},
      {"twelve items", Json::array({section("T", std::vector<std::string>(12, "item"))}), true},
      {"thirteen items", Json::array({section("T", thirteen)}), false},
      {"no items", Json::array({section("T", {})}), false},
      {"title of 80 characters with its spaces", Json::array({section(" " + title78 + " ", {"i"})}), true},
      {"title of 81 characters", Json::array({section(std::string(81, 'T'), {"i"})}), false},
      {"title of 80 two-byte characters", Json::array({section(repeat("\xC3\xA9", 80), {"i"})}), true},
      {"title of 81 two-byte characters", Json::array({section(repeat("\xC3\xA9", 81), {"i"})}), false},
      {"item of 512 four-byte characters", Json::array({section("T", {repeat("\xF0\x9F\x9A\x80", 512)})}),
       true},
      {"item of 512 characters", Json::array({section("T", {std::string(512, 'i')})}), true},
      {"item of 513 characters", Json::array({section("T", {std::string(513, 'i')})}), false},
      {"title of spaces", Json::array({section("   ", {"i"})}), false},
      {"title of Unicode spaces", Json::array({section("\xE3\x80\x80\xC2\xA0", {"i"})}), false},
      {"item of tabs", Json::array({section("T", {"\t\n"})}), false},
      {"notes null", nullptr, false},
      {"notes a text", "Read me", false},
      {"section without items", Json::array({Json{{"title", "T"}}}), false},
      {"item a number", Json::array({Json{{"title", "T"}, {"items", {1}}}}), false},
  };
  for (const Case& c : cases) {
    Json manifest = fixture();
    manifest["notes"] = c.notes;
    const Result<Release> parsed = parse_json(manifest);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
    // Notes are dropped as a whole and never cut to fit: nine good sections leave none, not the
    // first eight.
    EXPECT_EQ(parsed->notes.empty(), !c.kept) << c.name;
    EXPECT_EQ(parsed->release_history.size(), 2u) << c.name;
  }
}

TEST(ParseRelease, HistoryBreakingABoundIsDroppedAndTheNotesStay) {
  const Json entry = {{"sequence", 41}, {"notes", {section("T", {"i"})}}};
  // Works on a copy, so the shared entry stays good for the other rows. The entry has no version,
  // so for that key the value is added and not replaced.
  const auto changed = [&](const char* key, Json value) {
    Json e = entry;
    e[key] = std::move(value);
    return e;
  };
  struct Case {
    const char* name;
    Json history;
    bool kept;
  };
  // The fifty entries are identical, so repeated sequence numbers do not matter here. One bad
  // entry drops its good neighbour too, as the row with sequence 0 shows. A null version counts as
  // a missing one and is kept, whereas an empty or blank version drops the history.
  const std::vector<Case> cases = {
      {"fifty entries", std::vector<Json>(50, entry), true},
      {"fifty-one entries", std::vector<Json>(51, entry), false},
      {"sequence 0", Json::array({entry, changed("sequence", 0)}), false},
      {"empty version", Json::array({changed("version", "")}), false},
      {"version of spaces", Json::array({changed("version", "  ")}), false},
      {"version of 81 characters", Json::array({changed("version", std::string(81, 'v'))}), false},
      {"version null", Json::array({changed("version", nullptr)}), true},
      {"empty notes", Json::array({changed("notes", Json::array())}), false},
      {"notes breaking a bound", Json::array({changed("notes", {section("", {"i"})})}), false},
      {"entry without notes", Json::array({Json{{"sequence", 41}}}), false},
      {"sequence as text", Json::array({changed("sequence", "41")}), false},
      {"history an object", entry, false},
  };
  for (const Case& c : cases) {
    Json manifest = fixture();
    manifest["release_history"] = c.history;
    const Result<Release> parsed = parse_json(manifest);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed->release_history.empty(), !c.kept) << c.name;
    // The fixture's two sections must survive, so a bad history does not spill over into the
    // notes.
    EXPECT_EQ(parsed->notes.size(), 2u) << c.name;
  }
}

}  // namespace
