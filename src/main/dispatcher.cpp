#include "main/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "main/account_commands.hpp"
#include "main/diagnostics_commands.hpp"
#include "main/folder_commands.hpp"
#include "main/game_session.hpp"
#include "main/game_settings_commands.hpp"
#include "main/install_commands.hpp"
#include "main/launcher_update_commands.hpp"
#include "main/realm_commands.hpp"
#include "realm.hpp"

namespace commands {
namespace {

using Json = nlohmann::json;
// Replies keep the key order their records were written in (the snapshot's fixed order, say);
// generic values arrive with their keys already sorted.
using Value = nlohmann::ordered_json;
using desktop_state::Backend;

// A call's one answer: the first one sent is delivered, any later one is dropped.
class Channel {
 public:
  explicit Channel(Reply reply) : reply_(std::move(reply)) {}

  void send(Result<Value> result) {
    if (sent_.exchange(true)) return;
    try {
      reply_(std::move(result));
    } catch (...) {
      // The shell's reply channel must not throw back into a worker thread.
    }
  }
  bool sent() const { return sent_.load(); }

 private:
  Reply reply_;
  std::atomic<bool> sent_{false};
};
using ChannelPtr = std::shared_ptr<Channel>;

struct Call {
  const CommandContext& context;
  const std::string& name;
  const Json& args;
  ChannelPtr channel;
};

// ---- argument resolution -------------------------------------------------------------------

// Names the command and the key, never the value the page sent.
Failure argument_error(const Call& call, std::string_view key, std::string_view kind) {
  return fail("The command \"" + call.name + "\" needs the argument \"" + std::string(key) + "\" as " +
              std::string(kind) + ".");
}

const Json* member(const Call& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  const auto found = call.args.find(key);
  return found == call.args.end() ? nullptr : &*found;
}

Result<std::string> text_argument(const Call& call, std::string_view key) {
  const Json* value = member(call, key);
  if (value == nullptr || !value->is_string()) return argument_error(call, key, "a text");
  return value->get<std::string>();
}

Result<bool> bool_argument(const Call& call, std::string_view key) {
  const Json* value = member(call, key);
  if (value == nullptr || !value->is_boolean()) return argument_error(call, key, "true or false");
  return value->get<bool>();
}

Result<Json> object_argument(const Call& call, std::string_view key) {
  const Json* value = member(call, key);
  if (value == nullptr || !value->is_object()) return argument_error(call, key, "an object");
  return *value;
}

Result<realm::Realm> realm_argument(const Call& call, std::string_view key) {
  const Json* value = member(call, key);
  if (value != nullptr) {
    if (auto parsed = realm::realm_from_json(*value)) return *parsed;
  }
  return argument_error(call, key, "\"tessivar\" or \"ptr\"");
}

Result<std::shared_ptr<Backend>> backend_of(const Call& call) {
  if (!call.context.backend) return fail("The launcher is still starting. Try again in a moment.");
  return call.context.backend;
}

// ---- replies -------------------------------------------------------------------------------

Result<Value> json_reply(const Value& value) {
  return value;
}

Result<Value> json_reply(const Result<Json>& result) {
  if (!result) return result.failure();
  return Value(*result);
}

Result<Value> null_reply(const Result<void>& result) {
  if (!result) return result.failure();
  return Value(nullptr);
}

// ---- tasks on the blocking pool ------------------------------------------------------------

// Travels with a blocking job. When the job ends without an answer (it threw, or the pool dropped
// it unrun), the call is answered with the command's task-failure text; a job that never ran
// first gets `never_ran`, which gives back what the command took before the job (such as `busy`).
class Task {
 public:
  Task(ChannelPtr channel, std::string failure_text, std::function<void()> never_ran)
      : channel_(std::move(channel)),
        failure_text_(std::move(failure_text)),
        never_ran_(std::move(never_ran)) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { end_without_result(); }

  void run(const std::function<Result<Value>()>& work) {
    started_ = true;
    try {
      channel_->send(work());
    } catch (...) {
      end_without_result();
    }
  }

  void end_without_result() {
    if (channel_->sent()) return;
    if (!started_ && never_ran_) {
      try {
        never_ran_();
      } catch (...) {
      }
    }
    channel_->send(fail(failure_text_));
  }

 private:
  ChannelPtr channel_;
  std::string failure_text_;
  std::function<void()> never_ran_;
  std::atomic<bool> started_{false};
};

void run_task(const Call& call, std::string failure_text, std::function<Result<Value>()> work,
              std::function<void()> never_ran = {}) {
  auto task = std::make_shared<Task>(call.channel, std::move(failure_text), std::move(never_ran));
  if (call.context.host == nullptr) {
    task->end_without_result();
    return;
  }
  try {
    call.context.host->run_blocking([task, work = std::move(work)] { task->run(work); });
  } catch (...) {
    task->end_without_result();
  }
}

// ---- tasks on threads of their own ---------------------------------------------------------

// The launcher-update commands wait on the network for as long as the update takes (a package
// read may stall for minutes), so they never take a worker of the blocking pool: each call runs
// on a thread of its own, which answers the call when it ends.
void run_own_task(const Call& call, std::string failure_text, std::function<Result<Value>()> work) {
  auto task = std::make_shared<Task>(call.channel, std::move(failure_text), nullptr);
  try {
    std::thread([task, work = std::move(work)] { task->run(work); }).detach();
  } catch (const std::system_error&) {
    task->end_without_result();
  }
}

// ---- the commands --------------------------------------------------------------------------

// A handler's outcome: the answer to send now, or none when a task it started will answer.
using Answer = std::optional<Result<Value>>;
constexpr std::nullopt_t answered_by_task = std::nullopt;

Answer snapshot(const Call& call) {
  auto backend = backend_of(call);
  if (!backend) return backend.failure();
  return json_reply(desktop_state::snapshot_json(desktop_state::snapshot_data(**backend)));
}

Answer read_game_settings(const Call&) {
  return json_reply(commands::read_game_settings());
}

Answer save_game_settings(const Call& call) {
  auto changes = object_argument(call, "changes");
  if (!changes) return changes.failure();
  auto expected = object_argument(call, "expected");
  if (!expected) return expected.failure();
  auto backend = backend_of(call);
  if (!backend) return backend.failure();
  return json_reply(commands::save_game_settings(std::move(*changes), std::move(*expected), **backend));
}

// After a service check: tells `listener` when the host answered the health probe, whose result
// the check leaves stored for the selected realm. The check's own answer does not depend on it.
void after_service_check(const std::function<void()>& listener, const std::shared_ptr<Backend>& backend) {
  if (!listener) return;
  bool answered = false;
  {
    auto data = backend->data();
    answered = data->health.has_value();
  }
  if (!answered) return;
  try {
    listener();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the check has its answer already
  }
}

Answer refresh(const Call& call) {
  auto backend = backend_of(call);
  if (!backend) return backend.failure();
  run_task(call, "Update check failed.", [backend = *backend, listener = call.context.service_answered] {
    auto checked = commands::refresh(backend);
    after_service_check(listener, backend);
    return null_reply(checked);
  });
  return answered_by_task;
}

Answer select_realm(const Call& call) {
  auto backend = backend_of(call);
  if (!backend) return backend.failure();
  auto target = realm_argument(call, "realm");
  if (!target) return target.failure();
  if (auto begun = (*backend)->begin(); !begun) return begun.failure();
  {
    auto data = (*backend)->data();
    data->switching_realm = *target;
  }
  run_task(
      call, "Realm selection failed.",
      [backend = *backend, target = *target, listener = call.context.service_answered] {
        auto switched = switch_realm(backend, target);
        after_service_check(listener, backend);
        return null_reply(switched);
      },
      [backend = *backend] { backend->finish("Realm selection failed."); });
  return answered_by_task;
}

Answer sign_in(const Call& call) {
  auto backend = backend_of(call);
  if (!backend) return backend.failure();
  auto username = text_argument(call, "username");
  if (!username) return username.failure();
  auto password = text_argument(call, "password");
  if (!password) return password.failure();
  auto remember = bool_argument(call, "remember");
  if (!remember) return remember.failure();
  if (auto begun = (*backend)->begin(); !begun) return begun.failure();
  run_task(
      call, "Sign-in task failed.",
      [backend = *backend, username = *username, password = *password,
       remember = *remember]() -> Result<Value> {
        auto warning = commands::sign_in(*backend, username, password, remember);
        if (!warning) return warning.failure();
        return Value(*warning);
      },
      [backend = *backend] { backend->busy.store(false); });
  return answered_by_task;
}

Answer sign_out(const Call& call) {
  auto backend = backend_of(call);
  if (!backend) return backend.failure();
  return null_reply(commands::sign_out(**backend));
}

Answer profile_portrait(const Call& call) {
  auto backend = backend_of(call);
  if (!backend) return backend.failure();
  auto target = realm_argument(call, "realm");
  if (!target) return target.failure();
  auto username = text_argument(call, "username");
  if (!username) return username.failure();
  const auto portrait = commands::profile_portrait(**backend, *target, *username);
  return Result<Value>(portrait ? Value(*portrait) : Value(nullptr));
}

Answer open_folder(const Call& call) {
  auto backend = backend_of(call);
  if (!backend) return backend.failure();
  auto folder = text_argument(call, "folder");
  if (!folder) return folder.failure();
  return null_reply(commands::open_folder(**backend, *folder));
}

Answer open_discord(const Call&) {
  return null_reply(commands::open_discord());
}

Answer diagnostics(const Call& call) {
  auto backend = backend_of(call);
  if (!backend) return backend.failure();
  const DiagnosticsTarget target = diagnostics_target(**backend);
  run_task(call, "Diagnostics task failed.",
           [target] { return json_reply(diagnostics_json(run_diagnostics(target))); });
  return answered_by_task;
}

// The long commands take `busy`, start their worker and answer at once.
Result<platform::AppHost*> window_of(const Call& call) {
  if (call.context.host == nullptr) return fail("The launcher is still starting. Try again in a moment.");
  return call.context.host;
}

Answer install_game(const Call& call) {
  auto backend = backend_of(call);
  if (!backend) return backend.failure();
  auto window = window_of(call);
  if (!window) return window.failure();
  return null_reply(commands::install_game(*backend, **window));
}

Answer choose_install_folder(const Call& call) {
  auto backend = backend_of(call);
  if (!backend) return backend.failure();
  auto window = window_of(call);
  if (!window) return window.failure();
  return null_reply(commands::choose_install_folder(*backend, **window));
}

Answer verify_game(const Call& call) {
  auto backend = backend_of(call);
  if (!backend) return backend.failure();
  return null_reply(commands::verify_game(*backend));
}

Answer play_game(const Call& call) {
  auto backend = backend_of(call);
  if (!backend) return backend.failure();
  return null_reply(commands::play_game(*backend));
}

// The launcher-update commands drive the update facility from their own task. Checks share the
// one in flight, so a burst of calls holds one thread and one connection, not one per call.
Answer check_launcher_update(const Call& call) {
  auto task = std::make_shared<Task>(call.channel, "Launcher update service unavailable.", nullptr);
  commands::check_launcher_update_shared([task](const Result<std::optional<LauncherUpdate>>& update) {
    task->run([&update]() -> Result<Value> {
      if (!update) return update.failure();
      return json_reply(launcher_update_json(*update));
    });
  });
  return answered_by_task;
}

Answer update_launcher(const Call& call) {
  auto backend = backend_of(call);
  if (!backend) return backend.failure();
  auto host = window_of(call);
  if (!host) return host.failure();
  run_own_task(call, "Launcher installation failed. Close other launcher windows and retry.",
               [backend = *backend, host = *host]() -> Result<Value> {
                 auto text = commands::update_launcher(*backend, *host);
                 if (!text) return text.failure();
                 return Value(*text);
               });
  return answered_by_task;
}

using Handler = Answer (*)(const Call&);

const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> table{
      {"snapshot", snapshot},
      {"read_game_settings", read_game_settings},
      {"save_game_settings", save_game_settings},
      {"refresh", refresh},
      {"select_realm", select_realm},
      {"sign_in", sign_in},
      {"sign_out", sign_out},
      {"install_game", install_game},
      {"choose_install_folder", choose_install_folder},
      {"verify_game", verify_game},
      {"play_game", play_game},
      {"profile_portrait", profile_portrait},
      {"open_folder", open_folder},
      {"open_discord", open_discord},
      {"diagnostics", diagnostics},
      {"check_launcher_update", check_launcher_update},
      {"update_launcher", update_launcher},
  };
  return table;
}

}  // namespace

bool dispatch_command(const CommandContext& context, const std::string& name, const nlohmann::json& args,
                      Reply reply) {
  const auto found = handlers().find(name);
  if (found == handlers().end()) return false;
  const Call call{context, name, args, std::make_shared<Channel>(std::move(reply))};
  try {
    if (Answer answer = found->second(call)) call.channel->send(std::move(*answer));
  } catch (...) {
    call.channel->send(fail("The launcher could not complete this request."));
  }
  return true;
}

}  // namespace commands
