// Work run on a thread with a stack of the caller's size, waited for.

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <optional>
#include <thread>

#include "platform/thread.hpp"

namespace {

// The stack size of the thread that calls this.
std::size_t own_stack_size() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

TEST(RunOnOwnStack, RunsTheWorkOnAThreadOfThatStackAndWaitsForIt) {
  struct Case {
    const char* what;
    std::size_t stack_bytes;
    bool runs;
  };
  const Case cases[] = {
      {"the start-up context's 8 MiB", 8 * 1024 * 1024, true},
      {"a stack larger than the default", 64 * 1024 * 1024, true},
      {"a stack too small for any thread", 1, false},
  };
  for (const Case& c : cases) {
    std::optional<std::thread::id> ran_on;
    std::size_t stack = 0;
    const auto outcome = platform::run_on_own_stack(c.stack_bytes, [&] {
      ran_on = std::this_thread::get_id();
      stack = own_stack_size();
    });
    EXPECT_EQ(outcome.ok(), c.runs) << c.what;
    // Returned only after the work ended, so what it wrote is there to read.
    EXPECT_EQ(ran_on.has_value(), c.runs) << c.what;
    if (!c.runs) {
      EXPECT_FALSE(outcome.error().empty()) << c.what;
      continue;
    }
    EXPECT_NE(*ran_on, std::this_thread::get_id()) << c.what;
    EXPECT_GE(stack, c.stack_bytes) << c.what;
  }
}

}  // namespace
