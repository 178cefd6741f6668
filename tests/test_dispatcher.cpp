// The command dispatcher: which names it handles, how it resolves arguments, and how it answers
// when a task never produces a result. Nothing here reaches the network or the credential store.

#include "main/dispatcher.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "command_harness.hpp"
#include "desktop_state.hpp"
#include "scratch_dir.hpp"

namespace {

using nlohmann::json;

// Each test gets its own folder, state and host. The member order matters: the backend is built
// from the folder's path, and the context refers to the backend and the host, so both must exist
// before it.
class Dispatcher : public testing::Test {
 protected:
  void SetUp() override {
    // The game settings commands read below LOCALAPPDATA; keep them inside the scratch folder.
    ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
  }

  scratch::Dir dir;
  std::shared_ptr<desktop_state::Backend> backend =
      std::make_shared<desktop_state::Backend>(dir.path(), desktop_state::Data{});
  harness::TestHost host;
  // The context holds a bare pointer to the host. Being declared last, it is destroyed first and
  // never outlives what it points to.
  commands::CommandContext context{backend, &host};
};

// Names are compared as they stand, with case, spaces and separators counting. An unknown name is
// reported as not handled and gets no reply at all, which differs from a handled command that
// answers with an error.
TEST_F(Dispatcher, HandlesOnlyTheExactNames) {
  for (const char* name : {"Snapshot", "snapshot ", " snapshot", "", "open_folders", "signIn", "SIGN_OUT"}) {
    const auto outcome = harness::dispatch(context, name);
    EXPECT_FALSE(outcome.handled) << '"' << name << '"';
    EXPECT_EQ(outcome.replies, 0) << '"' << name << '"';
  }
}

TEST_F(Dispatcher, AnswersTheSnapshotWithTheFifteenKeys) {
  // The snapshot takes no arguments, so the realm passed here must have no effect: the answer
  // below still shows tessivar.
  const auto reply = harness::call(context, "snapshot", {{"realm", "ptr"}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_TRUE(reply->is_object());
  EXPECT_EQ(reply->size(), 15u);
  EXPECT_EQ((*reply)["selectedRealm"], "tessivar");
  EXPECT_EQ((*reply)["root"], dir.path().string());
}

TEST_F(Dispatcher, SendsTheSnapshotKeysInTheirFixedOrder) {
  const auto outcome = harness::dispatch(context, "snapshot");
  ASSERT_TRUE(outcome.reply && outcome.reply->ok());
  // The raw reply text is parsed into an ordered object because the plain `json` type sorts its
  // keys and would hide the order in which they were sent.
  const auto sent = nlohmann::ordered_json::parse(outcome.reply_text);
  std::vector<std::string> keys;
  for (const auto& item : sent.items()) keys.push_back(item.key());
  const std::vector<std::string> expected{"connecting", "realmHealth",   "switchingRealm", "selectedRealm",
                                          "root",       "account",       "installed",      "latest",
                                          "health",     "servicesReady", "busy",           "running",
                                          "progress",   "notice",        "detail"};
  EXPECT_EQ(keys, expected);
}

// Null and an array would be refused by a command that looks up a key, but a command without
// parameters must not inspect them.
TEST_F(Dispatcher, IgnoresArgumentsThatAreNotAnObjectWhereNoneAreNeeded) {
  EXPECT_TRUE(harness::call(context, "snapshot", json(nullptr)).ok());
  EXPECT_TRUE(harness::call(context, "snapshot", json::array({1, 2})).ok());
}

// Types and realm names are checked strictly: the string "true" is not a boolean, "PTR" is not a
// realm, and " ptr" is not trimmed. The error quotes the command and the key so the caller can
// find the mistake.
TEST_F(Dispatcher, RefusesBadArgumentsNamingTheCommandAndTheKeyButNotTheValue) {
  struct Case {
    std::string command;
    json args;
    std::string key;
  };
  const Case cases[] = {
      {"sign_in", {{"username", "Vega"}, {"password", "hunter2-secret"}}, "remember"},
      {"sign_in", {{"username", "Vega"}, {"password", "hunter2-secret"}, {"remember", "true"}}, "remember"},
      {"sign_in", {{"username", 5}, {"password", "hunter2-secret"}, {"remember", true}}, "username"},
      {"sign_in", {{"username", "Vega"}, {"remember", true}}, "password"},
      {"select_realm", {{"realm", "PTR"}}, "realm"},
      {"select_realm", {{"realm", "hunter2-secret"}}, "realm"},
      {"select_realm", {{"realm", 1}}, "realm"},
      {"select_realm", json::object(), "realm"},
      {"profile_portrait", {{"realm", "tessivar"}}, "username"},
      {"profile_portrait", {{"realm", " ptr"}, {"username", "Vega"}}, "realm"},
      {"open_folder", {{"folder", 3}}, "folder"},
      {"save_game_settings", {{"changes", json::array()}, {"expected", json::object()}}, "changes"},
      {"save_game_settings", {{"changes", json::object()}}, "expected"},
  };
  for (const Case& c : cases) {
    const auto reply = harness::call(context, c.command, c.args);
    ASSERT_FALSE(reply.ok()) << c.command << ' ' << c.args.dump();
    EXPECT_NE(reply.error().find('"' + c.command + '"'), std::string::npos) << reply.error();
    EXPECT_NE(reply.error().find('"' + c.key + '"'), std::string::npos) << reply.error();
    // The marker text stands both in passwords that are well formed and in a realm that is itself
    // the bad value, so neither kind may be echoed back.
    EXPECT_EQ(reply.error().find("hunter2"), std::string::npos) << reply.error();
    EXPECT_EQ(reply.error().back(), '.');
    // Arguments are resolved before the guard is taken, so a refused call leaves nothing to give
    // back.
    EXPECT_FALSE(backend->busy) << c.command;
    EXPECT_FALSE(backend->data()->switching_realm.has_value());
  }
  // The settings save was refused before its folder was even looked for.
  EXPECT_FALSE(std::filesystem::exists(dir / "local"));
}

// The dispatcher asks only that the folder be a string; which names exist is the command's own
// decision. That is why the error here is a fixed sentence, unlike the one for a number, which
// names the key.
TEST_F(Dispatcher, LeavesAnUnknownFolderToTheCommandItself) {
  for (const char* folder : {"Install", "LOGS", "cache", ""}) {
    const auto reply = harness::call(context, "open_folder", {{"folder", folder}});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Unknown launcher folder.");
  }
  // A refused name must not create a folder on the way.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(Dispatcher, AnswersTasksTheRuntimeDroppedWithTheirFailureText) {
  // Set before the first dispatch, so no case gets a result from its job. The reply has to come
  // from the loss of the job itself, or the page would wait for ever.
  host.drop_jobs();
  struct Case {
    std::string command;
    json args;
    std::string text;
  };
  const Case cases[] = {
      {"refresh", json::object(), "Update check failed."},
      {"select_realm", {{"realm", "ptr"}}, "Realm selection failed."},
      {"sign_in", {{"username", "Vega"}, {"password", "pw"}, {"remember", true}}, "Sign-in task failed."},
      {"diagnostics", json::object(), "Diagnostics task failed."},
  };
  for (const Case& c : cases) {
    const auto outcome = harness::dispatch(context, c.command, c.args);
    ASSERT_TRUE(outcome.handled);
    ASSERT_TRUE(outcome.reply.has_value()) << c.command;
    // The failure text must be the single answer: neither silence nor a second reply is
    // acceptable.
    EXPECT_EQ(outcome.replies, 1);
    EXPECT_EQ(outcome.reply->error(), c.text);
    // An operation that took the guard gives it back when its job is lost.
    EXPECT_FALSE(backend->busy) << c.command;
    auto data = backend->data();
    EXPECT_FALSE(data->switching_realm.has_value());
    // For the realm case this shows that a lost job changes nothing lasting: the pending switch is
    // cleared and the old realm stays selected.
    EXPECT_EQ(data->selected_realm, realm::Realm::Tessivar);
  }
}

// With no host there is nobody to run the task. The caller gets the same text as for a dropped
// job, so both kinds of loss look alike to it.
TEST_F(Dispatcher, AnswersTasksWithTheirFailureTextWithoutAHost) {
  const commands::CommandContext no_host{backend, nullptr};
  const auto reply = harness::call(no_host, "refresh");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Update check failed.");
}

// The guarded commands share the two sentences of the guard, one for each flag. Signing out uses
// one sentence of its own for both flags.
TEST_F(Dispatcher, RefusesGuardedCommandsWhileBusyOrRunning) {
  struct Case {
    bool busy;
    bool running;
    std::string command;
    json args;
    std::string text;
  };
  // These arguments are complete and well typed, so a refusal can only come from the guard and not
  // from argument checks.
  const json sign_in_args{{"username", "Vega"}, {"password", "pw"}, {"remember", true}};
  const Case cases[] = {
      {true, false, "select_realm", {{"realm", "ptr"}}, "Another operation is in progress."},
      {false, true, "select_realm", {{"realm", "ptr"}}, "Close the game before updating or verifying files."},
      {true, false, "sign_in", sign_in_args, "Another operation is in progress."},
      {false, true, "sign_in", sign_in_args, "Close the game before updating or verifying files."},
      {true, false, "verify_game", json::object(), "Another operation is in progress."},
      {false, true, "verify_game", json::object(), "Close the game before updating or verifying files."},
      {true, false, "install_game", json::object(), "Another operation is in progress."},
      {false, true, "choose_install_folder", json::object(),
       "Close the game before updating or verifying files."},
      {true, false, "sign_out", json::object(), "Finish the current session before signing out."},
      {false, true, "sign_out", json::object(), "Finish the current session before signing out."},
  };
  for (const Case& c : cases) {
    // Both flags are written for each case, so nothing carries over from the case before.
    backend->busy = c.busy;
    backend->running = c.running;
    const auto reply = harness::call(context, c.command, c.args);
    ASSERT_FALSE(reply.ok()) << c.command;
    EXPECT_EQ(reply.error(), c.text) << c.command;
    // A refusal leaves the flags as they were, still owned by whoever held them.
    EXPECT_EQ(backend->busy, c.busy) << c.command;
    EXPECT_EQ(backend->running, c.running) << c.command;
    // A refused realm change must not announce a switch, since no operation would follow to clear
    // it.
    EXPECT_FALSE(backend->data()->switching_realm.has_value());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A missing state is answered with an error instead of being dereferenced. Only the presence of a
// text is checked, so its wording may change freely.
TEST_F(Dispatcher, AnswersWithoutASharedStateInsteadOfFailing) {
  const commands::CommandContext no_state{nullptr, &host};
  for (const char* command : {"snapshot", "refresh", "sign_out", "diagnostics"}) {
    const auto reply = harness::call(no_state, command);
    ASSERT_FALSE(reply.ok()) << command;
    EXPECT_FALSE(reply.error().empty());
  }
}

}  // namespace
