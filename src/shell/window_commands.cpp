// The window operations the page may call, the events it can listen to, and moving and resizing
// the frameless window with the pointer.
#include <gtk/gtk.h>

#include "shell/compat.hpp"
#include "shell/window.hpp"

namespace shell {

namespace {

// Chooses by the recorded `window.maximized` and leaves that flag as it is: both GTK calls are
// only requests to the window manager.
void toggle_maximize(Window& window) {
  if (window.maximized)
    gtk_window_unmaximize(window.window);
  else
    gtk_window_maximize(window.window);
}

// A window move needs the press that starts it; without a held primary button there is nothing
// to drag, and the call does nothing.
void start_dragging(Window& window) {
  if (!window.press.held || window.press.button != 1) return;
  gtk_window_begin_move_drag(window.window, static_cast<gint>(window.press.button), window.press.x_root,
                             window.press.y_root, window.press.time);
  // The window manager takes over the pointer for the move, so the release may never reach
  // `on_release`; clearing the flag here keeps a later call from reusing this press.
  window.press.held = false;
}

// Runs once from the main loop, as G_SOURCE_REMOVE drops the source; the Window must still exist
// by then.
gboolean close_later(gpointer data) {
  gtk_window_close(static_cast<Window*>(data)->window);
  return G_SOURCE_REMOVE;
}

// A missing or non-string "event" becomes an empty name and is refused like an unsupported one.
Result<nlohmann::json> listen(Window& window, const nlohmann::json& args) {
  const auto found = args.find("event");
  const std::string event = found != args.end() && found->is_string() ? found->get<std::string>() : "";
  if (event != "resized") return fail("The launcher window does not send the event \"" + event + "\".");
  // Checked before an id is taken, so a refused call leaves `next_listener` unchanged.
  if (window.listeners.size() >= bridge::max_listeners) return fail(bridge::too_many_listeners());
  const auto id = window.next_listener++;
  window.listeners[id] = event;
  return nlohmann::json(id);
}

// An absent, non-integer or unknown id removes nothing and still gets the null reply, so repeating
// a call does no harm.
Result<nlohmann::json> unlisten(Window& window, const nlohmann::json& args) {
  const auto id = args.find("id");
  if (id != args.end() && id->is_number_integer()) window.listeners.erase(id->get<long long>());
  return nlohmann::json(nullptr);
}

}  // namespace

// Operations without a result of their own fall through to the null reply at the end; an unknown
// name is the failure case.
Result<nlohmann::json> run_operation(Window& window, const std::string& name, const nlohmann::json& args) {
  if (name == "window:minimize") {
    gtk_window_iconify(window.window);
  } else if (name == "window:toggle_maximize" || name == "window:internal_toggle_maximize") {
    toggle_maximize(window);
  } else if (name == "window:is_maximized") {
    return nlohmann::json(window.maximized);
  } else if (name == "window:close") {
    g_idle_add(close_later, &window);  // after this call's reply has been queued
  } else if (name == "window:start_dragging") {
    start_dragging(window);
  } else if (name == "event:listen") {
    return listen(window, args);
  } else if (name == "event:unlisten") {
    return unlisten(window, args);
  } else {
    return fail(bridge::operation_unavailable(name));
  }
  return nlohmann::json(nullptr);
}

// Runs one script per event however many listeners match, and passes no listener ids to the page.
void emit_event(Window& window, const std::string& event, const nlohmann::json& payload) {
  bool wanted = false;
  for (const auto& [id, name] : window.listeners) wanted = wanted || name == event;
  if (!wanted) return;
  // The `&&` makes the script do nothing while the page has not defined the function. `dump()`
  // quotes and escapes the event name, so it arrives as a string literal.
  const std::string script = "window.__QUORVANTA_SHELL_EVENT__ && window.__QUORVANTA_SHELL_EVENT__(" +
                             nlohmann::json(event).dump() + ", " + payload.dump() + ");";
  compat::run_script(window.view, script);
}

// ---- pointer: remember the primary press, resize from the edges ----

namespace {

constexpr int kEdge = 6;  // logical pixels along each side that resize instead of reaching the page

// Takes coordinates relative to the view. A maximized or non-resizable window has no edges, so
// every press and motion there goes on to the page.
std::optional<GdkWindowEdge> edge_at(const Window& window, double x, double y) {
  if (window.maximized || !window.config->resizable) return std::nullopt;
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(window.view));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(window.view));
  // With a width of 800, x below 6 is left and x from 794 up is right.
  const bool left = x < kEdge, right = x >= width - kEdge, top = y < kEdge, bottom = y >= height - kEdge;
  // Corners come before sides: the point (2, 3) is both top and left, and testing `top` first
  // would report plain north.
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
  }
  return "default";
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  // GTK reports a double click as an extra GDK_2BUTTON_PRESS after the ordinary presses; only the
  // ordinary ones count here.
  if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
  if (const auto edge = edge_at(window, event->x, event->y)) {
    gtk_window_begin_resize_drag(window.window, *edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                 event->time);
    return TRUE;  // the page never sees a press on the resize border
  }
  // Kept for `start_dragging`, which is called from the page without a GDK event and needs the
  // button, root position and time of this press.
  window.press = Press{.held = true,
                       .button = event->button,
                       .x_root = static_cast<gint>(event->x_root),
                       .y_root = static_cast<gint>(event->y_root),
                       .time = event->time};
  return FALSE;
}

gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == 1) static_cast<Window*>(data)->press.held = false;
  return FALSE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  // Remembers whether the last motion was on an edge, so that the first motion off it can reset
  // the cursor.
  static bool on_edge = false;
  const auto edge = edge_at(window, event->x, event->y);
  // Away from the edges the cursor belongs to the page and is left alone.
  if (!edge && !on_edge) return FALSE;
  GdkWindow* surface = gtk_widget_get_window(widget);
  GdkCursor* cursor =
      edge ? gdk_cursor_new_from_name(gdk_window_get_display(surface), cursor_name(*edge)) : nullptr;
  // A null cursor removes the resize cursor set earlier.
  gdk_window_set_cursor(surface, cursor);
  // The GDK window holds its own reference, so ours is released here.
  if (cursor != nullptr) g_object_unref(cursor);
  on_edge = edge.has_value();
  return edge ? TRUE : FALSE;
}

}  // namespace

// The handlers run before the view's own, so returning TRUE withholds an event from the page. They
// keep the address of `window`, which must outlive the view's signals.
void attach_edge_resize(Window& window) {
  GtkWidget* view = GTK_WIDGET(window.view);
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), &window);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), &window);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), &window);
}

}  // namespace shell
