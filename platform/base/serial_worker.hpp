#pragma once
// One thread of its own that runs jobs one after the other, in the order in
// which they were handed over. For work that must leave the thread that
// hands it over (the window's main thread) but keep its order: a later job
// never overtakes an earlier one.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace halvorstine {

class SerialWorker {
 public:
  using Job = std::function<void()>;

  // The thread starts with the first job; `name` names it (15 characters
  // at most are kept).
  explicit SerialWorker(std::string name);
  // Runs the jobs still queued, then ends the thread.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues a job; any thread. False, and the job dropped, once the worker
  // is closed. A job's exception is the job's own to catch: one that
  // escapes ends the process, like any on a thread of its own.
  bool post(Job job);

  // Stops taking jobs and waits until the queued ones have run, at most
  // `limit`; true when they all ran. Never from a job of this worker.
  bool close(std::chrono::milliseconds limit);

  // Waits until every job posted before the call has run, at most `limit`;
  // true when they did. Jobs posted meanwhile may still run afterwards.
  bool wait_idle(std::chrono::milliseconds limit);

  // True on this worker's own thread.
  bool on_worker_thread() const;

 private:
  void run();

  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<Job> jobs_;
  std::thread thread_;
  std::uint64_t posted_ = 0, finished_ = 0;
  bool closed_ = false, stopping_ = false;
};

}  // namespace halvorstine
