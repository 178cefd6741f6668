// The headless driver as a test or a script uses it: a real process fed JSON lines on its
// standard input, answering JSON lines on its standard output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver_process.hpp"
#include "scratch_dir.hpp"
#include "wait_bound.hpp"

// Starts the driver binary through `spawn_driver` and checks its replies in two ways. `run_driver`
// hands over the whole input as a file, waits for the process to exit and parses what it printed,
// which suits scripts known in advance. `LiveDriver` keeps two pipes open instead, so a test can
// send a line, read the reply and choose the next step from it. In both, the end of input is what
// lets the driver exit, so its exit code is known only after the input has been closed or used up.
extern char** environ;

namespace {

using nlohmann::json;

const std::filesystem::path driver_path = std::filesystem::path(QV_BINARY_DIR) / "quorvanta-driver";

// Starts the driver with the arguments and the given stream set-up; -1 when it cannot start.
pid_t spawn_driver(const std::vector<std::string>& args, const posix_spawn_file_actions_t& actions) {
  std::vector<std::string> argv_text{driver_path.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The pointers are taken after `argv_text` has its final size. Adding a string later could move
  // the others and leave pointers in `argv` dangling.
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  // `posix_spawn` finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  // Nothing answers at the service origin of these drivers.
  static const fake::HeldPort refusing_origin;
  const driver_process::ChildEnvironment environment(
      {std::string(fake::service_origin_variable) + "=" + refusing_origin.origin()});
  pid_t child = -1;
  // `posix_spawn` returns the error number itself, with zero for success, so the result is
  // compared with 0 and not with -1.
  if (posix_spawn(&child, driver_path.c_str(), &actions, nullptr, argv.data(), environment.get()) != 0) {
    ADD_FAILURE() << "cannot start " << driver_path;
    return -1;
  }
  return child;
}

// `exit_code` stays -1 when the driver could not start or was ended by a signal. `output` keeps
// the raw text beside the parsed replies, for failure messages and for checks on the exact
// spelling.
struct DriverRun {
  int exit_code = -1;
  std::vector<json> replies;
  std::string output;
};

// Runs the driver with the arguments, feeds it `input` and collects what it prints until it exits.
DriverRun run_driver(const std::vector<std::string>& args, const std::string& input,
                     const scratch::Dir& work) {
  const auto in_path = work / "driver-in.txt";
  const auto out_path = work / "driver-out.txt";
  // Files on both sides let the driver read to a real end of input and print any amount without
  // the test having to drain a pipe meanwhile.
  scratch::write_file(in_path, input);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions replace descriptors 0 and 1 in the child alone. Standard error is left as it is,
  // so it does not mix with the reply lines.
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t child = spawn_driver(args, actions);
  posix_spawn_file_actions_destroy(&actions);
  DriverRun run;
  if (child < 0) return run;
  int status = 0;
  // The output file is read after this wait, when the driver can no longer add to it.
  waitpid(child, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = scratch::read_file(out_path);
  std::istringstream lines(run.output);
  // Each line must be JSON by itself: `json::parse` throws on anything else, which fails the test
  // that called.
  for (std::string line; std::getline(lines, line);) run.replies.push_back(json::parse(line));
  return run;
}

TEST(Driver, AnswersASnapshotWithTheLaunchersViewAndExitsAtEndOfInput) {
  scratch::Dir work;
  const auto root = work / "data";
  const DriverRun run = run_driver({"--root", root.string(), "--no-session-restore"},
                                   R"({"id":1,"command":"snapshot","args":{}})"
                                   "\n",
                                   work);
  EXPECT_EQ(run.exit_code, 0);
  // An assertion, not an expectation, because the lines below index the first reply.
  ASSERT_EQ(run.replies.size(), 1u) << run.output;
  EXPECT_EQ(run.replies[0]["id"], 1);
  EXPECT_EQ(run.replies[0]["ok"], true);
  // The whole object is compared, so a field added to or dropped from the snapshot fails here too.
  // Key order plays no part in that comparison, which is why the raw text is checked separately
  // below.
  const json expected = json::parse(
      R"({"connecting":false,"realmHealth":{"tessivar":{"checking":false,"health":null},)"
      R"("ptr":{"checking":false,"health":null}},"switchingRealm":null,"selectedRealm":"tessivar",)"
      R"("root":")" +
      root.string() +
      R"(","account":null,"installed":null,"latest":null,"health":null,)"
      R"("servicesReady":false,"busy":false,"running":false,"progress":null,"notice":"","detail":""})");
  EXPECT_EQ(run.replies[0]["value"], expected);
  // The reply line begins with the id and the outcome, compactly written.
  EXPECT_TRUE(run.output.starts_with(R"({"id":1,"ok":true,"value":{)")) << run.output;
}

// Ten lines go in and ten replies must come out. The first three cannot be read as commands and so
// have no id to answer with; the others carry an id and are refused or carried out one by one. The
// good snapshot with id 7 comes last, to show that nothing before it stopped the driver.
TEST(Driver, AnswersBadLinesWithAnErrorAndGoesOn) {
  scratch::Dir work;
  // The NUL is added as a `std::string` of length one, since a NUL inside a literal would end the
  // text when it is converted from a C string. The line for id 8 nests 100000 arrays.
  const DriverRun run = run_driver({"--root", (work / "data").string(), "--no-session-restore"},
                                   "this is not json\n"
                                   "[1,2]\n"
                                   R"({"id":9,"command":"snapshot","args":{}})" +
                                       std::string(1, '\0') + "junk\n" +
                                       R"({"id":2,"command":"Snapshot"})"
                                       "\n"
                                       R"({"id":3,"command":"select_realm","args":{"realm":"mars"}})"
                                       "\n"
                                       R"({"id":4,"driver":"pick","folder":"relative/path"})"
                                       "\n"
                                       R"({"id":5,"driver":"pick","folder":null})"
                                       "\n"
                                       R"({"id":6,"command":"open_folder","args":{"folder":"cache"}})"
                                       "\n"
                                       R"({"id":8,"command":"select_realm","args":{"realm":)" +
                                       std::string(100000, '[') + std::string(100000, ']') +
                                       "}}\n"
                                       R"({"id":7,"command":"snapshot"})"
                                       "\n",
                                   work);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.replies.size(), 10u) << run.output;
  // The unreadable lines are told apart by position, as their ids are null.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(run.replies[i]["id"].is_null());
    EXPECT_EQ(run.replies[i]["ok"], false);
  }
  // Finds a reply by id, so the checks do not depend on the order of the later replies. A missing
  // id gives null, which the check for id 9 relies on.
  const auto reply_of = [&](int id) {
    for (const auto& reply : run.replies) {
      if (reply["id"] == id) return reply;
    }
    return json();
  };
  EXPECT_EQ(reply_of(2)["ok"], false);
  EXPECT_EQ(reply_of(3)["ok"], false);
  EXPECT_NE(reply_of(3)["error"].get<std::string>().find("\"realm\""), std::string::npos);
  EXPECT_EQ(reply_of(4)["ok"], false);
  EXPECT_EQ(reply_of(5), json::parse(R"({"id":5,"ok":true,"value":null})"));
  EXPECT_EQ(reply_of(6)["error"], "Unknown launcher folder.");
  EXPECT_EQ(reply_of(8),
            json::parse(R"({"id":8,"ok":false,)"
                        R"("error":"The arguments of \"select_realm\" are nested too deeply."})"));
  EXPECT_EQ(reply_of(7)["ok"], true);
  // Id 9 would turn up here if the driver had cut the line at the NUL and run the valid command
  // before it.
  EXPECT_TRUE(reply_of(9).is_null()) << "a line with a NUL was carried out";
}

TEST(Driver, WaitsForTaskRepliesBeforeExiting) {
  scratch::Dir work;
  // Nothing listens at the driver's service origin in this test, so the diagnostics task
  // answers with its failed lines, after the input has already ended.
  const DriverRun run = run_driver({"--root", (work / "data").string(), "--no-session-restore"},
                                   R"({"id":"diag","command":"diagnostics"})"
                                   "\n",
                                   work);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.replies.size(), 1u) << run.output;
  EXPECT_EQ(run.replies[0]["id"], "diag");
  ASSERT_EQ(run.replies[0]["value"].size(), 3u);
  EXPECT_EQ(run.replies[0]["value"][2]["detail"], "Game not installed");
}

// A driver process the test talks to line by line while it runs.
class LiveDriver {
 public:
  // If the pipes cannot be made, the members keep their -1 values and the failure is recorded in
  // the test.
  explicit LiveDriver(const std::vector<std::string>& args) {
    int to_driver[2];
    int from_driver[2];
    // Close-on-exec keeps the original pipe ends out of the driver. Otherwise it would inherit the
    // write end of its own input and never see that input end.
    if (::pipe2(to_driver, O_CLOEXEC) != 0 || ::pipe2(from_driver, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by `dup2` do not carry the close-on-exec flag, so descriptors 0 and 1
    // survive into the driver.
    posix_spawn_file_actions_adddup2(&actions, to_driver[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_driver[1], 1);
    child_ = spawn_driver(args, actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_driver[0]);
    ::close(from_driver[1]);
    input_ = to_driver[1];
    output_ = from_driver[0];
  }
  ~LiveDriver() {
    // `finish` sets `input_` to -1, so a driver the test has already finished is not waited for
    // twice.
    if (input_ >= 0) finish();
    ::close(output_);
  }

  void send(const json& line) {
    // `dump` without an indent writes no line breaks and escapes those inside strings, so one
    // message is exactly one line.
    const std::string text = line.dump() + "\n";
    EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next reply line, or null when none comes within the wait bound.
  json next_reply() {
    // The deadline is fixed once and each `poll` gets what is left of it, so a reply arriving in
    // small pieces cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait_bound::broken_case;
    // A full line left over from an earlier read is returned without touching the pipe.
    while (buffered_.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[4096];
      const ssize_t count = ::read(output_, chunk, sizeof chunk);
      // Zero means the driver has closed its output, so no further reply can come.
      if (count <= 0) return nullptr;
      buffered_.append(chunk, static_cast<std::size_t>(count));
    }
    const auto end = buffered_.find('\n');
    const json reply = json::parse(buffered_.substr(0, end));
    // Removes the line and its newline and keeps the rest: if one read brought a reply and half of
    // the next, the half waits in `buffered_` for the following call.
    buffered_.erase(0, end + 1);
    return reply;
  }

  // Takes the next line as the answer without comparing ids, so no earlier reply may still be
  // outstanding.
  json call(const json& line) {
    send(line);
    return next_reply();
  }

  // Polls the snapshot until the launcher is no longer busy (bounded); null when it stays busy or
  // stops answering.
  json idle_snapshot() {
    json idle;
    wait_bound::until(
        [&] {
          const json reply = call({{"id", "poll"}, {"command", "snapshot"}});
          // Null means the driver gave no answer in time or closed its output; polling stops and
          // `idle` stays null.
          if (reply.is_null()) return true;
          if (!reply["value"]["busy"].get<bool>()) idle = reply["value"];
          return !idle.is_null();
        },
        std::chrono::milliseconds(25));
    return idle;
  }

  // Closing the input comes first: the driver runs until its input ends, so waiting before that
  // would block for ever. Gives -1 if the driver never started or was ended by a signal.
  int finish() {
    ::close(input_);
    input_ = -1;
    if (child_ < 0) return -1;
    int status = 0;
    ::waitpid(child_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t child_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

// A `pick` line queues the answer that the next `choose_install_folder` receives, in place of a
// dialog. Both commands reply with null, so the outcome is read from the snapshot once the
// launcher is idle.
TEST(Driver, AnswersFolderPicksFromItsQueue) {
  scratch::Dir work;
  LiveDriver driver({"--root", (work / "data").string(), "--no-session-restore"});

  EXPECT_EQ(driver.call({{"id", 1}, {"driver", "pick"}, {"folder", (work / "games").string()}}),
            json::parse(R"({"id":1,"ok":true,"value":null})"));
  EXPECT_EQ(driver.call({{"id", 2}, {"command", "choose_install_folder"}}),
            json::parse(R"({"id":2,"ok":true,"value":null})"));
  json shown = driver.idle_snapshot();
  EXPECT_EQ(shown["notice"], "Installation folder selected. Install or launch the game here.");
  EXPECT_EQ(shown["root"], (work / "games/Quorvanta").string());

  // A null folder stands for a cancelled dialog: the notice changes but the root chosen before
  // stays.
  EXPECT_EQ(driver.call({{"id", 3}, {"driver", "pick"}, {"folder", nullptr}})["ok"], true);
  EXPECT_EQ(driver.call({{"id", 4}, {"command", "choose_install_folder"}})["ok"], true);
  shown = driver.idle_snapshot();
  EXPECT_EQ(shown["notice"], "Folder selection cancelled");
  EXPECT_EQ(shown["root"], (work / "games/Quorvanta").string());
  EXPECT_EQ(driver.finish(), 0);
}

TEST(Driver, EndsStartUpWithoutADataFolder) {
  scratch::Dir work;
  // The values are copied before `unsetenv`, and `had` tells an unset variable from an empty one,
  // so the restore does not create a variable that was not there.
  const std::string old = std::getenv("LOCALAPPDATA") ? std::getenv("LOCALAPPDATA") : "";
  const bool had = std::getenv("LOCALAPPDATA") != nullptr;
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const bool had_home = std::getenv("HOME") != nullptr;
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("HOME");  // HOME would give the desktop's local data folder
  const DriverRun run = run_driver({"--no-session-restore"}, "", work);
  // Restored before the checks, so that later tests in this process find their environment again
  // whatever the outcome.
  if (had) ::setenv("LOCALAPPDATA", old.c_str(), 1);
  if (had_home) ::setenv("HOME", old_home.c_str(), 1);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(run.replies.empty());
}

}  // namespace
