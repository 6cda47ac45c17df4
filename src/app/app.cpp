/*
 * Parses the command line and picks one of several ways to run, depending on who holds
 * instance.lock in the data folder. A process that finds the lock taken acts as a client: it sends
 * its action to the holder over IPC and prints the answer. A process that gets the lock either
 * becomes the instance, with a runtime, an IPC server and a window sharing one state, or runs a
 * single transcription in-process and exits. Failures travel up as Status or Result values, and
 * app_main turns them into a message and an exit code.
 */
#include "app/app.h"

#include <cstdio>
#include <filesystem>

#include "binding/engine.h"
#include "cli/cli.h"
#include "ipc/ipc.h"
#include "platform/files.h"
#include "platform/system.h"
#include "runtime/runtime.h"
#include "settings.h"
#include "sonaro.h"
#include "ui/app.h"

namespace parlivo {

namespace {

Status print(const std::string &text) {
  if (text.empty()) return {};
  // The flush is tried only after a complete write, so errno is read right after the call that
  // failed. Flushing here also makes a late output error part of the returned status.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return os_error(errno);
  return {};
}

Status run_client(const std::filesystem::path &data_dir, const Invocation &inv,
                  const platform::InstanceLock &lock) {
  // No instance answers behind a transcription's lock: say so at once.
  if (lock.held_by_transcription()) return Error(kTranscriptionHoldsLock);
  // The lock's holder may have been started at the same moment and still be on its
  // way to publishing its endpoint.
  auto response = send_ipc_action(data_dir, inv.action, kInstanceStartingWait);
  if (!response) return response.error();
  // Tested after the error check, so an action that prints nothing still reports a failed send.
  if (inv.mode == PrintMode::Nothing) return {};
  auto text = render_response(*response, inv.mode);
  if (!text) return text.error();
  return print(*text);
}

// Uses the same command and reply path as a running instance, but starts no IPC server or window,
// and blocks until the one reply arrives.
Status run_local_transcription(const std::filesystem::path &data_dir, const Invocation &inv,
                               const RuntimeOptions &options) {
  auto state = new_app_state("", "");
  auto settings = load_settings(data_dir);
  if (!settings) return settings.error();
  auto shared = std::make_shared<SharedSettings>();
  shared->settings = std::move(*settings);
  auto runtime = start_runtime(data_dir, state, shared, options);
  CommandSender sender = runtime->clone_command_sender();
  auto [reply_tx, reply_rx] = new_reply_channel();
  // The sending end of the reply channel moves into the command; this function keeps only the
  // receiving end.
  if (auto st = send_action(sender, RuntimeCommand{std::move(reply_tx), inv.action}); !st) return st;
  auto reply = recv_reply(reply_rx);
  if (!reply) return reply.error();
  auto text = render_reply(*reply, inv.mode);
  if (!text) return text.error();
  return print(*text);
}

// The runtime stays a local here so that it outlives the window. The IPC server and the window
// each get their own command sender, and a server that cannot start ends the run before a window
// opens.
Status run_instance(const std::filesystem::path &data_dir, bool hidden, const RuntimeOptions &options) {
  auto settings = load_settings(data_dir);
  if (!settings) return settings.error();
  auto shared = std::make_shared<SharedSettings>();
  shared->settings = std::move(*settings);
  auto state = new_app_state("Setup", "Grant permissions to begin");
  auto runtime = start_runtime(data_dir, state, shared, options);
  CommandSender gui_sender = runtime->clone_command_sender();
  if (auto st = start_ipc_server(data_dir, runtime->clone_command_sender(), state); !st) return st;
  return ui::run_window(ui::GuiStart{std::move(gui_sender), data_dir, state, shared, hidden, {}});
}

}  // namespace

Result<int> run_app(const std::string &program, const std::vector<std::string> &args,
                    const RuntimeOptions &options) {
  auto parsed = parse_cli(program, args);
  // Parsing alone can settle the run; it then ends with the parser's code before the data folder
  // or the lock is touched.
  if (auto *exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    std::fflush(stdout);
    return exit->code;
  }
  const Cli &cli = std::get<Cli>(parsed);
  auto inv = invocation_for(cli);
  if (!inv) return inv.error();

  auto data_dir = platform::data_folder();
  if (!data_dir) return Error("Cannot find application data directory");
  // The folder has to exist before the lock file inside it can be opened.
  if (auto st = platform::create_data_folder(*data_dir); !st)
    return platform::cannot("Cannot create folder", *data_dir, st.error());
  const std::filesystem::path lock_file = *data_dir / "instance.lock";
  auto lock = platform::InstanceLock::open(lock_file);
  if (!lock) return platform::cannot("Cannot open", lock_file, lock.error());
  // Two separate outcomes: an error means the attempt itself failed, while a false value means
  // another process holds the lock.
  auto alone = lock->try_lock();
  if (!alone) return platform::cannot("Cannot lock", lock_file, alone.error());

  Status result;
  // A held lock decides first, whatever the command: a transcribe request then goes to the holder
  // instead of running here.
  if (!*alone) {
    result = run_client(*data_dir, *inv, *lock);
  } else if (!cli.command) {
    result = run_instance(*data_dir, cli.hidden, options);
  } else if (cli.command->kind == Subcommand::Kind::Transcribe) {
    // Only a hint for later starts: without it they wait for an instance that is
    // never there, and the transcription itself goes on either way.
    (void)lock->mark_transcription();
    result = run_local_transcription(*data_dir, *inv, options);
  } else {
    result = Error("Parlivo is not running. Launch parlivo first.");
  }
  if (!result) return result.error();
  return 0;
}

Result<int> run_app(const std::string &program, const std::vector<std::string> &args) {
  return run_app(program, args, RuntimeOptions{});
}

int app_main(int argc, char **argv, const RuntimeOptions &options) {
  std::vector<std::string> args = platform::program_arguments(argc, argv);
  platform::attach_parent_console(args);
  platform::return_large_blocks_to_system();
  binding::install_engine_log();
  // argc may be 0, in which case argv[0] names no program. Otherwise only the last path component
  // is kept, so /usr/bin/tool gives tool.
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "parlivo";
  auto code = run_app(program, args, options);
  if (!code) {
    std::fprintf(stderr, "Parlivo: %s\n", code.error().to_string().c_str());
    return 1;
  }
  return *code;
}

int app_main(int argc, char **argv) { return app_main(argc, argv, RuntimeOptions{}); }

}  // namespace parlivo
