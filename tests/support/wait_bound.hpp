#pragma once
// How long the window, page and multi-process tests wait for an outcome before they take their
// case as broken. It is no time that the work takes: on a machine with several busy loops a core, a
// single frame of a new web view has been seen to take 10 s and a dialog's entrance 9 s, so the
// bound is far longer than that, and each test's own CTest time limit is far longer than the bound
// (tests/CMakeLists.txt), so that a broken case still ends with its message.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace wait_bound {

inline constexpr std::chrono::milliseconds broken_case = std::chrono::minutes(2);

// The bound in milliseconds, as a page script writes it.
inline std::string in_script() {
  return std::to_string(broken_case.count());
}

// Asks `reached` until it holds, `interval` apart, for at most the bound; gives whether it held.
inline bool until(const std::function<bool()>& reached, std::chrono::milliseconds interval) {
  const auto end = std::chrono::steady_clock::now() + broken_case;
  for (;;) {
    if (reached()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace wait_bound
