#pragma once
// The launcher's web-view shell: one frameless window showing the embedded page, the script
// bridge through which the page calls the launcher and the window, and the platform host that
// the launcher's commands use. Callers see no GTK or WebKit type.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "platform/app_host.hpp"
#include "result.hpp"
#include "shell/app_context.hpp"

namespace shell {

// Replies keep the key order of the record they were written from.
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;
// Handles one launcher command: returns false, without replying, for a name it does not know.
using CommandHandler = std::function<bool(const std::string& name, const nlohmann::json& args, Reply reply)>;

struct Hooks {
  std::function<Result<void>()> setup;  // runs once on the UI thread after the window exists
  CommandHandler command;               // every page call of a launcher command, after setup
};

struct Window;  // the main window; its definition is private to the shell

// Extension points of the start-up, for tools built on the shell.
struct Options {
  std::function<void(Window&)> on_window_created;
  std::function<void()> before_setup;  // runs on the UI thread just before the setup hook
};

// The platform host of the running shell (worker pool, folder picker, restart).
platform::AppHost& host();

// The launcher's own request has just had an answer from the service host: the web view, which
// refuses the host while its certificate has not been checked, gets that check once more now.
void service_host_answered();

// Opens the window and runs the event loop on the calling thread until the window closes. Fails
// with one sentence when the shell cannot start (no display) or the setup hook fails.
Result<void> run(const app_context::AppContext& context, Hooks hooks, const Options& options, int argc,
                 char** argv);

}  // namespace shell
