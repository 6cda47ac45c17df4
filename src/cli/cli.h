// The program's command line: options and subcommands with their help texts, the
// action each command line sends, and how answers are printed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error.h"
#include "records/records.h"
#include "runtime/runtime.h"

namespace parlivo {

struct Subcommand {
  enum class Kind { Transcribe, Start, Stop, Toggle, Cancel, Settings, Status };
  Kind kind = Kind::Status;
  std::filesystem::path file;  // transcribe only
  bool json = false;
  bool type_output = false;
};

struct Cli {
  bool hidden = false;
  std::optional<Subcommand> command;
};

// Help, version or a usage error: what to print and the exit code (0 or 2).
struct CliExit {
  int code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the arguments after the program name; `program` names the executable in
// usage lines.
std::variant<Cli, CliExit> parse_cli(const std::string &program, const std::vector<std::string> &args);

enum class PrintMode {
  Nothing,       // no subcommand: the answer is read and dropped
  Text,          // the output's text, else "phase: detail"
  OutputJson,    // transcribe --json
  ResponseJson,  // status: the whole answer
};

struct Invocation {
  Action action;
  PrintMode mode = PrintMode::Nothing;
};

// The action and print mode of a parsed command line. A transcribe file is made
// absolute against the current folder (lexically; the file need not exist).
Result<Invocation> invocation_for(const Cli &cli);

// What to print for an answer of the running instance (one line with its line
// feed), or the error that ends the process.
Result<std::string> render_response(const Response &response, PrintMode mode);
// The same for the reply of a transcription run in this process.
Result<std::string> render_reply(const RuntimeReply &reply, PrintMode mode);

}  // namespace parlivo
