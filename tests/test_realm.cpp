/*
 * Covers the realm type from its fixed strings to its JSON forms, the file that remembers the
 * selected realm, and the cache of health probes. The file tests rest on the JSON rules:
 * save_realm writes the plain string form, and read_realm accepts both forms but replaces the
 * detailed refusal with one fixed sentence. In the cache a check is started first, which yields a
 * generation number, and complete must hand that number back for its result to count. Time points
 * are passed in where age matters, so no test has to wait.
 */
#include "realm.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"
#include "storage.hpp"

namespace {

using realm::Realm;
using namespace std::chrono_literals;

TEST(Realm, ConstantsPerRealm) {
  EXPECT_EQ(realm::id(Realm::Tessivar), "tessivar");
  EXPECT_EQ(realm::id(Realm::Ptr), "ptr");
  EXPECT_EQ(realm::service_id(Realm::Tessivar), "ryvo-engineering");
  EXPECT_EQ(realm::service_id(Realm::Ptr), "ryvo-ptr");
  EXPECT_EQ(realm::base_path(Realm::Tessivar), "/ryvo");
  EXPECT_EQ(realm::base_path(Realm::Ptr), "/ryvo/ptr");
  // Tessivar lives in the data root itself and PTR in a folder below it, so the two roots are
  // nested.
  EXPECT_EQ(realm::game_root(Realm::Tessivar, "/data/root"), std::filesystem::path("/data/root"));
  EXPECT_EQ(realm::game_root(Realm::Ptr, "/data/root"), std::filesystem::path("/data/root/realms/ptr"));
}

// Maps keyed by Realm iterate in enum order, and ordered_json keeps insertion order. Together they
// fix the key order of the written JSON, so reordering the enum would change the output.
TEST(Realm, TessivarSortsBeforePtr) {
  std::vector<Realm> realms{Realm::Ptr, Realm::Tessivar};
  std::sort(realms.begin(), realms.end());
  EXPECT_EQ(realms.front(), Realm::Tessivar);
  nlohmann::ordered_json keyed = nlohmann::ordered_json::object();
  std::map<Realm, int> counts{{Realm::Ptr, 2}, {Realm::Tessivar, 1}};
  for (const auto& [realm, count] : counts) keyed[std::string(realm::id(realm))] = count;
  EXPECT_EQ(keyed.dump(), R"({"tessivar":1,"ptr":2})");
}

TEST(Realm, WritesItsIdentifierString) {
  // Without a conversion of its own, nlohmann would write an enum as a number.
  EXPECT_EQ(nlohmann::json(Realm::Ptr).dump(), R"("ptr")");
  EXPECT_EQ(nlohmann::ordered_json(Realm::Tessivar).dump(), R"("tessivar")");
}

// One JSON value with the expected outcome. Only a part of the refusal text is compared, so a row
// can pin down as much of it as matters; accepted rows leave it empty.
struct JsonCase {
  const char* json;
  std::optional<Realm> realm;  // empty: refused
  const char* error_part;      // part of the refusal text
};

TEST(Realm, ReadsOnlyItsTwoJsonForms) {
  // A realm is either its exact lowercase string or an object with that single key and a null
  // value. An unknown key is reported as an unknown variant, a known key with another value as an
  // invalid type, and an object with no key or two as not being the enum at all.
  const JsonCase cases[] = {
      {R"("tessivar")", Realm::Tessivar, ""},
      {R"("ptr")", Realm::Ptr, ""},
      {R"({"ptr":null})", Realm::Ptr, ""},
      {R"({"tessivar":null})", Realm::Tessivar, ""},
      {R"("PTR")", std::nullopt, "unknown variant `PTR`, expected `tessivar` or `ptr`"},
      {R"(" ptr")", std::nullopt, "unknown variant"},
      {R"({"Ptr":null})", std::nullopt, "unknown variant"},
      {R"({"ptr":1})", std::nullopt, "invalid type"},
      {R"({})", std::nullopt, "expected enum Realm"},
      {R"({"ptr":null,"tessivar":null})", std::nullopt, "expected enum Realm"},
      {R"(1)", std::nullopt, "invalid type: integer, expected enum Realm"},
      {R"(null)", std::nullopt, "expected enum Realm"},
      {R"(["ptr"])", std::nullopt, "expected enum Realm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto value = nlohmann::json::parse(c.json);
    auto read = realm::realm_from_json(value);
    if (c.realm) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, *c.realm);
      // The library's own get must agree with realm_from_json, but it reports a refusal by
      // throwing instead of returning a Result.
      EXPECT_EQ(value.get<Realm>(), *c.realm);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
      EXPECT_THROW((void)value.get<Realm>(), nlohmann::json::type_error);
    }
  }
}

// One file content with the expected outcome; unlike in JsonCase, the error is compared in full.
struct FileCase {
  std::string content;
  std::optional<Realm> realm;
  const char* error;
};

TEST(ReadRealm, MissingFileMeansTessivar) {
  scratch::Dir dir;
  auto read = realm::read_realm(dir.path());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, Realm::Tessivar);
  // A missing folder is treated like a missing file, so reading works before the data folder
  // exists.
  auto missing_folder = realm::read_realm(dir / "not-there");
  ASSERT_TRUE(missing_folder.ok());
  EXPECT_EQ(*missing_folder, Realm::Tessivar);
}

TEST(ReadRealm, AnswersEachFileContent) {
  // The string takes 5 bytes and the spaces 123, which is exactly the limit of 128. One more space
  // is refused, although the JSON would still parse.
  const std::string padded_128 = R"("ptr")" + std::string(123, ' ');
  // White space around the value is fine, but a second value, a comma, a byte-order mark or a NUL
  // byte is not. The NUL rows give their length, 10 and 6, or the constructor would cut them down
  // to a valid "ptr". The repeated key needs a check of its own, because a plain nlohmann parse
  // silently keeps just one of the two.
  const FileCase cases[] = {
      {R"("ptr")", Realm::Ptr, ""},
      {"\"ptr\"\n", Realm::Ptr, ""},
      {"   \"ptr\"", Realm::Ptr, ""},
      {R"("tessivar")", Realm::Tessivar, ""},
      {R"({"tessivar":null})", Realm::Tessivar, ""},
      {padded_128, Realm::Ptr, ""},
      {padded_128 + " ", std::nullopt, "Invalid selected realm."},
      {R"("PTR")", std::nullopt, "Invalid selected realm."},
      {R"("Ptr")", std::nullopt, "Invalid selected realm."},
      {"ptr", std::nullopt, "Invalid selected realm."},
      {"", std::nullopt, "Invalid selected realm."},
      {"\xEF\xBB\xBF\"ptr\"", std::nullopt, "Invalid selected realm."},
      {R"("ptr" "ptr")", std::nullopt, "Invalid selected realm."},
      {R"("ptr",)", std::nullopt, "Invalid selected realm."},
      {"\"pt\xFF\"", std::nullopt, "Invalid selected realm."},
      {R"({"ptr":null,"ptr":null})", std::nullopt, "Invalid selected realm."},
      {R"({"ptr":null,"tessivar":null})", std::nullopt, "Invalid selected realm."},
      {std::string("\"ptr\"\0junk", 10), std::nullopt, "Invalid selected realm."},
      {std::string("\"ptr\"\0", 6), std::nullopt, "Invalid selected realm."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    scratch::Dir dir;
    scratch::write_file(dir / "selected-realm.json", c.content);
    auto read = realm::read_realm(dir.path());
    if (c.realm) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, *c.realm);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
    EXPECT_EQ(scratch::read_file(dir / "selected-realm.json"), c.content);  // never repaired
  }
}

TEST(ReadRealm, RefusesWhatIsNotARegularFileWithoutBlocking) {
  scratch::Dir dir;
  const auto path = dir / "selected-realm.json";
  std::filesystem::create_directory(path);
  // This sentence differs from the one for bad content: here the path exists but is not a regular
  // file.
  EXPECT_EQ(realm::read_realm(dir.path()).error(), "Cannot read selected realm.");
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // a FIFO with no writer would block a plain open
  EXPECT_EQ(realm::read_realm(dir.path()).error(), "Cannot read selected realm.");
}

TEST(ReadRealm, FollowsLinksLikeAnyReader) {
  scratch::Dir dir;
  scratch::write_file(dir / "elsewhere.json", R"("ptr")");
  std::filesystem::create_symlink(dir / "elsewhere.json", dir / "selected-realm.json");
  auto linked = realm::read_realm(dir.path());
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked, Realm::Ptr);
  // Once its target is gone the link counts as a missing file and gives the default, not an error.
  std::filesystem::remove(dir / "elsewhere.json");  // a dangling link has no readable metadata
  auto dangling = realm::read_realm(dir.path());
  ASSERT_TRUE(dangling.ok());
  EXPECT_EQ(*dangling, Realm::Tessivar);
}

TEST(SaveRealm, WritesTheCompactIdentifierAndReadsBack) {
  scratch::Dir dir;
  // The leftover is longer than the new content on purpose: writing over it without truncating
  // would leave its tail in the saved file.
  scratch::write_file(dir / "selected-realm.json.next",
                      "left over from a failed write, longer than the new one");
  ASSERT_TRUE(realm::save_realm(dir.path(), Realm::Ptr).ok());
  EXPECT_EQ(scratch::read_file(dir / "selected-realm.json"), R"("ptr")");
  EXPECT_FALSE(std::filesystem::exists(dir / "selected-realm.json.next"));
  auto read = realm::read_realm(dir.path());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, Realm::Ptr);
  ASSERT_TRUE(realm::save_realm(dir.path(), Realm::Tessivar).ok());
  EXPECT_EQ(scratch::read_file(dir / "selected-realm.json"), R"("tessivar")");
}

TEST(SaveRealm, ReportsTheWritersSentence) {
  scratch::Dir dir;
  // save_realm does not create the data folder, so writing fails before there is anything to put
  // in place.
  EXPECT_EQ(realm::save_realm(dir / "missing-folder", Realm::Ptr).error(),
            "Could not access launcher files. Check permissions and available disk space.");
  // Here a folder with content occupies the file's own name. The new content can be written beside
  // it but not moved into place, which gives the other sentence.
  std::filesystem::create_directories(dir / "selected-realm.json" / "occupied");
  EXPECT_EQ(realm::save_realm(dir.path(), Realm::Ptr).error(), storage::activate_error);
}

// A probe result whose response time serves as a label, so that a test can tell which probe was
// stored.
http::Health sample_health(std::uint64_t response_ms) {
  return http::Health{.online = true, .protocol = 7, .players = 12, .response_ms = response_ms};
}

// begin_check gives no number while a check of the same realm is running. The refused call uses up
// no generation, which is why the next one gets 2 and not 3.
TEST(RealmHealthCache, SecondBeginWhileInFlightIsRefused) {
  realm::RealmHealthCache cache;
  EXPECT_EQ(cache.begin_check(Realm::Ptr), std::optional<std::uint64_t>(1));
  EXPECT_EQ(cache.begin_check(Realm::Ptr), std::nullopt);
  EXPECT_EQ(cache.begin_check(Realm::Tessivar), std::optional<std::uint64_t>(1));  // realms are apart
  cache.complete(Realm::Ptr, 1, sample_health(5));
  EXPECT_EQ(cache.begin_check(Realm::Ptr), std::optional<std::uint64_t>(2));
}

TEST(RealmHealthCache, ForcedCheckMakesTheOlderProbeStale) {
  realm::RealmHealthCache cache;
  const auto t0 = realm::Clock::now();
  // force_check starts a new generation even though one is already in flight; begin_check would
  // refuse.
  const auto first = cache.force_check(Realm::Tessivar);
  const auto second = cache.force_check(Realm::Tessivar);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  // The first probe's number is out of date by now, so its result is dropped and the realm keeps
  // counting as being checked until the second one reports.
  cache.complete(Realm::Tessivar, first, sample_health(1), t0);
  auto views = cache.snapshot(t0);
  EXPECT_TRUE(views[Realm::Tessivar].checking);
  EXPECT_FALSE(views[Realm::Tessivar].health.has_value());
  cache.complete(Realm::Tessivar, second, sample_health(2), t0);
  // views is a copy, so it has to be taken again to show the second result.
  views = cache.snapshot(t0);
  EXPECT_FALSE(views[Realm::Tessivar].checking);
  EXPECT_EQ(views[Realm::Tessivar].health, sample_health(2));
}

TEST(RealmHealthCache, FailedProbeClearsTheEarlierResult) {
  realm::RealmHealthCache cache;
  const auto t0 = realm::Clock::now();
  // The inner force_check runs before complete is entered, so the number passed in is the current
  // one.
  cache.complete(Realm::Ptr, cache.force_check(Realm::Ptr), sample_health(3), t0);
  const auto generation = cache.force_check(Realm::Ptr);
  EXPECT_EQ(cache.snapshot(t0)[Realm::Ptr].health, sample_health(3));  // still shown while checking
  // A failure with the current number replaces the good result. Its text does not reach the view,
  // which shows only null.
  cache.complete(Realm::Ptr, generation, Result<http::Health>(fail("Realm is unavailable.")), t0);
  EXPECT_EQ(realm::view_json(cache.snapshot(t0)[Realm::Ptr]).dump(), R"({"checking":false,"health":null})");
}

TEST(RealmHealthCache, ResultCountsForFortyFiveWholeSeconds) {
  realm::RealmHealthCache cache;
  const auto stored = realm::Clock::now();
  cache.complete(Realm::Tessivar, cache.begin_check(Realm::Tessivar).value(), sample_health(4), stored);
  // The limit itself is excluded: a result 44.9 seconds old is shown, one of exactly 45 seconds is
  // not.
  EXPECT_TRUE(cache.snapshot(stored + 44'900ms)[Realm::Tessivar].health.has_value());
  EXPECT_FALSE(cache.snapshot(stored + 45'000ms)[Realm::Tessivar].health.has_value());
  EXPECT_TRUE(cache.entries[Realm::Tessivar].last.has_value());  // aged out of the view, still kept
}

TEST(RealmHealthCache, CompleteForAnUnstartedRealmStoresNothing) {
  realm::RealmHealthCache cache;
  // Generation 0 equals the starting value of a new entry, so comparing numbers alone would let
  // this result in. Generation 1 has not been handed out yet.
  cache.complete(Realm::Ptr, 0, sample_health(1));
  cache.complete(Realm::Ptr, 1, sample_health(1));
  // complete does create the entry, though without a result. The count has to be read first,
  // because operator[] below would add a missing entry itself.
  ASSERT_EQ(cache.entries.count(Realm::Ptr), 1u);
  EXPECT_FALSE(cache.entries[Realm::Ptr].last.has_value());
  EXPECT_EQ(cache.entries[Realm::Ptr].generation, 0u);
  // The two ignored calls used up no number, so the first real check still gets 1.
  EXPECT_EQ(cache.force_check(Realm::Ptr), 1u);
}

TEST(RealmHealthCache, ViewsAreWrittenTessivarFirstWithBothRealms) {
  realm::RealmHealthCache empty;
  // A snapshot holds both realms even when neither was ever checked, so readers of the JSON can
  // rely on both keys.
  EXPECT_EQ(realm::views_json(empty.snapshot()).dump(),
            R"({"tessivar":{"checking":false,"health":null},"ptr":{"checking":false,"health":null}})");

  realm::RealmHealthCache cache;
  const auto now = realm::Clock::now();
  // PTR is filled first on purpose; the output still begins with Tessivar, so its order does not
  // follow the order of the checks.
  cache.complete(Realm::Ptr, cache.force_check(Realm::Ptr), sample_health(34), now);
  (void)cache.begin_check(Realm::Tessivar);
  EXPECT_EQ(realm::views_json(cache.snapshot(now)).dump(),
            R"({"tessivar":{"checking":true,"health":null},"ptr":{"checking":false,"health":)"
            R"({"online":true,"protocol":7,"players":12,"responseMs":34}}})");
}

TEST(Health, WrittenWithItsKeyOrderAndNulls) {
  // The protocol is the largest 32-bit unsigned value, which a signed conversion on the way to
  // JSON would turn into -1.
  const http::Health offline{
      .online = false, .protocol = 4294967295u, .players = std::nullopt, .response_ms = 0};
  EXPECT_EQ(http::health_json(offline).dump(),
            R"({"online":false,"protocol":4294967295,"players":null,"responseMs":0})");
  // Plain assignment finds the conversion through the namespace of Health, without naming
  // health_json. A default Health is offline, with null for both optional fields.
  nlohmann::ordered_json via_adl = http::Health{};
  EXPECT_EQ(via_adl.dump(), R"({"online":false,"protocol":null,"players":null,"responseMs":0})");
}

}  // namespace
