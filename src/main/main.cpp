// The launcher's process entry: builds the compiled-in application context, hands the shell the
// setup hook and the command dispatcher, and gives the rest of the process's life to the window.
// Exit codes: 0 when the window closes, 101 for any start-up failure (message on standard error).

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/dispatcher.hpp"
#include "main/setup.hpp"
#include "platform/thread.hpp"
#include "self_update.hpp"
#include "shell/app_context.hpp"
#include "shell/page_assets.hpp"
#include "shell/shell.hpp"
#include "shell/startup_extension.hpp"

namespace {

constexpr int kStartupFailure = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);  // detached workers end with the process; nothing waits for them
}

[[noreturn]] void startup_failed(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(kStartupFailure);
}

// The context is built on a thread of its own with an 8 MiB stack, which this thread waits for.
Result<app_context::AppContext> build_context_on_large_stack(const page_assets::AssetSet& assets) {
  std::optional<Result<app_context::AppContext>> built;
  const auto ran = platform::run_on_own_stack(kContextStack, [&] {
    try {
      built.emplace(app_context::build_app_context(assets));
    } catch (...) {
      built.emplace(fail("the application context could not be built"));
    }
  });
  if (!ran) return fail("the thread that builds the application context could not be started");
  return std::move(*built);
}

}  // namespace

int main(int argc, char** argv) {
  shell::Options options;
  shell::extend_startup(options);
  // The shell's one plug-in; it takes all its settings from the compiled-in configuration.
  self_update::register_facility();

  const auto assets = page_assets::embedded();
  auto context = build_context_on_large_stack(assets);
  if (!context) startup_failed("Quorvanta Launcher could not prepare its configuration: " + context.error());

  const std::vector<std::string> arguments = setup::process_arguments(argc, argv);
  std::shared_ptr<desktop_state::Backend> backend;
  shell::Hooks hooks{
      .setup = [&]() -> Result<void> {
        auto made = setup_launcher(arguments);
        if (!made) return made.failure();
        backend = std::move(*made);
        return {};
      },
      .command =
          [&](const std::string& name, const nlohmann::json& args, shell::Reply reply) {
            // A service check that reached the host lets the web view check it again, in case
            // the host was out of reach when the window opened.
            const commands::CommandContext served{
                .backend = backend, .host = &shell::host(), .service_answered = shell::service_host_answered};
            return commands::dispatch_command(served, name, args, std::move(reply));
          },
  };
  const auto outcome = shell::run(*context, std::move(hooks), options, argc, argv);
  if (!outcome) startup_failed("Could not start Quorvanta Launcher: " + outcome.error());
  end_process(0);
}
