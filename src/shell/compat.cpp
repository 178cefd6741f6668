/*
 * Wraps the GTK and WebKitGTK calls that create the launcher's web view, colour it, hold Tab focus
 * in it and carry scripts and messages to and from its page. The functions keep no state. A
 * handler's registration and its signal must use the same name.
 */
#include "shell/compat.hpp"

namespace compat {

void register_reply_handler(WebKitUserContentManager* manager, const char* name) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name, nullptr);
}

std::string reply_signal(const char* name) {
  return std::string("script-message-with-reply-received::") + name;
}

void run_script(WebKitWebView* view, const std::string& script) {
  // Without a callback the call returns before the script has finished, and script errors go
  // unreported.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* manager) {
  // The new view has a floating reference, which the container it is added to takes over.
  return WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
}

void set_background(GtkWindow* window, WebKitWebView* view, const GdkRGBA& colour) {
  webkit_web_view_set_background_color(view, &colour);
  GtkCssProvider* provider = gtk_css_provider_new();
  gchar* rgba = gdk_rgba_to_string(&colour);
  const std::string css = std::string("window { background-color: ") + rgba + "; }";
  g_free(rgba);
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so the provider stays in effect.
  g_object_unref(provider);
}

namespace {

gboolean refuse_focus_leaving_view(GtkWidget* window, GtkDirectionType direction, gpointer view) {
  const bool tab = direction == GTK_DIR_TAB_FORWARD || direction == GTK_DIR_TAB_BACKWARD;
  // TRUE ends the signal before GTK's own handler moves the focus. Arrow keys, and Tab while the
  // focus is elsewhere, keep the default, so Tab can still enter the view.
  return tab && gtk_window_get_focus(GTK_WINDOW(window)) == GTK_WIDGET(view) ? TRUE : FALSE;
}

}  // namespace

void keep_focus_in_view(GtkWindow* window, WebKitWebView* view) {
  g_signal_connect(window, "focus", G_CALLBACK(refuse_focus_leaving_view), view);
}

WebKitUserScript* top_frame_script(const std::string& source, const char* allow) {
  // The list has to end with a null pointer.
  const gchar* const allow_list[] = {allow, nullptr};
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
}

}  // namespace compat
