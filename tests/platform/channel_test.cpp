#include "platform/base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/runtime.hpp"
#include "tests/support/runtime_helpers.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

using testing::await_or_fail;
using testing::make_runtime;

// Takes items until end-of-queue.
Task<std::vector<std::string>> drain(Receiver<std::string> receiver) {
  std::vector<std::string> items;
  while (auto item = co_await receiver.recv()) items.push_back(std::move(*item));
  co_return items;
}

Task<> drain_into(Receiver<std::string> receiver, std::promise<std::vector<std::string>>& result) {
  std::vector<std::string> items;
  while (auto item = co_await receiver.recv()) items.push_back(std::move(*item));
  result.set_value(std::move(items));
}

Task<std::optional<std::string>> take_one(Receiver<std::string>& receiver) { co_return co_await receiver.recv(); }

// Items come out in the order offered; end-of-queue comes only after the
// last sender (copies included) is gone and every item was taken.
TEST(ChannelTest, DrainsInOrderThenEnds) {
  std::unique_ptr<Runtime> runtime = make_runtime(1);
  auto [sender, receiver] = make_channel<std::string>(4);
  Sender<std::string> copy = sender;
  ASSERT_TRUE(sender.try_send("a").has_value());
  ASSERT_TRUE(copy.try_send("b").has_value());
  ASSERT_TRUE(sender.try_send("c").has_value());
  { Sender<std::string> gone = std::move(sender); }
  { Sender<std::string> gone = std::move(copy); }
  EXPECT_EQ(runtime->block_on(drain(std::move(receiver))), (std::vector<std::string>{"a", "b", "c"}));
}

// While a copy of the sender lives, a waiting consumer keeps waiting and
// gets later items; when the last copy goes while it waits, it is woken to
// see end-of-queue. On one worker the jobs run in the order queued: the
// consumer suspends, the original is dropped, "late" is sent, the consumer
// takes it and suspends again, and only then is the copy dropped.
TEST(ChannelTest, WaitingConsumerSeesLastSenderLeave) {
  std::promise<std::vector<std::string>> result;
  std::future<std::vector<std::string>> result_future = result.get_future();
  std::unique_ptr<Runtime> runtime = make_runtime(1);
  auto [sender, receiver] = make_channel<std::string>(4);
  runtime->spawn(drain_into(std::move(receiver), result));
  Sender<std::string> copy = sender;
  runtime->spawn([s = std::move(sender)] {});
  runtime->spawn([&runtime, c = std::move(copy)]() mutable {
    ASSERT_TRUE(c.try_send("late").has_value());
    runtime->spawn([last = std::move(c)] {});  // queued behind the consumer's wake-up
  });
  EXPECT_EQ(await_or_fail(result_future), std::vector<std::string>{"late"});
}

// Capacity counts only items not yet taken; refusals say why, and a closed
// channel is reported before a full one.
TEST(ChannelTest, RefusesWhenFullOrClosed) {
  std::unique_ptr<Runtime> runtime = make_runtime(1);
  auto [sender, receiver] = make_channel<std::string>(2);
  ASSERT_TRUE(sender.try_send("1").has_value());
  ASSERT_TRUE(sender.try_send("2").has_value());
  Status refused = sender.try_send("3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().messages, std::vector<std::string>{"no available capacity"});

  EXPECT_EQ(runtime->block_on(take_one(receiver)), "1");
  ASSERT_TRUE(sender.try_send("3").has_value());
  EXPECT_FALSE(sender.try_send("4").has_value());

  { Receiver<std::string> gone = std::move(receiver); }
  refused = sender.try_send("5");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().messages, std::vector<std::string>{"channel closed"});
}

Task<> wait_then_report(Receiver<std::string> receiver, const std::atomic<bool>& send_returned,
                        std::promise<bool>& resumed_after_send) {
  const std::optional<std::string> item = co_await receiver.recv();
  resumed_after_send.set_value(item == "x" && send_returned.load());
}

// On a one-worker runtime, a consumer waiting on the queue does not hold the
// worker: the producer job runs. The consumer is resumed through the runtime
// after try_send has returned, not inline inside the producer.
TEST(ChannelTest, WaitingConsumerHoldsNoWorkerAndIsResumedLater) {
  std::atomic<bool> send_returned{false};
  std::promise<bool> resumed_after_send;
  std::future<bool> resumed_future = resumed_after_send.get_future();
  std::unique_ptr<Runtime> runtime = make_runtime(1);
  auto [sender, receiver] = make_channel<std::string>(1);
  runtime->spawn(wait_then_report(std::move(receiver), send_returned, resumed_after_send));
  runtime->spawn([&, s = std::move(sender)]() mutable {
    ASSERT_TRUE(s.try_send("x").has_value());
    send_returned = true;
  });
  EXPECT_TRUE(await_or_fail(resumed_future));
}

Task<std::thread::id> thread_after_recv(Receiver<std::string>& receiver) {
  co_await receiver.recv();
  co_return std::this_thread::get_id();
}

// A consumer run by block_on is woken back onto the calling thread, even when
// the producer is a worker.
TEST(ChannelTest, BlockOnConsumerResumesOnCallingThread) {
  std::unique_ptr<Runtime> runtime = make_runtime(2);
  auto [sender, receiver] = make_channel<std::string>(1);
  runtime->spawn([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(10ms);  // likely after the consumer suspends; correct either way
    ASSERT_TRUE(s.try_send("x").has_value());
  });
  EXPECT_EQ(runtime->block_on(thread_after_recv(receiver)), std::this_thread::get_id());
}

struct Item {
  unsigned producer;
  unsigned index;
};

// Checks that each producer's items arrive complete and in order; yields the
// number of items taken. Pauses now and then so that the queue fills up.
Task<> consume_checked(Runtime& runtime, Receiver<Item> receiver, unsigned producers,
                       std::promise<std::vector<unsigned>>& result) {
  std::vector<unsigned> next(producers, 0);
  unsigned taken = 0;
  while (std::optional<Item> item = co_await receiver.recv()) {
    if (item->index != next[item->producer]++) ADD_FAILURE() << "out of order from " << item->producer;
    if (++taken % 997 == 0) co_await sleep_for(runtime, 100us);
  }
  result.set_value(std::move(next));
}

// Many producer threads against one consumer coroutine and a small queue:
// every item arrives once and in order, and no wake-up is lost (a lost one
// leaves the consumer suspended for ever and trips the hang bound).
TEST(ChannelTest, StressManyProducers) {
  struct Case {
    unsigned producers, capacity, workers, items_each;
  };
  const Case cases[] = {{8, 16, 2, 4000}, {4, 1, 1, 3000}, {16, 10, 4, 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.producers << " producers, capacity " << c.capacity);
    std::promise<std::vector<unsigned>> result;
    std::future<std::vector<unsigned>> result_future = result.get_future();
    std::unique_ptr<Runtime> runtime = make_runtime(c.workers);
    auto [sender, receiver] = make_channel<Item>(c.capacity);
    runtime->spawn(consume_checked(*runtime, std::move(receiver), c.producers, result));

    std::atomic<unsigned> wrong_refusals{0};
    std::vector<std::thread> producers;
    for (unsigned p = 0; p < c.producers; ++p) {
      producers.emplace_back([&, p, own = Sender<Item>(sender)]() mutable {
        for (unsigned i = 0; i < c.items_each; ++i) {
          for (Status sent = own.try_send({p, i}); !sent; sent = own.try_send({p, i})) {
            if (sent.error().outermost() != "no available capacity") ++wrong_refusals;
            std::this_thread::yield();
          }
        }
      });
    }
    { Sender<Item> gone = std::move(sender); }
    for (std::thread& producer : producers) producer.join();

    EXPECT_EQ(await_or_fail(result_future), std::vector<unsigned>(c.producers, c.items_each));
    EXPECT_EQ(wrong_refusals.load(), 0u);
  }
}

}  // namespace
}  // namespace quorvel
