#pragma once
// Which of the shell's own operations a page may call. The launcher's commands are not listed
// here: they go to the command dispatcher without a permission check.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace permissions {

// One rule: the windows it covers (a label pattern, "*" matching any run of characters), whether
// only the application's own page may use it, and the operations it allows ("area:name").
struct Grant {
  std::string window_pattern;
  bool local_only = true;
  std::vector<std::string> operations;
};

// The rules fixed at build time. There are no deny rules.
struct Authority {
  std::vector<Grant> grants;
};

// Who is calling: the window's label and whether the caller is the page of our own origin.
struct Caller {
  std::string_view window_label;
  bool own_page = false;
};

// The shell's default set of core operations, by area.
std::span<const std::string_view> default_core_operations();
// The window operations the page's own title bar needs on top of the default set.
std::span<const std::string_view> title_bar_operations();

// The launcher's grant: window "main", own page only, the default set plus the title bar's four.
Authority launcher_authority();

bool window_pattern_matches(std::string_view pattern, std::string_view label);
bool allows(const Authority& authority, std::string_view operation, const Caller& caller);

}  // namespace permissions
