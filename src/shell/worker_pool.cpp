/*
 * Runs posted jobs on detached threads sharing one queue: `post` appends under the mutex and wakes
 * one worker, which takes the oldest job and runs it unlocked.
 */
#include "shell/worker_pool.hpp"

#include <thread>

namespace worker_pool {

namespace {

void work(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return !queue->jobs.empty(); });
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    try {
      job();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the job's own reply path reports its failure
    }
  }
}

}  // namespace

Pool start(std::size_t threads) {
  Pool pool{std::make_shared<Queue>()};
  // Each thread copies the shared pointer, so the queue outlives the returned Pool.
  for (std::size_t i = 0; i < threads; ++i) std::thread([queue = pool.queue] { work(queue); }).detach();
  return pool;
}

void post(const Pool& pool, std::function<void()> job) {
  {
    std::lock_guard lock(pool.queue->mutex);
    pool.queue->jobs.push_back(std::move(job));
  }
  pool.queue->wake.notify_one();
}

}  // namespace worker_pool
