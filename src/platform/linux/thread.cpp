/*
 * Runs a caller's function on a new POSIX thread with a requested stack size and blocks until it
 * returns, which is why the function can be passed by address without a copy.
 */
#include "platform/thread.hpp"

#include <pthread.h>

namespace platform {

namespace {

void* run_work(void* data) {
  (*static_cast<const std::function<void()>*>(data))();
  return nullptr;
}

}  // namespace

Result<void> run_on_own_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return fail("A thread for this work could not be started.");
  pthread_t thread;
  void* data = const_cast<void*>(static_cast<const void*>(&work));  // only read by run_work
  // The && skips thread creation when the size is refused, for instance one below
  // PTHREAD_STACK_MIN.
  const bool started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                       pthread_create(&thread, &attributes, run_work, data) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return fail("A thread for this work could not be started.");
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace platform
