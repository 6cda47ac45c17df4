// The dictation runtime as the application shell sees it: the command channel into
// the worker thread that records, recognises and types, the runtime's start and
// shutdown, and the vocabulary refresh that runs beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "model/model_files.h"
#include "records/records.h"
#include "runtime/channel.h"
#include "runtime/state.h"
#include "vocabulary/database.h"

namespace parlivo {

// The answer to one command: success with an optional Output, or an error text (the
// failure's whole message chain).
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
  std::optional<ReplySender> reply;  // none for commands nobody waits on
  Action action;
};

using CommandSender = Sender<RuntimeCommand>;
using CommandReceiver = Receiver<RuntimeCommand>;

// Where the runtime fetches its models and vocabulary, and how it checks them.
struct RuntimeOptions {
  ModelManifest models = default_model_manifest();
  VocabularyServer vocabulary = default_vocabulary_server();
};

// The vocabulary refresh threads of one runtime. At most one runs at a time; the
// runtime stops and joins the last one before it goes, so no refresh outlives the
// objects it uses or the process's own teardown.
class VocabularyRefresher {
 public:
  VocabularyRefresher() = default;
  VocabularyRefresher(const VocabularyRefresher &) = delete;
  VocabularyRefresher &operator=(const VocabularyRefresher &) = delete;
  ~VocabularyRefresher() { stop(); }

  // Runs `body` on a new thread after joining the previous one (which has ended or
  // is about to: its owner starts a new one only after the old one said it is done).
  void start(std::function<void()> body);
  // Interrupts a download in flight and waits for the thread. Idempotent.
  void stop();
  // Raised by stop(); requests of the refresh watch it.
  const std::atomic<bool> *cancel_flag() const { return &cancel_; }

 private:
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<bool> cancel_{false};
};

// What the worker thread owns besides its local recording state.
struct WorkerContext {
  CommandReceiver commands;
  std::filesystem::path data_dir;
  AppStateHandle state;
  SettingsHandle settings;
  VocabularyHandle vocabulary;
  RuntimeOptions options;
  std::shared_ptr<VocabularyRefresher> refresher;
};

class DictationRuntime {
 public:
  DictationRuntime(CommandSender sender, AppStateHandle state, VocabularyHandle vocabulary,
                   std::shared_ptr<VocabularyRefresher> refresher, std::thread worker)
      : sender_(std::move(sender)),
        state_(std::move(state)),
        vocabulary_(std::move(vocabulary)),
        refresher_(std::move(refresher)),
        worker_(std::move(worker)) {}
  DictationRuntime(const DictationRuntime &) = delete;
  DictationRuntime &operator=(const DictationRuntime &) = delete;
  // Runs shutdown_runtime.
  ~DictationRuntime();

  CommandSender clone_command_sender() const { return sender_; }
  const AppStateHandle &state() const { return state_; }
  const VocabularyHandle &vocabulary() const { return vocabulary_; }

 private:
  friend void shutdown_runtime(DictationRuntime &runtime);
  CommandSender sender_;
  AppStateHandle state_;
  VocabularyHandle vocabulary_;
  std::shared_ptr<VocabularyRefresher> refresher_;
  std::thread worker_;
  bool stopped_ = false;
};

// Loads the vocabulary, starts its refresh and the worker thread.
std::unique_ptr<DictationRuntime> start_runtime(const std::filesystem::path &data_dir,
                                                AppStateHandle state, SettingsHandle settings);
std::unique_ptr<DictationRuntime> start_runtime(const std::filesystem::path &data_dir,
                                                AppStateHandle state, SettingsHandle settings,
                                                RuntimeOptions options);
// Sets the shutdown flag, sends Shutdown, waits for the worker and then for a
// vocabulary refresh still running. Idempotent.
void shutdown_runtime(DictationRuntime &runtime);

// Starts a vocabulary refresh unless one runs already.
void spawn_vocabulary_refresh(const std::filesystem::path &data_dir, const AppStateHandle &state,
                              const VocabularyHandle &vocabulary, VocabularyServer server,
                              VocabularyRefresher &refresher);

// The worker thread's body: handles one command at a time until Shutdown, a command
// after the shutdown flag, or the last sender gone.
void runtime_worker(WorkerContext context);

Status send_action(const CommandSender &sender, RuntimeCommand command);
// Queues an action that wants no reply; a closed channel is ignored.
void post_action(const CommandSender &sender, Action action);
void post_action(const DictationRuntime &runtime, Action action);
std::pair<ReplySender, ReplyReceiver> new_reply_channel();
Result<RuntimeReply> recv_reply(ReplyReceiver &receiver);
// Fails when the time passes first or when every sender went without a reply.
Result<RuntimeReply> recv_reply_timeout(ReplyReceiver &receiver, uint64_t seconds, uint32_t nanos);

}  // namespace parlivo
