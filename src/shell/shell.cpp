#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include "shell/host.hpp"
#include "shell/tls_trust.hpp"
#include "shell/window.hpp"

namespace shell {

namespace {

Host* current_host = nullptr;

std::vector<std::string> arguments_of(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace

platform::AppHost& host() {
  if (current_host == nullptr) {
    static Host idle_host({});
    return idle_host;
  }
  return *current_host;
}

void service_host_answered() {
  tls_trust::recheck_service_host();
}

Result<void> run(const app_context::AppContext& context, Hooks hooks, const Options& options, int argc,
                 char** argv) {
  static Host the_host(arguments_of(argc, argv));
  current_host = &the_host;
  if (context.config.windows.empty()) return fail("the application has no window");
  // The window's class (both parts of WM_CLASS on X11, the app id on Wayland) is the application
  // identifier, the name of the installed desktop entry, so that a task bar shows the window as it.
  // GTK's start-up sets the class from the program name, so the class is set again after it.
  g_set_prgname(context.config.identifier.c_str());
  g_set_application_name(context.config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("no display is available");
  gdk_set_program_class(context.config.identifier.c_str());

  Window& window = open_window(context, std::move(hooks), options.before_setup);
  the_host.set_parent(window.window);
  if (options.on_window_created) options.on_window_created(window);
  gtk_main();
  if (window.fatal) return fail(*window.fatal);
  return {};
}

}  // namespace shell
