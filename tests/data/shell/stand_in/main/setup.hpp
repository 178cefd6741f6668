#pragma once
// Stand-in for the launcher's setup hook while the shell is tested without the backend: it only
// resolves the data folder the way the real hook does, and fails the same way without one.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "result.hpp"

namespace desktop_state {
struct Backend;
}

inline Result<std::shared_ptr<desktop_state::Backend>> setup_launcher(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--root") {
      if (i + 1 < args.size()) return std::shared_ptr<desktop_state::Backend>();
      break;
    }
  if (std::getenv("LOCALAPPDATA") == nullptr && std::getenv("HOME") == nullptr)
    return fail("LOCALAPPDATA is unavailable");
  return std::shared_ptr<desktop_state::Backend>();
}
