/*
 * Runs queued jobs on a single thread that the first post() starts. mutex_ guards the queue, the
 * flags and two running counts, posted_ and finished_, whose comparison tells waiters when work is
 * done.
 */
#include "platform/base/serial_worker.hpp"

#include <pthread.h>

#include <utility>

namespace halvorstine {

SerialWorker::SerialWorker(std::string name) : name_(std::move(name)) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SerialWorker::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    ++posted_;
    // The new thread blocks on mutex_ in run() until this scope releases it.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
  return true;
}

bool SerialWorker::close(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  // posted_ can no longer grow once closed_ is set, so equality is reached when the queue drains.
  return idle_.wait_for(lock, limit, [&] { return finished_ == posted_; });
}

bool SerialWorker::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // With 5 posted and 3 finished this waits for 5; a sixth job posted meanwhile does not extend
  // the wait.
  const std::uint64_t target = posted_;
  return idle_.wait_for(lock, limit, [&] { return finished_ >= target; });
}

bool SerialWorker::on_worker_thread() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void SerialWorker::run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // Runs unlocked, so a job may itself call post().
    job();
    job = nullptr;  // what the job held goes before it counts as done
    lock.lock();
    ++finished_;
    idle_.notify_all();
  }
}

}  // namespace halvorstine
