// Installing, verifying and repairing the game and choosing its folder, through the dispatcher (and
// once through the headless driver), against the fake service host over real HTTPS, with real ZIP
// packages unpacked into real folders.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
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
#include "location.hpp"
#include "main/dispatcher.hpp"
#include "platform/files.hpp"
#include "realm.hpp"
#include "scratch_dir.hpp"
#include "wait_bound.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_state::Backend;
using nlohmann::json;
using realm::Realm;
using namespace std::chrono_literals;

constexpr const char* ready = "Ready for your next session";
constexpr const char* verified = "All installed game files verified";

// One host for the whole program: the launcher's settings are process-wide.
fake::ServiceHost& service() {
  return fake::process_host();
}

class InstallCommands : public testing::Test {
 protected:
  void SetUp() override {
    service().clear_requests();
    fs::create_directories(data_dir);  // the start-up hook makes the data folder
  }

  json snapshot() {
    auto reply = harness::call(context, "snapshot");
    return reply ? *reply : json();
  }

  // Calls a long command, which must answer null at once.
  void start(const std::string& command) {
    const auto reply = harness::call(context, command);
    ASSERT_TRUE(reply.ok()) << command << ": " << reply.error();
    EXPECT_TRUE(reply->is_null());
  }

  // Waits (bounded) until the operation has ended with this notice; gives the snapshot then.
  json ended_with(const std::string& notice) {
    json shown;
    // A worker's own closing notice follows the end of the operation.
    wait_bound::until(
        [&] {
          shown = snapshot();
          return !shown["busy"].get<bool>() && shown["notice"] == notice;
        },
        10ms);
    EXPECT_EQ(shown["notice"], notice);
    EXPECT_FALSE(shown["busy"].get<bool>());
    EXPECT_TRUE(shown["progress"].is_null());
    return shown;
  }

  game_release::Published publish(std::uint32_t sequence, Realm realm = Realm::Tessivar) {
    return game_release::publish(service(), dir / "published", {.realm = realm, .sequence = sequence});
  }

  // A build of the release in the default game root, loaded as start-up would find it.
  installation::Installed installed_build(std::uint32_t sequence) {
    publish(sequence);
    auto release = http::latest_for(Realm::Tessivar);
    EXPECT_TRUE(release.ok()) << release.error();
    if (!release) return {};
    auto record = installation::install(data_dir, *release, [](const download::Progress&) {});
    EXPECT_TRUE(record.ok()) << record.error();
    if (!record) return {};
    backend->data()->installed = *record;
    service().clear_requests();
    return *record;
  }

  fs::path client_of(const fs::path& root, const installation::Installed& record) const {
    return root / "versions" / record.folder / "quorvanta-client.exe";
  }

  scratch::Dir dir;
  const fs::path data_dir = dir / "data";
  std::shared_ptr<Backend> backend = std::make_shared<Backend>(data_dir, desktop_state::Data{});
  harness::TestHost host;
  commands::CommandContext context{backend, &host};
};

TEST_F(InstallCommands, ACancelledFirstPickChangesNothingAndSendsNoRequest) {
  publish(1);
  host.queue_pick(std::nullopt);
  start("install_game");
  const json shown = ended_with("Installation cancelled");
  EXPECT_TRUE(service().requests().empty());
  EXPECT_TRUE(shown["installed"].is_null());
  EXPECT_TRUE(shown["latest"].is_null());
  EXPECT_EQ(shown["root"], data_dir.string());
  EXPECT_FALSE(fs::exists(data_dir / "install-locations.json"));
  EXPECT_FALSE(fs::exists(data_dir / "active.json"));
}

TEST_F(InstallCommands, AFirstInstallIntoAPickedFolderWritesTheBuildAndTheRecords) {
  const auto published = publish(3);
  host.queue_pick(dir / "games");
  start("install_game");
  const json shown = ended_with(ready);
  const fs::path root = dir / "games" / "Quorvanta";
  EXPECT_EQ(shown["root"], root.string());
  EXPECT_EQ(shown["installed"]["sequence"], 3);
  EXPECT_EQ(shown["latest"]["sequence"], 3);
  EXPECT_EQ(scratch::read_file(data_dir / "install-locations.json"),
            nlohmann::ordered_json({{"tessivar", root.string()}, {"ptr", nullptr}}).dump());
  auto record = installation::read_installed(root);
  ASSERT_TRUE(record.ok() && record->has_value()) << record.error();
  EXPECT_EQ(scratch::read_file(client_of(root, **record)), published.client_bytes);
  EXPECT_FALSE(fs::exists(data_dir / "active.json"));
}

TEST_F(InstallCommands, AnUpdateInstallsTheNewReleaseWithoutAskingForAFolder) {
  installed_build(1);
  const auto published = publish(2);
  // No pick is queued: a dialog would be answered as cancelled and the update would not happen.
  start("install_game");
  const json shown = ended_with(ready);
  EXPECT_EQ(shown["installed"]["sequence"], 2);
  EXPECT_EQ(shown["latest"]["sequence"], 2);
  auto record = installation::read_installed(data_dir);
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ((*record)->sequence, 2u);
  EXPECT_EQ(scratch::read_file(client_of(data_dir, **record)), published.client_bytes);
  EXPECT_EQ(json::parse(scratch::read_file(data_dir / "previous.json"))["sequence"], 1);
  EXPECT_EQ(service().requests_to(published.package_path).size(), 1u);
}

TEST_F(InstallCommands, AStoredFolderIsInstalledIntoWithoutAsking) {
  const fs::path root = dir / "elsewhere" / "Quorvanta";
  backend->data()->locations.tessivar = root;
  publish(4);
  start("install_game");
  const json shown = ended_with(ready);
  EXPECT_EQ(shown["installed"]["sequence"], 4);
  EXPECT_TRUE(fs::exists(root / "active.json"));
}

TEST_F(InstallCommands, AFailedFeedOrPackageEndsWithItsSentenceAndKeepsTheBuild) {
  const auto before = installed_build(1);
  const auto published = publish(2);
  struct Case {
    std::string name;
    std::string path;
    fake::Reply reply;
    std::string notice;
  };
  const Case cases[] = {
      {"feed",
       "/ryvo/releases/current.json",
       {.status = 503},
       "Quorvanta service is temporarily unavailable."},
      {"package", published.package_path, {.status = 404}, "Update download is unavailable."},
      {"package cut off half-way",
       published.package_path,
       {.stream_file = published.package_file, .cut_after = 40},
       "Download interrupted. Retry to keep your current installation."},
  };
  for (const Case& c : cases) {
    publish(2);
    service().route("GET", c.path, c.reply);
    start("install_game");
    const json shown = ended_with(c.notice);
    EXPECT_EQ(shown["installed"]["sequence"], 1) << c.name;
    EXPECT_EQ(*installation::read_installed(data_dir), before) << c.name;
  }
}

TEST_F(InstallCommands, VerificationReportsIntactFilesAndRepairsChangedOnes) {
  const auto first = installed_build(1);
  start("verify_game");
  ended_with(verified);
  EXPECT_TRUE(service().requests().empty()) << "an intact build needs no download";

  const auto published = publish(1);
  scratch::write_file(client_of(data_dir, first), "tampered");
  start("verify_game");
  json shown = ended_with(verified);
  EXPECT_EQ(scratch::read_file(client_of(data_dir, first)), published.client_bytes);
  EXPECT_EQ(shown["installed"]["sequence"], 1);
  EXPECT_EQ(shown["latest"]["sequence"], 1);

  // A repair installs the realm's current release, whichever build was damaged.
  const auto newer = publish(2);
  scratch::write_file(client_of(data_dir, first), "tampered again");
  start("verify_game");
  shown = ended_with(verified);
  EXPECT_EQ(shown["installed"]["sequence"], 2);
  EXPECT_EQ(shown["latest"]["sequence"], 2);
  auto record = installation::read_installed(data_dir);
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ(scratch::read_file(client_of(data_dir, **record)), newer.client_bytes);
}

// Files made immutable for as long as it lives: even root can then neither change nor create
// anything there, as on a drive mounted read-only.
struct Immutable {
  explicit Immutable(std::vector<fs::path> given) : paths(std::move(given)) {
    for (const auto& path : paths) applied = scratch::set_immutable(path, true) && applied;
  }
  ~Immutable() {
    for (const auto& path : paths) scratch::set_immutable(path, false);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  std::vector<fs::path> paths;
  bool applied = true;
};

// A game folder where nothing can be written: its verification, which looks for a running game
// without writing, answers as for any intact build, with or without the lock file of a game that
// was played there before, and creates nothing.
TEST_F(InstallCommands, VerificationOfAFolderWhereNothingCanBeWrittenOnlyReads) {
  struct Case {
    std::string name;
    bool played_before;
  };
  const Case cases[] = {{"no game played there yet", false}, {"a game played there before", true}};
  installed_build(1);
  const fs::path lock = data_dir / "session.lock";
  for (const Case& c : cases) {
    if (c.played_before) {
      scratch::write_file(lock, "");
    } else {
      fs::remove(lock);
    }
    {
      const Immutable read_only(c.played_before ? std::vector<fs::path>{data_dir, lock}
                                                : std::vector<fs::path>{data_dir});
      if (!read_only.applied) GTEST_SKIP() << "no immutable attribute on this file system";
      start("verify_game");
      ended_with(verified);
    }
    EXPECT_EQ(fs::exists(lock), c.played_before) << c.name;
  }
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(InstallCommands, AFailedRepairEndsWithItsSentenceAndKeepsTheRecord) {
  const auto first = installed_build(1);
  scratch::write_file(client_of(data_dir, first), "tampered");
  service().route("GET", "/ryvo/releases/current.json", fake::Reply{.status = 503});
  start("verify_game");
  const json shown = ended_with("Quorvanta service is temporarily unavailable.");
  EXPECT_EQ(shown["installed"]["sequence"], 1);
  EXPECT_EQ(*installation::read_installed(data_dir), first);
}

TEST_F(InstallCommands, VerificationWithoutAReadableBuildEndsWithTheReason) {
  start("verify_game");
  ended_with("Install Quorvanta before verifying files.");
  scratch::write_file(data_dir / "active.json", "{not a record");
  start("verify_game");
  ended_with("Invalid installation record.");
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(InstallCommands, ChoosingAFolderStoresItAndReadsTheBuildFoundThere) {
  // A folder that already holds a build of the realm becomes the installed one at once.
  host.queue_pick(dir / "games");
  publish(5);
  start("install_game");
  ended_with(ready);
  host.queue_pick(dir / "empty");
  start("choose_install_folder");
  json shown = ended_with("Installation folder selected. Install or launch the game here.");
  EXPECT_EQ(shown["root"], (dir / "empty" / "Quorvanta").string());
  EXPECT_TRUE(shown["installed"].is_null());
  EXPECT_TRUE(fs::is_directory(dir / "empty" / "Quorvanta"));

  host.queue_pick(dir / "games");
  start("choose_install_folder");
  shown = ended_with("Installation folder selected. Install or launch the game here.");
  EXPECT_EQ(shown["installed"]["sequence"], 5);
  EXPECT_EQ(json::parse(scratch::read_file(data_dir / "install-locations.json"))["tessivar"],
            (dir / "games" / "Quorvanta").string());

  host.queue_pick(std::nullopt);
  start("choose_install_folder");
  shown = ended_with("Folder selection cancelled");
  EXPECT_EQ(shown["root"], (dir / "games" / "Quorvanta").string());
}

TEST_F(InstallCommands, ARefusedFolderKeepsTheStoredLocations) {
  // PTR's folder as start-up loaded it from the record.
  const location::InstallLocations stored{std::nullopt, dir / "shared" / "Quorvanta"};
  ASSERT_TRUE(stored.save(data_dir).ok());
  const std::string file = scratch::read_file(data_dir / "install-locations.json");
  backend->data()->locations = stored;
  host.queue_pick(dir / "shared");  // Tessivar's folder would be the one PTR already uses
  start("choose_install_folder");
  const json shown = ended_with("Tessivar and PTR must use separate game folders.");
  EXPECT_EQ(shown["root"], data_dir.string());
  EXPECT_EQ(scratch::read_file(data_dir / "install-locations.json"), file);
  EXPECT_EQ(backend->data()->locations, stored);
}

// Another launcher window on the data folder has stored the record since this one loaded it: the
// choice changes only Tessivar's entry of the record as stored now, and this launcher then holds
// that record.
TEST_F(InstallCommands, AChoiceChangesOnlyItsRealmOfTheRecordAsStoredNow) {
  const fs::path loaded_ptr = dir / "loaded" / "Quorvanta" / "PTR";  // what start-up read
  const fs::path target = dir / "mine" / "Quorvanta";
  const auto record = [](const std::optional<fs::path>& tessivar, const std::optional<fs::path>& ptr) {
    return nlohmann::ordered_json(location::InstallLocations{tessivar, ptr}).dump();
  };
  struct Case {
    std::string name;
    std::string stored;  // the file as the other launcher left it
    std::string notice;
    std::string saved;  // the file afterwards
    std::string held;   // this launcher's record afterwards
  };
  const fs::path other_ptr = dir / "other" / "Quorvanta" / "PTR";
  const std::string selected = "Installation folder selected. Install or launch the game here.";
  const std::string conflict = record(std::nullopt, target);
  const std::vector<Case> cases = {
      {"PTR stored elsewhere since", record(std::nullopt, other_ptr), selected, record(target, other_ptr),
       record(target, other_ptr)},
      {"PTR's folder cleared since", record(std::nullopt, std::nullopt), selected,
       record(target, std::nullopt), record(target, std::nullopt)},
      {"Tessivar stored elsewhere since", record(dir / "other" / "Quorvanta", loaded_ptr), selected,
       record(target, loaded_ptr), record(target, loaded_ptr)},
      {"PTR stored in the chosen folder since", conflict, "Tessivar and PTR must use separate game folders.",
       conflict, record(std::nullopt, loaded_ptr)},
      // Told at start-up; the choice replaces it with this launcher's record.
      {"an unreadable record", "{not a record", selected, record(target, loaded_ptr),
       record(target, loaded_ptr)},
  };
  for (const Case& c : cases) {
    backend->data()->locations = location::InstallLocations{std::nullopt, loaded_ptr};
    scratch::write_file(data_dir / "install-locations.json", c.stored);
    host.queue_pick(dir / "mine");
    start("choose_install_folder");
    ended_with(c.notice);
    EXPECT_EQ(scratch::read_file(data_dir / "install-locations.json"), c.saved) << c.name;
    EXPECT_EQ(nlohmann::ordered_json(backend->data()->locations).dump(), c.held) << c.name;
  }
}

TEST_F(InstallCommands, TheGuardRefusesEveryCommandWithoutStartingIt) {
  publish(1);
  host.queue_pick(dir / "games");
  struct Case {
    bool busy;
    bool running;
    std::string text;
  };
  const Case cases[] = {
      {true, false, "Another operation is in progress."},
      {false, true, "Close the game before updating or verifying files."},
  };
  for (const Case& c : cases) {
    for (const char* command : {"install_game", "choose_install_folder", "verify_game"}) {
      backend->busy = c.busy;
      backend->running = c.running;
      backend->data()->notice = "before";
      const auto reply = harness::call(context, command);
      ASSERT_FALSE(reply.ok()) << command;
      EXPECT_EQ(reply.error(), c.text) << command;
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(backend->busy, c.busy) << command;
      EXPECT_EQ(backend->running, c.running) << command;
      EXPECT_EQ(backend->data()->notice, "before") << command;
      EXPECT_FALSE(backend->data()->progress.has_value()) << command;
    }
  }
  backend->busy = false;
  backend->running = false;
  EXPECT_TRUE(service().requests().empty());
  // The queued pick is still there: no refused command showed the dialog.
  start("choose_install_folder");
  ended_with("Installation folder selected. Install or launch the game here.");
}

// The launcher as a process: a first install through the headless driver, watched by polling.
TEST(InstallThroughTheDriver, AFirstInstallShowsItsPhasesAndLeavesTheRecordsOnDisk) {
  driver_process::DriverOriginHost origin;
  scratch::Dir dir;
  const auto published =
      game_release::publish(origin.host(), dir / "published",
                            {.sequence = 9, .package_chunk_pause = 150ms, .package_padding = 5 * 65536});
  driver_process::Driver driver({"--root", (dir / "data").string(), "--no-session-restore"},
                                origin.options());
  driver.pick(dir / "games");
  const json started = driver.call("install_game");
  EXPECT_EQ(started["ok"], true) << started.dump();
  EXPECT_TRUE(started["value"].is_null());

  std::vector<json> seen;
  const json last = driver.wait_for([](const json& shown) { return !shown["busy"].get<bool>(); }, &seen);
  std::vector<std::string> phases;
  for (const json& shown : seen) {
    if (!shown["progress"].is_object()) continue;
    const std::string phase = shown["progress"]["phase"];
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "download");
  const std::vector<std::string> order{"download", "verify", "extract", "activate", "ready"};
  auto next = order.begin();
  for (const auto& phase : phases) {
    next = std::find(next, order.end(), phase);
    EXPECT_NE(next, order.end()) << "phase out of order: " << phase;
  }
  EXPECT_EQ(last["notice"], ready);
  EXPECT_TRUE(last["progress"].is_null());
  EXPECT_EQ(last["installed"]["sequence"], 9);
  EXPECT_EQ(driver.finish(), 0);

  const fs::path root = dir / "games" / "Quorvanta";
  auto record = installation::read_installed(root);
  ASSERT_TRUE(record.ok() && record->has_value()) << record.error();
  EXPECT_EQ(scratch::read_file(root / "versions" / (*record)->folder / "quorvanta-client.exe"),
            published.client_bytes);
  EXPECT_EQ(json::parse(scratch::read_file(dir / "data" / "install-locations.json"))["tessivar"],
            root.string());
}

// Two launcher windows open on one data folder, one on each realm.
struct TwoLaunchers {
  explicit TwoLaunchers(const fs::path& data, const driver_process::DriverOptions& options = {})
      : args{"--root", data.string(), "--no-session-restore"},
        tessivar(args, options),
        ptr(started_on_ptr(data), options) {}

  // The first launcher has read the selected realm before the second one's realm is stored.
  std::vector<std::string> started_on_ptr(const fs::path& data) {
    EXPECT_EQ(tessivar.snapshot()["selectedRealm"], "tessivar");
    EXPECT_TRUE(realm::save_realm(data, Realm::Ptr).ok());
    return args;
  }

  std::vector<std::string> args;
  driver_process::Driver tessivar;
  driver_process::Driver ptr;
};

std::string stored_locations(const fs::path& tessivar, const fs::path& ptr) {
  return nlohmann::ordered_json({{"tessivar", tessivar.string()}, {"ptr", ptr.string()}}).dump();
}

TEST(InstallThroughTheDriver, EachLaunchersFolderChoiceKeepsTheOthersRealm) {
  driver_process::DriverOriginHost origin;
  scratch::Dir dir;
  const fs::path data = dir / "data";
  game_release::publish(origin.host(), dir / "published-tessivar", {.realm = Realm::Tessivar, .sequence = 3});
  game_release::publish(origin.host(), dir / "published-ptr", {.realm = Realm::Ptr, .sequence = 4});
  TwoLaunchers launchers(data, origin.options());
  ASSERT_EQ(launchers.ptr.snapshot()["selectedRealm"], "ptr");

  launchers.tessivar.pick(dir / "gamesA");
  EXPECT_EQ(launchers.tessivar.call("install_game")["ok"], true);
  EXPECT_EQ(driver_process::wait_until_idle(launchers.tessivar)["installed"]["sequence"], 3);
  launchers.ptr.pick(dir / "gamesB");
  EXPECT_EQ(launchers.ptr.call("install_game")["ok"], true);
  EXPECT_EQ(driver_process::wait_until_idle(launchers.ptr)["installed"]["sequence"], 4);
  EXPECT_EQ(scratch::read_file(data / "install-locations.json"),
            stored_locations(dir / "gamesA" / "Quorvanta", dir / "gamesB" / "Quorvanta" / "PTR"));
  EXPECT_EQ(launchers.tessivar.finish(), 0);
  EXPECT_EQ(launchers.ptr.finish(), 0);

  // A launcher started afterwards on Tessivar finds the build where it was installed.
  ASSERT_TRUE(realm::save_realm(data, Realm::Tessivar).ok());
  driver_process::Driver later(launchers.args, origin.options());
  json shown = later.snapshot();
  EXPECT_EQ(shown["root"], (dir / "gamesA" / "Quorvanta").string());
  EXPECT_EQ(shown["installed"]["sequence"], 3);
  EXPECT_EQ(later.finish(), 0);
}

// Whether a lock request on this file waits in the system's lock table, where a waiting request
// reads "N: -> OFDLCK  ADVISORY  WRITE -1 <major>:<minor>:<inode> 0 EOF" (an open file's lock names
// no process, so the file tells whose request it is).
bool a_lock_waits_on(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x:", ::major(info.st_dev), ::minor(info.st_dev));
  const std::string wanted = device + std::to_string(info.st_ino);
  std::ifstream table("/proc/locks");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access, holder, where;
    fields >> number >> arrow >> kind >> mode >> access >> holder >> where;
    if (arrow == "->" && where == wanted) return true;
  }
  return false;
}

void expect_waiting_on(const fs::path& file, const char* who) {
  EXPECT_TRUE(wait_bound::until([&] { return a_lock_waits_on(file); }, 10ms))
      << who << " never came to wait for " << file;
}

// Both choices at once: the Tessivar launcher's save of the record is held up (the test holds the
// record's temporary file, as a writer in the middle of its write does), and the PTR launcher's
// choice meanwhile must wait for that save instead of saving the record it read before it.
TEST(InstallThroughTheDriver, FolderChoicesMadeAtOnceKeepBothRealms) {
  scratch::Dir dir;
  const fs::path data = dir / "data";
  TwoLaunchers launchers(data);
  platform::files::LockAttempt writing =
      platform::files::try_lock_exclusive(data / "install-locations.json.next");
  ASSERT_TRUE(writing.lock.held());

  launchers.tessivar.pick(dir / "gamesA");
  EXPECT_EQ(launchers.tessivar.call("choose_install_folder")["ok"], true);
  expect_waiting_on(data / "install-locations.json.next", "the Tessivar launcher");
  launchers.ptr.pick(dir / "gamesB");
  EXPECT_EQ(launchers.ptr.call("choose_install_folder")["ok"], true);
  expect_waiting_on(data / std::string(location::lock_file_name), "the PTR launcher");
  writing.lock.file.close();

  // The worker's closing notice follows the end of its operation.
  const auto chosen = [](const json& shown) {
    return !shown["busy"].get<bool>() &&
           shown["notice"] == "Installation folder selected. Install or launch the game here.";
  };
  EXPECT_TRUE(chosen(launchers.tessivar.wait_for(chosen))) << "the Tessivar launcher";
  EXPECT_TRUE(chosen(launchers.ptr.wait_for(chosen))) << "the PTR launcher";
  EXPECT_EQ(scratch::read_file(data / "install-locations.json"),
            stored_locations(dir / "gamesA" / "Quorvanta", dir / "gamesB" / "Quorvanta" / "PTR"));
  EXPECT_EQ(launchers.tessivar.finish(), 0);
  EXPECT_EQ(launchers.ptr.finish(), 0);
}

// Every file and folder under the root, by its path below it.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& item : fs::recursive_directory_iterator(root))
    names.insert(fs::relative(item, root).string());
  return names;
}

// Two launcher processes on one data folder and game folder: while the first one's game runs, the
// second one's installs and verification are refused, and the running build and bridge stay, also
// once the first launcher has ended or been killed (the game holds the root, not the launcher);
// once the game has closed, the second one installs.
TEST(InstallBesideARunningGame, AnotherLaunchersInstallAndVerifyAreRefusedUntilTheGameCloses) {
  enum class First { runs, ended, killed };
  struct Case {
    std::string name;
    First first;
  };
  const Case cases[] = {{"while the first launcher runs", First::runs},
                        {"after the first launcher ended", First::ended},
                        {"after the first launcher was killed", First::killed}};
  driver_process::DriverOriginHost origin;
  game_release::serve_account(origin.host(),
                              "a1b2c3d4e5f60718a1b2c3d4e5f60718a1b2c3d4e5f60718a1b2c3d4e5f60718", "Vega");
  for (const Case& c : cases) {
    scratch::Dir dir;
    const fs::path release_file = dir / "release-the-bridge";
    const fs::path root = dir / "games" / "Quorvanta";
    game_release::publish(origin.host(), dir / "published",
                          {.sequence = 42, .bridge = game_release::recording_bridge(0, release_file)});
    const std::vector<std::string> args{"--root", (dir / "data").string(), "--no-session-restore"};
    auto first = std::make_unique<driver_process::Driver>(args, origin.options());
    first->pick(dir / "games");
    ASSERT_EQ(first->call("install_game")["ok"], true) << c.name;
    ASSERT_EQ(driver_process::wait_until_idle(*first)["notice"], ready) << c.name;
    driver_process::sign_in_for_play(*first, "Vega");
    const json running = driver_process::press_play(*first);
    ASSERT_TRUE(running["running"].get<bool>()) << c.name << ": " << running.dump();
    const std::set<std::string> in_play = tree_of(root / "versions");
    const std::set<std::string> cached = tree_of(root / "online-updates");
    const std::string records = scratch::read_file(root / "active.json");
    ASSERT_TRUE(cached.contains("42/Quorvanta-Launcher.exe")) << c.name;
    if (c.first == First::ended) {
      EXPECT_EQ(first->finish(), 0) << c.name;
    }
    if (c.first != First::runs) first.reset();  // killed where it stood, unless it has ended

    driver_process::Driver second(args, origin.options());
    for (const std::uint32_t sequence : {43u, 44u}) {
      game_release::publish(origin.host(), dir / "published", {.sequence = sequence});
      for (const char* command : {"install_game", "verify_game"}) {
        ASSERT_EQ(second.call(command)["ok"], true) << c.name << ": " << command;
        const json refused = driver_process::wait_until_idle(second);
        EXPECT_EQ(refused["notice"], "Close the game before updating or verifying files.")
            << c.name << ": " << command << " " << sequence;
        EXPECT_EQ(refused["installed"]["sequence"], 42) << c.name << ": " << command;
      }
    }
    EXPECT_EQ(tree_of(root / "versions"), in_play) << c.name;
    EXPECT_EQ(tree_of(root / "online-updates"), cached) << c.name;
    EXPECT_EQ(scratch::read_file(root / "active.json"), records) << c.name;
    if (first) {
      EXPECT_TRUE(first->snapshot()["running"].get<bool>()) << c.name;
    }

    scratch::write_file(release_file, "");
    if (first) {
      EXPECT_EQ(driver_process::wait_for_session_end(*first)["notice"], ready) << c.name;
    } else {
      ASSERT_TRUE(game_release::wait_until_no_game(root)) << c.name << ": the game's hold outlived the game";
    }
    ASSERT_EQ(second.call("install_game")["ok"], true) << c.name;
    const json installed = driver_process::wait_until_idle(second);
    EXPECT_EQ(installed["notice"], ready) << c.name << ": " << installed.dump();
    EXPECT_EQ(installed["installed"]["sequence"], 44) << c.name << ": " << installed.dump();
    EXPECT_EQ(second.finish(), 0) << c.name;
    if (first) {
      EXPECT_EQ(first->finish(), 0) << c.name;
    }
  }
}

}  // namespace
