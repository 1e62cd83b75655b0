/*
 * Runs queued jobs in arrival order on a fixed set of threads sharing one mutex. Workers sleep on
 * job_ready_ while the queue is empty, and enqueue() sleeps on room_ while it is full. After
 * shutdown() the workers first empty the queue, then exit.
 */
#include "bounded_pool.hpp"

namespace qevad::http {

BoundedPool::BoundedPool(std::size_t threads, std::size_t queue_limit) : queue_limit_(queue_limit) {
  threads_.reserve(threads);
  for (std::size_t n = 0; n < threads; ++n) threads_.emplace_back([this] { work(); });
}

BoundedPool::~BoundedPool() { shutdown(); }

void BoundedPool::enqueue(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return jobs_.size() < queue_limit_ || shutting_down_; });
  if (shutting_down_) {
    // Served here rather than dropped: the job owns the connection's socket and closes it.
    lock.unlock();
    job();
    return;
  }
  jobs_.push_back(std::move(job));
  job_ready_.notify_one();
}

void BoundedPool::shutdown() {
  {
    const std::lock_guard lock(mutex_);
    // Lets the destructor run after an explicit shutdown() without joining again.
    if (shutting_down_ && threads_.empty()) return;
    shutting_down_ = true;
  }
  job_ready_.notify_all();
  room_.notify_all();
  // Joined without the mutex, which the workers need to drain the queue.
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void BoundedPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      job_ready_.wait(lock, [&] { return !jobs_.empty() || shutting_down_; });
      if (jobs_.empty()) return;  // shutting down with nothing left to serve
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    room_.notify_one();
    job();
  }
}

}  // namespace qevad::http
