#include "runtime/runtime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace parlivo {

namespace {

void worker_loop(Receiver<RuntimeCommand> commands, AppStateHandle state) {
  for (;;) {
    std::optional<RuntimeCommand> cmd;
    auto wait = commands.recv_for(std::chrono::milliseconds(250), cmd);
    if (wait == Receiver<RuntimeCommand>::Wait::Closed) return;
    if (wait == Receiver<RuntimeCommand>::Wait::TimedOut) continue;
    RuntimeReply reply = RuntimeReply::success();
    const Action::Kind kind = cmd->action.kind;
    if (kind == Action::Kind::Show) {
      std::lock_guard lock(state->mutex);
      state->state.show_requested = true;
    } else if (kind != Action::Kind::Shutdown) {
      reply = RuntimeReply::failure(std::string(action_name(kind)) + " is not available yet");
    }
    if (cmd->reply) (void)cmd->reply->send(std::move(reply));
    if (kind == Action::Kind::Shutdown) return;
  }
}

}  // namespace

std::unique_ptr<DictationRuntime> start_runtime(const std::filesystem::path &, AppStateHandle state,
                                                SettingsHandle) {
  auto [sender, receiver] = make_channel<RuntimeCommand>();
  std::thread worker;
  try {
    worker = std::thread(worker_loop, std::move(receiver), state);
  } catch (const std::system_error &) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return std::make_unique<DictationRuntime>(std::move(sender), std::move(state), std::move(worker));
}

void shutdown_runtime(DictationRuntime &runtime) {
  if (runtime.stopped_) return;
  runtime.stopped_ = true;
  {
    std::lock_guard lock(runtime.state_->mutex);
    runtime.state_->state.shutdown = true;
  }
  (void)runtime.sender_.send(RuntimeCommand{std::nullopt, Action::of(Action::Kind::Shutdown)});
  if (runtime.worker_.joinable()) runtime.worker_.join();
}

DictationRuntime::~DictationRuntime() { shutdown_runtime(*this); }

Status send_action(const CommandSender &sender, RuntimeCommand command) {
  return sender.send(std::move(command));
}

void post_action(const CommandSender &sender, Action action) {
  (void)sender.send(RuntimeCommand{std::nullopt, std::move(action)});
}

void post_action(const DictationRuntime &runtime, Action action) {
  post_action(runtime.clone_command_sender(), std::move(action));
}

std::pair<ReplySender, ReplyReceiver> new_reply_channel() { return make_channel<RuntimeReply>(); }

Result<RuntimeReply> recv_reply(ReplyReceiver &receiver) { return receiver.recv(); }

Result<RuntimeReply> recv_reply_timeout(ReplyReceiver &receiver, uint64_t seconds, uint32_t nanos) {
  std::optional<RuntimeReply> reply;
  std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max();
  if (seconds < 9'000'000'000ull)  // beyond about 285 years: wait without limit
    timeout = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
  switch (receiver.recv_for(timeout, reply)) {
    case ReplyReceiver::Wait::Value: return std::move(*reply);
    case ReplyReceiver::Wait::TimedOut: return Error("timed out waiting on channel");
    case ReplyReceiver::Wait::Closed: break;
  }
  return Error("channel is empty and sending half is closed");
}


}  // namespace parlivo
