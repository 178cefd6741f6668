// The shared state's guard, its end of an operation, the readiness rule and the snapshot the page
// polls, with an injected monotonic clock.

#include "desktop_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.hpp"

namespace {

using desktop_state::Backend;
using desktop_state::Clock;
using desktop_state::Data;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  // The counter is held through a shared pointer so that copies of the clock function keep seeing
  // later calls to `advance`. A plain number copied into the lambda would stay at zero for the
  // backend under test.
  std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(0);
  Clock::time_point start = Clock::now();

  // The lambda copies the pointer and the start time instead of capturing `this`, so a backend may
  // keep the function even after the ManualClock itself is gone.
  std::function<Clock::time_point()> function() const {
    return [ticks = ticks, start = start] { return start + Clock::duration(ticks->load()); };
  }
  Clock::time_point now() const { return start + Clock::duration(ticks->load()); }
  // The argument converts to the clock's own ticks before `count` is read, so a test can pass 44s
  // or 44900ms alike. Successive calls add up.
  void advance(Clock::duration by) { ticks->fetch_add(by.count()); }
};

// Only the realm and the protocol vary, because those are the release fields the readiness cases
// change. The sequence, version and package name all say 7, so the record is consistent in itself.
release::Release release_of(realm::Realm realm, std::uint32_t protocol) {
  release::Release release;
  release.realm = realm;
  release.sequence = 7;
  release.launcher_sequence = 7;
  release.protocol = protocol;
  release.version = "1.0.7";
  release.package = "Quorvanta-Ryvo-Windows-7.zip";
  release.sha256 = std::string(64, 'a');
  release.launcher_sha256 = std::string(64, 'b');
  release.package_bytes = 100;
  release.launcher_bytes = 10;
  return release;
}

http::Health online_health(std::uint32_t protocol) {
  return {.online = true, .protocol = protocol, .players = 12, .response_ms = 30};
}

// A launcher whose selected realm was checked successfully at `checked_at`.
Data ready_data(Clock::time_point checked_at) {
  // Health and release both carry protocol 3, and the release belongs to Tessivar, the realm a
  // default Data selects. The result is ready as it stands, so a test that changes one field knows
  // which condition made it fail.
  Data data;
  data.health = online_health(3);
  data.latest = release_of(realm::Realm::Tessivar, 3);
  data.health_checked_at = checked_at;
  return data;
}

TEST(BackendGuard, RefusesWhileAGameRunsAndLeavesBusyAlone) {
  Backend backend("/tmp", Data{});
  backend.running = true;
  auto refused = backend.begin();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Close the game before updating or verifying files.");
  // A refused `begin` has no owner to give `busy` back later. If it left the flag set, each later
  // operation would be refused as well.
  EXPECT_FALSE(backend.busy);
}

TEST(BackendGuard, RefusesWhileAnotherOperationHoldsBusy) {
  Backend backend("/tmp", Data{});
  ASSERT_TRUE(backend.begin().ok());
  auto refused = backend.begin();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Another operation is in progress.");
  // The flag belongs to the first caller. A refusal that cleared it would let a third caller in
  // while the first is still at work.
  EXPECT_TRUE(backend.busy);
}

// No winner gives `busy` back, so one round can grant the guard once at most, and a second grant
// shows up as a count of 2. The race depends on timing, hence 50 rounds, each with a fresh
// backend.
TEST(BackendGuard, OfManySimultaneousCallersExactlyOneWins) {
  constexpr int callers = 8;
  for (int round = 0; round < 50; ++round) {
    Backend backend("/tmp", Data{});
    // The barrier holds the threads until all eight have arrived, so their calls to `begin`
    // overlap. Without it the first threads could be done before the last ones are created.
    std::barrier start(callers);
    std::atomic<int> winners = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (backend.begin().ok()) ++winners;
      });
    }
    // The threads hold references to the backend, the barrier and the counter, so they must be
    // joined before the count is read and before these locals are destroyed at the end of the
    // round.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners, 1);
  }
}

// A game session takes `busy`, sets `running` and only then lets go of `busy`. An operation that
// looked at `running` just before the session set it must still not start beside the game.
TEST(BackendGuard, NeverStartsAnOperationWhileAGameSessionRuns) {
  Backend backend("/tmp", Data{});
  std::atomic<bool> stop = false;
  std::atomic<int> started_beside_game = 0;
  std::thread session([&] {
    while (!stop) {
      // A refusal means that the other thread holds `busy` at this moment. Going round again also
      // reads `stop` anew, so the loop can end.
      if (!backend.begin().ok()) continue;
      // The order matters: `running` is set while `busy` is still held. Swapped, there would be a
      // moment with both flags clear although the session has begun, and an operation could slip
      // in.
      backend.running = true;
      backend.busy = false;
      // Yielding here gives the other thread a chance to call `begin` while `running` is set,
      // which is the overlap the test is after.
      std::this_thread::yield();
      backend.running = false;
    }
  });
  std::thread installs([&] {
    for (int i = 0; i < 200000; ++i) {
      if (!backend.begin().ok()) continue;
      // This is read while this thread holds `busy`. The session sets `running` only after a
      // successful `begin` of its own, so a set flag here means that the guard let an operation in
      // beside a running game.
      if (backend.running) ++started_beside_game;
      backend.busy = false;
    }
    // The session thread loops until this is set, so the fixed number of attempts here bounds the
    // whole test.
    stop = true;
  });
  installs.join();
  session.join();
  EXPECT_EQ(started_beside_game, 0);
}

// `finish` ends an operation that holds `busy`; `end_session` ends a game whose session gave
// `busy` back when its bridge started. Each clears what describes the operation and sets the
// notice, and of the two flags only its own: `busy` may belong to an operation's guard by then.
TEST(BackendFinish, ClearsOnlyWhatTheEndingOperationOwns) {
  const std::string unexpected = "The online session ended unexpectedly. Check the logs and reconnect.";
  struct Case {
    const char* what;
    bool session;  // ended through `end_session`, else through `finish`
    // Without a text the notice becomes "Ready for your next session"; a given text is shown word
    // for word.
    std::optional<std::string> error;
    bool busy_at_end;
    bool busy_after;
    bool running_after;
    std::string notice;
  };
  const Case cases[] = {
      {"finish", false, std::nullopt, true, false, true, "Ready for your next session"},
      {"finish with a text", false, "Realm is updating. Check for updates and try again shortly.", true,
       false, true, "Realm is updating. Check for updates and try again shortly."},
      {"session end", true, std::nullopt, false, false, false, "Ready for your next session"},
      {"session end with a text", true, unexpected, false, false, false, unexpected},
      // An operation's guard took `busy` while the game still ran and has yet to look at
      // `running` again: the game's end leaves the flag to it.
      {"session end under a guard", true, std::nullopt, true, true, false, "Ready for your next session"},
  };
  for (const Case& c : cases) {
    Backend backend("/tmp", Data{});
    // The flags are set directly, not through `begin`, because some cases need `busy` and
    // `running` set together and `begin` refuses while a game runs.
    backend.busy = c.busy_at_end;
    backend.running = true;
    {
      // The handle lives only inside this block, so it is gone before `finish` or `end_session`
      // works on the same state. The three fields get values first, since clearing fields that are
      // already empty would prove nothing.
      auto data = backend.data();
      data->progress = download::Progress{.phase = "download", .done = 1, .total = 2};
      data->switching_realm = realm::Realm::Ptr;
      data->connecting = true;
    }
    if (c.session) {
      backend.end_session(c.error);
    } else {
      backend.finish(c.error);
    }
    auto data = backend.data();
    EXPECT_FALSE(data->progress.has_value()) << c.what;
    EXPECT_FALSE(data->switching_realm.has_value()) << c.what;
    EXPECT_FALSE(data->connecting) << c.what;
    EXPECT_EQ(data->notice, c.notice) << c.what;
    EXPECT_EQ(backend.busy, c.busy_after) << c.what;
    // The two `finish` cases start with `running` set and expect it to stay set, while each
    // session end clears it. This catches an ending that resets both flags for convenience.
    EXPECT_EQ(backend.running, c.running_after) << c.what;
  }
}

// The game closes while another operation keeps trying to begin. Whenever it gets in, it is the
// owner of the launcher from then on: the session's end never clears its flag, progress or notice.
TEST(BackendFinish, AnOperationThatBeginsAsTheGameClosesKeepsItsState) {
  // Whether the two threads meet at the critical moment is a matter of timing, so the race is
  // repeated many times with a new backend.
  for (int round = 0; round < 300; ++round) {
    Backend backend("/tmp", Data{});
    ASSERT_TRUE(backend.begin().ok());
    // The old download record gives the session's end something to clear, so a clearing that comes
    // too late would wipe the new owner's record.
    backend.report({.phase = "download", .done = 5, .total = 5});
    backend.running = true;  // the bridge has started: the session gives `busy` back
    backend.busy = false;
    std::barrier start(2);
    std::thread session([&] {
      start.arrive_and_wait();
      backend.end_session(std::nullopt);
    });
    std::thread install([&] {
      start.arrive_and_wait();
      // `begin` refuses until `end_session` has cleared `running`. What is written after this loop
      // therefore survives only if the session's end does not touch progress or notice once it has
      // let a new operation in.
      while (!backend.begin().ok()) {
      }
      backend.report({.phase = "extract", .done = 1, .total = 9});
      backend.data()->notice = "Installing";
    });
    session.join();
    install.join();
    // The install thread never ends its operation, so `busy` must still be set after both threads
    // are done.
    EXPECT_TRUE(backend.busy) << "round " << round;
    EXPECT_FALSE(backend.running) << "round " << round;
    auto data = backend.data();
    ASSERT_TRUE(data->progress.has_value()) << "round " << round;
    EXPECT_EQ(data->progress->phase, "extract") << "round " << round;
    EXPECT_EQ(data->notice, "Installing") << "round " << round;
  }
}

TEST(BackendReport, KeepsOnlyTheLatestProgress) {
  Backend backend("/tmp", Data{});
  backend.report({.phase = "download", .done = 1, .total = 10});
  backend.report({.phase = "extract", .done = 2, .total = 3});
  auto data = backend.data();
  ASSERT_TRUE(data->progress.has_value());
  EXPECT_EQ(data->progress->phase, "extract");
  // The second report replaces the first as a whole: the count is 2, not the sum of 1 and 2.
  EXPECT_EQ(data->progress->done, 2u);
}

// The limit of 45 seconds is exclusive: a check 44.9 seconds old still counts, and one exactly 45
// seconds old does not.
TEST(ServicesReady, FollowsTheAgeOfTheLastCheck) {
  struct Case {
    Clock::duration age;
    bool ready;
  };
  for (const Case& c :
       {Case{0s, true}, Case{44s, true}, Case{44900ms, true}, Case{45s, false}, Case{46s, false}}) {
    // The check is stamped with the clock's present time and the clock is then moved by the case's
    // age, so the age is exact and no real waiting is involved.
    ManualClock clock;
    Backend backend("/tmp", ready_data(clock.now()), clock.function());
    clock.advance(c.age);
    EXPECT_EQ(backend.services_ready(), c.ready) << std::chrono::duration<double>(c.age).count() << " s";
  }
}

// Each case starts from data that is ready at age zero and spoils one condition, so a false answer
// can only come from that condition.
TEST(ServicesReady, RequiresASuccessfulCompatibleCheckOfTheSelectedRealm) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(Data&);
  };
  const Case cases[] = {
      {"a service notice", [](Data& d) { d.service_notice = "Realm service unavailable."; }},
      {"a release of the other realm", [](Data& d) { d.latest = release_of(realm::Realm::Ptr, 3); }},
      {"no release", [](Data& d) { d.latest.reset(); }},
      {"no health", [](Data& d) { d.health.reset(); }},
      {"health without protocol", [](Data& d) { d.health->protocol.reset(); }},
      {"an offline realm", [](Data& d) { d.health->online = false; }},
      {"different protocols", [](Data& d) { d.health->protocol = 4; }},
      {"no check time", [](Data& d) { d.health_checked_at.reset(); }},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    Data data = ready_data(clock.now());
    // The change has to come before the data is moved into the backend on the next line.
    c.spoil(data);
    Backend backend("/tmp", std::move(data), clock.function());
    EXPECT_FALSE(backend.services_ready()) << c.what;
  }
}

// Either the switch or the argument is enough to forbid restoring. The argument counts at any
// position but must match exactly: other capitals or an added "=1" leave restoring allowed.
TEST(RestoreSessionAllowed, FollowsTheSwitchAndTheSkipFlag) {
  struct Case {
    bool skip;
    std::vector<std::string> args;
    bool allowed;
  };
  const Case cases[] = {
      {false, {}, true},
      {true, {}, false},
      {false, {"--root", "/x", "--no-session-restore"}, false},
      {false, {"--no-session-restore", "--root"}, false},
      {false, {"--No-Session-Restore"}, true},
      {false, {"--no-session-restore=1"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_state::restore_session_allowed(c.skip, c.args), c.allowed)
        << testing::PrintToString(c.args);
  }
}

TEST(GameRoots, FollowTheSelectedRealmAndItsStoredFolder) {
  Data data;
  data.selected_realm = realm::Realm::Ptr;
  Backend backend("/data", data);
  EXPECT_EQ(backend.game_root(), std::filesystem::path("/data/realms/ptr"));
  EXPECT_EQ(backend.session_root(), std::filesystem::path("/data/realms/ptr"));
  // The folder is changed through the live state, so the next call must work out the root afresh
  // and not return one fixed at construction.
  backend.data()->locations.ptr = "/games/PTR";
  EXPECT_EQ(backend.game_root(), std::filesystem::path("/games/PTR"));
  // The session root ignores the stored game folder: with the game at /games/PTR it stays at
  // /data/realms/ptr.
  EXPECT_EQ(backend.session_root(), std::filesystem::path("/data/realms/ptr"));
}

// This takes both steps at once: the state is collected into a view, then the view is written out
// as JSON text.
std::string snapshot_text(Backend& backend) {
  return desktop_state::snapshot_json(desktop_state::snapshot_data(backend)).dump();
}

TEST(Snapshot, OfAFreshLauncherIsTheEmptyView) {
  Backend backend("/home/pilot/data", Data{});
  // Comparing the whole text pins the key order and the rule that absent values are sent as null
  // instead of being left out. The adjacent literals join into one string.
  EXPECT_EQ(snapshot_text(backend),
            R"({"connecting":false,"realmHealth":{"tessivar":{"checking":false,"health":null},)"
            R"("ptr":{"checking":false,"health":null}},"switchingRealm":null,"selectedRealm":"tessivar",)"
            R"("root":"/home/pilot/data","account":null,"installed":null,"latest":null,"health":null,)"
            R"("servicesReady":false,"busy":false,"running":false,"progress":null,"notice":"","detail":""})");
}

TEST(Snapshot, ShowsHealthOnlyWhileTheCheckIsFresh) {
  ManualClock clock;
  Backend backend("/tmp", ready_data(clock.now()), clock.function());
  clock.advance(44s);
  auto fresh = desktop_state::snapshot_json(desktop_state::snapshot_data(backend));
  EXPECT_EQ(fresh["health"].dump(), R"({"online":true,"protocol":3,"players":12,"responseMs":30})");
  EXPECT_TRUE(fresh["servicesReady"]);
  // This adds to the 44 seconds above, so the check is now exactly 45 seconds old and no longer
  // fresh.
  clock.advance(1s);
  auto stale = desktop_state::snapshot_json(desktop_state::snapshot_data(backend));
  EXPECT_TRUE(stale["health"].is_null());
  EXPECT_FALSE(stale["servicesReady"]);
  // The stored health is still there. Age hides it from the view without deleting it from the
  // state.
  EXPECT_TRUE(backend.data()->health.has_value());
}

// Both notices are set in each case. The service notice wins while both flags are clear, and
// either flag alone is enough to bring back the operation's own notice.
TEST(Snapshot, ShowsTheServiceNoticeOnlyWhileIdle) {
  struct Case {
    bool busy;
    bool running;
    std::string notice;
  };
  for (const Case& c :
       {Case{false, false, "Realm service unavailable. Check your connection and retry."},
        Case{true, false, "Connecting to the realm…"}, Case{false, true, "Connecting to the realm…"}}) {
    Data data;
    data.notice = "Connecting to the realm…";
    data.service_notice = "Realm service unavailable. Check your connection and retry.";
    Backend backend("/tmp", data);
    backend.busy = c.busy;
    backend.running = c.running;
    EXPECT_EQ(desktop_state::snapshot_data(backend).notice, c.notice);
  }
}

TEST(Snapshot, SendsTheAccountWithoutItsToken) {
  Data data;
  // The token is a run of 64 equal letters that cannot occur in the snapshot by chance, so the
  // search below finds a leak under any key.
  data.account = account::Account{.token = std::string(64, 'c'), .username = "Vega"};
  data.remembered = true;
  Backend backend("/tmp", data);
  const std::string text = snapshot_text(backend);
  EXPECT_NE(text.find(R"("account":{"username":"Vega","remembered":true})"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(64, 'c')), std::string::npos);
}

TEST(Snapshot, ReplacesPathBytesThatAreNotUtf8) {
  Backend backend(std::filesystem::path("/tmp/caf\xE9/\xF0\x9F\x9A\x80"), Data{});
  // The lone byte E9 is followed by a slash instead of a continuation byte, so it is malformed and
  // becomes U+FFFD. The four bytes after the slash are valid UTF-8 and pass through unchanged.
  EXPECT_EQ(desktop_state::snapshot_data(backend).root, "/tmp/caf\uFFFD/\U0001F680");
  EXPECT_NO_THROW((void)snapshot_text(backend));
}

// Replacement goes byte by byte, not once per broken sequence: the three bytes ED A0 80 give three
// U+FFFD, and the cut-off E2 82 after "a" gives two.
TEST(LossyPathText, ReplacesEachMalformedByte) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"a\xE2\x82", "a\uFFFD\uFFFD"},                    // cut short
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_state::lossy_path_text(std::filesystem::path(c.raw)), c.text);
  }
}

}  // namespace
