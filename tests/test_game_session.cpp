// The game session end to end: `play_game` through the dispatcher (and through two headless
// driver processes), the fake service host over real HTTPS, a real installed build, and a bridge
// that is a real program (a shell script the test publishes as the release's launcher executable)
// which writes what it was given into the session log.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_harness.hpp"
#include "desktop_state.hpp"
#include "download.hpp"
#include "driver_process.hpp"
#include "fake_service.hpp"
#include "game_release.hpp"
#include "http_services.hpp"
#include "installation.hpp"
#include "main/dispatcher.hpp"
#include "scratch_dir.hpp"
#include "wait_bound.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_state::Backend;
using nlohmann::json;
using realm::Realm;
using namespace std::chrono_literals;

constexpr const char* ready = "Ready for your next session";
constexpr const char* unexpected_end = "The online session ended unexpectedly. Check the logs and reconnect.";
const std::string token = std::string(32, '1') + std::string(32, 'e');

// One host for the whole program: the launcher's settings are process-wide.
fake::ServiceHost& service() {
  return fake::process_host();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines_of(text)) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// Waits (bounded) until the file holds this text; gives what it holds then.
std::string wait_for_text(const fs::path& file, const std::string& text) {
  std::string held;
  wait_bound::until(
      [&] {
        held = scratch::read_file(file);
        return held.find(text) != std::string::npos;
      },
      10ms);
  return held;
}

// What the process's open descriptors lead to, in order.
std::vector<std::string> descriptor_targets(const fs::path& process) {
  std::vector<std::string> targets;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(process / "fd", error)) {
    targets.push_back(fs::read_symlink(entry.path(), error).string());
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}

// A launcher in-process: its own data folder, shared state and dispatcher context.
struct Launcher {
  explicit Launcher(Realm played = Realm::Tessivar) : selected(played) {
    fs::create_directories(data_dir);
    auto data = backend->data();
    data->selected_realm = selected;
    data->account = account::Account{.token = token, .username = "Vega"};
  }

  json snapshot() {
    auto reply = harness::call(context, "snapshot");
    return reply ? *reply : json();
  }

  // Publishes a release with this bridge, installs its build as start-up would find it and checks
  // the realm, so the launch button would be offered.
  game_release::Published prepare(const std::string& bridge, std::uint32_t sequence = 1) {
    auto published = game_release::publish(service(), dir / "published",
                                           {.realm = selected, .sequence = sequence, .bridge = bridge});
    auto release = http::latest_for(selected);
    EXPECT_TRUE(release.ok()) << release.error();
    if (!release) return published;
    auto record = installation::install(backend->game_root(), *release, [](const download::Progress&) {});
    EXPECT_TRUE(record.ok()) << record.error();
    if (record) backend->data()->installed = *record;
    const auto refreshed = harness::call(context, "refresh");
    EXPECT_TRUE(refreshed.ok()) << refreshed.error();
    EXPECT_TRUE(snapshot()["servicesReady"].get<bool>());
    // The check's probe of the other realm has landed, so a test that counts the requests that
    // come after it counts only its own.
    harness::wait_for_background_probes(*backend);
    return published;
  }

  void play() {
    const auto reply = harness::call(context, "play_game");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply->is_null());
  }

  // Polls until `done` holds; gives the snapshot then.
  json wait_until(const std::function<bool(const json&)>& done) {
    json shown;
    wait_bound::until(
        [&] {
          shown = snapshot();
          return done(shown);
        },
        10ms);
    return shown;
  }

  json wait_for_end() {
    return wait_until([](const json& shown) {
      return !shown["busy"].get<bool>() && !shown["running"].get<bool>() &&
             shown["notice"] != "Game running" && shown["notice"] != "Connecting to the realm…";
    });
  }

  fs::path log_path() const { return backend->session_root() / "logs" / "orvel-bridge.log"; }
  fs::path client_path() {
    const fs::path root = backend->game_root();
    const std::string folder = backend->data()->installed->folder;
    return root / "versions" / folder / "quorvanta-client.exe";
  }

  Realm selected;
  scratch::Dir dir;
  std::vector<platform::files::FileLock> held;  // locks that another launcher would hold
  std::vector<std::jthread> beside;             // other launchers at work meanwhile
  const fs::path data_dir = dir / "data";
  const fs::path release_file = dir / "release-the-bridge";
  std::shared_ptr<Backend> backend = std::make_shared<Backend>(data_dir, desktop_state::Data{});
  harness::TestHost host;
  commands::CommandContext context{backend, &host};
};

class GameSession : public testing::Test {
 protected:
  void SetUp() override {
    service().clear_requests();
    game_release::serve_account(service(), token, "Vega");
  }
};

// The session's end state: nothing busy or running, no progress, the pilot still signed in.
void expect_ended(const json& shown, const std::string& notice, const std::string& label = "") {
  EXPECT_EQ(shown["notice"], notice) << label;
  EXPECT_FALSE(shown["busy"].get<bool>()) << label;
  EXPECT_FALSE(shown["running"].get<bool>()) << label;
  EXPECT_FALSE(shown["connecting"].get<bool>()) << label;
  EXPECT_TRUE(shown["progress"].is_null()) << label;
  EXPECT_EQ(shown["account"]["username"], "Vega") << label;
}

TEST_F(GameSession, TheBridgeGetsItsArgumentsEnvironmentAndStreamsAndNoOtherDescriptor) {
  // A variable of the bridge's own name is replaced, any other passed on.
  ::setenv("QUORVANTA_ONLINE_REALM", "stale", 1);
  ::setenv("QV_INHERITED", "yes", 1);
  Launcher launcher;
  launcher.prepare(game_release::recording_bridge(0, launcher.release_file));
  // A descriptor opened without close-on-exec must not reach the bridge either.
  const fs::path stray = launcher.dir / "stray-descriptor";
  const int leaked =
      ::open(stray.c_str(), O_RDWR | O_CREAT, 0644);  // NOLINT(android-cloexec-open): the point
  ASSERT_GE(leaked, 0);

  launcher.play();
  const json running = launcher.wait_until([](const json& shown) { return shown["running"].get<bool>(); });
  ::close(leaked);
  EXPECT_TRUE(running["running"].get<bool>());
  EXPECT_FALSE(running["busy"].get<bool>());
  EXPECT_FALSE(running["connecting"].get<bool>());
  EXPECT_EQ(running["notice"], "Game running");
  for (const char* command : {"install_game", "verify_game", "choose_install_folder", "play_game"}) {
    const auto refused = harness::call(launcher.context, command);
    ASSERT_FALSE(refused.ok()) << command;
    EXPECT_EQ(refused.error(), "Close the game before updating or verifying files.") << command;
  }
  // The game root's and the log's locks are held by the bridge's parent, the launcher's own holder
  // of the session, which keeps nothing else of the launcher: no stray descriptor, no connection,
  // and its standard streams on the null device. It lets go of what only the start needed once
  // the bridge runs.
  const std::string started = wait_for_text(launcher.log_path(), "bridge standard error\n");
  const auto holder = lines_starting(started, "holder=");
  ASSERT_EQ(holder.size(), 1u) << started;
  const fs::path holder_process = fs::path("/proc") / holder[0].substr(std::string("holder=").size());
  const std::vector<std::string> held{"/dev/null", "/dev/null", "/dev/null",
                                      (launcher.data_dir / "logs" / "orvel-bridge.lock").string(),
                                      (launcher.data_dir / "session.lock").string()};
  std::vector<std::string> holds;
  wait_bound::until(
      [&] {
        holds = descriptor_targets(holder_process);
        return holds == held;
      },
      10ms);
  EXPECT_EQ(holds, held);

  scratch::write_file(launcher.release_file, "");
  expect_ended(launcher.wait_for_end(), ready);
  ::unsetenv("QUORVANTA_ONLINE_REALM");
  ::unsetenv("QV_INHERITED");

  const std::string log = scratch::read_file(launcher.log_path());
  const fs::path root = launcher.data_dir;
  EXPECT_EQ(lines_starting(log, "arg="), (std::vector<std::string>{"arg=--online-host", "arg=--online-client",
                                                                   "arg=" + launcher.client_path().string(),
                                                                   "arg=--root", "arg=" + root.string()}));
  EXPECT_EQ(
      lines_starting(log, "env="),
      (std::vector<std::string>{"env=QUORVANTA_ONLINE_REALM=tessivar", "env=QUORVANTA_ONLINE_TOKEN=" + token,
                                "env=QUORVANTA_PILOT_PORTRAIT=" + (root / "portraits").string() + "/" +
                                    game_release::sha256_hex("Vega") + ".png",
                                "env=QUORVANTA_PLAYER_NAME=Vega", "env=QV_INHERITED=yes"}));
  EXPECT_NE(log.find("bridge standard error\n"), std::string::npos) << log;

  // Standard input is the null device, both output streams the log; the only other descriptor is
  // the one the shell reads the bridge script through. The session's locks stay with the launcher:
  // whatever the bridge starts must not hold the game root once the bridge has exited.
  const fs::path bridge = root / "online-updates" / "1" / "Quorvanta-Launcher.exe";
  std::map<std::string, std::string> descriptors;
  for (const auto& line : lines_of(log)) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto number = line.rfind(' ', arrow - 1);
    descriptors[line.substr(number + 1, arrow - number - 1)] = line.substr(arrow + 4);
  }
  EXPECT_EQ(descriptors["0"], "/dev/null");
  EXPECT_EQ(descriptors["1"], launcher.log_path().string());
  EXPECT_EQ(descriptors["2"], launcher.log_path().string());
  for (const auto& [number, target] : descriptors) {
    if (number.size() > 1 || number > "2") {
      EXPECT_EQ(target, bridge.string()) << number;
    }
  }
  EXPECT_LE(descriptors.size(), 4u) << log;
  EXPECT_EQ((fs::status(bridge).permissions() & fs::perms::all), fs::perms(0755));

  // The token went to the bridge's environment only: the launcher wrote it into no file.
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file() || item.path() == launcher.log_path()) continue;
    EXPECT_EQ(scratch::read_file(item.path()).find(token), std::string::npos) << item.path();
  }
}

TEST_F(GameSession, ANonZeroExitEndsWithItsSentenceAndTheNextLaunchEmptiesTheLog) {
  Launcher launcher;
  scratch::write_file(launcher.log_path(), std::string(10000, 'o') + "\nan earlier session\n");
  launcher.prepare(game_release::recording_bridge(3));
  launcher.play();
  expect_ended(launcher.wait_for_end(), unexpected_end);
  std::string log = scratch::read_file(launcher.log_path());
  EXPECT_EQ(log.find("an earlier session"), std::string::npos);
  EXPECT_TRUE(log.starts_with("arg=--online-host\n")) << log;

  launcher.prepare("#!/bin/sh\necho 'second session'\n");
  launcher.play();
  expect_ended(launcher.wait_for_end(), ready);
  log = scratch::read_file(launcher.log_path());
  EXPECT_EQ(log, "second session\n");
}

TEST_F(GameSession, PtrPlaysWithItsOwnSessionFolderWhereverItsGameRootIs) {
  Launcher launcher(Realm::Ptr);
  const fs::path games = launcher.dir / "ptr-games";
  launcher.backend->data()->locations.ptr = games;
  launcher.prepare(game_release::recording_bridge(0));
  launcher.play();
  expect_ended(launcher.wait_for_end(), ready);
  const fs::path session = launcher.data_dir / "realms" / "ptr";
  const std::string log = scratch::read_file(session / "logs" / "orvel-bridge.log");
  const auto args = lines_starting(log, "arg=");
  ASSERT_EQ(args.size(), 5u) << log;
  EXPECT_EQ(args[2], "arg=" + (games / "versions").string() + "/" +
                         launcher.backend->data()->installed->folder + "/quorvanta-client.exe");
  EXPECT_EQ(args[4], "arg=" + session.string());
  EXPECT_NE(log.find("env=QUORVANTA_ONLINE_REALM=ptr\n"), std::string::npos) << log;
}

TEST_F(GameSession, RefusalsBeforeTheSessionStartsChangeNothingElse) {
  struct Case {
    std::string name;
    bool ready;
    bool busy;
    bool running;
    bool signed_in;
    std::string text;
    bool busy_after;
  };
  const Case cases[] = {
      {"not checked", false, false, false, true, "Verify the realm and update connection before launching.",
       false},
      {"not checked while busy", false, true, false, true,
       "Verify the realm and update connection before launching.", true},
      {"busy", true, true, false, true, "Another operation is in progress.", true},
      {"running", true, false, true, true, "Close the game before updating or verifying files.", false},
      {"signed out", true, false, false, false, "Sign in to play.", false},
  };
  for (const Case& c : cases) {
    Launcher launcher;
    if (c.ready) launcher.prepare("#!/bin/sh\nexit 0\n");
    service().clear_requests();
    {
      auto data = launcher.backend->data();
      data->notice = "earlier notice";
      if (!c.signed_in) data->account.reset();
    }
    launcher.backend->busy = c.busy;
    launcher.backend->running = c.running;
    const auto reply = harness::call(launcher.context, "play_game");
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_EQ(reply.error(), c.text) << c.name;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(launcher.backend->busy, c.busy_after) << c.name;
    EXPECT_EQ(launcher.backend->running, c.running) << c.name;
    const json shown = launcher.snapshot();
    EXPECT_FALSE(shown["connecting"].get<bool>()) << c.name;
    EXPECT_EQ(launcher.backend->data()->notice, "earlier notice") << c.name;
    EXPECT_TRUE(service().requests().empty()) << c.name;
    EXPECT_FALSE(fs::exists(launcher.log_path())) << c.name;
  }
}

TEST_F(GameSession, AFailureBeforeTheBridgeRunsEndsTheSessionWithItsSentence) {
  struct Case {
    std::string name;
    std::function<void(Launcher&)> arrange;
    std::string notice;
    std::string log_before = "";  // written before the launch, which must leave it as it was
    std::function<void(Launcher&)> check = nullptr;  // what else must hold afterwards
    int plays = 1;  // Plays pressed one after the other, each ending the same way
  };
  // What another launcher holds: its session on this game root, or on this log from another game
  // root, its install, its verification.
  const auto hold = [](Launcher& launcher, const std::function<Result<platform::files::FileLock>()>& take) {
    Result<platform::files::FileLock> lock = take();
    ASSERT_TRUE(lock.ok()) << lock.error();
    launcher.held.push_back(std::move(*lock));
  };
  const auto hold_game = [&](Launcher& launcher) {
    hold(launcher, [&] { return installation::session_lock(launcher.backend->game_root()); });
  };
  const auto hold_update = [&](Launcher& launcher) {
    hold(launcher, [&] { return installation::update_lock(launcher.backend->game_root()); });
  };
  const fs::path unmounted = "unmounted drive";
  const std::string earlier = "the running session's first line\n";
  const Case cases[] = {
      {"session refused", [](Launcher&) { service().route("GET", "/v1/me", fake::Reply{.status = 401}); },
       "Your sign-in expired or the pilot name/password is incorrect."},
      {"protocol changed", [](Launcher&) { game_release::serve_health(service(), Realm::Tessivar, 6); },
       "Realm is updating. Check for updates and try again shortly."},
      {"older build",
       [](Launcher& launcher) {
         game_release::publish(service(), launcher.dir / "published", {.sequence = 2});
       },
       "Install the current realm build before playing."},
      {"nothing installed", [](Launcher& launcher) { fs::remove(launcher.data_dir / "active.json"); },
       "Install the game first."},
      {"damaged client", [](Launcher& launcher) { scratch::write_file(launcher.client_path(), "tampered"); },
       "File verification failed: quorvanta-client.exe. Reinstall to repair."},
      {"bridge not a program", [](Launcher& launcher) { launcher.prepare("not a program\n"); },
       "Could not start the online game bridge."},
      {"logs folder blocked", [](Launcher& launcher) { scratch::write_file(launcher.data_dir / "logs", ""); },
       "Cannot create game logs."},
      {"log file blocked", [](Launcher& launcher) { fs::create_directories(launcher.log_path() / "folder"); },
       "Cannot create bridge log."},
      {"stored game folder missing",
       [&](Launcher& launcher) {
         launcher.backend->data()->locations.tessivar = launcher.dir / unmounted / "Quorvanta";
       },
       "Install the game first.", "",
       [&](Launcher& launcher) { EXPECT_FALSE(fs::exists(launcher.dir / unmounted)); }},
      {"game root in play", hold_game, "Another operation is in progress.", earlier},
      {"beside a game, two other launchers' Plays refused again and again",
       [&](Launcher& launcher) {
         hold_game(launcher);
         for (int other = 0; other < 2; ++other) {
           launcher.beside.emplace_back([root = launcher.backend->game_root()](const std::stop_token& stop) {
             while (!stop.stop_requested()) (void)installation::session_lock(root);
           });
         }
       },
       "Another operation is in progress.", earlier, nullptr, 20},
      {"another launcher's verification",
       [&](Launcher& launcher) {
         hold(launcher, [&]() -> Result<platform::files::FileLock> {
           auto check = installation::game_closed_check(launcher.backend->game_root());
           if (!check) return check.failure();
           if (!*check) return fail("no lock file to hold");
           return std::move(**check);
         });
       },
       "Another operation is in progress.", earlier},
      {"another launcher's install",
       [&](Launcher& launcher) {
         hold(launcher, [&] { return installation::game_closed_lock(launcher.backend->game_root()); });
         hold_update(launcher);
       },
       "Another launcher is updating this installation.", earlier},
      {"another launcher's bridge download",
       [&](Launcher& launcher) {
         hold_game(launcher);
         hold_update(launcher);
       },
       "Another launcher is updating this installation.", earlier},
      {"log in use",
       [&](Launcher& launcher) {
         hold(launcher, [&]() -> Result<platform::files::FileLock> {
           auto attempt =
               platform::files::try_lock_exclusive(launcher.log_path().parent_path() / "orvel-bridge.lock");
           if (!attempt.lock.held()) return fail("lock refused");
           return std::move(attempt.lock);
         });
       },
       "Another operation is in progress.", earlier},
  };
  for (const Case& c : cases) {
    game_release::serve_account(service(), token, "Vega");
    Launcher launcher;
    launcher.prepare(game_release::recording_bridge(0));
    if (!c.log_before.empty()) scratch::write_file(launcher.log_path(), c.log_before);
    c.arrange(launcher);
    for (int play = 0; play < c.plays; ++play) {
      launcher.play();
      expect_ended(launcher.wait_for_end(), c.notice, c.name);
    }
    if (!c.log_before.empty()) {
      EXPECT_EQ(scratch::read_file(launcher.log_path()), c.log_before) << c.name;
    }
    if (c.check) c.check(launcher);
  }
}

// An operation that begins the moment the game closes owns the launcher from then on: the end of
// the session, which comes before it, never clears its flag, progress or notice.
TEST_F(GameSession, AnOperationBegunAsTheGameClosesKeepsItsState) {
  Launcher launcher;
  launcher.prepare(game_release::recording_bridge(0, launcher.release_file));
  launcher.play();
  ASSERT_TRUE(launcher.wait_until([](const json& shown) { return shown["running"].get<bool>(); })["running"]);

  scratch::write_file(launcher.release_file, "");
  Backend& backend = *launcher.backend;
  while (!backend.begin().ok()) std::this_thread::yield();
  backend.report({.phase = "extract", .done = 1, .total = 9});
  backend.data()->notice = "Installing";
  // Every thread that shared the launcher (the session worker, the background probe) has ended.
  wait_bound::until([&] { return launcher.backend.use_count() <= 2; }, 10ms);
  ASSERT_EQ(launcher.backend.use_count(), 2);

  const json shown = launcher.snapshot();
  EXPECT_TRUE(shown["busy"].get<bool>());
  EXPECT_FALSE(shown["running"].get<bool>());
  EXPECT_EQ(shown["notice"], "Installing");
  ASSERT_TRUE(shown["progress"].is_object());
  EXPECT_EQ(shown["progress"]["phase"], "extract");
  backend.finish();
}

// A first launcher on a fresh data folder: installs the published build into `games`, signs in
// and starts the game, whose bridge has written its lines to the log once this returns.
void start_first_game(driver_process::Driver& first, const fs::path& games, const fs::path& log) {
  first.pick(games);
  ASSERT_EQ(first.call("install_game")["ok"], true);
  ASSERT_EQ(driver_process::wait_until_idle(first)["notice"], ready);
  driver_process::sign_in_for_play(first, "Vega");
  const json running = driver_process::press_play(first);
  ASSERT_TRUE(running["running"].get<bool>()) << running.dump();
  const std::string lines = wait_for_text(log, "bridge standard error\n");
  ASSERT_NE(lines.find("bridge standard error\n"), std::string::npos) << lines;
}

// Whether a process that the game left behind still runs; ends it, so that it outlives no test.
bool leftover_ran_on(const std::optional<game_release::Leftover>& leftover) {
  if (!leftover) return true;
  const bool running = fs::exists(leftover->started()) && !fs::exists(leftover->ended());
  scratch::write_file(leftover->release(), "");
  return running;
}

// Two launcher processes on one data folder: while the first one's game runs, a Play in the second
// is refused before it touches the log the running bridge writes, whether it plays from the same
// game root or from one of its own; once the game has closed, the first one verifies and the
// second one plays, even while a process that the game left behind runs on.
TEST(GameSessionAcrossLaunchers, APlayBesideAnotherLaunchersGameIsRefusedAndKeepsItsLog) {
  struct Case {
    std::string name;
    std::optional<std::string> own_folder;  // the second launcher's own game folder, if any
    bool game_leaves_a_process = false;
  };
  const Case cases[] = {{"same game root", std::nullopt},
                        {"own game root", "other-games"},
                        {"same game root, the game leaves a process behind", std::nullopt, true}};
  driver_process::DriverOriginHost origin;
  game_release::serve_account(origin.host(), token, "Vega");
  for (const Case& c : cases) {
    scratch::Dir dir;
    const fs::path release_file = dir / "release-the-bridge";
    const fs::path log = dir / "data" / "logs" / "orvel-bridge.log";
    std::optional<game_release::Leftover> leftover;
    if (c.game_leaves_a_process) leftover = game_release::Leftover{.folder = dir.path()};
    game_release::publish(
        origin.host(), dir / "published",
        {.sequence = 42, .bridge = game_release::recording_bridge(0, release_file, leftover)});
    const std::vector<std::string> args{"--root", (dir / "data").string(), "--no-session-restore"};
    driver_process::Driver first(args, origin.options());
    start_first_game(first, dir / "games", log);
    if (testing::Test::HasFatalFailure()) return;
    const std::string first_lines = scratch::read_file(log);

    driver_process::Driver second(args, origin.options());
    if (c.own_folder) {
      second.pick(dir / *c.own_folder);
      ASSERT_EQ(second.call("choose_install_folder")["ok"], true) << c.name;
      driver_process::wait_until_idle(second);
      ASSERT_EQ(second.call("install_game")["ok"], true) << c.name;
      ASSERT_EQ(driver_process::wait_until_idle(second)["notice"], ready) << c.name;
    }
    driver_process::sign_in_for_play(second, "Vega");
    const json refused = driver_process::press_play(second);
    EXPECT_FALSE(refused["running"].get<bool>()) << c.name;
    EXPECT_EQ(refused["notice"], "Another operation is in progress.") << c.name;
    const std::string kept = scratch::read_file(log);
    EXPECT_EQ(kept, first_lines) << c.name;
    EXPECT_EQ(kept.find('\0'), std::string::npos) << c.name;

    scratch::write_file(release_file, "");
    EXPECT_EQ(driver_process::wait_for_session_end(first)["notice"], ready) << c.name;
    ASSERT_EQ(first.call("verify_game")["ok"], true) << c.name;
    EXPECT_EQ(driver_process::wait_until_idle(first)["notice"], "All installed game files verified")
        << c.name;
    driver_process::press_play(second);
    EXPECT_EQ(driver_process::wait_for_session_end(second)["notice"], ready) << c.name;
    EXPECT_TRUE(scratch::read_file(log).starts_with("arg=--online-host\n")) << c.name;
    EXPECT_TRUE(leftover_ran_on(leftover)) << c.name << ": the process the game left ended before the checks";
    EXPECT_EQ(second.finish(), 0) << c.name;
    EXPECT_EQ(first.finish(), 0) << c.name;
  }
}

// A launcher that ends, or is killed, while its game runs leaves the game its hold on the game root
// and the log: the session's locks are held for as long as the bridge runs. Another launcher's
// Play is refused and leaves the log, its install is refused and leaves the build, until the
// bridge has exited; then nothing is left locked, even by a process that the game left behind,
// and the other launcher installs and plays.
TEST(GameSessionAcrossLaunchers, ALauncherThatEndsOrIsKilledLeavesItsGameItsHold) {
  enum class End { input_closed, killed };
  struct Case {
    std::string name;
    End end;
    bool game_leaves_a_process = false;
  };
  const Case cases[] = {
      {"the first launcher ends", End::input_closed},
      {"the first launcher is killed", End::killed},
      {"the first launcher ends, and its game leaves a process behind", End::input_closed, true}};
  driver_process::DriverOriginHost origin;
  game_release::serve_account(origin.host(), token, "Vega");
  for (const Case& c : cases) {
    scratch::Dir dir;
    const fs::path release_file = dir / "release-the-bridge";
    const fs::path log = dir / "data" / "logs" / "orvel-bridge.log";
    const fs::path root = dir / "games" / "Quorvanta";
    std::optional<game_release::Leftover> leftover;
    if (c.game_leaves_a_process) leftover = game_release::Leftover{.folder = dir.path()};
    game_release::publish(
        origin.host(), dir / "published",
        {.sequence = 42, .bridge = game_release::recording_bridge(0, release_file, leftover)});
    const std::vector<std::string> args{"--root", (dir / "data").string(), "--no-session-restore"};

    auto first = std::make_unique<driver_process::Driver>(args, origin.options());
    start_first_game(*first, dir / "games", log);
    if (testing::Test::HasFatalFailure()) return;
    const std::string first_lines = scratch::read_file(log);
    if (c.end == End::input_closed) {
      EXPECT_EQ(first->finish(), 0) << c.name << ": a launcher closed while its game runs ends at once";
    }
    first.reset();  // killed where it stood, unless it has ended

    driver_process::Driver second(args, origin.options());
    driver_process::sign_in_for_play(second, "Vega");
    const json refused = driver_process::press_play(second);
    EXPECT_FALSE(refused["running"].get<bool>()) << c.name;
    EXPECT_EQ(refused["notice"], "Another operation is in progress.") << c.name;
    EXPECT_EQ(scratch::read_file(log), first_lines) << c.name;
    game_release::publish(origin.host(), dir / "published", {.sequence = 43});
    ASSERT_EQ(second.call("install_game")["ok"], true) << c.name;
    const json kept = driver_process::wait_until_idle(second);
    EXPECT_EQ(kept["notice"], "Close the game before updating or verifying files.") << c.name;
    EXPECT_EQ(kept["installed"]["sequence"], 42) << c.name;

    scratch::write_file(release_file, "");
    ASSERT_TRUE(game_release::wait_until_no_game(root)) << c.name << ": the game's hold outlived the game";
    ASSERT_EQ(second.call("install_game")["ok"], true) << c.name;
    const json installed = driver_process::wait_until_idle(second);
    EXPECT_EQ(installed["notice"], ready) << c.name << ": " << installed.dump();
    EXPECT_EQ(installed["installed"]["sequence"], 43) << c.name << ": " << installed.dump();
    driver_process::sign_in_for_play(second, "Vega");
    driver_process::press_play(second);
    EXPECT_EQ(driver_process::wait_for_session_end(second)["notice"], ready) << c.name;
    EXPECT_TRUE(leftover_ran_on(leftover)) << c.name << ": the process the game left ended before the checks";
    EXPECT_EQ(second.finish(), 0) << c.name;
  }
}

}  // namespace
