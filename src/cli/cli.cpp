/*
 * Turns the program's arguments into an action and later turns the answer into printable text.
 * parse_cli yields either a Cli to carry on with or a CliExit holding finished text and an exit
 * code; invocation_for maps the Cli to an action and a print mode, and that mode goes to
 * render_response or render_reply once the answer is there. Lookup, help and usage lines all draw
 * on the kSubcommands table. Nothing here prints or exits: texts and codes go back to the caller.
 */
#include "cli/cli.h"

#include <array>
#include <system_error>

#include "version.h"

namespace parlivo {

namespace {

constexpr const char *kAbout = "Parlivo \xe2\x80\x94 private English / Romanian voice typing";

struct SubcommandInfo {
  const char *name;
  // Must not be null: sub_help reads its first character and top_help builds a string from it.
  const char *about;  // empty: none
  Subcommand::Kind kind;
};

// The order of the rows is the order in the help. A new subcommand needs a row, a larger count in
// the array type and a case in invocation_for.
constexpr std::array<SubcommandInfo, 7> kSubcommands{{
    {"transcribe", "Transcribe a WAV (maximum 60 seconds). Reuses the running model when available",
     Subcommand::Kind::Transcribe},
    {"start", "Start microphone capture in the running desktop app", Subcommand::Kind::Start},
    {"stop", "Stop recording, transcribe, and type into the focused app", Subcommand::Kind::Stop},
    {"toggle", "", Subcommand::Kind::Toggle},
    {"cancel", "", Subcommand::Kind::Cancel},
    {"settings", "", Subcommand::Kind::Settings},
    {"status", "", Subcommand::Kind::Status},
}};

// Matches the whole name, case included. The pointer leads into the static table and stays valid;
// null means unknown. "help" has no row, so parse_cli treats it separately.
const SubcommandInfo *find_subcommand(const std::string &name) {
  for (const auto &s : kSubcommands)
    if (name == s.name) return &s;
  return nullptr;
}

// "  usage  help" rows with the help texts in one column.
std::string rows(const std::vector<std::pair<std::string, std::string>> &items) {
  // The widest usage sets the column: beside "transcribe" (10), "start" (5) is followed by 10 - 5
  // + 2 = 7 spaces. Widths are counted in bytes, so usage texts need to be ASCII to line up. A row
  // without help gets no trailing spaces.
  size_t width = 0;
  for (const auto &[usage, help] : items) width = std::max(width, usage.size());
  std::string out;
  for (const auto &[usage, help] : items) {
    out += "  " + usage;
    if (!help.empty()) out += std::string(width - usage.size() + 2, ' ') + help;
    out += "\n";
  }
  return out;
}

std::string top_usage(const std::string &program) { return "Usage: " + program + " [OPTIONS] [COMMAND]"; }

std::string sub_usage(const std::string &program, const SubcommandInfo &s) {
  if (s.kind == Subcommand::Kind::Transcribe) return "Usage: " + program + " transcribe [OPTIONS] <FILE>";
  return "Usage: " + program + " " + s.name;
}

std::string top_help(const std::string &program) {
  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto &s : kSubcommands) commands.emplace_back(s.name, s.about);
  commands.emplace_back("help", "Print this message or the help of the given subcommand(s)");
  return std::string(kAbout) + "\n\n" + top_usage(program) + "\n\nCommands:\n" + rows(commands) +
         "\nOptions:\n" +
         rows({{"    --hidden", "Launch minimized (used by start-at-login)"},
               {"-h, --help", "Print help"},
               {"-V, --version", "Print version"}});
}

std::string sub_help(const std::string &program, const SubcommandInfo &s) {
  std::string out;
  if (*s.about) out += std::string(s.about) + "\n\n";
  out += sub_usage(program, s) + "\n\n";
  if (s.kind == Subcommand::Kind::Transcribe) {
    out += "Arguments:\n" + rows({{"<FILE>", ""}}) + "\nOptions:\n" +
           rows({{"    --json", ""}, {"    --type", ""}, {"-h, --help", "Print help"}});
  } else {
    out += "Options:\n" + rows({{"-h, --help", "Print help"}});
  }
  return out;
}

// Usage errors exit with 2 and fill only the standard error text; help and version exit with 0 and
// fill only the standard output text.
CliExit usage_error(const std::string &message, const std::string &usage) {
  return CliExit{2, "", "error: " + message + "\n\n" + usage + "\n\nFor more information, try '--help'.\n"};
}

}  // namespace

// Arguments are judged from left to right and the first one that settles the outcome wins:
// "--hidden --help" prints the help, while "--hidden --hidden --help" reports the repeated option.
// The first loop stops at the subcommand's name and leaves i on it; the second reads that
// subcommand's own arguments.
std::variant<Cli, CliExit> parse_cli(const std::string &program, const std::vector<std::string> &args) {
  Cli cli;
  size_t i = 0;
  // Top level: --hidden, help, version, then at most one subcommand.
  for (; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--hidden") {
      if (cli.hidden) return usage_error("the argument '--hidden' cannot be used multiple times", top_usage(program));
      cli.hidden = true;
    } else if (a == "-h" || a == "--help") {
      return CliExit{0, top_help(program), ""};
    } else if (a == "-V" || a == "--version") {
      return CliExit{0, "parlivo " + std::string(program_version()) + "\n", ""};
    } else if (a == "help") {
      if (i + 1 >= args.size()) return CliExit{0, top_help(program), ""};
      const auto *s = find_subcommand(args[i + 1]);
      // "help" is not in the table, so s is null for "help help"; this test has to come before the
      // one that reports an unknown name.
      if (args[i + 1] == "help") return CliExit{0, top_help(program), ""};
      if (!s) return usage_error("unrecognized subcommand '" + args[i + 1] + "'", top_usage(program));
      return CliExit{0, sub_help(program, *s), ""};
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return usage_error("unexpected argument '" + a + "' found", top_usage(program));
    } else {
      break;
    }
  }
  // No arguments, or just --hidden: command stays empty, which invocation_for turns into Show.
  if (i == args.size()) return cli;

  const SubcommandInfo *info = find_subcommand(args[i]);
  if (!info) return usage_error("unrecognized subcommand '" + args[i] + "'", top_usage(program));
  Subcommand sub;
  sub.kind = info->kind;
  const std::string usage = sub_usage(program, *info);
  bool have_file = false, positional_only = false;
  // From here --hidden is no longer known, so "start --hidden" is an unexpected argument.
  for (++i; i < args.size(); ++i) {
    const std::string &a = args[i];
    // A lone "-" can be the file. After "--" everything is positional, so "transcribe -- -a.wav"
    // takes "-a.wav" as the file.
    bool is_option = !positional_only && a.size() > 1 && a[0] == '-';
    // Only transcribe takes positional arguments; for the other subcommands "--" ends in the
    // unexpected-argument error.
    if (is_option && a == "--" && info->kind == Subcommand::Kind::Transcribe) {
      positional_only = true;
      continue;
    }
    if (is_option && (a == "-h" || a == "--help")) return CliExit{0, sub_help(program, *info), ""};
    if (info->kind == Subcommand::Kind::Transcribe) {
      if (is_option && (a == "--json" || a == "--type")) {
        // A reference, so the repeat check and the assignment below act on the chosen field of
        // sub.
        bool &flag = a == "--json" ? sub.json : sub.type_output;
        if (flag) return usage_error("the argument '" + a + "' cannot be used multiple times", usage);
        flag = true;
        continue;
      }
      if (!is_option && !have_file) {
        sub.file = a;
        have_file = true;
        continue;
      }
    }
    // Reached by an unknown option, a second file, or anything but a help option after a
    // subcommand that takes no arguments.
    return usage_error("unexpected argument '" + a + "' found", usage);
  }
  // Checked after the loop, so "transcribe --help" prints its help without needing a file.
  if (info->kind == Subcommand::Kind::Transcribe && !have_file)
    return usage_error("the following required arguments were not provided:\n  <FILE>",
                       "Usage: " + program + " transcribe <FILE>");
  cli.command = sub;
  return cli;
}

Result<Invocation> invocation_for(const Cli &cli) {
  if (!cli.command) return Invocation{Action::of(Action::Kind::Show), PrintMode::Nothing};
  const Subcommand &s = *cli.command;
  switch (s.kind) {
    case Subcommand::Kind::Transcribe: {
      std::filesystem::path file = s.file;
      // The action may be carried out by the already running instance, whose current folder can
      // differ, so the path is made absolute here. In /home/u, "../a.wav" becomes "/home/a.wav";
      // symbolic links are not followed.
      if (file.is_relative()) {
        std::error_code ec;
        // The overload with an error code does not throw when the folder cannot be read; the
        // failure is returned as an error instead.
        auto cwd = std::filesystem::current_path(ec);
        if (ec) return os_error(ec.value());
        file = cwd / file;
      }
      return Invocation{Action::transcribe(file.lexically_normal(), s.type_output),
                        s.json ? PrintMode::OutputJson : PrintMode::Text};
    }
    case Subcommand::Kind::Start: return Invocation{Action::of(Action::Kind::Start), PrintMode::Text};
    case Subcommand::Kind::Stop: return Invocation{Action::of(Action::Kind::Stop), PrintMode::Text};
    case Subcommand::Kind::Toggle: return Invocation{Action::of(Action::Kind::Toggle), PrintMode::Text};
    case Subcommand::Kind::Cancel: return Invocation{Action::of(Action::Kind::Cancel), PrintMode::Text};
    // The same action as no subcommand at all, but here the answer is printed.
    case Subcommand::Kind::Settings: return Invocation{Action::of(Action::Kind::Show), PrintMode::Text};
    case Subcommand::Kind::Status: return Invocation{Action::of(Action::Kind::Status), PrintMode::ResponseJson};
  }
  return Error("unknown subcommand");
}

// An error in the response wins over every mode, Nothing included. In Text mode an output is
// preferred; without one the phase is printed, with the detail if there is any.
Result<std::string> render_response(const Response &response, PrintMode mode) {
  if (response.error) return Error(*response.error);
  switch (mode) {
    case PrintMode::Nothing: return std::string();
    case PrintMode::ResponseJson: {
      auto text = response_to_json(response);
      if (!text) return text.error();
      return *text + "\n";
    }
    case PrintMode::OutputJson: {
      // JSON output has no fallback to the phase: a response without an output is an error here.
      if (!response.output) return Error("No transcription returned");
      auto text = output_to_json(*response.output);
      if (!text) return text.error();
      return *text + "\n";
    }
    case PrintMode::Text: break;
  }
  if (response.output) return response.output->text + "\n";
  // A status without a detail ("Starting microphone…") is its title alone.
  if (response.detail.empty()) return response.phase + "\n";
  return response.phase + ": " + response.detail + "\n";
}

// A reply has no phase to fall back on, so a missing output is an error in every mode. Any mode
// other than OutputJson prints the plain text.
Result<std::string> render_reply(const RuntimeReply &reply, PrintMode mode) {
  if (!reply.ok) return Error(reply.error);
  if (!reply.output) return Error("No transcription returned");
  if (mode == PrintMode::OutputJson) {
    auto text = output_to_json(*reply.output);
    if (!text) return text.error();
    return *text + "\n";
  }
  return reply.output->text + "\n";
}

}  // namespace parlivo
