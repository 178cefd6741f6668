#pragma once
// Running one piece of work on a thread of its own whose stack size the caller chooses, and
// waiting for it. The standard library's threads take the system's default stack, which is too
// small for work that recurses deeply.

#include <cstddef>
#include <functional>

#include "result.hpp"

namespace platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and returns once it has ended. Fails
// only when the thread cannot be started; `work` then has not run. `work` must not throw.
Result<void> run_on_own_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace platform
