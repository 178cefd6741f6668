#pragma once
// The two scripts the shell injects into its page at document start (top frame only): the global
// page API `window.__QUORVANTA_SHELL__`, and the update facility's additions to it.

#include <string>
#include <string_view>

namespace page_scripts {

// Stands in the scripts for the per-process secret that marks calls of our own page.
inline constexpr std::string_view kTokenPlaceholder = "@SHELL_TOKEN@";
// The name of the WebKit message handler that carries every page call.
inline constexpr std::string_view kHandlerName = "quorvanta";

std::string shell_api();
std::string updater_api();

// The script with every placeholder replaced by the process's token.
std::string with_token(std::string script, std::string_view token);

}  // namespace page_scripts
