/*
 * Decides whether a page may call one of the shell's operations. The launcher's authority is a
 * single grant filled from two compile-time tables, and a check passes when one grant fits the
 * caller's origin, window label and operation name together. Conditions met by different grants do
 * not add up, and an operation that no grant lists is refused.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <iterator>

namespace permissions {

namespace {

// Read-only or harmless operations of the shell's core facilities.
constexpr std::string_view kDefaultCore[] = {
    // application
    "app:bundle_type", "app:identifier", "app:name", "app:version", "app:shell_version",
    "app:supports_multiple_windows", "app:register_listener", "app:remove_listener",
    // events
    "event:emit", "event:emit_to", "event:listen", "event:unlisten",
    // images
    "image:from_bytes", "image:from_path", "image:new", "image:rgba", "image:size",
    // menus
    "menu:new", "menu:append", "menu:prepend", "menu:insert", "menu:remove", "menu:remove_at", "menu:items",
    "menu:get", "menu:popup", "menu:create_default", "menu:set_as_app_menu", "menu:set_as_window_menu",
    "menu:set_as_help_menu", "menu:set_as_windows_menu", "menu:text", "menu:set_text", "menu:is_enabled",
    "menu:set_enabled", "menu:set_accelerator", "menu:is_checked", "menu:set_checked", "menu:set_icon",
    // paths
    "path:basename", "path:dirname", "path:extname", "path:is_absolute", "path:join", "path:normalize",
    "path:resolve", "path:resolve_directory",
    // resources
    "resources:close",
    // tray
    "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_menu", "tray:set_tooltip",
    "tray:set_title", "tray:set_visible", "tray:set_temp_dir_path", "tray:set_icon_as_template",
    "tray:set_show_menu_on_left_click", "tray:set_icon_position",
    // web views
    "webview:get_all_webviews", "webview:internal_toggle_devtools", "webview:position", "webview:size",
    // window: read-only queries and the drag region's double-click toggle
    "window:get_all_windows", "window:label", "window:scale_factor", "window:inner_position",
    "window:outer_position", "window:inner_size", "window:outer_size", "window:current_monitor",
    "window:primary_monitor", "window:monitor_from_point", "window:available_monitors",
    "window:cursor_position", "window:theme", "window:title", "window:is_maximized", "window:is_minimized",
    "window:is_focused", "window:is_visible", "window:is_decorated", "window:is_resizable",
    "window:is_maximizable", "window:is_minimizable", "window:is_closable", "window:is_enabled",
    "window:is_fullscreen", "window:is_always_on_top", "window:is_focusable",
    "window:internal_toggle_maximize"};
// Stops the build when an entry is added or removed without changing this number, so the page's
// rights do not grow unnoticed. Replacing one name by another passes.
static_assert(std::size(kDefaultCore) == 92, "the default set has 92 operations");

// Names are compared whole, so window:toggle_maximize, used by the page's own button, needs its
// entry here although the default set has window:internal_toggle_maximize for the double click.
constexpr std::string_view kTitleBar[] = {"window:close", "window:minimize", "window:start_dragging",
                                          "window:toggle_maximize"};

}  // namespace

std::span<const std::string_view> default_core_operations() {
  // The span views a static array, so it stays valid for the whole run.
  return kDefaultCore;
}
std::span<const std::string_view> title_bar_operations() {
  return kTitleBar;
}

Authority launcher_authority() {
  // Without a star the pattern matches the label "main" and no other.
  Grant grant{.window_pattern = "main", .local_only = true, .operations = {}};
  for (const auto operation : kDefaultCore) grant.operations.emplace_back(operation);
  for (const auto operation : kTitleBar) grant.operations.emplace_back(operation);
  return Authority{.grants = {std::move(grant)}};
}

bool window_pattern_matches(std::string_view pattern, std::string_view label) {
  // The recursion shortens the pattern by one character per step, and a used-up pattern matches
  // only if the label is used up too.
  if (pattern.empty()) return label.empty();
  if (pattern.front() == '*') {
    // Tries the rest of the pattern at every position, including the end, so a star can also stand
    // for nothing. For "ma*n" and "main", the star first skips nothing and "n" fails against "in",
    // then it skips "i" and "n" matches.
    for (std::size_t skip = 0; skip <= label.size(); ++skip)
      if (window_pattern_matches(pattern.substr(1), label.substr(skip))) return true;
    return false;
  }
  // The label must be tested for emptiness before its first character is read.
  return !label.empty() && pattern.front() == label.front() &&
         window_pattern_matches(pattern.substr(1), label.substr(1));
}

bool allows(const Authority& authority, std::string_view operation, const Caller& caller) {
  // With no grants the answer is false. A grant that is not local-only also covers callers from
  // other origins, but the window and operation must still match.
  return std::any_of(authority.grants.begin(), authority.grants.end(), [&](const Grant& grant) {
    return (caller.own_page || !grant.local_only) &&
           window_pattern_matches(grant.window_pattern, caller.window_label) &&
           std::find(grant.operations.begin(), grant.operations.end(), operation) != grant.operations.end();
  });
}

}  // namespace permissions
