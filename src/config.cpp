/*
 * Chooses between the compiled settings and a process-wide replacement, and hands out a reference
 * to whichever is in force at the call.
 */
#include "config.hpp"

#include <optional>
#include <utility>

namespace config {

namespace {
std::optional<Settings>& replaced() {
  static std::optional<Settings> value;
  return value;
}
}  // namespace

const Settings& settings() {
  const auto& override_value = replaced();
  return override_value ? *override_value : compiled_settings();
}

void replace_settings_for_tests(Settings replacement) { replaced() = std::move(replacement); }

}  // namespace config
