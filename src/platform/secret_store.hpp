#pragma once
// The system credential store: one secret per (service, user) entry in the user's default
// collection. A look-up never asks the user anything: a locked or unreachable store is reported,
// never unlocked, and nothing ever falls back to a file.

#include <optional>
#include <string>
#include <string_view>

namespace platform::secret_store {

struct Entry {
  std::string service;
  std::string user;
};

enum class Outcome {
  done,
  unavailable,  // no store reachable, or its default collection is missing or locked
  failed,       // the store was reachable but refused the change
};

// The entry's secret as text; nothing when the store is unavailable, the entry is missing or its
// secret cannot be read as text.
std::optional<std::string> read(const Entry& entry);

// Creates or replaces the entry with this secret.
Outcome write(const Entry& entry, std::string_view secret);

// Removes the entry; a missing entry counts as done.
Outcome erase(const Entry& entry);

}  // namespace platform::secret_store
