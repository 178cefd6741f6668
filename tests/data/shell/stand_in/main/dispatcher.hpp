#pragma once
// Stand-in for the launcher's command dispatcher while the shell is tested without the backend:
// it knows the one command "snapshot" and answers it with a fixed object.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "platform/app_host.hpp"
#include "result.hpp"

namespace desktop_state {
struct Backend;
}

namespace commands {

using Reply = std::function<void(Result<nlohmann::json>)>;

struct CommandContext {
  std::shared_ptr<desktop_state::Backend> backend;
  platform::AppHost* host;
};

inline bool dispatch_command(const CommandContext&, const std::string& name, const nlohmann::json&, Reply reply) {
  if (name != "snapshot") return false;
  reply(nlohmann::json{{"busy", false}, {"running", false}, {"notice", "stand-in"}});
  return true;
}

}  // namespace commands
