// The floor the launcher window is measured against: a GTK 3 window of the launcher's size with
// one WebKitGTK web view that loads a blank page from a custom secure scheme, and nothing else.
//
//   bench-bare-window SCRIPT
//
// Once the page has loaded it runs SCRIPT (the body of an async function) in the page, again every
// 20 ms while the answer is null, and prints the first other answer as one JSON line on standard
// output; then it stays idle until it is killed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kScheme = "bench";
constexpr const char* kPage = "bench://blank/index.html";
constexpr const char* kBlank =
    "<!doctype html><html lang=en><head><meta charset=utf-8><title>Blank</title></head><body></body></html>";

std::string script;

void serve_blank(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kBlank, -1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void run_script(WebKitWebView* view);

gboolean run_again(gpointer view) {
  run_script(WEBKIT_WEB_VIEW(view));
  return G_SOURCE_REMOVE;
}

void script_finished(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::printf("{\"error\":\"%s\"}\n", error != nullptr ? error->message : "script failed");
    if (error != nullptr) g_error_free(error);
  } else if (jsc_value_is_null(value)) {
    g_object_unref(value);
    g_timeout_add(20, run_again, source);
    return;
  } else {
    gchar* json = jsc_value_to_json(value, 0);
    std::printf("%s\n", json != nullptr ? json : "null");
    g_free(json);
    g_object_unref(value);
  }
  std::fflush(stdout);
}

void run_script(WebKitWebView* view) {
  webkit_web_view_call_async_javascript_function(view, script.c_str(), static_cast<gssize>(script.size()),
                                                 nullptr, nullptr, nullptr, nullptr, script_finished,
                                                 nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) run_script(view);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  script = argc > 1 ? argv[1] : "return null;";

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_blank, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        kScheme);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1220, 820);  // the launcher's window size
  gtk_window_set_title(GTK_WINDOW(window), "Blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, kPage);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
