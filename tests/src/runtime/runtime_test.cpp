#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.h"

using namespace parlivo;
using namespace std::chrono_literals;

namespace {

TEST(Channel, ClosesWhenEitherSideIsGone) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(1).ok());
  {
    Sender<int> copy = tx;
    ASSERT_TRUE(copy.send(2).ok());
  }
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  std::optional<int> v;
  EXPECT_EQ(rx.recv_for(10ms, v), Receiver<int>::Wait::TimedOut);

  auto [reply_tx, reply_rx] = new_reply_channel();
  { auto gone = std::move(reply_tx); }
  auto r = recv_reply(reply_rx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "receiving on a closed channel");

  auto [tx2, rx2] = make_channel<int>();
  { auto gone = std::move(rx2); }
  auto sent = tx2.send(3);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().to_string(), "sending on a closed channel");
}

TEST(Channel, ReplyTimeoutAndEndlessWait) {
  auto [tx, rx] = new_reply_channel();
  auto r = recv_reply_timeout(rx, 0, 20'000'000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "timed out waiting on channel");
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(RuntimeReply::failure("late"));
  });
  auto got = recv_reply_timeout(rx, UINT64_MAX, 0);  // too far ahead: no limit
  later.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->error, "late");
}

TEST(Runtime, AnswersShowAndRefusesWhatItCannotDoYet) {
  auto state = new_app_state("Setup", "Grant permissions to begin");
  auto runtime = start_runtime("/nonexistent", state, std::make_shared<SharedSettings>());
  auto ask = [&](Action a) {
    auto [tx, rx] = new_reply_channel();
    EXPECT_TRUE(send_action(runtime->clone_command_sender(), RuntimeCommand{std::move(tx), a}).ok());
    return *recv_reply(rx);
  };
  EXPECT_TRUE(ask(Action::of(Action::Kind::Show)).ok);
  EXPECT_TRUE(clone_app_state(*state).show_requested);
  auto start = ask(Action::of(Action::Kind::Start));
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.error, "Start is not available yet");
  CommandSender kept = runtime->clone_command_sender();
  shutdown_runtime(*runtime);
  EXPECT_TRUE(clone_app_state(*state).shutdown);
  // No command is handled any more: the reply channel closes unanswered.
  auto [tx, rx] = new_reply_channel();
  auto sent = send_action(kept, RuntimeCommand{std::move(tx), Action::of(Action::Kind::Status)});
  EXPECT_FALSE(sent.ok());
  EXPECT_FALSE(recv_reply(rx).ok());
}

}  // namespace
