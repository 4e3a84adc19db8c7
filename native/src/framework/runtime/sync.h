#pragma once
// Small synchronisation primitives of the runtime: Channel<T>, Watch<T>, OneShot<T> and
// Guarded<T>. Every wait takes a stop token and a bound; none polls.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "framework/runtime/runtime.h"

namespace vardel {

// Shared state reachable only through its lock.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mu_);
    return f(value_);
  }
  T copy() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// Unbounded multi-producer channel. recv() returns nothing once the channel is closed and
// drained, when stop is requested, or when the time runs out.
template <class T>
class Channel {
 public:
  bool send(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::optional<T> recv(std::stop_token stop, Millis timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, timeout, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A value that many can read and wait on for changes.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  void set(T v) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Changes the value in place under its lock, so that writers from several threads keep each
  // other's changes.
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mu_);
      f(value_);
    }
    cv_.notify_all();
  }
  // Waits until pred(value) holds; returns the value, or nothing on stop or time-out.
  template <class Pred>
  std::optional<T> wait_until(std::stop_token stop, Millis timeout, Pred pred) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, stop, timeout, [&] { return pred(value_); })) return std::nullopt;
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  T value_;
};

// A value sent once. Later sends are ignored.
template <class T>
class OneShot {
 public:
  bool send(T v) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_ = std::move(v);
    }
    cv_.notify_all();
    return true;
  }
  std::optional<T> wait(std::stop_token stop, Millis timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, timeout, [&] { return value_.has_value(); });
    return value_;
  }
  std::optional<T> wait(Millis timeout) { return wait(std::stop_token{}, timeout); }
  bool fired() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
};

}  // namespace vardel
