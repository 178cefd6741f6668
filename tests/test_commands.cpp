// The launcher's commands end to end: through the dispatcher, against the fake service host over
// real HTTPS on loopback and a real Secret Service (a private gnome-keyring), on real folders.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_harness.hpp"
#include "credentials.hpp"
#include "desktop_state.hpp"
#include "fake_service.hpp"
#include "main/dispatcher.hpp"
#include "main/session_restore.hpp"
#include "main/setup.hpp"
#include "scratch_dir.hpp"
#include "wait_bound.hpp"

namespace {

using desktop_state::Backend;
using desktop_state::Clock;
using nlohmann::json;
using realm::Realm;
using namespace std::chrono_literals;

// Two different 64-character tokens, so that a test which signs in twice can tell from the value
// alone which sign-in's token was kept.
const std::string token_a(64, 'a');
const std::string token_b = std::string(32, '0') + std::string(32, 'f');

// The body that the tests serve for both `/v1/login` and `/v1/me`: the token at the top level, the
// name inside `account`. Built through the JSON library, so a name with quotes or other special
// characters is escaped.
std::string login_reply(const std::string& token, const std::string& username) {
  return json{{"token", token}, {"account", {{"username", username}}}}.dump();
}

// One fake service host for the whole program: detached background probes may outlive a test,
// and the process-wide settings must not change under them.
fake::ServiceHost& service() {
  return fake::process_host();
}

// The members depend on each other in the order they are declared: the backend works in `dir`, and
// `context` holds the host's address and a listener that counts in this fixture. They are
// destroyed in reverse, so the context goes first and the folder last.
class Commands : public testing::Test {
 protected:
  // The service host is shared by the whole program, so whatever an earlier test routed is still
  // there. The routes are taken away and the request log is emptied, so that a test which serves
  // nothing sees its requests fail, and one that counts requests starts from zero.
  void SetUp() override {
    auto& fake_host = service();
    for (Realm realm : realm::all_realms) {
      fake_host.remove_route("GET", harness::health_path(realm));
      fake_host.remove_route("GET", harness::release_path(realm));
    }
    fake_host.remove_route("POST", "/v1/login");
    fake_host.remove_route("GET", "/v1/me");
    fake_host.clear_requests();
    // The credential store also outlives a test. Clearing it gives each test an empty store and at
    // the same time proves that a Secret Service answers; when it does not, the fatal failure here
    // keeps the test's body from running.
    ASSERT_TRUE(credentials::remember_token(std::nullopt).ok()) << "no Secret Service to test against";
  }

  // Runs before the members are destroyed, so threads and probes that still use the backend, the
  // host or the listener have ended while those exist. Only the fixture's own backend is waited
  // for, not one that a test started with `started`.
  void TearDown() override {
    host.join_all();
    wait_for_background_probes();
  }

  // Reads `backend` at the time of the call, so a test that puts another backend in its place
  // waits for the probes of the new one.
  void wait_for_background_probes() { harness::wait_for_background_probes(*backend); }

  // A failed command becomes a JSON null here and its error text is lost; a test that wants the
  // text calls `harness::call` itself.
  json snapshot() {
    auto reply = harness::call(context, "snapshot");
    return reply ? *reply : json();
  }

  // The password is fixed, as no test depends on its value. The whole result is handed back, since
  // many callers check the refusal's sentence.
  Result<json> sign_in(const std::string& username, bool remember) {
    return harness::call(context, "sign_in",
                         {{"username", username}, {"password", "pw"}, {"remember", remember}});
  }

  // A later call replaces the route of an earlier one, which is how a test lets a second sign-in
  // receive another token.
  void serve_login(const std::string& token, const std::string& username) {
    service().route("POST", "/v1/login", fake::Reply{.body = login_reply(token, username)});
  }

  scratch::Dir dir;
  std::shared_ptr<Backend> backend = std::make_shared<Backend>(dir.path(), desktop_state::Data{});
  harness::TestHost host;
  std::atomic<int> host_answers{0};  // calls of the context's service listener
  // The listener may run on whichever thread runs a command, and some tests run commands on
  // several threads at once; hence the atomic counter.
  commands::CommandContext context{backend, &host, [this] { ++host_answers; }};
};

// ---- sign-in and sign-out ------------------------------------------------------------------

TEST_F(Commands, SignInRememberedStoresTheTokenAndTheMarker) {
  // The spaces around the name are deliberate: the request body and the snapshot below must both
  // carry it untrimmed.
  serve_login(token_a, " Vega ");
  const auto reply = sign_in(" Vega ", true);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, "");

  const json shown = snapshot();
  // The JSON library keeps an object's keys sorted, so the dumped text is stable. Comparing the
  // text rather than single fields also fails on an extra field, such as a token that slipped into
  // the account shown.
  EXPECT_EQ(shown["account"].dump(), R"({"remembered":true,"username":" Vega "})");
  EXPECT_FALSE(shown["busy"].get<bool>());
  // The snapshot goes to the page, so the token may appear nowhere in it, under any key.
  EXPECT_EQ(shown.dump().find(token_a), std::string::npos);
  EXPECT_EQ(credentials::saved_token(), token_a);
  EXPECT_EQ(scratch::read_file(dir / "launcher-session-choice.json"), R"({"migrated":true})");

  const auto sent = service().requests_to("/v1/login");
  ASSERT_EQ(sent.size(), 1u);
  // The command's `remember` travels as `remember_me`; the keys are again in sorted order.
  EXPECT_EQ(sent[0].body, R"({"password":"pw","remember_me":true,"username":" Vega "})");
}

TEST_F(Commands, SignInWithoutRememberRemovesAnEarlierSavedToken) {
  serve_login(token_a, "Vega");
  ASSERT_TRUE(sign_in("Vega", true).ok());
  // The second sign-in gets another token, so finding `token_b` in memory below proves that the
  // account was replaced and not merely left from the first sign-in.
  serve_login(token_b, "Vega");
  const auto reply = sign_in("Vega", false);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, "");
  EXPECT_EQ(credentials::saved_token(), std::nullopt);
  EXPECT_FALSE(snapshot()["account"]["remembered"].get<bool>());
  // Not remembering concerns only the credential store: the token stays in memory for the running
  // session. `data()` holds the shared state's lock for as long as its result lives, here until
  // the end of this statement.
  EXPECT_EQ(backend->data()->account->token, token_b);
}

TEST_F(Commands, RefusedSignInKeepsThePreviousAccount) {
  serve_login(token_a, "Vega");
  ASSERT_TRUE(sign_in("Vega", true).ok());
  struct Case {
    int status;
    std::string text;
  };
  // Each refusal has its own sentence. The attempts use another name and ask to be remembered, so
  // a command that changed the account or the store before it had looked at the status would show
  // up as "Rigel" or as a missing token.
  for (const Case& c : {Case{401, "Your sign-in expired or the pilot name/password is incorrect."},
                        Case{429, "Too many attempts. Please wait before trying again."},
                        Case{500, "Account service unavailable. Please retry."}}) {
    service().route("POST", "/v1/login", fake::Reply{.status = c.status});
    const auto reply = sign_in("Rigel", true);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.text);
    const json shown = snapshot();
    EXPECT_EQ(shown["account"]["username"], "Vega");
    EXPECT_FALSE(shown["busy"].get<bool>());
  }
  // Checked after all three refusals: none of them may have cleared or replaced what the first
  // sign-in saved.
  EXPECT_EQ(credentials::saved_token(), token_a);
}

// A marker that cannot be written fails the sign-in or sign-out with its sentence, and then nothing
// the pilot had is changed: the account shown, "remembered" and the token kept in the credential
// store still agree, so the next start does what the snapshot says.
TEST_F(Commands, AFailedMarkerWriteLeavesTheSignInAsItWas) {
  struct Case {
    const char* what;
    bool signed_in_before;  // "Vega" signed in and remembered with token_a
    const char* command;
    bool remember;
  };
  // The rows cover both values of `remember`, with and without an earlier remembered pilot, and
  // the sign-out. `remember` has no effect in the sign-out row.
  const Case cases[] = {
      {"unticked sign-in", false, "sign_in", false},
      {"remembered sign-in", false, "sign_in", true},
      {"remembered sign-in over a remembered pilot", true, "sign_in", true},
      {"unticked sign-in over a remembered pilot", true, "sign_in", false},
      {"sign-out of a remembered pilot", true, "sign_out", false},
  };
  const auto marker = dir / "launcher-session-choice.json";
  for (const Case& c : cases) {
    // Undoes the previous row in the three places where a sign-in leaves traces: the credential
    // store, the state in memory and the marker. The marker is still the blocking folder at this
    // point, and the preparing sign-in below would fail on it.
    ASSERT_TRUE(credentials::remember_token(std::nullopt).ok());
    backend->data()->account.reset();
    std::filesystem::remove_all(marker);
    if (c.signed_in_before) {
      serve_login(token_a, "Vega");
      ASSERT_TRUE(sign_in("Vega", true).ok()) << c.what;
    }
    const json before = snapshot()["account"];
    const auto stored_before = credentials::saved_token();
    std::filesystem::remove_all(marker);
    // A folder that is not empty now stands where the marker file belongs, and a file can neither
    // be opened for writing there nor renamed over it. Unlike a read-only permission, this also
    // stops a process that runs as root.
    std::filesystem::create_directories(marker / "blocker");

    // The service accepts the sign-in, with a new name and token, so the marker is the only thing
    // that can fail and any part of the new sign-in that stays behind is recognisable.
    serve_login(token_b, "Rigel");
    const auto reply = std::string(c.command) == "sign_in" ? sign_in("Rigel", c.remember)
                                                           : harness::call(context, "sign_out");
    ASSERT_FALSE(reply.ok()) << c.what;
    EXPECT_EQ(reply.error(), "Could not activate update. Existing installation kept.") << c.what;
    const json shown = snapshot();
    EXPECT_EQ(shown["account"], before) << c.what;
    EXPECT_FALSE(shown["busy"].get<bool>()) << c.what;
    EXPECT_EQ(credentials::saved_token(), stored_before) << c.what;
    // The null check has to come first, as a null account has no `remembered` to read. The rule
    // tested: the account is shown as remembered exactly when a token is saved.
    const bool remembered = !shown["account"].is_null() && shown["account"]["remembered"].get<bool>();
    EXPECT_EQ(remembered, credentials::saved_token().has_value()) << c.what;
  }
  std::filesystem::remove_all(marker);
}

TEST_F(Commands, SignOutForgetsTheTokenAndTheAccount) {
  serve_login(token_a, "Vega");
  ASSERT_TRUE(sign_in("Vega", true).ok());
  // The sign-in has already written the marker. Without removing it, the last check could not tell
  // whether the sign-out writes one too.
  std::filesystem::remove(dir / "launcher-session-choice.json");

  const auto reply = harness::call(context, "sign_out");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_TRUE(snapshot()["account"].is_null());
  EXPECT_FALSE(backend->busy);
  EXPECT_EQ(credentials::saved_token(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir / "launcher-session-choice.json"));
}

// A token can be saved while no account is in memory, as after a start without session restore.
// The sign-out must clear the store even then, and not stop early because nobody is shown as
// signed in.
TEST_F(Commands, SignOutWhenNobodyIsSignedInStillClearsAndMarks) {
  ASSERT_TRUE(credentials::remember_token(token_a).ok());
  const auto reply = harness::call(context, "sign_out");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(credentials::saved_token(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir / "launcher-session-choice.json"));
}

TEST_F(Commands, SignOutDuringAnOperationTouchesNothing) {
  ASSERT_TRUE(credentials::remember_token(token_a).ok());
  // Takes the launcher as a running operation would and never gives it back. The sign-out must be
  // refused before its first step, and must not clear a `busy` that belongs to someone else.
  ASSERT_TRUE(backend->begin().ok());
  const auto reply = harness::call(context, "sign_out");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Finish the current session before signing out.");
  EXPECT_TRUE(backend->busy);
  EXPECT_EQ(credentials::saved_token(), token_a);
  EXPECT_FALSE(std::filesystem::exists(dir / "launcher-session-choice.json"));
}

// A sign-in and a stream of sign-outs at once: whichever wins last, the account shown and the
// token kept in the credential store agree, and nothing is left holding `busy`.
TEST_F(Commands, SignInAndSignOutAtOnceEndConsistent) {
  // The delay keeps the sign-in under way for a while, so that sign-outs arrive in the middle of
  // it and not just before or after.
  service().route("POST", "/v1/login", fake::Reply{.body = login_reply(token_a, "Vega"), .delay = 20ms});
  for (int round = 0; round < 15; ++round) {
    std::atomic<bool> signed_in = false;
    // One thread signs out over and over until the other's single sign-in has returned. Either
    // command may be refused because the other holds the launcher, so the replies are ignored and
    // only the state at the end of the round counts.
    std::thread sign_outs([&] {
      while (!signed_in) (void)harness::call(context, "sign_out");
    });
    std::thread sign_ins([&] {
      (void)sign_in("Vega", true);
      // Set whatever the sign-in's result was; if only a success set it, a refused sign-in would
      // leave the other thread looping for ever.
      signed_in = true;
    });
    sign_ins.join();
    sign_outs.join();
    host.join_all();
    const json shown = snapshot();
    EXPECT_FALSE(shown["busy"].get<bool>());
    // Both outcomes are valid, signed in or signed out. What must never remain is an account
    // without its saved token, or a saved token without an account.
    EXPECT_EQ(shown["account"].is_null(), !credentials::saved_token().has_value()) << "round " << round;
  }
}

// A sign-out holds the launcher while it works: a sign-in that arrives while the sign-out is
// still under way is refused, so it cannot store a token that the sign-out then leaves behind.
// The test holds the shared state's lock, which the sign-out needs for its last step.
TEST_F(Commands, SignInIsRefusedWhileASignOutIsUnderWay) {
  serve_login(token_b, "Vega");
  ASSERT_TRUE(credentials::remember_token(token_a).ok());
  std::optional<Result<json>> sign_in_reply;
  std::mutex reply_mutex;
  std::thread sign_out;
  std::thread sign_in_call;
  {
    // While `held` lives, the sign-out cannot finish. Nothing in this block may therefore wait for
    // the sign-out's end, nor call a command on this thread that needs the same lock.
    auto held = backend->data();
    sign_out = std::thread([&] { (void)harness::call(context, "sign_out"); });
    // The marker is the sign-out's first step; from then on it holds the launcher.
    wait_bound::until([&] { return std::filesystem::exists(dir / "launcher-session-choice.json"); }, 10ms);
    // On a thread of its own, because a sign-in that was not refused would block on the held
    // state, and the test could then no longer report it.
    sign_in_call = std::thread([&] {
      auto reply = sign_in("Vega", true);
      // Locked only after the reply is there. Taking the lock around the call as well would stall
      // the polling below for as long as the sign-in runs.
      std::lock_guard lock(reply_mutex);
      sign_in_reply = reply;
    });
    // Gives up after the bound, so that a sign-in which hangs leads to the message below instead
    // of a test that never ends.
    wait_bound::until(
        [&] {
          std::lock_guard lock(reply_mutex);
          return sign_in_reply.has_value();
        },
        10ms);
    std::lock_guard lock(reply_mutex);
    EXPECT_TRUE(sign_in_reply.has_value()) << "the sign-in ran beside the sign-out";
    if (sign_in_reply) {
      EXPECT_EQ(sign_in_reply->error(), "Another operation is in progress.");
    }
  }
  // The joins stand after the block because the sign-out needs the state's lock, which `held`
  // gives back only at the block's end; joining inside would deadlock.
  sign_out.join();
  sign_in_call.join();
  EXPECT_FALSE(backend->busy);
  EXPECT_FALSE(backend->data()->account.has_value());
  EXPECT_EQ(credentials::saved_token(), std::nullopt);
  // The refusal has to come before any network request, so the account service never hears of the
  // sign-in.
  EXPECT_TRUE(service().requests_to("/v1/login").empty());
}

// ---- realm checks and the realm switch ------------------------------------------------------

TEST_F(Commands, RefreshStoresAHealthyRealm) {
  // The two realms get different protocols, so the checks below notice when one realm's health is
  // shown for the other. With no sequence given, the served release is build 7.
  harness::serve_realm(service(), Realm::Tessivar, 3);
  harness::serve_realm(service(), Realm::Ptr, 4);
  const auto reply = harness::call(context, "refresh");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->is_null());
  // One refresh asks for both the feed and the health, yet the listener is called once for the
  // check and not once for each request.
  EXPECT_EQ(host_answers.load(), 1) << "the check that reached the host was not reported";
  // The other realm's probe runs beside the command and may still be under way when `refresh`
  // returns; its health is certain to show only after this wait.
  wait_for_background_probes();
  const json shown = snapshot();
  EXPECT_TRUE(shown["servicesReady"].get<bool>());
  EXPECT_EQ(shown["health"]["protocol"], 3);
  EXPECT_EQ(shown["latest"]["sequence"], 7);
  EXPECT_EQ(shown["notice"], "");
  // The other realm was probed in the background and shows in its own view.
  EXPECT_EQ(shown["realmHealth"]["ptr"]["health"]["protocol"], 4);
  EXPECT_EQ(shown["realmHealth"]["tessivar"]["health"]["protocol"], 3);
}

TEST_F(Commands, RefreshReportsTheFirstFailureThatApplies) {
  struct Case {
    const char* what;
    fake::Reply feed;
    fake::Reply health;
    std::string sentence;
    bool health_stored;
  };
  const std::string feed = harness::release_body(Realm::Tessivar, 7, 3);
  // Where both requests go wrong, the feed's sentence wins, as the first row expects. In the last
  // row both replies are readable, but the feed names protocol 3 and the realm reports 4, so the
  // realm counts as updating. The third row follows one that stored a health reply, so it also
  // shows that a failed probe drops the health known before.
  const Case cases[] = {
      {"feed down, realm offline",
       {.status = 503},
       {.body = R"({"realm":"ryvo-engineering","ok":false})"},
       "Update service unavailable. Check your connection and retry.",
       false},
      {"realm not online",
       {.body = feed},
       {.body = R"({"realm":"ryvo-engineering","ok":true})"},
       "Realm service unavailable. Check your connection and retry.",
       true},
      {"probe fails",
       {.body = feed},
       {.status = 500},
       "Realm service unavailable. Check your connection and retry.",
       false},
      {"other protocol",
       {.body = feed},
       {.body = harness::health_body(Realm::Tessivar, 4)},
       "Realm is updating. Check for updates and try again shortly.",
       true},
  };
  for (const Case& c : cases) {
    service().route("GET", harness::release_path(Realm::Tessivar), c.feed);
    service().route("GET", harness::health_path(Realm::Tessivar), c.health);
    // The counter runs on through all rows, so each row looks at the difference: 1 when the health
    // reply could be used, otherwise 0.
    const int answers_before = host_answers.load();
    const auto reply = harness::call(context, "refresh");
    ASSERT_FALSE(reply.ok()) << c.what;
    // A health reply the launcher could read counts as the host answering, whatever it says.
    EXPECT_EQ(host_answers.load() - answers_before, c.health_stored ? 1 : 0) << c.what;
    EXPECT_EQ(reply.error(), c.sentence) << c.what;
    wait_for_background_probes();
    const json shown = snapshot();
    EXPECT_EQ(shown["notice"], c.sentence) << c.what;
    EXPECT_EQ(!shown["health"].is_null(), c.health_stored) << c.what;
    EXPECT_FALSE(shown["servicesReady"].get<bool>());
  }
}

// A failed feed changes the notice but not the release known from the last good check, and the
// health learned from the same realm stays as well.
TEST_F(Commands, AFailedFeedKeepsTheEarlierRelease) {
  harness::serve_realm(service(), Realm::Tessivar, 3);
  ASSERT_TRUE(harness::call(context, "refresh").ok());
  service().route("GET", harness::release_path(Realm::Tessivar), fake::Reply{.status = 503});
  ASSERT_FALSE(harness::call(context, "refresh").ok());
  // Taken after the last command on purpose: `data` holds the state's lock to the end of the test,
  // and a command that needs the lock would wait for it.
  auto data = backend->data();
  ASSERT_TRUE(data->latest.has_value());
  EXPECT_EQ(data->latest->sequence, 7u);
  EXPECT_EQ(data->service_notice, "Update service unavailable. Check your connection and retry.");
  EXPECT_TRUE(data->health.has_value());
}

TEST_F(Commands, ReadinessLastsFortyFourWholeSeconds) {
  // A clock the test can set: it reads `start` plus this many ticks. Shared with the clock
  // function so that it lives as long as the backend does, and atomic since a probe's thread may
  // ask for the time.
  auto ticks = std::make_shared<std::atomic<Clock::rep>>(0);
  const auto start = Clock::now();
  backend = std::make_shared<Backend>(dir.path(), desktop_state::Data{},
                                      [ticks, start] { return start + Clock::duration(ticks->load()); });
  // The context has its own pointer to the backend. Without this line the commands would go on
  // using the old one, with the real clock.
  context.backend = backend;
  harness::serve_realm(service(), Realm::Tessivar, 3);
  ASSERT_TRUE(harness::call(context, "refresh").ok());
  const auto checked = backend->data()->health_checked_at;
  ASSERT_TRUE(checked.has_value());
  // Worked from the recorded time of the check: 44 s after it the realm is still ready, at 45 s it
  // no longer is. At that moment the snapshot also stops showing the health itself, in both
  // places.
  ticks->store((*checked - start + 44s).count());
  EXPECT_TRUE(snapshot()["servicesReady"].get<bool>());
  EXPECT_TRUE(backend->services_ready());
  ticks->store((*checked - start + 45s).count());
  const json shown = snapshot();
  EXPECT_FALSE(shown["servicesReady"].get<bool>());
  EXPECT_TRUE(shown["health"].is_null());
  EXPECT_TRUE(shown["realmHealth"]["tessivar"]["health"].is_null());
  EXPECT_FALSE(backend->services_ready());
}

TEST_F(Commands, SelectRealmSavesTheChoiceAndChecksTheNewRealm) {
  harness::serve_realm(service(), Realm::Tessivar, 3);
  // Protocol 5 and build 9 differ from the first realm's 3 and 7, so values left over from before
  // the switch cannot pass as the new realm's.
  harness::serve_realm(service(), Realm::Ptr, 5, 9);
  ASSERT_TRUE(harness::call(context, "refresh").ok());
  wait_for_background_probes();
  // Forgets the requests of the refresh above, so the counts at the end are those of the switch
  // alone.
  service().clear_requests();

  const int answers_before = host_answers.load();
  const auto reply = harness::call(context, "select_realm", {{"realm", "ptr"}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(host_answers.load() - answers_before, 1);
  wait_for_background_probes();

  // The choice is saved as a JSON string, quotes included.
  EXPECT_EQ(scratch::read_file(dir / "selected-realm.json"), R"("ptr")");
  const json shown = snapshot();
  EXPECT_EQ(shown["selectedRealm"], "ptr");
  EXPECT_TRUE(shown["switchingRealm"].is_null());
  EXPECT_EQ(shown["root"], (dir / "realms/ptr").string());
  EXPECT_TRUE(shown["installed"].is_null());
  EXPECT_EQ(shown["latest"]["realm"], "ptr");
  EXPECT_EQ(shown["latest"]["sequence"], 9);
  EXPECT_EQ(shown["notice"], "Ready for your next session");
  EXPECT_TRUE(shown["servicesReady"].get<bool>());
  EXPECT_FALSE(shown["busy"].get<bool>());

  // The new realm's feed and health, and a background probe of the realm just left.
  EXPECT_EQ(service().requests_to(harness::release_path(Realm::Ptr)).size(), 1u);
  EXPECT_EQ(service().requests_to(harness::health_path(Realm::Ptr)).size(), 1u);
  EXPECT_EQ(service().requests_to(harness::health_path(Realm::Tessivar)).size(), 1u);
  // The realm just left is only probed for its health; its feed is not fetched again.
  EXPECT_EQ(service().requests_to(harness::release_path(Realm::Tessivar)).size(), 0u);
}

TEST_F(Commands, SelectRealmKeepsThePreviousRealmWhenItsRecordIsUnreadable) {
  // The switch reads the new realm's installation record before it commits to anything. With an
  // unreadable one, the choice must not be saved and no request may be sent.
  scratch::write_file(dir / "realms/ptr/active.json", "{not json");
  const auto reply = harness::call(context, "select_realm", {{"realm", "ptr"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Invalid installation record.");
  const json shown = snapshot();
  EXPECT_EQ(shown["selectedRealm"], "tessivar");
  EXPECT_EQ(shown["notice"], "Invalid installation record.");
  EXPECT_FALSE(shown["busy"].get<bool>());
  EXPECT_FALSE(std::filesystem::exists(dir / "selected-realm.json"));
  EXPECT_TRUE(service().requests().empty());
}

// Nothing is served here, so the check after the switch fails. The switch itself is already made
// by then and is not undone: the command reports the failure, but the new realm stays selected.
TEST_F(Commands, SelectRealmKeepsTheNewRealmWhenItsCheckFails) {
  const auto reply = harness::call(context, "select_realm", {{"realm", "ptr"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Update service unavailable. Check your connection and retry.");
  const json shown = snapshot();
  EXPECT_EQ(shown["selectedRealm"], "ptr");
  EXPECT_EQ(shown["notice"], "Update service unavailable. Check your connection and retry.");
  EXPECT_FALSE(shown["busy"].get<bool>());
}

TEST_F(Commands, ARefreshThatEndsAfterASwitchLeavesTheNewRealmAlone) {
  harness::serve_realm(service(), Realm::Tessivar, 3);
  // The realm's health is answered only once the switch is made. Shared with the route, which
  // outlives this test's stack.
  struct Gate {
    // Makes sure that `arrived` is fulfilled once only. Setting a promise a second time throws,
    // and the route may be asked more than once.
    std::atomic<bool> asked{false};
    std::promise<void> arrived, release;
    // Shared, because more than one request may wait on it. It is taken from `release` and so has
    // to be declared after it.
    std::shared_future<void> released = release.get_future().share();
  };
  auto gate = std::make_shared<Gate>();
  service().route("GET", harness::health_path(Realm::Tessivar), [gate](const fake::Request&) {
    if (!gate->asked.exchange(true)) gate->arrived.set_value();
    gate->released.wait();
    return fake::Reply{.body = harness::health_body(Realm::Tessivar, 3)};
  });
  std::thread slow([&] { EXPECT_TRUE(harness::call(context, "refresh").ok()); });
  // A bounded wait whose result is kept and not asserted at once: the refresh thread is still
  // blocked in the route and has to be released and joined first.
  const bool asked =
      gate->arrived.get_future().wait_for(wait_bound::broken_case) == std::future_status::ready;
  // Changes the selection directly in the state instead of through the command, so no other check
  // runs and whatever is found afterwards can only come from the late refresh. The block's end
  // gives the lock back before the refresh goes on.
  if (asked) {
    auto data = backend->data();
    data->selected_realm = Realm::Ptr;
  }
  // Done even when the request never came; otherwise a request arriving later would wait for ever,
  // and the join with it.
  gate->release.set_value();
  slow.join();
  // Only now may the test return early: leaving it with an unjoined thread would end the whole
  // program.
  ASSERT_TRUE(asked) << "the refresh never asked for the realm's health";
  auto data = backend->data();
  // The refresh itself succeeded, but its results belong to the realm that is no longer selected,
  // so not one of them may be stored as the current realm's.
  EXPECT_FALSE(data->latest.has_value());
  EXPECT_FALSE(data->health.has_value());
  EXPECT_FALSE(data->health_checked_at.has_value());
  EXPECT_FALSE(data->service_notice.has_value());
}

// Realm switches and refreshes fired at once: the state ends with one selected realm whose
// saved choice, release and flags agree.
TEST_F(Commands, RealmSwitchesAndRefreshesAtOnceEndConsistent) {
  for (Realm realm : realm::all_realms) {
    service().route("GET", harness::health_path(realm),
                    fake::Reply{.body = harness::health_body(realm, 3), .delay = 20ms});
    service().route("GET", harness::release_path(realm),
                    fake::Reply{.body = harness::release_body(realm, 7, 3)});
  }
  constexpr int callers = 8;
  // Lets the callers go only when all eight have arrived, so that their first commands really
  // collide.
  std::barrier start(callers);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < 4; ++n) {
        // Even callers switch realms, odd ones refresh. With `(i + n) % 4 < 2`, caller 0 asks for
        // ptr, ptr, tessivar, tessivar while caller 2 asks for the opposite, so they keep pulling
        // in different directions. Commands refused meanwhile are expected and ignored.
        if (i % 2 == 0) {
          (void)harness::call(context, "select_realm", {{"realm", (i + n) % 4 < 2 ? "ptr" : "tessivar"}});
        } else {
          (void)harness::call(context, "refresh");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  host.join_all();
  wait_for_background_probes();

  EXPECT_FALSE(backend->busy);
  auto data = backend->data();
  EXPECT_FALSE(data->switching_realm.has_value());
  // The file is there only once a switch has saved its choice; it then has to name the realm that
  // is selected at the end.
  if (std::filesystem::exists(dir / "selected-realm.json")) {
    EXPECT_EQ(scratch::read_file(dir / "selected-realm.json"),
              '"' + std::string(realm::id(data->selected_realm)) + '"');
  }
  if (data->latest) {
    EXPECT_EQ(data->latest->realm, data->selected_realm);
  }
  // An entry still marked as in flight would belong to a probe that ended without reporting back.
  for (const auto& [realm, entry] : data->health_cache.entries) EXPECT_FALSE(entry.in_flight);
}

// ---- diagnostics -----------------------------------------------------------------------------

TEST_F(Commands, DiagnosticsReportsThreeLinesAndChangesNothing) {
  harness::serve_realm(service(), Realm::Tessivar, 3);
  // The whole snapshot as text, compared again at the end: the diagnostics make their own
  // requests, but what they learn must not find its way into the state.
  const std::string before = snapshot().dump();
  const auto reply = harness::call(context, "diagnostics");
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ(reply->size(), 3u);
  EXPECT_EQ((*reply)[0]["name"], "Realm");
  EXPECT_TRUE((*reply)[0]["ok"].get<bool>());
  // The measured time differs from run to run, so only the text around it is compared.
  EXPECT_TRUE((*reply)[0]["detail"].get<std::string>().starts_with("Online \u00B7 "));
  EXPECT_TRUE((*reply)[0]["detail"].get<std::string>().ends_with(" ms"));
  EXPECT_EQ((*reply)[1],
            json::parse(R"({"name":"Update service","ok":true,"detail":"Build 7 \u00B7 protocol 3"})"));
  // A line that is not ok does not fail the command; the reply as a whole is still a success.
  EXPECT_EQ((*reply)[2], json::parse(R"({"name":"Installation","ok":false,"detail":"Game not installed"})"));
  EXPECT_EQ(snapshot().dump(), before);
}

TEST_F(Commands, DiagnosticsWithoutServicesStillGivesThreeLines) {
  const auto reply = harness::call(context, "diagnostics");
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ(reply->size(), 3u);
  // The lines keep their order when the requests fail: the two that need the network come first,
  // and the installation line is still worked out without it.
  for (int line = 0; line < 2; ++line) {
    EXPECT_FALSE((*reply)[line]["ok"].get<bool>());
    EXPECT_EQ((*reply)[line]["detail"], "Quorvanta service is temporarily unavailable.");
  }
  EXPECT_EQ((*reply)[2]["detail"], "Game not installed");
}

// ---- folders, the community link and portraits ------------------------------------------------

// Puts a stand-in `xdg-open` first in PATH that records its arguments.
class DesktopOpener {
 public:
  // The script writes the record under another name and then renames it, so the record is complete
  // from the moment it exists. The change of PATH holds for the whole process until the destructor
  // puts the old value back.
  explicit DesktopOpener(const std::filesystem::path& folder) : record_(folder / "opened.txt") {
    std::filesystem::create_directories(folder / "bin");
    // The script finds the record beside its own folder, so that no path is written into it.
    scratch::write_file(folder / "bin/xdg-open",
                        "#!/bin/sh\nrecord=\"$(dirname \"$0\")/../opened.txt\"\n"
                        "printf '%s\\n' \"$#\" \"$@\" > \"$record.next\"\nmv \"$record.next\" \"$record\"\n");
    std::filesystem::permissions(folder / "bin/xdg-open", std::filesystem::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((folder / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~DesktopOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

  // The arguments of the last opening: their count, then each on a line.
  std::string wait_for_record() {
    // Waiting for the file to exist is enough, thanks to the rename. If it never appears, the wait
    // ends at the bound and the caller compares its expected text with an empty string.
    wait_bound::until([&] { return std::filesystem::exists(record_); }, 10ms);
    return scratch::read_file(record_);
  }

 private:
  std::filesystem::path record_;
  std::string old_path_;
};

TEST_F(Commands, OpenFolderCreatesAndOpensTheSelectedRealmsFolders) {
  scratch::Dir tools;
  DesktopOpener opener(tools.path());
  backend->data()->selected_realm = Realm::Ptr;

  ASSERT_TRUE(harness::call(context, "open_folder", {{"folder", "logs"}}).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "realms/ptr/logs"));
  // The leading 1 is the number of arguments: the path has to arrive as a single one. For the logs
  // folder the record is "1", then the path, each on its own line.
  EXPECT_EQ(opener.wait_for_record(), "1\n" + (dir / "realms/ptr/logs").string() + "\n");

  // Without this the next wait would be over at once, with the record of the first opening.
  std::filesystem::remove(tools / "opened.txt");
  ASSERT_TRUE(harness::call(context, "open_folder", {{"folder", "install"}}).ok());
  EXPECT_EQ(opener.wait_for_record(), "1\n" + (dir / "realms/ptr").string() + "\n");
}

TEST_F(Commands, OpenFolderThatCannotBeCreatedStartsNothing) {
  scratch::Dir tools;
  DesktopOpener opener(tools.path());
  // A plain file occupies the folder's name, so the folder cannot be created, whatever rights the
  // test runs with.
  scratch::write_file(dir / "logs", "a file where the folder belongs");
  const auto reply = harness::call(context, "open_folder", {{"folder", "logs"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Cannot open launcher directory.");
  // That nothing was started can only be seen by giving it time: an opener launched by mistake
  // would have left its record by then.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(tools / "opened.txt"));
}

TEST_F(Commands, OpenDiscordHandsTheCommunityLinkToTheBrowser) {
  scratch::Dir tools;
  DesktopOpener opener(tools.path());
  ASSERT_TRUE(harness::call(context, "open_discord").ok());
  EXPECT_EQ(opener.wait_for_record(), "1\n" + config::settings().community_url + "\n");
}

TEST_F(Commands, OpenFailsWhenNoHandlerCanStart) {
  const std::string old_path = std::getenv("PATH");
  scratch::Dir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  // Both commands run while PATH names only an empty folder. The results are asserted after PATH
  // is restored, since a failed ASSERT returns at once and would leave the broken PATH to the
  // tests that follow.
  const auto folder = harness::call(context, "open_folder", {{"folder", "install"}});
  const auto discord = harness::call(context, "open_discord");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Could not open folder.");
  ASSERT_FALSE(discord.ok());
  EXPECT_EQ(discord.error(), "Could not open Discord in your browser.");
}

// Gives 64 lower-case hex digits, the high half of each byte first: the byte 0xAF becomes "a",
// then "f". The portrait files are named by this digest of the pilot's name.
std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

// The PNG signature and an IHDR chunk of 156 by 186 pixels, then a little more.
std::string portrait_png() {
  // The length is given because the literal contains zero bytes, at the first of which a plain
  // conversion would stop. It is 8 for the signature, 4 for the chunk's length, 4 for its type and
  // 13 for its data, 29 in all.
  std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x9c\x00\x00\x00\xba\x08\x06\x00\x00\x00",
                  29);
  png += std::string("\x00\x00\x00\x00", 4);
  return png;
}

TEST_F(Commands, ProfilePortraitOnlyForTheSignedInPilotOfTheSelectedRealm) {
  for (Realm realm : realm::all_realms) {
    // Both realms get the portrait, so the null for the realm that is not selected cannot come
    // from a missing file.
    scratch::write_file(realm::game_root(realm, dir.path()) / "portraits" / (sha256_hex("Vega") + ".png"),
                        portrait_png());
  }
  // A portrait that may not be shown is no error: the command succeeds with null, which is why the
  // lambda expects success in every call.
  const auto portrait = [&](const char* realm, const char* username) {
    auto reply = harness::call(context, "profile_portrait", {{"realm", realm}, {"username", username}});
    EXPECT_TRUE(reply.ok());
    return reply ? *reply : json();
  };
  EXPECT_TRUE(portrait("tessivar", "Vega").is_null()) << "nobody is signed in";

  backend->data()->account = account::Account{.token = token_a, .username = "Vega"};
  const json shown = portrait("tessivar", "Vega");
  ASSERT_TRUE(shown.is_string());
  EXPECT_TRUE(shown.get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_TRUE(portrait("ptr", "Vega").is_null()) << "not the selected realm";
  EXPECT_TRUE(portrait("tessivar", "vega").is_null()) << "other letter case";
  EXPECT_TRUE(portrait("tessivar", "Vega ").is_null());
}

// ---- start-up and the session restore ---------------------------------------------------------

std::shared_ptr<Backend> started(const std::vector<std::string>& args) {
  auto backend = setup_launcher(args);
  EXPECT_TRUE(backend.ok()) << backend.error();
  return backend ? *backend : nullptr;
}

// Returns after the bound even if the backend is still busy; the callers' checks on the state then
// report it.
void wait_until_idle(Backend& backend) {
  wait_bound::until([&] { return !backend.busy; }, 10ms);
}

TEST_F(Commands, AFreshDataFolderGivesTheEmptySnapshot) {
  const auto fresh = started({"--root", (dir / "fresh").string(), "--no-session-restore"});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "fresh"));
  // Made without a service listener, unlike the fixture's context.
  const commands::CommandContext fresh_context{fresh, &host};
  const auto reply = harness::call(fresh_context, "snapshot");
  ASSERT_TRUE(reply.ok());
  // Compared as JSON values, so the order of the keys does not matter, but a missing or additional
  // key fails the test. The folder's path is pasted into the JSON text and so must hold no
  // character that JSON would need escaped.
  const json expected = json::parse(
      R"({"connecting":false,"realmHealth":{"tessivar":{"checking":false,"health":null},)"
      R"("ptr":{"checking":false,"health":null}},"switchingRealm":null,"selectedRealm":"tessivar",)"
      R"("root":")" +
      (dir / "fresh").string() +
      R"(","account":null,"installed":null,"latest":null,"health":null,)"
      R"("servicesReady":false,"busy":false,"running":false,"progress":null,"notice":"","detail":""})");
  EXPECT_EQ(*reply, expected);
}

// Start-up as the process entry runs it: the whole argument list, argument 0 included.
std::shared_ptr<Backend> started_with_argv(std::vector<std::string> argv) {
  // The pointers refer to the strings in `argv`, which is this function's own copy and must stay
  // unchanged while they are in use. The closing null pointer is not counted in the size passed
  // on, as with the arguments of `main`.
  std::vector<char*> pointers;
  for (auto& text : argv) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return started(setup::process_arguments(static_cast<int>(argv.size()), pointers.data()));
}

TEST_F(Commands, StartUpFindsTheDataFolder) {
  ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
  struct Case {
    std::vector<std::string> argv;  // argument 0 first
    std::filesystem::path base;
  };
  const std::string program = "quorvanta-launcher";
  // The first `--root` wins over a second one. A `--root` without a value, the form with an equals
  // sign and other letter case are not taken as the option, and the default folder under
  // LOCALAPPDATA is used instead.
  const Case cases[] = {
      {{program, "--no-session-restore", "--root", (dir / "a").string(), "--root", (dir / "b").string()},
       dir / "a"},
      {{program, "--no-session-restore", "--root"}, dir / "local/Quorvanta Ryvo Development"},
      {{program, "--no-session-restore", "--root=" + (dir / "a").string()},
       dir / "local/Quorvanta Ryvo Development"},
      {{program, "--no-session-restore", "--ROOT", (dir / "a").string()},
       dir / "local/Quorvanta Ryvo Development"},
      // Argument 0 counts like any other.
      {{"--root", (dir / "c").string(), "--no-session-restore"}, dir / "c"},
  };
  for (const Case& c : cases) {
    const auto backend_started = started_with_argv(c.argv);
    ASSERT_TRUE(backend_started);
    EXPECT_EQ(backend_started->base_dir, c.base) << testing::PrintToString(c.argv);
  }
  // Without LOCALAPPDATA the data folder lies where the desktop keeps local data, under HOME.
  const char* home = std::getenv("HOME");
  // Copied into a string, because the pointer that `getenv` gives may no longer be valid once the
  // variable is changed.
  const std::optional<std::string> old_home = home ? std::optional<std::string>(home) : std::nullopt;
  ::unsetenv("LOCALAPPDATA");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  const auto from_home = started({"--no-session-restore"});
  ASSERT_TRUE(from_home);
  EXPECT_EQ(from_home->base_dir, dir / "home/.local/share/Quorvanta Ryvo Development");
  // An empty HOME has to be treated like one that is not set at all.
  for (const char* no_home : std::initializer_list<const char*>{"", nullptr}) {
    if (no_home) {
      ::setenv("HOME", no_home, 1);
    } else {
      ::unsetenv("HOME");
    }
    // Calls `setup_launcher` directly, as `started` would count the expected failure as a failure
    // of the test.
    const auto missing = setup_launcher({"--no-session-restore"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "LOCALAPPDATA is unavailable");
    // With an explicit folder the environment is not needed, so the same surroundings must not
    // stop the start.
    EXPECT_TRUE(setup_launcher({"--root", (dir / "c").string(), "--no-session-restore"}).ok());
  }
  if (old_home) ::setenv("HOME", old_home->c_str(), 1);
}

TEST_F(Commands, StartUpLoadsTheSavedStateAndShowsTheLastLoadFailure) {
  // A well-formed installation record. No game files are written beside it, so `installed` below
  // says only that the record was read.
  const std::string record =
      R"({"sequence":4,"version":"1.0.4","folder":"1.0.4-4","files":{"quorvanta-client.exe":")" +
      std::string(64, 'd') + R"("}})";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string notice;
    Realm realm;
    bool installed;
  };
  // Only the last failure is shown. In the second row two files are bad and the later one's
  // sentence stays; the selection falls back to tessivar, whose record lies directly in the root
  // and is still loaded. In the third row the record is read after the bad selection, so its
  // sentence replaces that one. Its 65537 bytes are one more than 64 KiB, and it has to be refused
  // for its size.
  const Case cases[] = {
      {"ptr chosen",
       {{"selected-realm.json", R"("ptr")"}, {"realms/ptr/active.json", record}},
       "",
       Realm::Ptr,
       true},
      {"two bad files",
       {{"install-locations.json", "[]"}, {"selected-realm.json", "PTR"}, {"active.json", record}},
       "Invalid selected realm.",
       Realm::Tessivar,
       true},
      {"oversized record",
       {{"selected-realm.json", "nope"}, {"active.json", std::string(65537, ' ')}},
       "Installation record exceeds limit.",
       Realm::Tessivar,
       false},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so no file of the row before is found.
    scratch::Dir root;
    for (const auto& [name, content] : c.files) scratch::write_file(root / name, content);
    const auto loaded = started({"--root", root.path().string(), "--no-session-restore"});
    ASSERT_TRUE(loaded);
    auto data = loaded->data();
    EXPECT_EQ(data->notice, c.notice) << c.what;
    EXPECT_EQ(data->selected_realm, c.realm) << c.what;
    EXPECT_EQ(data->installed.has_value(), c.installed) << c.what;
  }
}

TEST_F(Commands, StartUpGoesOnWhenTheDataFolderIsAFile) {
  // A file cannot serve as the data folder, yet the start succeeds with the defaults and says
  // nothing about it in the notice.
  scratch::write_file(dir / "taken", "not a folder");
  const auto loaded = started({"--root", (dir / "taken").string(), "--no-session-restore"});
  ASSERT_TRUE(loaded);
  auto data = loaded->data();
  EXPECT_EQ(data->notice, "");
  EXPECT_EQ(data->selected_realm, Realm::Tessivar);
  EXPECT_FALSE(data->installed.has_value());
  EXPECT_FALSE(loaded->busy);
}

TEST_F(Commands, StartUpRestoresASavedSignIn) {
  ASSERT_TRUE(credentials::remember_token(token_a).ok());
  // The reply carries another token than the one saved, to show which of them the restored session
  // uses. The delay keeps the check running long enough for the busy state and the refusal below
  // to be observed.
  service().route("GET", "/v1/me", fake::Reply{.body = login_reply(token_b, "Vega"), .delay = 200ms});
  const auto restored = started({"--root", dir.path().string()});
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->busy) << "busy from the first poll on";
  const commands::CommandContext restored_context{restored, &host};
  const auto refused = harness::call(restored_context, "select_realm", {{"realm", "ptr"}});
  EXPECT_EQ(refused.error(), "Another operation is in progress.");
  wait_until_idle(*restored);
  const auto reply = harness::call(restored_context, "snapshot");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["account"], json::parse(R"({"username":"Vega","remembered":true})"));
  EXPECT_FALSE((*reply)["busy"].get<bool>());
  // The saved token is kept; the one in the reply is ignored.
  EXPECT_EQ(restored->data()->account->token, token_a);
  EXPECT_TRUE(std::filesystem::exists(dir / "launcher-session-choice.json"));
  const auto sent = service().requests_to("/v1/me");
  ASSERT_EQ(sent.size(), 1u);
  // The check identifies itself with the token from the credential store, sent as a bearer token.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + token_a);
}

TEST_F(Commands, StartUpWithTheSwitchReadsNoSavedSignIn) {
  ASSERT_TRUE(credentials::remember_token(token_a).ok());
  // The switch has to work at any position, including as argument 0.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"quorvanta-launcher", "--root", dir.path().string(), "--no-session-restore"},
        std::vector<std::string>{"--no-session-restore", "--root", dir.path().string()}}) {
    const auto plain = started_with_argv(argv);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->busy) << testing::PrintToString(argv);
    // A restore would run in the background, so the absence of a request means something only
    // after some time has passed.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(service().requests().empty()) << testing::PrintToString(argv);
    EXPECT_FALSE(plain->data()->account.has_value());
  }
}

TEST_F(Commands, AFailedSessionCheckKeepsTheTokenAndShowsWhy) {
  struct Case {
    fake::Reply reply;
    std::string notice;
  };
  // The first reply is a refusal, the second a success whose body is valid JSON but no account.
  // Neither proves that the token is worthless for good, so it stays saved for the next start.
  const Case cases[] = {
      {{.status = 401}, "Your sign-in expired or the pilot name/password is incorrect."},
      {{.body = "[1,2]"}, "Invalid account response."},
  };
  for (const Case& c : cases) {
    // Saved anew for each row, so that the second does not depend on what the first left behind.
    ASSERT_TRUE(credentials::remember_token(token_a).ok());
    service().route("GET", "/v1/me", c.reply);
    const auto restored = started({"--root", dir.path().string()});
    ASSERT_TRUE(restored);
    wait_until_idle(*restored);
    auto data = restored->data();
    EXPECT_EQ(data->notice, c.notice);
    EXPECT_FALSE(data->account.has_value());
    EXPECT_FALSE(restored->busy);
    EXPECT_EQ(credentials::saved_token(), token_a);
  }
}

TEST_F(Commands, SessionRestoreMovesALegacyTokenIntoTheCredentialStore) {
  service().route("GET", "/v1/me", fake::Reply{.body = login_reply(token_b, "Vega")});
  // Stands in for the start-up, which sets `busy` before the restore begins. The restore is then
  // responsible for clearing it.
  backend->busy = true;
  // Called directly and so on this thread: everything it does is finished when it returns. The
  // store was empty before, so the token found there below can only have been put there by the
  // restore.
  session_restore::restore_session(token_a, backend, true);
  EXPECT_FALSE(backend->busy);
  EXPECT_EQ(credentials::saved_token(), token_a);
  EXPECT_TRUE(std::filesystem::exists(dir / "launcher-session-choice.json"));
  auto data = backend->data();
  EXPECT_TRUE(data->remembered);
  EXPECT_EQ(data->account->username, "Vega");
}

// Without a token there is nothing to restore and no request to send. The restore must then also
// leave `busy` alone, because it may belong to an operation that the restore did not start.
TEST_F(Commands, SessionRestoreWithoutATokenLeavesAnOperationStartedMeanwhileBusy) {
  ASSERT_TRUE(backend->begin().ok());  // the page started an operation before the restore ran
  session_restore::restore_session(std::nullopt, backend, true);
  EXPECT_TRUE(backend->busy);
  EXPECT_TRUE(service().requests().empty());
  EXPECT_FALSE(backend->data()->account.has_value());
}

}  // namespace
