// A bounded first-in, first-out queue from many producers to one consuming
// coroutine. Producers offer without waiting and are refused at once; the
// consumer suspends (holding no thread) until an item comes or every sender
// is gone.
//
//   auto [sender, receiver] = make_channel<std::string>(URL_QUEUE_CAPACITY);
//   QV_TRY(sender.try_send(std::move(url)));                 // any thread
//   while (auto url = co_await receiver.recv()) open(*url);  // one Task
//
// Threads: a Sender may be copied, used and dropped on any thread; distinct
// Sender objects (copies) may be used at once, one object by one thread at a
// time, and never after it was moved from. The Receiver belongs to one Task: recv is awaited only there, one
// await at a time, and the Receiver outlives that await. A consumer woken by a
// producer is resumed through the runtime (a worker, or the block_on thread
// that runs it), never inline on the producer's thread.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/runtime.hpp"

namespace quorvel {

namespace detail {

enum class ConsumerState : uint8_t {
  Running,  // the receiver exists and is not suspended in recv
  Waiting,  // the consumer is suspended in recv; ChannelState::waiter holds it
  Gone,     // the receiver was dropped; every offer is refused
};

template <typename T>
struct ChannelState {
  explicit ChannelState(size_t max_items) : capacity(max_items) {}

  const size_t capacity;  // items offered and not yet taken, at most
  std::mutex mutex;       // guards every field below
  std::deque<T> items;
  size_t senders = 1;  // live Sender objects; once 0 it never rises again
  ConsumerState consumer = ConsumerState::Running;
  Wakeup waiter;  // meaningful only while consumer == Waiting
};

// Takes the waiting consumer out of the state; called with the mutex held.
template <typename T>
Wakeup take_waiter(ChannelState<T>& state) {
  state.consumer = ConsumerState::Running;
  return std::exchange(state.waiter, {});
}

}  // namespace detail

template <typename T>
struct ChannelEnds;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    const std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item without waiting. Fails with "channel closed" when the
  // receiver is gone and with "no available capacity" when the queue is full;
  // the item is dropped then.
  [[nodiscard]] Status try_send(T item) {
    detail::Wakeup waiter;
    {
      const std::lock_guard lock(state_->mutex);
      if (state_->consumer == detail::ConsumerState::Gone) return fail("channel closed");
      if (state_->items.size() >= state_->capacity) return fail("no available capacity");
      state_->items.push_back(std::move(item));
      if (state_->consumer == detail::ConsumerState::Waiting) waiter = detail::take_waiter(*state_);
    }
    if (waiter.coroutine) detail::wake(waiter);
    return {};
  }

 private:
  template <typename U>
  friend ChannelEnds<U> make_channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // The last sender to go wakes a waiting consumer to see end-of-queue.
  void release() {
    if (!state_) return;
    detail::Wakeup waiter;
    {
      const std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0 && state_->consumer == detail::ConsumerState::Waiting) {
        waiter = detail::take_waiter(*state_);
      }
    }
    state_.reset();
    if (waiter.coroutine) detail::wake(waiter);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;  // null once moved from
};

// co_await yields the oldest item, or an empty optional at end-of-queue:
// every sender gone and every item taken.
template <typename T>
class [[nodiscard]] RecvAwaiter {
 public:
  explicit RecvAwaiter(detail::ChannelState<T>& state) : state_(state) {}

  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  bool await_suspend(std::coroutine_handle<Promise> consumer) {
    const std::lock_guard lock(state_.mutex);
    if (!state_.items.empty() || state_.senders == 0) return false;
    state_.waiter = detail::wakeup_for(consumer);
    state_.consumer = detail::ConsumerState::Waiting;
    // NOTE: once the lock is released a producer may resume the consumer on
    // another thread; nothing of this awaiter may be touched after that.
    return true;
  }
  // Only a new item or the last sender leaving ends the wait, so one of the
  // two holds here.
  std::optional<T> await_resume() {
    const std::lock_guard lock(state_.mutex);
    if (state_.items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_.items.front()));
    state_.items.pop_front();
    return item;
  }

 private:
  detail::ChannelState<T>& state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { release(); }

  [[nodiscard]] RecvAwaiter<T> recv() { return RecvAwaiter<T>(*state_); }

 private:
  template <typename U>
  friend ChannelEnds<U> make_channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      const std::lock_guard lock(state_->mutex);
      state_->consumer = detail::ConsumerState::Gone;
      dropped.swap(state_->items);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;  // null once moved from
};

template <typename T>
struct ChannelEnds {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A channel holding at most `capacity` items not yet taken.
template <typename T>
[[nodiscard]] ChannelEnds<T> make_channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace quorvel
