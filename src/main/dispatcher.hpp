#pragma once
// The one handler through which the page's named commands reach the launcher. It resolves each
// command's arguments by key and type, runs the command in its fixed way (short ones at once,
// long ones on a worker thread that answers at once, tasks with blocking work on the shell's
// blocking pool, the launcher-update commands on a thread of their own) and answers every call
// exactly once.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_state.hpp"
#include "platform/app_host.hpp"
#include "result.hpp"

namespace commands {

// Called exactly once per handled call, from any thread; the shell marshals it to the UI thread.
// The value keeps the key order of the record it was written from.
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

struct CommandContext {
  std::shared_ptr<desktop_state::Backend> backend;
  platform::AppHost* host;
  // Called on the task's thread after a service check whose health probe the service host
  // answered (`refresh`, `select_realm`); may be empty.
  std::function<void()> service_answered = {};
};

// Returns false, without calling `reply`, when `name` is none of the launcher's commands.
bool dispatch_command(const CommandContext& context, const std::string& name, const nlohmann::json& args,
                      Reply reply);

}  // namespace commands
