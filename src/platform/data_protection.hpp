#pragma once
// Reading data that an older launcher protected with the operating system's per-user data
// protection. Only the legacy session file uses it. Where the system has no such protection the
// answer is always nothing; tests install their own unprotect function.

#include <cstdint>
#include <optional>
#include <span>

namespace platform::data_protection {

// Plaintext recovered from a protected blob. Its receiver overwrites every byte and then hands the
// buffer back through `release`, which frees it.
struct Unprotected {
  std::span<std::uint8_t> bytes;
  void (*release)(std::span<std::uint8_t> bytes) = nullptr;
};

using UnprotectFunction = std::optional<Unprotected> (*)(std::span<const std::uint8_t> blob);

// Unprotects the blob for the current user without any user interface. On Windows this is
// CryptUnprotectData with the application's fixed legacy entropy, which that implementation takes
// from its build settings.
std::optional<Unprotected> unprotect(std::span<const std::uint8_t> blob);

// Test seam: replaces `unprotect` for the whole process; nullptr restores the system's.
void replace_unprotect_for_tests(UnprotectFunction replacement);

}  // namespace platform::data_protection
