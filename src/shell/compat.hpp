#pragma once
// Every difference between the GTK 3 / WebKitGTK versions the shell builds against lives here,
// each with the reason for its workaround. The rest of the shell calls these and stays plain.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace compat {

// Page calls are answered through script messages with a reply promise, which WebKitGTK offers
// from 2.40 on; older versions could only post one-way messages.
#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "The launcher window needs WebKitGTK 2.40 or newer (script message replies)."
#endif

// Registers the message handler `name` in the page's main world; calls arrive on the signal
// returned by reply_signal().
void register_reply_handler(WebKitUserContentManager* manager, const char* name);
std::string reply_signal(const char* name);

// Runs a script in the page's main world and ignores its result. 2.40 replaced run_javascript,
// which is deprecated since, by evaluate_javascript.
void run_script(WebKitWebView* view, const std::string& script);

// A web view bound to our own context and content manager. The convenience constructors for
// either one alone cannot take both, so the properties are set at construction.
WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* manager);

// The colour the web view shows until the page paints; WebKitGTK takes it per view, and GTK 3
// takes the window's through a CSS provider since override_background_color is deprecated.
void set_background(GtkWindow* window, WebKitWebView* view, const GdkRGBA& colour);

// Keeps keyboard focus on the web view, its window's only child. When Tab passes the page's last
// control (or Shift+Tab its first), WebKitGTK 2.50 asks the window to move focus on, and the
// window takes it itself for one press: the page sees its window lose and regain focus, and a
// page whose focused last control was disabled never gets Tab back. The page wraps focus itself.
void keep_focus_in_view(GtkWindow* window, WebKitWebView* view);

// A user script at document start in the top frame, limited to pages matching `allow`. Patterns
// of a custom scheme are honoured by the URL pattern parser from 2.0 on.
WebKitUserScript* top_frame_script(const std::string& source, const char* allow);

}  // namespace compat
