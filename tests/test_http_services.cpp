/*
 * Exercises the launcher's HTTP functions against a fake service host and compares the results
 * with exact bodies, parsed values and error sentences. The fixture first points the process at
 * its own host. A test then sets a route, calls the client and inspects both the result and the
 * requests that the host recorded. The table tests reuse one host for their rows, so a row
 * replaces the route before its call, and the request log is cleared wherever a row checks it.
 */
#include "http_services.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "realm.hpp"
#include "release.hpp"

namespace {

using realm::Realm;

// These sentences are compared character for character with what the client returns, so a change
// of wording there has to be made here too.
constexpr const char* kUnreachable = "Cannot reach Quorvanta services.";
constexpr const char* kUnavailable = "Quorvanta service is temporarily unavailable.";
constexpr const char* kTooLong = "Service response exceeds limit.";
// Expected when a reply body breaks off part-way, which is kept apart from not reaching the
// service at all.
constexpr const char* kFileAccess =
    "Could not access launcher files. Check permissions and available disk space.";
constexpr const char* kIdentity = "Realm service identity does not match selection.";
constexpr const char* kRealmDown = "Realm is unavailable.";
constexpr const char* kInvalidRealmResponse = "Invalid realm response.";

// A JSON text padded with trailing spaces to exactly `size` bytes.
std::string padded(std::string json, std::size_t size) {
  // JSON allows trailing white space, so padding changes the length but not the parsed value. A
  // size below the text's own length would cut the JSON off instead.
  json.resize(size, ' ');
  return json;
}

// An empty realm_member leaves the member out altogether instead of writing an empty string. The
// version and package name are built from the sequence so that they agree with it: 7 gives "1.0.7"
// and "Quorvanta-Ryvo-Windows-7.zip".
std::string manifest(const std::string& realm_member, std::uint32_t sequence = 42) {
  // 64 characters is the length of a SHA-256 digest in hexadecimal, and 'a' is a valid digit.
  const std::string digest(64, 'a');
  std::string text = "{";
  if (!realm_member.empty()) text += R"("realm":")" + realm_member + R"(",)";
  text += R"("sequence":)" + std::to_string(sequence) + R"(,"launcher_sequence":1,"protocol":7,)" +
          R"("version":"1.0.)" + std::to_string(sequence) + R"(","package":"Quorvanta-Ryvo-Windows-)" +
          std::to_string(sequence) + R"(.zip","sha256":")" + digest + R"(","launcher_sha256":")" + digest +
          R"(","package_bytes":1000,"launcher_bytes":100})";
  return text;
}

class RealmServices : public ::testing::Test {
 protected:
  // Must run before the first client call, since the http functions take no host argument and find
  // the service through process-wide settings.
  void SetUp() override { host.use_for_process(); }

  // GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry
  // over from one test to the next.
  fake::ServiceHost host;
};

TEST_F(RealmServices, BoundedReadHonoursTheLimitAndStatusRules) {
  struct Case {
    const char* name;
    fake::Reply reply;
    std::uint64_t limit;
    // An empty string here still means success: the 204 row expects a body of no bytes, not an
    // error.
    std::optional<std::string> body;  // expected body, or empty for the error below
    const char* error;
  };
  // The limit is inclusive: 4096 bytes pass under a limit of 4096 and 4097 do not. Statuses 204
  // and 299 succeed, while redirects, 404 and 5xx share one sentence whatever their body says. The
  // cut-short row announces 3000 bytes, below the limit, so its failure comes from the break after
  // 1000 and not from the size.
  const std::vector<Case> cases = {
      {"exactly the limit", {.body = std::string(4096, 'x')}, 4096, std::string(4096, 'x'), ""},
      {"limit plus one", {.body = std::string(4097, 'x')}, 4096, std::nullopt, kTooLong},
      {"release limit", {.body = std::string(65536, 'y')}, 65536, std::string(65536, 'y'), ""},
      {"release limit plus one", {.body = std::string(65537, 'y')}, 65536, std::nullopt, kTooLong},
      {"204 without body", {.status = 204}, 4096, std::string(), ""},
      {"299 is success", {.status = 299, .body = "ok"}, 4096, std::string("ok"), ""},
      {"301", {.status = 301, .headers = {{"Location", "/elsewhere"}}}, 4096, std::nullopt, kUnavailable},
      {"302", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, 4096, std::nullopt, kUnavailable},
      {"404", {.status = 404, .body = "missing"}, 4096, std::nullopt, kUnavailable},
      {"500", {.status = 500}, 4096, std::nullopt, kUnavailable},
      {"503", {.status = 503, .body = "busy"}, 4096, std::nullopt, kUnavailable},
      {"body cut short", {.stream_bytes = 3000, .cut_after = 1000}, 4096, std::nullopt, kFileAccess},
  };
  // Gives the redirect rows a target that answers, so a client that followed them would get a body
  // and leave a request behind.
  host.route("GET", "/elsewhere", fake::Reply{.body = "followed"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.route("GET", "/doc", c.reply);
    host.clear_requests();
    auto read = http::get_bounded("/doc", c.limit);
    if (c.body) {
      // ASSERT leaves the test before a failed result is dereferenced, so the rows after a failing
      // one do not run.
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, *c.body);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
    EXPECT_TRUE(host.requests_to("/elsewhere").empty()) << "a redirect was followed";
  }
}

TEST_F(RealmServices, EndlessBodyIsCutAtTheLimit) {
  // 1 GiB, far beyond both the health limit and the 64 MiB bound below, so a client that read to
  // the end would be noticed.
  const std::uint64_t huge = 1ull << 30;
  host.route("GET", "/ryvo/v1/health", fake::Reply{.stream_bytes = huge});
  EXPECT_EQ(http::health_for(Realm::Tessivar).error(), kTooLong);
  // Only what the socket buffers took before the reply was dropped has left the host.
  EXPECT_LT(host.streamed_bytes(), 64ull << 20);
}

TEST_F(RealmServices, RequestCarriesMethodPathAndUserAgentOnly) {
  host.route("GET", "/ryvo/ptr/v1/health", fake::Reply{.body = R"({"realm":"ryvo-ptr","ok":true})"});
  ASSERT_TRUE(http::health_for(Realm::Ptr).ok());
  const auto requests = host.requests();
  // Stops before requests[0] is read from an empty list, and also rules out a retry or a second
  // probe.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/ryvo/ptr/v1/health");
  EXPECT_EQ(requests[0].header("user-agent"), "Quorvanta-Orvel-Launcher/0.1");
  EXPECT_FALSE(requests[0].has_header("authorization"));
  EXPECT_TRUE(requests[0].body.empty());
}

// Uses plain TEST because the fixture would point the process at a host with the accepted
// identity.
TEST(RealmServicesReach, WrongServerIdentityOrNoServerCannotBeReached) {
  fake::ServiceHost impostor(fake::unrelated_identity());
  config::Settings settings = impostor.settings();  // trusts only the test CA, which did not sign it
  config::replace_settings_for_tests(settings);
  // The body is a valid health reply for this realm, so the expected failure can only come from
  // the connection.
  impostor.route("GET", "/ryvo/v1/health", fake::Reply{.body = R"({"realm":"ryvo-engineering","ok":true})"});
  EXPECT_EQ(http::health_for(Realm::Tessivar).error(), kUnreachable);
  impostor.stop();
  EXPECT_EQ(http::health_for(Realm::Tessivar).error(), kUnreachable);
}

TEST_F(RealmServices, HealthReplyRules) {
  struct Case {
    Realm realm;
    std::string body;
    std::optional<http::Health> health;  // response_ms is not compared
    const char* error;
  };
  using H = http::Health;
  // Left without braces so that rows can append members before closing the object.
  const std::string tessivar = R"("realm":"ryvo-engineering","ok":true)";
  // Checks run in order: length, JSON syntax, realm identity, then "ok", which must be the boolean
  // true. A bad optional member is dropped without failing the reply. Protocol counts only as a
  // plain integer from 1 to 4294967295, so 7.0 and 7e0 are ignored. Players needs a value up to
  // 65535 and authority_available true; online needs a valid protocol as well. Hence 9 players
  // without a protocol are kept, but the realm is not online.
  const std::vector<Case> cases = {
      {Realm::Tessivar, "{" + tessivar + "}", H{}, ""},
      {Realm::Tessivar,
       "{" + tessivar + R"(,"protocol":7,"players_online":12,"authority_available":true,"extra":[1]})",
       H{.online = true, .protocol = 7, .players = 12}, ""},
      {Realm::Ptr,
       R"({"realm":"ryvo-ptr","ok":true,"protocol":3,"players_online":0,"authority_available":true})",
       H{.online = true, .protocol = 3, .players = 0}, ""},
      {Realm::Tessivar, "{" + tessivar + R"(,"protocol":0})", H{}, ""},
      {Realm::Tessivar, "{" + tessivar + R"(,"protocol":4294967296})", H{}, ""},
      {Realm::Tessivar, "{" + tessivar + R"(,"protocol":4294967295})", H{.protocol = 4294967295u}, ""},
      {Realm::Tessivar, "{" + tessivar + R"(,"protocol":7.0})", H{}, ""},
      {Realm::Tessivar, "{" + tessivar + R"(,"protocol":7e0})", H{}, ""},
      {Realm::Tessivar, "{" + tessivar + R"(,"protocol":-7})", H{}, ""},
      {Realm::Tessivar, "{" + tessivar + R"(,"protocol":"7"})", H{}, ""},
      {Realm::Tessivar, "{" + tessivar + R"(,"protocol":18446744073709551616})", H{}, ""},
      {Realm::Tessivar,
       "{" + tessivar + R"(,"protocol":5,"players_online":65535,"authority_available":true})",
       H{.online = true, .protocol = 5, .players = 65535}, ""},
      {Realm::Tessivar,
       "{" + tessivar + R"(,"protocol":5,"players_online":65536,"authority_available":true})",
       H{.protocol = 5}, ""},
      {Realm::Tessivar, "{" + tessivar + R"(,"protocol":5,"players_online":9,"authority_available":false})",
       H{.protocol = 5}, ""},
      {Realm::Tessivar, "{" + tessivar + R"(,"protocol":5,"players_online":9})", H{.protocol = 5}, ""},
      {Realm::Tessivar, "{" + tessivar + R"(,"protocol":5,"players_online":9,"authority_available":"true"})",
       H{.protocol = 5}, ""},
      {Realm::Tessivar, "{" + tessivar + R"(,"players_online":9,"authority_available":true})",
       H{.players = 9}, ""},
      {Realm::Tessivar, R"({"realm":"ryvo-ptr","ok":true})", std::nullopt, kIdentity},
      {Realm::Ptr, R"({"realm":"ryvo-engineering","ok":true})", std::nullopt, kIdentity},
      {Realm::Tessivar, R"(["ryvo-engineering"])", std::nullopt, kIdentity},
      {Realm::Tessivar, R"({"ok":true})", std::nullopt, kIdentity},
      {Realm::Tessivar, R"({"realm":1,"ok":true})", std::nullopt, kIdentity},
      {Realm::Tessivar, R"({"realm":"ryvo-ptr","ok":false})", std::nullopt, kIdentity},  // identity first
      {Realm::Tessivar, R"({"realm":"ryvo-engineering","ok":false})", std::nullopt, kRealmDown},
      {Realm::Tessivar, R"({"realm":"ryvo-engineering","ok":"true"})", std::nullopt, kRealmDown},
      {Realm::Tessivar, R"({"realm":"ryvo-engineering","ok":1})", std::nullopt, kRealmDown},
      {Realm::Tessivar, R"({"realm":"ryvo-engineering"})", std::nullopt, kRealmDown},
      {Realm::Tessivar, "", std::nullopt, kInvalidRealmResponse},
      {Realm::Tessivar, "{" + tessivar + "} {}", std::nullopt, kInvalidRealmResponse},
      {Realm::Tessivar, "\xEF\xBB\xBF{" + tessivar + "}", std::nullopt, kInvalidRealmResponse},
      {Realm::Tessivar, "not json", std::nullopt, kInvalidRealmResponse},
      {Realm::Tessivar, "{" + tessivar + "}" + std::string("\0junk", 5), std::nullopt, kInvalidRealmResponse},
      {Realm::Tessivar, padded("{" + tessivar + "}", 4096), H{}, ""},
      {Realm::Tessivar, padded("{" + tessivar + "}", 4097), std::nullopt, kTooLong},
  };
  for (const auto& c : cases) {
    // Shortens the padded bodies of over 4000 characters in failure output; an empty body is fine,
    // as substr(0) is valid on it.
    SCOPED_TRACE(c.body.substr(0, 120));
    const std::string path = std::string(realm::base_path(c.realm)) + "/v1/health";
    host.route("GET", path, fake::Reply{.body = c.body});
    auto health = http::health_for(c.realm);
    if (c.health) {
      ASSERT_TRUE(health.ok()) << health.error();
      http::Health got = *health;
      // The measured time differs from run to run, while the expected values leave it at its
      // default, so it is levelled before the whole-struct comparison.
      got.response_ms = 0;
      EXPECT_EQ(got, *c.health);
    } else {
      ASSERT_FALSE(health.ok());
      EXPECT_EQ(health.error(), c.error);
    }
  }
}

// The 204 gives a successful read of an empty string, which then fails in the JSON parser, so the
// sentence is the one for a bad reply and not for an unavailable service.
TEST_F(RealmServices, EmptyHealthReplyPassesStatusButIsNotJson) {
  host.route("GET", "/ryvo/v1/health", fake::Reply{.status = 204});
  EXPECT_EQ(http::health_for(Realm::Tessivar).error(), kInvalidRealmResponse);
}

// The delayed body is valid, so only the wait can make this fail. The 40 seconds must stay longer
// than the client's read time-out, and the test really waits for that time-out.
TEST_F(RealmServices, SilentServiceIsGivenUpAfterTheReadTimeOut) {
  host.route(
      "GET", "/ryvo/v1/health",
      fake::Reply{.body = R"({"realm":"ryvo-engineering","ok":true})", .delay = std::chrono::seconds(40)});
  EXPECT_EQ(http::health_for(Realm::Tessivar).error(), kUnreachable);
}

TEST_F(RealmServices, ResponseTimeCoversTheWholeProbe) {
  host.route("GET", "/ryvo/v1/health",
             fake::Reply{.body = R"({"realm":"ryvo-engineering","ok":true})",
                         .delay = std::chrono::milliseconds(300)});
  auto health = http::health_for(Realm::Tessivar);
  ASSERT_TRUE(health.ok()) << health.error();
  // Only a lower bound is checked, because machine load can lengthen the probe but the host's
  // delay cannot be shortened.
  EXPECT_GE(health->response_ms, 300u);
}

TEST_F(RealmServices, ReleaseFeedOfTheAskedRealm) {
  struct Case {
    Realm realm;
    std::string body;
    std::optional<std::uint32_t> sequence;
    const char* error;
  };
  // A manifest without a realm is accepted for Tessivar only; PTR's feed must name "ptr". The row
  // holding nothing but a matching realm passes that check and fails on the missing members. The
  // feed's limit is 65536 bytes, against 4096 for health.
  const std::vector<Case> cases = {
      {Realm::Tessivar, manifest("tessivar"), 42, ""},
      {Realm::Tessivar, manifest(""), 42, ""},
      {Realm::Ptr, manifest("ptr", 7), 7, ""},
      {Realm::Tessivar, manifest("ptr"), std::nullopt, "Update feed belongs to another realm."},
      {Realm::Ptr, manifest(""), std::nullopt, "Update feed belongs to another realm."},
      {Realm::Ptr, manifest("tessivar"), std::nullopt, "Update feed belongs to another realm."},
      {Realm::Tessivar, R"({"realm":"tessivar"})", std::nullopt, "Invalid update manifest."},
      {Realm::Tessivar, padded(manifest("tessivar"), 65536), 42, ""},
      {Realm::Tessivar, padded(manifest("tessivar"), 65537), std::nullopt, kTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const std::string path = std::string(realm::base_path(c.realm)) + "/releases/current.json";
    host.route("GET", path, fake::Reply{.body = c.body});
    host.clear_requests();
    auto release = http::latest_for(c.realm);
    if (c.sequence) {
      ASSERT_TRUE(release.ok()) << release.error();
      EXPECT_EQ(release->sequence, *c.sequence);
      // Holds for the manifest without a realm too: the release then carries the realm that was
      // asked for.
      EXPECT_EQ(release->realm, c.realm);
    } else {
      ASSERT_FALSE(release.ok());
      EXPECT_EQ(release.error(), c.error);
    }
    // Applies to refused feeds as well: a mismatch must not lead to a retry or a look at the other
    // realm's feed.
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0].path, path);
  }
}

// The status sentence has to arrive unchanged, not turned into the one for an invalid manifest.
TEST_F(RealmServices, ReleaseFeedPassesServiceFailuresOn) {
  host.route("GET", "/ryvo/releases/current.json", fake::Reply{.status = 503});
  EXPECT_EQ(http::latest_for(Realm::Tessivar).error(), kUnavailable);
}

}  // namespace
