// An unbounded multi-producer channel between threads. Senders may be copied; the
// channel closes for the receiver once every sender is gone and for senders once the
// receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "error.h"

namespace parlivo {

namespace detail {
template <typename T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  Sender(const Sender &o) : Sender(o.core_) {}
  Sender(Sender &&o) noexcept = default;
  Sender &operator=(const Sender &) = delete;
  Sender &operator=(Sender &&) = delete;
  ~Sender() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    if (--core_->senders == 0) core_->ready.notify_all();
  }

  // Queues the value without waiting; fails when the receiver is gone.
  Status send(T value) const {
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return Error("sending on a closed channel");
    core_->queue.push_back(std::move(value));
    core_->ready.notify_one();
    return {};
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  enum class Wait { Value, TimedOut, Closed };

  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver &&) noexcept = default;
  Receiver &operator=(Receiver &&) = delete;
  ~Receiver() {
    if (!core_) return;
    std::deque<T> dropped;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    dropped.swap(core_->queue);
  }

  // Waits without limit; fails once every sender is gone and nothing is queued.
  Result<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (core_->queue.empty()) return Error("receiving on a closed channel");
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    return v;
  }

  // Waits at most `timeout`.
  Wait recv_for(std::chrono::nanoseconds timeout, std::optional<T> &out) {
    std::unique_lock lock(core_->mutex);
    auto ready = [&] { return !core_->queue.empty() || core_->senders == 0; };
    if (timeout == std::chrono::nanoseconds::max()) core_->ready.wait(lock, ready);
    else if (!core_->ready.wait_for(lock, timeout, ready)) return Wait::TimedOut;
    if (core_->queue.empty()) return Wait::Closed;
    out.emplace(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return Wait::Value;
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace parlivo
