// The test-configured launcher: its settings point at the test service and trust the test CA,
// and its page reads its news and media from that service too. The service origin is the one in
// QUORVANTA_TEST_SERVICE_ORIGIN, which each test sets to a fake host of its own, else the build's.
// With QUORVANTA_TEST_CONTROL=1 it reads JSON lines on standard input that run scripts in the
// page or inspect the window, and answers each with one JSON line on standard output:
//   {"id":N,"script":"…"}                   the body of an async function run in the page
//   {"id":N,"native":"window"}               title, decoration, size, state, address, X window id
//   {"id":N,"native":"screenshot","path":P}  the window's pixels as a PNG file
//   {"id":N,"native":"block-worker"}         occupies one worker for ten minutes
//   {"id":N,"native":"restart"}              restarts the launcher as after an update
//   {"id":N,"native":"pick-folder","title":T,"start":S}  the folder picker, asked from a worker
// With the control channel, every document of the page also records its script errors, unhandled
// rejections, console errors and warnings and content-policy violations in
// `window.__quorvantaTestLog` (a list of {kind, text}), which a script request can read.
//   {"id":N,"native":"release-setup"}        lets a held-back setup hook run
// QUORVANTA_TEST_SETUP_GATE=1 holds the setup hook back, while the main loop runs, until a
// "release-setup" request arrives.
// This file is linked into the test-configured launcher only.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "config.hpp"
#include "shell/startup_extension.hpp"
#include "shell/ui_thread.hpp"
#include "shell/window.hpp"

namespace shell_testing {
std::string_view test_roots_pem();
}
extern const char* const quorvanta_test_update_pubkey;  // the build's test update key

namespace shell {

namespace {

bool setup_released = false;  // read and written on the UI thread only

void answer(const nlohmann::json& id, const Result<nlohmann::json>& outcome) {
  nlohmann::json line{{"id", id}, {"ok", outcome.ok()}};
  if (outcome.ok())
    line["value"] = outcome.value();
  else
    line["error"] = outcome.error();
  std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

struct ScriptCall {
  nlohmann::json id;
};

void script_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    answer(call->id, fail(error != nullptr ? error->message : "script failed"));
    if (error != nullptr) g_error_free(error);
    return;
  }
  gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  nlohmann::json parsed = nullptr;
  if (json != nullptr) parsed = nlohmann::json::parse(json, nullptr, false);
  g_free(json);
  g_object_unref(value);
  answer(call->id, parsed);
}

nlohmann::json window_info(Window& window) {
  gint width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window.window, &width, &height);
  gtk_window_get_position(window.window, &x, &y);
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window.window));
  const auto state = surface != nullptr ? gdk_window_get_state(surface) : GdkWindowState{};
  const char* uri = webkit_web_view_get_uri(window.view);
  return {{"title", gtk_window_get_title(window.window)},
          {"decorated", gtk_window_get_decorated(window.window) != FALSE},
          {"width", width},
          {"height", height},
          {"x", x},
          {"y", y},
          {"maximized", (state & GDK_WINDOW_STATE_MAXIMIZED) != 0},
          {"iconified", (state & GDK_WINDOW_STATE_ICONIFIED) != 0},
          {"uri", uri != nullptr ? uri : ""},
          {"xid", surface != nullptr ? static_cast<unsigned long>(gdk_x11_window_get_xid(surface)) : 0UL},
          {"pid", static_cast<long>(getpid())}};
}

Result<nlohmann::json> screenshot(Window& window, const std::string& path) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window.window));
  if (surface == nullptr) return fail("the window is not shown");
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                                 gdk_window_get_height(surface));
  if (pixels == nullptr) return fail("the window's pixels could not be read");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixels, path.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(pixels);
  if (!saved) {
    const std::string message = error != nullptr ? error->message : "not saved";
    if (error != nullptr) g_error_free(error);
    return fail(message);
  }
  return nlohmann::json(path);
}

void handle_line(Window& window, const std::string& text) {
  const auto request = nlohmann::json::parse(text, nullptr, false);
  if (!request.is_object()) return answer(nullptr, fail("not a JSON object"));
  const auto id = request.value("id", nlohmann::json(nullptr));
  if (request.contains("script") && request["script"].is_string()) {
    const auto body = request["script"].get<std::string>();
    webkit_web_view_call_async_javascript_function(
        window.view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
        "quorvanta-test://control", nullptr, script_finished, new ScriptCall{id});
    return;
  }
  const auto native = request.value("native", std::string());
  if (native == "window") return answer(id, window_info(window));
  if (native == "screenshot") return answer(id, screenshot(window, request.value("path", std::string())));
  if (native == "block-worker") {
    host().run_blocking([] { std::this_thread::sleep_for(std::chrono::minutes(10)); });
    return answer(id, nlohmann::json(nullptr));
  }
  if (native == "pick-folder") {  // asked from a worker thread, as the launcher's commands do
    std::thread([id, title = request.value("title", std::string()),
                 start = request.value("start", std::string())] {
      const auto folder = host().pick_folder(title, start);
      const nlohmann::json value = folder ? nlohmann::json(folder->string()) : nlohmann::json(nullptr);
      ui_thread::invoke([id, value] { answer(id, value); });
    }).detach();
    return;
  }
  if (native == "release-setup") {
    setup_released = true;
    return answer(id, nlohmann::json(nullptr));
  }
  if (native == "restart") {
    host().restart();
    return answer(id, fail("the launcher could not be started again"));
  }
  answer(id, fail("unknown control request"));
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  if ((condition & G_IO_IN) == 0) return G_SOURCE_REMOVE;
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) return G_SOURCE_REMOVE;
  if (line != nullptr) {
    std::string text(line, length);
    g_free(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) {
      try {
        handle_line(window, text);
      } catch (...) {
        answer(nullptr, fail("control request failed"));
      }
    }
  }
  return G_SOURCE_CONTINUE;
}

// Runs first in every top-level document, before the page's own scripts; the page's content policy
// does not apply to it.
constexpr const char* kRecorder = R"js(
(() => {
  const log = [];
  Object.defineProperty(window, "__quorvantaTestLog", { value: log });
  const record = (kind, text) => log.push({ kind, text: String(text) });
  window.addEventListener("error", (event) =>
    record("error", event.message ? `${event.message} (${event.filename}:${event.lineno})` : event.target?.outerHTML));
  window.addEventListener("unhandledrejection", (event) => record("rejection", event.reason?.stack ?? event.reason));
  document.addEventListener("securitypolicyviolation", (event) =>
    record("policy", `${event.effectiveDirective} ${event.blockedURI}`));
  for (const level of ["error", "warn"]) {
    const original = console[level].bind(console);
    console[level] = (...values) => {
      record(`console.${level}`, values.map(String).join(" "));
      original(...values);
    };
  }
})();
)js";

void record_page_problems(Window& window) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window.view);
  WebKitUserScript* recorder =
      webkit_user_script_new(kRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, recorder);
  webkit_user_script_unref(recorder);
}

// The page built for the test launcher reads its service origin from this global, which is set
// before the page's own scripts run in every top-level document.
void give_page_service_origin(Window& window, const std::string& origin) {
  const std::string script = "Object.defineProperty(window, \"__quorvantaTestServiceOrigin\", { value: " +
                             nlohmann::json(origin).dump() + " });";
  WebKitUserScript* setter =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(window.view), setter);
  webkit_user_script_unref(setter);
}

void attach_control(Window& window) {
  record_page_problems(window);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &window);
  g_io_channel_unref(input);
}

}  // namespace

void extend_startup(Options& options) {
  auto settings = config::compiled_settings();
  const char* origin = std::getenv("QUORVANTA_TEST_SERVICE_ORIGIN");
  settings.service_origin = origin != nullptr && *origin != '\0' ? origin : QV_TEST_SERVICE_ORIGIN;
  settings.tls_roots_pem = std::string(shell_testing::test_roots_pem());
  settings.update_pubkey = quorvanta_test_update_pubkey;
  const std::string page_origin = settings.service_origin;
  config::replace_settings_for_tests(std::move(settings));
  const char* control = std::getenv("QUORVANTA_TEST_CONTROL");
  const bool controlled = control != nullptr && std::string_view(control) == "1";
  options.on_window_created = [page_origin, controlled](Window& window) {
    give_page_service_origin(window, page_origin);
    if (controlled) attach_control(window);
  };
  // A slow start-up: the main loop keeps running, so the page loads and calls in the meantime.
  const char* gate = std::getenv("QUORVANTA_TEST_SETUP_GATE");
  if (gate != nullptr && std::string_view(gate) == "1") {
    options.before_setup = [] {
      while (!setup_released)
        if (!g_main_context_iteration(nullptr, FALSE))
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
  }
}

}  // namespace shell
