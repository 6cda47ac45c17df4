// The dictation runtime as the application shell sees it: the shared application
// state, the command channel into the worker thread, and the runtime's start and
// shutdown.
//
// This build's worker only answers: it shows the window when asked, ends on Shutdown
// and reports every other command as not available yet.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "records/records.h"
#include "runtime/channel.h"
#include "runtime/state.h"

namespace parlivo {

// The answer to one command: success with an optional Output, or an error text.
struct RuntimeReply {
  bool ok = true;
  std::optional<Output> output;
  std::string error;

  static RuntimeReply success(std::optional<Output> out = std::nullopt) { return {true, std::move(out), {}}; }
  static RuntimeReply failure(std::string text) { return {false, std::nullopt, std::move(text)}; }
};

using ReplySender = Sender<RuntimeReply>;
using ReplyReceiver = Receiver<RuntimeReply>;

struct RuntimeCommand {
  std::optional<ReplySender> reply;
  Action action;
};

using CommandSender = Sender<RuntimeCommand>;

class DictationRuntime {
 public:
  DictationRuntime(CommandSender sender, AppStateHandle state, std::thread worker)
      : sender_(std::move(sender)), state_(std::move(state)), worker_(std::move(worker)) {}
  DictationRuntime(const DictationRuntime &) = delete;
  DictationRuntime &operator=(const DictationRuntime &) = delete;
  // Runs shutdown_runtime.
  ~DictationRuntime();

  CommandSender clone_command_sender() const { return sender_; }
  const AppStateHandle &state() const { return state_; }

 private:
  friend void shutdown_runtime(DictationRuntime &runtime);
  CommandSender sender_;
  AppStateHandle state_;
  std::thread worker_;
  bool stopped_ = false;
};

std::unique_ptr<DictationRuntime> start_runtime(const std::filesystem::path &data_dir,
                                                AppStateHandle state, SettingsHandle settings);
// Sets the shutdown flag, sends Shutdown and waits for the worker. Idempotent.
void shutdown_runtime(DictationRuntime &runtime);

Status send_action(const CommandSender &sender, RuntimeCommand command);
// Queues an action that wants no reply; a closed channel is ignored.
void post_action(const CommandSender &sender, Action action);
void post_action(const DictationRuntime &runtime, Action action);
std::pair<ReplySender, ReplyReceiver> new_reply_channel();
Result<RuntimeReply> recv_reply(ReplyReceiver &receiver);
// Fails when the time passes first or when every sender went without a reply.
Result<RuntimeReply> recv_reply_timeout(ReplyReceiver &receiver, uint64_t seconds, uint32_t nanos);


}  // namespace parlivo
