#pragma once
// A blocking lock around a value that remembers when a holder failed while
// holding it. Once an exception has left a guard's scope, the value may be
// half-updated: every later `lock()` reports the poison instead of handing
// it out, for the rest of the run.
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/result.hpp"

namespace halvorstine::shell {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonableMutex {
 public:
  PoisonableMutex() = default;
  explicit PoisonableMutex(T initial) : value_(std::move(initial)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), exceptions_at_entry_(o.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      // Unwinding through the guard means the holder failed inside.
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() noexcept { return owner_->value_; }
    T* operator->() noexcept { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner) noexcept
        : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    int exceptions_at_entry_;
  };

  // The guard, or the poison text when an earlier holder failed.
  Result<Guard> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return fail(std::string(kPoisonedLockText));
    }
    return Guard(this);
  }

  bool is_poisoned() const {
    std::lock_guard<std::mutex> g(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

// A lock that guards no value (the history write lock).
struct Unit {};

}  // namespace halvorstine::shell
