// The launcher-update commands: the size hint and the download records, `check_launcher_update`
// and `update_launcher` through the dispatcher over real HTTPS against the fake service host, with
// the install going over a copy of an executable in a scratch folder.

#include "main/launcher_update_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Checks how a launcher replaces its own executable, from pure helpers up to competing processes.
// The middle tests share a fixture: a publisher puts a signed feed and package on the fake host,
// the command runs against a backend, and a test host records the restart request. Because that
// restart returns, a successful install still ends in an error there, so success is read from the
// restart count and the executable's bytes. Promises and gates hold a request or flush halfway,
// and must be let go before their threads are joined. The last tests spawn copies of the built
// driver and judge them by their replies, exit codes and the file left behind.
extern char** environ;

#include "command_harness.hpp"
#include "desktop_state.hpp"
#include "driver_process.hpp"
#include "fake_service.hpp"
#include "folder_sync_fault.hpp"
#include "platform/files.hpp"
#include "realm.hpp"
#include "scratch_dir.hpp"
#include "self_update.hpp"
#include "update_feed.hpp"
#include "wait_bound.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Stands for the executable before an update. Tests of refused updates compare the file with this
// text to show that nothing was written over it.
constexpr std::string_view kOldLauncher = "#!/bin/sh\necho 'the running launcher'\n";
// Set in the backend before each fixture test. Finding it again after an update shows that the
// update did not leave a notice of its own in its place.
constexpr std::string_view kNotice = "Ready for your next session";
// Covers the stretch from asking for the package to checking its signature. A failed feed read has
// a different sentence, and so has a failed replacement of the file.
const std::string kDownloadFailed =
    "Launcher download or verification failed. Check your connection and retry.";
// Given when the executable cannot be replaced, and also when the host's restart returns to the
// caller. The second case means this error can appear although the new file is already in place.
const std::string kInstallFailed = "Launcher installation failed. Close other launcher windows and retry.";

// ---- the size hint and the download records ------------------------------------------------

TEST(LauncherUpdateBytes, TakesTheFirstEntryInKeyOrderWhoseUrlMatchesExactly) {
  const std::string url = "https://launcher.quorvanta.net/pkg/quorvanta-launcher";
  auto platforms = [](json entries) {
    return json{{"version", "0.1.28"}, {"platforms", std::move(entries)}};
  };
  struct Case {
    std::string name;
    json feed;
    std::optional<std::uint64_t> hint;
  };
  // The json type keeps object keys sorted, so "a" is looked at before "b" even where the literal
  // names "b" first. The first matching url ends the search: an "a" without bytes gives no hint,
  // although "b" has the same url and a size of 2. Entries of the wrong shape do not end it.
  const Case cases[] = {
      {"one entry", platforms({{"linux-x86_64", {{"url", url}, {"bytes", 9000000}}}}), 9000000},
      {"\"a\" before \"b\"",
       platforms({{"b", {{"url", url}, {"bytes", 2}}}, {"a", {{"url", url}, {"bytes", 1}}}}), 1},
      {"\"a\" without bytes decides", platforms({{"a", {{"url", url}}}, {"b", {{"url", url}, {"bytes", 2}}}}),
       std::nullopt},
      {"entries that cannot match are passed over",
       platforms({{"a", 5}, {"b", {{"bytes", 3}}}, {"c", {{"url", 7}}}, {"d", {{"url", url}, {"bytes", 4}}}}),
       4},
      {"another address", platforms({{"a", {{"url", url + "x"}, {"bytes", 2}}}}), std::nullopt},
      {"another letter case",
       platforms({{"a", {{"url", "https://Launcher.quorvanta.net/pkg/quorvanta-launcher"}, {"bytes", 2}}}}),
       std::nullopt},
      {"the largest size",
       platforms({{"a", {{"url", url}, {"bytes", std::numeric_limits<std::uint64_t>::max()}}}}),
       std::numeric_limits<std::uint64_t>::max()},
      {"no platforms", json{{"version", "0.1.28"}}, std::nullopt},
      {"platforms as an array", json{{"platforms", json::array({{{"url", url}, {"bytes", 2}}})}},
       std::nullopt},
      {"not an object", json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::launcher_update_bytes(c.feed, url), c.hint) << c.name;
}

TEST(LauncherUpdateBytes, IgnoresSizesThatAreNotPositiveWholeNumbers) {
  const std::string url = "https://launcher.quorvanta.net/pkg";
  // Spliced into the feed as raw JSON text, so that the parser decides the number's type: 123.0
  // and 1e5 become floating point, and 18446744073709551616 is one more than a 64-bit unsigned
  // integer can hold. They must give no hint, not a rounded or wrapped one.
  for (const char* bytes : {"0", "123.0", "1e5", "\"123\"", "-5", "18446744073709551616", "null", "true"}) {
    const auto feed =
        json::parse(std::string(R"({"platforms":{"a":{"url":")") + url + R"(","bytes":)" + bytes + "}}}");
    EXPECT_EQ(commands::launcher_update_bytes(feed, url), std::nullopt) << bytes;
  }
}

TEST(LauncherDownloadProgress, MeasuresTheRateFromAQuarterSecondOn) {
  struct Case {
    std::uint64_t done;
    std::chrono::nanoseconds elapsed;
    std::uint64_t rate;
  };
  // The rate is bytes divided by seconds: 1,000 bytes in 250 ms make 4,000 a second, and 3,000,000
  // in 1.5 s make 2,000,000. One nanosecond below the quarter second it is still 0. In the last
  // row the true rate would be four times the largest 64-bit value, so it has to stop at that
  // value instead of wrapping.
  const Case cases[] = {
      {1'000'000, 200ms, 0},
      {1'000'000, 249'999'999ns, 0},
      {1'000, 250ms, 4'000},
      {3'000'000, 1500ms, 2'000'000},
      {10, 3s, 3},  // truncated toward zero
      {std::numeric_limits<std::uint64_t>::max(), 250ms, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    const auto progress = commands::launcher_download_progress(c.done, 77, c.elapsed);
    EXPECT_EQ(progress, (download::Progress{
                            .phase = "download", .done = c.done, .total = 77, .bytesPerSecond = c.rate}))
        << c.done << " bytes after " << c.elapsed.count() << " ns";
  }
  // A record has no way to say "unknown" in its total, so a missing length is written as 0.
  EXPECT_EQ(commands::launcher_download_progress(5, std::nullopt, 1s).total, 0u);
}

TEST(LauncherDownloadProgress, TotalsTheDeclaredLengthElseTheHint) {
  using commands::launcher_download_total;
  EXPECT_EQ(launcher_download_total(10'000'000, 9'000'000), 10'000'000u);
  EXPECT_EQ(launcher_download_total(std::nullopt, 9'000'000), 9'000'000u);
  EXPECT_EQ(launcher_download_total(std::nullopt, std::nullopt), std::nullopt);
  // A declared length of 0 is still a declared length: it wins over the hint, so the choice must
  // test for presence and not for a non-zero value.
  EXPECT_EQ(launcher_download_total(0, 9'000'000), 0u);
}

TEST(LauncherUpdateJson, WritesVersionThenBytesAndNullWithoutAnUpdate) {
  // Compared as text because the order of keys is part of the expectation. A sorted JSON object
  // would put "bytes" before "version".
  EXPECT_EQ(commands::launcher_update_json(commands::LauncherUpdate{"0.1.28", 4096}).dump(),
            R"({"version":"0.1.28","bytes":4096})");
  EXPECT_EQ(commands::launcher_update_json(commands::LauncherUpdate{"0.1.28", std::nullopt}).dump(),
            R"({"version":"0.1.28","bytes":null})");
  EXPECT_EQ(commands::launcher_update_json(std::nullopt).dump(), "null");
}

// ---- the commands over HTTPS ---------------------------------------------------------------

// Records what the launcher looked like when it asked for the restart.
class RestartingHost : public harness::TestHost {
 public:
  // Holds the backend by reference, so the backend must outlive this host; the fixture declares it
  // earlier for that reason.
  explicit RestartingHost(desktop_state::Backend& backend, std::filesystem::path executable)
      : backend_(backend), executable_(std::move(executable)) {}

  // Copies the state at the moment of the call. The command clears busy and progress once this
  // function returns, so reading them after the command would show the cleaned-up values and not
  // what a real restart would have met.
  void restart() override {
    ++restarts;
    busy_at_restart = backend_.busy.load();
    progress_at_restart = backend_.data()->progress;
    executable_at_restart = scratch::read_file(executable_);
  }

  // Atomic because an update may run on a thread of its own while the test holds the count.
  std::atomic<int> restarts{0};
  bool busy_at_restart = false;
  std::optional<download::Progress> progress_at_restart;
  std::string executable_at_restart;

 private:
  desktop_state::Backend& backend_;
  std::filesystem::path executable_;
};

// A blocking pool of one worker, the smallest the shell's pool can be: while one job holds the
// worker, every later job waits. Counts the jobs it was given.
class OneWorkerHost : public harness::TestHost {
 public:
  // Starts the thread from the constructor's initializer list, which works because the queue,
  // mutex and flags are declared before it and so already exist.
  OneWorkerHost() : worker_([this] { work(); }) {}
  // Sets the flag under the mutex so that the worker cannot miss it between testing its condition
  // and going to sleep. The join then waits for the queued jobs too, so a job that is held at a
  // gate must be let go before the pool is destroyed.
  ~OneWorkerHost() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  // Counts a job when it is queued, not when it runs, so a job still waiting behind a busy worker
  // shows in the count as well.
  void run_blocking(std::function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      ++posted_;
    }
    wake_.notify_all();
  }

  int posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so a job queued before the thread got here is
        // picked up without a new signal.
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // An empty queue after waking can only mean stopping. With stopping set and jobs left, the
        // loop carries on until the queue is drained.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so that jobs can be posted and counted while this one is blocked.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  int posted_ = 0;
  bool stopping_ = false;
  std::thread worker_;  // declared last, so it starts once the rest is ready
};

// While it lives, the calling thread reaches files as an ordinary user would: it drops the two
// capabilities with which root passes over permission bits, so the kernel checks the owner's bits
// for it as for any user. The user stays the same, so folders only the owner may enter (such as a
// chroot's root of mode 0700) are still reached; for any other user this changes nothing.
class OrdinaryFileAccess {
 public:
  OrdinaryFileAccess() {
    ::syscall(SYS_capget, &header_, saved_);
    // Version 3 of the capability interface splits the bits over two 32-bit words. Both
    // capabilities dropped here have numbers below 32, so changing word 0 is enough.
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Clears the bits in the effective set alone. They stay in the permitted set, and that is what
    // lets the destructor raise them again.
    lowered[0].effective &= ~(CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &header_, lowered);
  }
  // Capabilities belong to a thread, so the object must be destroyed on the thread that made it.
  ~OrdinaryFileAccess() { ::syscall(SYS_capset, &header_, saved_); }
  OrdinaryFileAccess(const OrdinaryFileAccess&) = delete;
  OrdinaryFileAccess& operator=(const OrdinaryFileAccess&) = delete;

 private:
  // The 0 in the place of the process id means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// A folder nobody may add to or remove from while it lives.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    // Mode 0555 still allows entering and listing the folder, so the launcher can be found and
    // read, but no name can be created, renamed or removed in it.
    std::filesystem::permissions(folder_, std::filesystem::perms(0555));
  }
  // Makes the folder writable again so that the scratch folder can be deleted. The error goes into
  // a variable because an exception leaving a destructor would end the program.
  ~ReadOnlyFolder() {
    std::error_code ignored;
    std::filesystem::permissions(folder_, std::filesystem::perms(0755), ignored);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

 private:
  std::filesystem::path folder_;
};

// Serves the feed, holding its first request until the test lets it go; counts the requests.
// Shared with the route, which outlives the test's own variables.
struct HeldFeed {
  std::promise<void> arrived, release;
  // Initialized from the promise above it, so the two must stay in this order. It is a shared
  // future, which can be waited on through a const object and more than once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> requests{0};

  static std::shared_ptr<HeldFeed> serve(fake::ServiceHost& service, const json& feed) {
    auto held = std::make_shared<HeldFeed>();
    // The route's lambda owns a share of the gate, so a request still being served when the test
    // returns finds it alive.
    service.route("GET", std::string(self_update::feed_path),
                  [held, body = feed.dump()](const fake::Request&) {
                    // Only the first request takes this branch. A second set_value on the same
                    // promise would throw, and later requests have to be answered at once while
                    // the first is held.
                    if (held->requests++ == 0) {
                      held->arrived.set_value();
                      // This wait has no time limit, so a test must set release on each path out,
                      // failures included.
                      held->released.wait();
                    }
                    return fake::Reply{.body = body};
                  });
    return held;
  }
};

// Gives the names in whatever order the system lists them, which does not matter to callers that
// expect a single name. Names starting with a dot are listed too, so a left-over temporary or lock
// file makes the comparison fail.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// Members are built from top to bottom and destroyed in reverse, so the order below is a
// dependency order: the folder before the paths in it, the service before its publisher, the
// backend before the host and the context that refer to it.
class LauncherUpdateCommands : public testing::Test {
 protected:
  // Puts the old launcher in the scratch folder and names that copy as the executable to update,
  // so an install in these tests replaces the copy and not the running test program. The settings
  // are replaced for the whole process, hence anew before each test, which also undoes changes a
  // former test made to the update key.
  void SetUp() override {
    scratch::write_file(executable, kOldLauncher);
    std::filesystem::permissions(executable, std::filesystem::perms(0755));
    config::replace_settings_for_tests(publisher.settings());
    self_update::register_facility(executable);
    backend->data()->notice = std::string(kNotice);
  }

  // The backend's state after an update ended without a restart.
  void expect_released(const std::string& what) {
    // Busy has to be false or the next operation would be refused, and progress has to be gone or
    // a finished update would still look active.
    EXPECT_FALSE(backend->busy.load()) << what;
    auto data = backend->data();
    EXPECT_FALSE(data->progress) << what;
    EXPECT_EQ(data->notice, kNotice) << what;
  }

  // Folds runs of the same phase into one entry: prepare, download, download, verify becomes
  // prepare, download, verify. The number of download records depends on timing, but the order of
  // phases does not. A return to an earlier phase would still show as a new entry.
  std::vector<std::string> phases_of(const std::vector<download::Progress>& records) {
    std::vector<std::string> phases;
    for (const auto& record : records) {
      if (phases.empty() || phases.back() != record.phase) phases.push_back(record.phase);
    }
    return phases;
  }

  // Runs the command directly, keeping every record it publishes.
  Result<std::string> update(std::vector<download::Progress>& records) {
    // Calls the command without the dispatcher, whose reply would not carry the progress records.
    return commands::update_launcher(*backend, host,
                                     [&](const download::Progress& p) { records.push_back(p); });
  }

  scratch::Dir dir;
  std::filesystem::path executable = dir / "bin" / "quorvanta-launcher";
  fake::ServiceHost service;
  update_feed::Publisher publisher{service};
  // Shared because the command context takes a shared pointer to it, while the recording host
  // keeps a plain reference.
  std::shared_ptr<desktop_state::Backend> backend =
      std::make_shared<desktop_state::Backend>(dir / "data", desktop_state::Data{});
  RestartingHost host{*backend, executable};
  commands::CommandContext context{backend, &host};
};

TEST_F(LauncherUpdateCommands, CheckOffersANewerVersionWithItsSizeElseNull) {
  struct Case {
    std::string name;
    std::string version;
    std::optional<std::uint64_t> bytes;
    json expected;
  };
  // The running version counts as 0.1.27, and a leading "v" is dropped from the reply. The row
  // with 0.1.3 needs a comparison by number: compared as text, "0.1.3" would rank above "0.1.27"
  // and be offered as an update.
  const Case cases[] = {
      {"a newer version with its size", "0.1.28", 123456, {{"version", "0.1.28"}, {"bytes", 123456}}},
      {"a newer version without one", "v0.2.0", std::nullopt, {{"version", "0.2.0"}, {"bytes", nullptr}}},
      {"the same version", "0.1.27", 1, nullptr},
      {"an older version", "0.1.3", 1, nullptr},
  };
  for (const auto& c : cases) {
    publisher.offer(c.version, update_feed::new_package, c.bytes);
    const auto reply = harness::call(context, "check_launcher_update");
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error();
    // Both sides are sorted JSON objects here, so their texts agree whatever order the command
    // wrote the keys in.
    EXPECT_EQ(reply->dump(), c.expected.dump()) << c.name;
  }
}

TEST_F(LauncherUpdateCommands, CheckFailsWithItsTwoSentences) {
  // The body is valid JSON, so the status alone must make the check fail.
  publisher.serve_feed(fake::Reply{.status = 500, .body = "{}"});
  auto reply = harness::call(context, "check_launcher_update");
  EXPECT_EQ(reply.error(), "Launcher update service unavailable.");

  publisher.offer("0.1.28");
  auto settings = publisher.settings();
  settings.update_pubkey.clear();
  config::replace_settings_for_tests(settings);
  reply = harness::call(context, "check_launcher_update");
  EXPECT_EQ(reply.error(), "Cannot initialize the launcher updater.");
  // The one request comes from the first half of the test. A second one would mean that the feed
  // was read before the key was examined.
  EXPECT_EQ(service.requests().size(), 1u) << "no updater, no request";
}

TEST_F(LauncherUpdateCommands, CheckRunsDuringAnOperationAndChangesNoSharedState) {
  publisher.offer("0.1.28", update_feed::new_package, 99);
  // These are the two flags that make update_launcher refuse to start. The check must work with
  // both set, and must leave them and the other operation's progress as they are.
  backend->busy = true;
  backend->running = true;
  backend->report({.phase = "download", .done = 5, .total = 10, .bytesPerSecond = 1});
  // Compares the complete snapshot text from before and after, so a change to a field that nobody
  // thought of listing here would show up as well.
  const auto before = desktop_state::snapshot_json(desktop_state::snapshot_data(*backend)).dump();
  const auto reply = harness::call(context, "check_launcher_update");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["version"], "0.1.28");
  EXPECT_EQ(desktop_state::snapshot_json(desktop_state::snapshot_data(*backend)).dump(), before);
}

TEST_F(LauncherUpdateCommands, UpdateInstallsTheVerifiedPackageThenRestarts) {
  // The hint of 4096 is chosen to differ from the package's real length, so that the totals
  // checked below reveal which of the two was used.
  publisher.offer("0.1.28", update_feed::new_package, 4096);
  std::vector<download::Progress> records;
  const auto outcome = update(records);

  // Stops here when there was no restart, since the host's recorded values below would only be
  // their initial ones.
  ASSERT_EQ(host.restarts.load(), 1);
  EXPECT_TRUE(host.busy_at_restart) << "a restart clears nothing";
  EXPECT_EQ(host.progress_at_restart, (download::Progress{.phase = "activate"}));
  EXPECT_EQ(host.executable_at_restart, update_feed::new_package);
  EXPECT_EQ(scratch::read_file(executable), update_feed::new_package);
  struct stat status {};
  ASSERT_EQ(::stat(executable.c_str(), &status), 0);
  // The mask keeps the permission bits together with set-user-id, set-group-id and sticky, so an
  // unwanted special bit would fail too.
  EXPECT_EQ(status.st_mode & 07777, 0755u);

  EXPECT_EQ(phases_of(records), (std::vector<std::string>{"prepare", "download", "verify", "activate"}));
  EXPECT_EQ(records.front(), (download::Progress{.phase = "prepare"}));
  std::uint64_t done = 0;
  for (const auto& record : records) {
    if (record.phase != "download") continue;
    // Starting from 0 and strictly rising: a download record with nothing done, or one that
    // repeats the last count, fails here.
    EXPECT_GT(record.done, done);
    done = record.done;
    EXPECT_EQ(record.total, update_feed::new_package.size()) << "the declared length, not the hint";
  }
  EXPECT_EQ(done, update_feed::new_package.size());

  // This host's restart comes back; the launcher then says the installation did not finish.
  EXPECT_EQ(outcome.error(), kInstallFailed);
  expect_released("after a restart that came back");
}

TEST_F(LauncherUpdateCommands, UpdateThroughTheDispatcherAsksForTheRestart) {
  publisher.offer("0.1.28");
  const auto reply = harness::call(context, "update_launcher");
  EXPECT_EQ(host.restarts.load(), 1);
  // The error is expected: it is the answer for a restart that returned. The restart count and the
  // file's contents show that the install itself went through.
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(scratch::read_file(executable), update_feed::new_package);
}

TEST_F(LauncherUpdateCommands, UpdateRestartsOnceTheNewLauncherIsInPlace) {
  const auto folder = executable.parent_path();
  const auto next = folder / ".quorvanta-launcher.next";
  const auto elsewhere = dir / "elsewhere" / "notes.txt";
  constexpr std::string_view kElsewhere = "a file of another folder\n";
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // Each row puts something in the way of the temporary file, the lock or the last flush. The
  // links matter because opening such a name and writing into it would change notes.txt in the
  // other folder. The row with the failing flush sets in after the rename, when the new launcher
  // is already in place, so the restart must still be asked for.
  const Case cases[] = {
      {"nothing in the way", [] {}},
      {"the folder flush fails after the rename",
       [&] {
         folder_sync_fault::failing = folder;
         folder_sync_fault::refused = 0;
       }},
      {"a hard link to another folder's file at the temporary name",
       [&] { std::filesystem::create_hard_link(elsewhere, next); }},
      {"a symbolic link to another folder's file at the temporary name",
       [&] { std::filesystem::create_symlink(elsewhere, next); }},
      {"a stale temporary file", [&] { scratch::write_file(next, "half of an older update"); }},
      {"a hard link to another folder's file at the update lock's name",
       [&] { std::filesystem::create_hard_link(elsewhere, folder / ".quorvanta-launcher.update-lock"); }},
  };
  for (const auto& c : cases) {
    // Undoes the install of the round before. Without it the next round would start with the new
    // package and could pass without installing anything.
    scratch::write_file(executable, kOldLauncher);
    scratch::write_file(elsewhere, kElsewhere);
    std::filesystem::permissions(elsewhere, std::filesystem::perms(0600));
    publisher.offer("0.1.28");
    // The host lives through the whole loop, so a round is judged by the increase and not by the
    // total.
    const int restarts = host.restarts.load();
    c.arrange();
    std::vector<download::Progress> records;
    (void)update(records);
    // Proves that the fault really struck. If no flush had been refused, the row would have passed
    // as a plain update.
    if (!folder_sync_fault::failing.empty()) {
      EXPECT_GT(folder_sync_fault::refused, 0) << c.name << ": the folder flush was refused";
    }
    // The fault is a global switch, so it is turned off before the next round.
    folder_sync_fault::failing.clear();
    EXPECT_EQ(host.restarts.load(), restarts + 1) << c.name;
    EXPECT_EQ(host.executable_at_restart, update_feed::new_package) << c.name;
    // Contents and mode are both checked, because giving the new launcher its 0755 through a link
    // would change the other file's mode even if its bytes were left alone.
    EXPECT_EQ(scratch::read_file(elsewhere), kElsewhere) << c.name;
    EXPECT_EQ(std::filesystem::status(elsewhere).permissions(), std::filesystem::perms(0600)) << c.name;
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"quorvanta-launcher"}) << c.name;
  }
}

// The resident memory the process reached since `reset_peak_memory`, and what it had then, in KiB.
std::uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon makes the match exact, so a field whose name merely begins the same is passed
    // over. For a line such as "VmRSS:  1234 kB", stoull skips the blanks, stops at the unit and
    // gives 1234. A field that is not found gives 0.
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// Starts measuring the peak resident memory anew from what the process holds now; false when the
// system cannot.
bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The write reaches the kernel here and not at the insertion above, so the stream must be
  // flushed before its state says whether the reset was accepted.
  clear.flush();
  return static_cast<bool>(clear);
}

TEST_F(LauncherUpdateCommands, AnUpdatesMemoryStaysFlatInThePackagesSize) {
  // 160 MiB, five times the growth allowed below, so an update that kept the package in memory
  // could not stay under the limit.
  constexpr std::uint64_t kPackageBytes = 160ull << 20;
  std::string signature;
  {
    // The host's streamed pattern, signed from pages given back before the measurement.
    void* pages = ::mmap(nullptr, kPackageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not a null pointer.
    ASSERT_NE(pages, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(pages);
    // Must produce the very bytes the fake host streams, the alphabet over and over, or the
    // signature would not verify and the install would never happen. The pages come from mmap
    // because unmapping returns them to the system at once, while freed heap memory may stay with
    // the process and hide growth.
    for (std::uint64_t i = 0; i < kPackageBytes; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
    signature = minisign_test::base64(minisign_test::signature_file(
        publisher.keys, {bytes, kPackageBytes}, {.trusted_comment = update_feed::comment_naming("0.1.28")}));
    ::munmap(pages, kPackageBytes);
  }
  publisher.serve_feed(
      update_feed::Publisher::feed("0.1.28", publisher.package_url(), signature, kPackageBytes));
  publisher.serve_package(fake::Reply{.stream_bytes = kPackageBytes});
  // The fixture's host would read the new executable into a string on restart, and those 160 MiB
  // would count towards the peak.
  harness::TestHost plain_host;  // its restart reads nothing

  ASSERT_TRUE(reset_peak_memory()) << "the peak resident memory cannot be reset here";
  // Taken after the reset, so that the peak read later starts from about this level and leaves out
  // the pages used for signing.
  const std::uint64_t before = status_kib("VmRSS");
  const auto outcome = commands::update_launcher(*backend, plain_host);
  const std::uint64_t peak = status_kib("VmHWM");

  EXPECT_EQ(outcome.error(), kInstallFailed) << "this host's restart comes back";
  EXPECT_EQ(std::filesystem::file_size(executable), kPackageBytes) << "the package was installed";
  // Both values are unsigned, so the comparison keeps a peak below the starting value from
  // wrapping to a huge number. Dividing by 1024 turns KiB into MiB: 20,480 KiB of growth become
  // 20.
  const std::uint64_t growth_mib = (peak > before ? peak - before : 0) / 1024;
  EXPECT_LT(growth_mib, 32u) << "the update grew the process by " << growth_mib << " MiB for a "
                             << (kPackageBytes >> 20) << " MiB package";
}

TEST_F(LauncherUpdateCommands, UpdateSaysUpToDateWithoutANewerVersion) {
  publisher.offer("0.1.27");
  std::vector<download::Progress> records;
  const auto outcome = update(records);
  // Having nothing to install is a success with a sentence, not an error, and it does not ask for
  // a restart.
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, "Your launcher is up to date.");
  EXPECT_EQ(phases_of(records), std::vector<std::string>{"prepare"});
  // The decision comes from the feed alone, so the package must not have been requested.
  EXPECT_TRUE(service.requests_to(std::string(update_feed::package_path)).empty());
  expect_released("up to date");
  EXPECT_EQ(scratch::read_file(executable), kOldLauncher);
}

TEST_F(LauncherUpdateCommands, UpdateRefusesEveryBadPackageAndKeepsTheLauncher) {
  const std::string package(update_feed::new_package);
  const auto good = publisher.signature(package, "0.1.28");
  // Only this key's id is used. The signature carrying it is still made with the publisher's own
  // key, so the row tests the id and not the key material.
  auto foreign = minisign_test::generate();
  scratch::write_file(dir / "package.bin", package);
  struct Case {
    std::string name;
    std::string signature;
    fake::Reply reply;
    // Where the update must stop. This separates a package that arrived whole and failed its check
    // from one that was given up during or before the download, though the sentence is the same.
    std::vector<std::string> phases;
    std::optional<std::uint64_t> size_hint = std::nullopt;
  };
  const std::vector<std::string> verified{"prepare", "download", "verify"};
  // About 200 KiB long while the last two rows announce 100 KiB. Sent in chunks it declares no
  // length, so the excess shows only while downloading. Sent with a declared length it is refused
  // before the first download record, which is why that row ends in "prepare".
  const std::string padded = package + std::string(200 * 1024, '#');
  scratch::write_file(dir / "padded.bin", padded);
  // Apart from the planted defect, the rows are kept valid. The first row, for example, uses a
  // genuine signature but serves a body with one more line, and the server error comes with the
  // correct package as its body.
  const Case cases[] = {
      {"a bad signature", good, fake::Reply{.body = package + "# appended\n"}, verified},
      {"a wrong key id", publisher.signature(package, "0.1.28", {.key_id = foreign.key_id}),
       fake::Reply{.body = package}, verified},
      {"a trusted comment naming another version", publisher.signature(package, "0.1.29"),
       fake::Reply{.body = package}, verified},
      {"a truncated package",
       good,
       fake::Reply{.stream_file = dir / "package.bin", .cut_after = 8},
       {"prepare", "download"}},
      {"a server error", good, fake::Reply{.status = 500, .body = package}, {"prepare"}},
      // Correctly signed, yet longer than the feed said: the download stops at the size given.
      {"a body longer than the feed's size",
       publisher.signature(padded, "0.1.28"),
       fake::Reply{.stream_file = dir / "padded.bin", .chunked = true},
       {"prepare", "download"},
       100 * 1024},
      {"a declared length beyond the feed's size",
       publisher.signature(padded, "0.1.28"),
       fake::Reply{.body = padded},
       {"prepare"},
       100 * 1024},
  };
  for (const auto& c : cases) {
    // Feed and package are both replaced for each row, so nothing served for the previous one is
    // left.
    publisher.serve_feed(
        update_feed::Publisher::feed("0.1.28", publisher.package_url(), c.signature, c.size_hint));
    publisher.serve_package(c.reply);
    std::vector<download::Progress> records;
    const auto outcome = update(records);
    EXPECT_EQ(outcome.error(), kDownloadFailed) << c.name;
    EXPECT_EQ(phases_of(records), c.phases) << c.name;
    expect_released(c.name);
    EXPECT_EQ(scratch::read_file(executable), kOldLauncher) << c.name;
    EXPECT_EQ(names_in(executable.parent_path()), std::vector<std::string>{"quorvanta-launcher"})
        << c.name << ": no temporary file is left beside the launcher";
  }
  EXPECT_EQ(host.restarts.load(), 0);
}

TEST_F(LauncherUpdateCommands, UpdateGivesItsSentenceForEachEarlierFailure) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string sentence;
  };
  // The rows run in this order and build on each other: the second puts back the key that the
  // first one spoiled. The last one needs a working feed and package to get as far as the install.
  const Case cases[] = {
      {"no usable update key",
       [&] {
         auto settings = publisher.settings();
         // Valid base64 whose contents are no key, so the failure comes from reading the key and
         // not from decoding the text.
         settings.update_pubkey = minisign_test::base64("no key");
         config::replace_settings_for_tests(settings);
       },
       "Cannot initialize the launcher updater."},
      {"a feed server error",
       [&] {
         config::replace_settings_for_tests(publisher.settings());
         publisher.serve_feed(fake::Reply{.status = 502});
       },
       "Cannot check launcher updates. Check your connection and retry."},
      {"a launcher that cannot be replaced",
       [&] {
         publisher.offer("0.1.28");
         // A folder with something in it can be neither opened for writing nor removed as a file
         // would be, so the temporary name stays blocked.
         std::filesystem::create_directories(executable.parent_path() / ".quorvanta-launcher.next" / "x");
       },
       kInstallFailed},
  };
  for (const auto& c : cases) {
    c.arrange();
    std::vector<download::Progress> records;
    EXPECT_EQ(update(records).error(), c.sentence) << c.name;
    expect_released(c.name);
    EXPECT_EQ(scratch::read_file(executable), kOldLauncher) << c.name;
  }
  EXPECT_EQ(host.restarts.load(), 0);
}

TEST_F(LauncherUpdateCommands, UpdateIntoAFolderTheUserCannotWriteFailsAndChangesNothing) {
  publisher.offer("0.1.28");
  const auto folder = executable.parent_path();
  std::vector<download::Progress> records;
  // Needs a value before the inner scope assigns the real one. Should the update not run, this
  // sentence would show up in the comparison below.
  Result<std::string> outcome = fail("The update did not run.");
  {
    // Destroyed in reverse order: the thread gets its capabilities back first, then the folder
    // becomes writable.
    const ReadOnlyFolder read_only(folder);
    const OrdinaryFileAccess ordinary;
    ASSERT_EQ(platform::files::metadata_follow(executable).kind, platform::files::Kind::regular)
        << "the ordinary user sees the launcher";
    // Confirms the setup before relying on it. With root's usual rights the file would be created
    // in spite of mode 0555, and the update would then succeed.
    ASSERT_EQ(platform::files::create_for_writing(folder / "probe").error, EACCES)
        << "the ordinary user cannot add a file beside it";
    // Runs on this thread because the lowered capabilities belong to it.
    outcome = update(records);
  }
  EXPECT_EQ(outcome.error(), kInstallFailed);
  // Reaching "activate" shows that the package was fetched and verified first, so the unwritable
  // folder is what made it fail.
  EXPECT_EQ(phases_of(records), (std::vector<std::string>{"prepare", "download", "verify", "activate"}));
  expect_released("an unwritable folder");
  EXPECT_EQ(scratch::read_file(executable), kOldLauncher);
  EXPECT_EQ(std::filesystem::status(executable).permissions(), std::filesystem::perms(0755));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"quorvanta-launcher"});
  EXPECT_EQ(host.restarts.load(), 0);
}

TEST_F(LauncherUpdateCommands, UpdateIsRefusedByTheGuardAndChangesNothing) {
  publisher.offer("0.1.28");
  // Only running is set, so that the refusal can be told apart from the one for a busy backend
  // further down.
  backend->running = true;
  auto reply = harness::call(context, "update_launcher");
  EXPECT_EQ(reply.error(), "Close the game before updating or verifying files.");
  // A refused command must not have taken busy on its way out, or later operations would be turned
  // away.
  EXPECT_FALSE(backend->busy.load());
  EXPECT_FALSE(backend->data()->progress);

  backend->running = false;
  backend->busy = true;
  reply = harness::call(context, "update_launcher");
  EXPECT_EQ(reply.error(), "Another operation is in progress.");
  EXPECT_TRUE(backend->busy.load()) << "busy still belongs to the other operation";
  EXPECT_FALSE(backend->data()->progress);
  // Covers both refusals: the guard comes before any network access.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(scratch::read_file(executable), kOldLauncher);
}

TEST_F(LauncherUpdateCommands, ASecondUpdateIsRefusedWhileTheFirstRuns) {
  publisher.offer("0.1.28");
  const auto feed = update_feed::Publisher::feed("0.1.28", publisher.package_url(),
                                                 publisher.signature(update_feed::new_package, "0.1.28"));
  const auto held = HeldFeed::serve(service, feed);  // the first update's check waits

  std::thread first([&] { (void)harness::call(context, "update_launcher"); });
  // Once the feed request has arrived, the first update is past the guard and owns busy. Without
  // this wait the second call might get there first.
  held->arrived.get_future().wait();
  EXPECT_EQ(backend->data()->progress, (download::Progress{.phase = "prepare"}));
  EXPECT_EQ(harness::call(context, "update_launcher").error(), "Another operation is in progress.");
  // Not blocked, because only the first feed request is held and this one is the second.
  const auto check = harness::call(context, "check_launcher_update");
  EXPECT_TRUE(check.ok()) << check.error();
  EXPECT_TRUE(backend->busy.load());
  // Must come before the join, since the first update cannot end while its feed request is held.
  held->release.set_value();
  first.join();
  EXPECT_EQ(host.restarts.load(), 1);
  EXPECT_EQ(scratch::read_file(executable), update_feed::new_package);
}

// The kernel lists one entry per thread of the process in this folder, so their number is the
// thread count.
int thread_count() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

TEST_F(LauncherUpdateCommands, ConcurrentChecksShareTheOneInFlight) {
  constexpr int kCalls = 100;
  const auto feed = update_feed::Publisher::feed(
      "0.1.28", publisher.package_url(), publisher.signature(update_feed::new_package, "0.1.28"), 777);
  const auto held = HeldFeed::serve(service, feed);  // the first check waits until every call has come

  struct Answers {
    std::mutex mutex;
    std::condition_variable all_in;
    std::vector<std::string> texts;
  };
  auto shared = std::make_shared<Answers>();  // outlives the test should an answer come late
  auto& answers = *shared;
  const int threads_before = thread_count();
  for (int i = 0; i < kCalls; ++i) {
    // Uses the dispatcher's callback form, which lets the loop go on while the answers are
    // outstanding. A call that waited for its answer would hang on the first one, as the feed is
    // held.
    const bool handled = commands::dispatch_command(
        context, "check_launcher_update", json::object(), [shared](Result<nlohmann::ordered_json> reply) {
          std::lock_guard lock(shared->mutex);
          shared->texts.push_back(reply ? reply->dump() : "error: " + reply.error());
          shared->all_in.notify_all();
        });
    ASSERT_TRUE(handled);
  }
  const auto answered = [&] {
    std::lock_guard lock(answers.mutex);
    return std::to_string(answers.texts.size()) + " of " + std::to_string(kCalls) + " calls answered" +
           (answers.texts.empty() ? std::string() : ", the first with " + answers.texts.front());
  };
  if (held->arrived.get_future().wait_for(wait_bound::broken_case) != std::future_status::ready) {
    // Lets the route go before leaving the test, because a request arriving late would otherwise
    // wait at the gate without end.
    held->release.set_value();
    FAIL() << "the feed was never asked; " << answered();
  }
  // Counted while the feed is held and the 100 calls are still open, the moment at which a thread
  // per call would show.
  const int threads_during = thread_count();
  held->release.set_value();
  {
    std::unique_lock lock(answers.mutex);
    // The predicate is also tested before waiting, so answers that came in before this point are
    // not missed.
    ASSERT_TRUE(answers.all_in.wait_for(lock, wait_bound::broken_case,
                                        [&] { return answers.texts.size() == kCalls; }))
        << answers.texts.size() << " of " << kCalls << " calls answered after the feed's reply";
  }
  EXPECT_EQ(held->requests.load(), 1);
  // Leaves room for a few helper threads of the check or the host, yet far less than 100 calls
  // would need with one each.
  EXPECT_LT(threads_during - threads_before, 5)
      << threads_before << " threads before the calls and " << threads_during
      << " while the check was held: one thread per call";
  for (const auto& text : answers.texts) EXPECT_EQ(text, R"({"version":"0.1.28","bytes":777})");

  // Once it has ended, the next call checks anew.
  const auto next = harness::call(context, "check_launcher_update");
  ASSERT_TRUE(next.ok()) << next.error();
  // The same answer as above with its keys the other way round: harness::call gives a sorted JSON
  // object, while the dispatcher's own reply is ordered and keeps version first.
  EXPECT_EQ(next->dump(), R"({"bytes":777,"version":"0.1.28"})");
  EXPECT_EQ(held->requests.load(), 2);
}

TEST_F(LauncherUpdateCommands, AStalledUpdateHoldsNoWorkerOfTheBlockingPool) {
  struct Case {
    std::string name;
    std::string command;
    std::string stalled_path;
    fake::Reply reply;  // what the stalled request gets once it is let go
  };
  const auto feed = update_feed::Publisher::feed("0.1.28", publisher.package_url(),
                                                 publisher.signature(update_feed::new_package, "0.1.28"));
  const Case cases[] = {
      {"an update stalled in its package download", "update_launcher", std::string(update_feed::package_path),
       fake::Reply{.body = std::string(update_feed::new_package)}},
      {"a check stalled in its feed read", "check_launcher_update", std::string(self_update::feed_path),
       fake::Reply{.body = feed.dump()}},
  };
  harness::serve_realm(service, realm::Realm::Tessivar, 3);
  for (const auto& c : cases) {
    // Renews both routes in each round, so the gated route of the previous round is replaced
    // before a new gate is put on one of them.
    publisher.offer("0.1.28");
    // Shared with the route, which stays installed after this case.
    struct Gate {
      std::promise<void> arrived, release;
      std::shared_future<void> released = release.get_future().share();
    };
    auto gate = std::make_shared<Gate>();
    service.route("GET", c.stalled_path, [gate, reply = c.reply](const fake::Request&) {
      // The promise can be set once, so a gate is made for a single request.
      gate->arrived.set_value();
      gate->released.wait();
      return reply;
    });
    // Declared outside the stalled thread and destroyed after it has been joined, as the command
    // may use the pool until it ends.
    OneWorkerHost pool;
    const commands::CommandContext pooled{backend, &pool};
    std::thread stalled([&] { (void)harness::dispatch(pooled, c.command); });
    gate->arrived.get_future().wait();

    // Read after the stalled request has arrived. By then the command is in its network wait, so a
    // job it needed for that would already be counted.
    const bool pool_untouched = pool.posted() == 0;
    EXPECT_TRUE(pool_untouched) << c.name << " took a worker of the blocking pool";
    if (pool_untouched) {  // else the refresh would wait behind the stalled job
      // Goes through the same pool of one worker, so it can answer only if the stalled command has
      // left that worker free.
      const auto refreshed = harness::call(pooled, "refresh");
      EXPECT_TRUE(refreshed.ok()) << c.name << ": " << refreshed.error();
    }
    // Let go before the join, as the stalled thread returns only after its request is answered.
    gate->release.set_value();
    stalled.join();
  }
}

// ---- the built driver trusts the build's test update key -----------------------------------

// Runs a copy of the headless driver (an install replaces the running executable, so never the
// built one) with `input` as its standard input; gives its exit code and standard output.
struct DriverRun {
  // Stays -1 when the process could not be started, and is set to -1 when a signal ended it.
  int exit_code = -1;
  std::string output;
};

DriverRun run_driver_copy(const std::filesystem::path& copy, const std::filesystem::path& root,
                          const std::string& input, const driver_process::DriverOriginHost& origin) {
  const auto input_file = root.parent_path() / "driver-input.jsonl";
  const auto output_file = root.parent_path() / "driver-output.jsonl";
  scratch::write_file(input_file, input);
  std::vector<std::string> argv_text{copy.string(), "--root", root.string(), "--no-session-restore"};
  std::vector<char*> argv;
  // Stores pointers into the strings of argv_text, so that vector must not change from here until
  // the spawn. The list ends with a null pointer, as posix_spawn requires.
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is a file, so the driver meets its end after the requests and does not wait for
  // more.
  posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
  // Truncating matters because a second run with the same root writes to the same file, and old
  // output would be taken for new.
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = -1;
  const driver_process::ChildEnvironment environment({origin.environment()});
  // posix_spawn returns the error number itself. The file actions are released in both cases
  // before the result is looked at.
  const int error = posix_spawn(&child, copy.c_str(), &actions, nullptr, argv.data(), environment.get());
  posix_spawn_file_actions_destroy(&actions);
  DriverRun run;
  if (error != 0) return run;
  int status = 0;
  // A signal may interrupt the wait while the child is still running, so that case is tried again.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = scratch::read_file(output_file);
  return run;
}

TEST(LauncherUpdateDriver, TheDriverInstallsOnlyPackagesSignedWithTheBuildsTestKey) {
  const auto build_key = minisign_test::parse_secret_key_text(
      scratch::read_file(std::filesystem::path(QV_BINARY_DIR) / "test-update-key" / "update.key"));
  ASSERT_TRUE(build_key) << "the build's test update key is missing";
  scratch::Dir dir;
  const auto copy = dir / "bin" / "quorvanta-driver";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(std::filesystem::path(QV_BINARY_DIR) / "quorvanta-driver", copy);
  const std::string original = scratch::read_file(copy);
  driver_process::DriverOriginHost origin;
  const std::string request = R"({"id":1,"command":"update_launcher"})"
                              "\n";

  // Signed with another key: refused, the copy kept.
  update_feed::Publisher stranger{origin.host()};
  stranger.offer("0.1.28");
  // The refused run has to come first: after a successful install the copy is no longer the driver
  // but the package.
  auto run = run_driver_copy(copy, dir / "data", request, origin);
  // A refused update is an ordinary reply, so the driver still ends normally at the end of its
  // input.
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.output.find(kDownloadFailed), std::string::npos) << run.output;
  EXPECT_EQ(scratch::read_file(copy), original);

  // Signed with the build's key: installed, and the driver restarts (ends) without answering.
  update_feed::Publisher build{origin.host(), *build_key};
  // Uses the same host as the other publisher, so this offer takes the place of the one signed
  // with the wrong key.
  build.offer("0.1.28");
  run = run_driver_copy(copy, dir / "data", request, origin);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(scratch::read_file(copy), update_feed::new_package);
}

// ---- two launchers of one executable updating it at once ----------------------------------------

// Holds a driver's flush of one file (tests/support/preload/fsync_gate.cpp): the driver opens the
// FIFO when it reaches the flush and waits there until the test lets it go or ends.
class FlushGate {
 public:
  explicit FlushGate(std::filesystem::path fifo) : fifo_(std::move(fifo)) {
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("cannot make the flush gate");
    // ld.so splits LD_PRELOAD at spaces and colons, which the build folder's path (and the temporary
    // folder's) may hold. The library is opened without close-on-exec, so a driver started now
    // inherits this descriptor, and is preloaded as /proc/self/fd/N: a name that is the same
    // digits whatever the folders are called.
    library_ = ::open(QV_FSYNC_GATE_LIBRARY, O_RDONLY);
    if (library_ < 0) throw std::runtime_error("cannot open the flush gate library");
  }
  ~FlushGate() {
    // Frees a driver waiting at the gate even when the test left early through a failed assertion.
    release();
    ::close(library_);
  }
  FlushGate(const FlushGate&) = delete;
  FlushGate& operator=(const FlushGate&) = delete;

  // What makes a driver wait at this gate before it flushes `file`.
  std::vector<std::string> environment(const std::filesystem::path& file) const {
    // With descriptor 7, for example, the preload name is /proc/self/fd/7. It is resolved in the
    // driver, which must have inherited the descriptor, so the gate has to exist before that
    // driver starts.
    return {"LD_PRELOAD=/proc/self/fd/" + std::to_string(library_), "QV_FSYNC_GATE_FIFO=" + fifo_.string(),
            "QV_FSYNC_GATE_FILE=" + file.string()};
  }

  // Whether the driver reached the flush within `timeout`: it holds the FIFO's reading end.
  bool reached(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (writer_ < 0) {
      // Opening a FIFO for writing without blocking fails with ENXIO until some process has it
      // open for reading, so success is itself the sign that the driver has arrived. Close-on-exec
      // keeps the writing end out of drivers started later.
      writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer_ >= 0) break;
      // Errors other than ENXIO do not mean "not yet", so they end the wait at once.
      if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Lets the flush go on.
  void release() {
    // Does nothing before the driver has been seen at the gate or after a former release, so the
    // test and the destructor may both call it.
    if (writer_ < 0) return;
    (void)!::write(writer_, "x", 1);
    ::close(writer_);
    writer_ = -1;
  }

 private:
  std::filesystem::path fifo_;
  int library_ = -1;
  int writer_ = -1;
};

// Keeps a package download in its middle until the test lets it go (at most the wait bound).
// Shared with the route; let go when the test's handle goes, whatever happened.
struct HeldDownload {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> open{false};

  void let_go() {
    // The exchange lets just one caller set the promise. The test and the handle's destructor both
    // come through here, and setting it twice would throw.
    if (!open.exchange(true)) release.set_value();
  }
  std::function<void()> hold() {
    // Captures a copy of the shared future and not this object, so the returned function does not
    // depend on the object's lifetime.
    return [released = released] { released.wait_for(wait_bound::broken_case); };
  }
};

struct LetGo {
  std::shared_ptr<HeldDownload> held = std::make_shared<HeldDownload>();
  // Runs also when a failed assertion returns from the test, so the fake host does not sit out the
  // full wait.
  ~LetGo() { held->let_go(); }
};

// A package of about a MiB, so that its download can be held in its middle.
std::string driver_package(const std::string& name) {
  // The filler of 1,048,576 equal letters follows a "#", so the shell would read it as a comment.
  // The letter is the name's first, which makes the packages "a" and "b" differ throughout.
  return "#!/bin/sh\necho 'launcher " + name + "'\n#" + std::string(1 << 20, name.front()) + "\n";
}

// What a driver's update came to: "restarted" when it ended without answering (the driver
// restarts after installing), else its answer.
std::string outcome_of(driver_process::Driver& driver, const json& id) {
  const auto reply = driver.reply_to(id);
  if (!reply) return "restarted";
  // A value is given as JSON text, so a string keeps its quotes, while an error is given as plain
  // text that can be compared with the sentences above.
  return (*reply)["ok"] == true ? (*reply)["value"].dump() : (*reply)["error"].get<std::string>();
}

// Polls the driver until its update has written a part of the package.
bool downloading(driver_process::Driver& driver) {
  const auto writing = [](const json& shown) {
    const auto& progress = shown["progress"];
    // The phase alone is not enough: with bytes counted as done, the update has begun to receive
    // its package.
    return progress.is_object() && progress["phase"] == "download" &&
           progress["done"].get<std::uint64_t>() > 0;
  };
  const json shown = driver.wait_for(writing);
  // Tests the state again, since the one handed back may not satisfy the condition. The result is
  // returned too, so that callers can stop the test.
  EXPECT_TRUE(writing(shown)) << "no download under way: " << shown.dump();
  return writing(shown);
}

TEST(LauncherUpdateDriver, TwoLaunchersOfOneExecutableNeverInstallTheOthersFile) {
  const auto build_key = minisign_test::parse_secret_key_text(
      scratch::read_file(std::filesystem::path(QV_BINARY_DIR) / "test-update-key" / "update.key"));
  ASSERT_TRUE(build_key) << "the build's test update key is missing";
  scratch::Dir dir;
  const auto folder = std::filesystem::canonical(dir.path()) / "bin";
  const auto copy = folder / "quorvanta-driver";
  const auto next = folder / ".quorvanta-driver.next";
  driver_process::DriverOriginHost origin;
  update_feed::Publisher build{origin.host(), *build_key};
  const std::string package_a = driver_package("a"), package_b = driver_package("b");
  // Separate paths let the requests for B be counted on their own, which shows whether the second
  // update asked for its package.
  const std::string path_a = "/ryvo/website/launcher/packages/a",
                    path_b = "/ryvo/website/launcher/packages/b";
  scratch::write_file(dir / "a.bin", package_a);
  scratch::write_file(dir / "b.bin", package_b);
  // The first update is offered A; the feed offers B from just before the second one starts.
  const std::string feed_a = update_feed::Publisher::feed("0.1.28", origin.host().origin() + path_a,
                                                          build.signature(package_a, "0.1.28"))
                                 .dump();
  const std::string feed_b = update_feed::Publisher::feed("0.1.29", origin.host().origin() + path_b,
                                                          build.signature(package_b, "0.1.29"))
                                 .dump();

  // The point in the first update at which the second one starts.
  enum class Order { during_download, during_flush, after_move, after_kill };
  struct Case {
    std::string name;
    Order order;
    std::string first, second;   // what each update comes to
    std::size_t second_fetches;  // how often the second asked for its package
  };
  // A second update refused beside a running one is refused before it asks for its package.
  const Case cases[] = {
      {"the second starts during the first's download", Order::during_download, "restarted", kInstallFailed,
       0},
      {"the second starts during the first's flush", Order::during_flush, "restarted", kInstallFailed, 0},
      {"the second starts after the first's move", Order::after_move, "restarted", "restarted", 1},
      {"the second starts after the first was killed in its download", Order::after_kill, "killed",
       "restarted", 1},
  };
  int round = 0;
  for (const auto& c : cases) {
    // Starts each round from a new copy of the driver, because the round before left a package in
    // its place.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::filesystem::path(QV_BINARY_DIR) / "quorvanta-driver", copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    const auto offer = [&origin](const std::string& feed) {
      origin.host().route("GET", std::string(self_update::feed_path), fake::Reply{.body = feed});
    };
    offer(feed_a);
    const LetGo hold_a;
    // The two orders that need the first update stopped in its download. It is held after 256 KiB
    // of a package of about 1 MiB, so a part is written and the rest is still to come.
    const bool held_a = c.order == Order::during_download || c.order == Order::after_kill;
    origin.host().route("GET", path_a,
                        fake::Reply{.stream_file = dir / "a.bin",
                                    .hold_after = held_a ? 256u * 1024 : 0,
                                    .hold = held_a ? hold_a.held->hold() : nullptr});
    origin.host().route("GET", path_b, fake::Reply{.stream_file = dir / "b.bin"});
    // The host serves all the rounds, so its record is emptied for the count of requests to hold
    // for one round.
    origin.host().clear_requests();
    // The round number gives a new name each time, since mkfifo fails on one that exists.
    FlushGate gate(dir / ("flush-gate-" + std::to_string(++round)));
    // Each driver gets a data folder of its own. The executable and its folder are what they
    // share, so that is where one update has to notice the other.
    const auto root = [&](const std::string& who) {
      return std::vector<std::string>{"--root", (dir / (who + std::to_string(round))).string(),
                                      "--no-session-restore"};
    };
    // Held by a pointer so that one of the orders can kill it in the middle of the round.
    auto first = std::make_unique<driver_process::Driver>(
        root("first"), driver_process::DriverOptions{.executable = copy,
                                                     .environment = c.order == Order::during_flush
                                                                        ? gate.environment(next)
                                                                        : std::vector<std::string>{},
                                                     .service_origin = origin.origin()});
    // Started before the first update installs anything. Afterwards the path holds a shell script,
    // and starting it would no longer run a driver.
    driver_process::Driver second(root("second"), {.executable = copy, .service_origin = origin.origin()});

    std::string first_came_to, second_came_to;
    const json first_id = first->start("update_launcher");
    switch (c.order) {
      case Order::during_download: {
        ASSERT_TRUE(downloading(*first)) << c.name;
        // The first driver is already downloading A, so it has read its feed and the change
        // reaches the second one alone.
        offer(feed_b);
        // Waits for the second answer while the first is still held, so the two updates are sure
        // to overlap.
        second_came_to = outcome_of(second, second.start("update_launcher"));
        hold_a.held->let_go();
        first_came_to = outcome_of(*first, first_id);
        break;
      }
      case Order::during_flush: {
        // By now the first update has its whole package in the temporary file but has not moved it
        // into place, the moment when a second writer could swap the contents.
        ASSERT_TRUE(gate.reached(wait_bound::broken_case))
            << c.name << ": the first update never reached its flush";
        offer(feed_b);
        second_came_to = outcome_of(second, second.start("update_launcher"));
        gate.release();
        first_came_to = outcome_of(*first, first_id);
        break;
      }
      case Order::after_move: {
        first_came_to = outcome_of(*first, first_id);
        offer(feed_b);
        second_came_to = outcome_of(second, second.start("update_launcher"));
        break;
      }
      case Order::after_kill: {
        ASSERT_TRUE(downloading(*first)) << c.name;
        first.reset();  // killed where it stood
        first_came_to = "killed";
        // The driver is gone, but the host may still be holding its reply, so that is let go as
        // well.
        hold_a.held->let_go();
        // The left-over file is the point of this order: the second update must get past it and
        // install its own package.
        EXPECT_TRUE(std::filesystem::exists(next)) << c.name << ": the killed update left its file";
        offer(feed_b);
        second_came_to = outcome_of(second, second.start("update_launcher"));
        break;
      }
    }
    EXPECT_EQ(first_came_to, c.first) << c.name;
    EXPECT_EQ(second_came_to, c.second) << c.name;
    EXPECT_EQ(origin.host().requests_to(path_b).size(), c.second_fetches) << c.name;
    // Empty after the kill, when there is no process left to end in an orderly way.
    if (first) {
      EXPECT_EQ(first->finish(), 0) << c.name;
    }
    EXPECT_EQ(second.finish(), 0) << c.name;

    const bool second_installed = c.second == "restarted";
    const std::string installed = scratch::read_file(copy);
    // Turns the contents into a short name, so that a failure does not print a package of a MiB.
    const std::string holds = installed == package_a   ? "package A"
                              : installed == package_b ? "package B"
                                                       : std::to_string(installed.size()) + " other bytes";
    // When the second update was refused, A must be there whole. When it installed, B must be
    // there, even after the first had installed A.
    EXPECT_EQ(holds, second_installed ? "package B" : "package A") << c.name;
    EXPECT_EQ(std::filesystem::status(copy).permissions(), std::filesystem::perms(0755)) << c.name;
    // Neither a temporary file nor a lock may remain, including the file that the killed update
    // left behind.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"quorvanta-driver"}) << c.name;
  }
}

}  // namespace
