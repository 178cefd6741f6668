#include "platform/data_protection.hpp"

#include <atomic>

namespace platform::data_protection {

namespace {
std::atomic<UnprotectFunction> replaced{nullptr};
}  // namespace

// Linux has no per-user data protection of this kind, so no legacy blob can be read here.
std::optional<Unprotected> unprotect(std::span<const std::uint8_t> blob) {
  if (UnprotectFunction function = replaced.load()) return function(blob);
  return std::nullopt;
}

void replace_unprotect_for_tests(UnprotectFunction replacement) {
  replaced.store(replacement);
}

}  // namespace platform::data_protection
