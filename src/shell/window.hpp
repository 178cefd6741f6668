#pragma once
// The main window's state, shared by the shell's GTK-facing files.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace shell {

// The primary button's last press on the page, which a window move starts from.
struct Press {
  bool held = false;
  guint button = 0;
  gint x_root = 0, y_root = 0;
  guint32 time = 0;
};

struct PendingCall {
  bridge::Call call;
  Reply reply;
};

struct Window {
  const app_context::AppContext* context = nullptr;
  const app_context::WindowConfig* config = nullptr;
  Hooks hooks;
  std::function<void()> before_setup;
  std::string token;  // marks calls of our own page; never leaves the process except into it
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool ready = false;  // the setup hook has returned
  std::vector<PendingCall> pending;
  std::optional<std::string> fatal;  // why the event loop was stopped
  bool maximized = false;
  Press press;
  std::map<long long, std::string> listeners;  // id -> event name
  long long next_listener = 1;
  int width = 0, height = 0;
};

// The page's own origin and its documents' prefix.
inline constexpr const char* kOrigin = "quorvanta://localhost";
inline constexpr const char* kScheme = "quorvanta";

// Creates the window and its web view, starts loading the start page and schedules the setup hook.
Window& open_window(const app_context::AppContext& context, Hooks hooks, std::function<void()> before_setup);

// Whether the web view's current document is one of our own origin.
bool showing_own_page(const Window& window);

// The shell operations: allowed by the permission authority, then carried out here.
Result<nlohmann::json> run_operation(Window& window, const std::string& name, const nlohmann::json& args);

// Sends an event to the page's listeners of `event`.
void emit_event(Window& window, const std::string& event, const nlohmann::json& payload);

// Makes the window resizable from its edges although it has no system frame.
void attach_edge_resize(Window& window);

}  // namespace shell
