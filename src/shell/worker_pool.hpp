#pragma once
// A small fixed pool of threads for blocking work of the page's asynchronous commands. The
// threads are detached: the process may end at any time, and nothing waits for them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace worker_pool {

struct Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
};

struct Pool {
  std::shared_ptr<Queue> queue;
};

// Starts `threads` detached workers.
Pool start(std::size_t threads);

// Queues a job; an exception that escapes it is dropped, so one bad job cannot end a worker.
void post(const Pool& pool, std::function<void()> job);

}  // namespace worker_pool
