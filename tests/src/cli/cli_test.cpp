/*
 * Follows a command line from its arguments to the printed answer. parse_cli gives either a Cli or
 * a CliExit, which holds an exit code and the text for each output stream; invocation_for turns a
 * Cli into an action and a print mode; render_response and render_reply turn what comes back into
 * text or an error. Help, usage errors and JSON are compared as whole strings, so spacing and line
 * ends are part of what is fixed here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/cli.h"

using namespace parlivo;

namespace {

// The program name is passed separately, so the list starts with the first real argument.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) { return parse_cli("parlivo", args); }

// The option --hidden stands before the subcommand. Options of transcribe may stand on either side
// of the file, and after a bare -- even -odd.wav is taken as a file name.
TEST(CommandLine, ParsesEverySubcommandAndOption) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
    std::optional<Subcommand::Kind> kind;
    std::string file;
    bool json, type;
  } cases[] = {
      {{}, false, std::nullopt, "", false, false},
      {{"--hidden"}, true, std::nullopt, "", false, false},
      {{"--hidden", "status"}, true, Subcommand::Kind::Status, "", false, false},
      {{"start"}, false, Subcommand::Kind::Start, "", false, false},
      {{"stop"}, false, Subcommand::Kind::Stop, "", false, false},
      {{"toggle"}, false, Subcommand::Kind::Toggle, "", false, false},
      {{"cancel"}, false, Subcommand::Kind::Cancel, "", false, false},
      {{"settings"}, false, Subcommand::Kind::Settings, "", false, false},
      {{"transcribe", "a.wav"}, false, Subcommand::Kind::Transcribe, "a.wav", false, false},
      {{"transcribe", "--json", "a.wav", "--type"}, false, Subcommand::Kind::Transcribe, "a.wav", true, true},
      {{"transcribe", "--", "-odd.wav"}, false, Subcommand::Kind::Transcribe, "-odd.wav", false, false},
  };
  for (const auto &c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << std::get<CliExit>(r).err;
    const Cli &cli = std::get<Cli>(r);
    EXPECT_EQ(cli.hidden, c.hidden);
    // This stops the test on a difference, so below it the command is present exactly when the
    // case expects one.
    ASSERT_EQ(cli.command.has_value(), c.kind.has_value());
    // Without a subcommand there is no command to look into, and dereferencing the empty optional
    // would be undefined.
    if (!c.kind) continue;
    EXPECT_EQ(cli.command->kind, *c.kind);
    EXPECT_EQ(cli.command->file, c.file);
    EXPECT_EQ(cli.command->json, c.json);
    EXPECT_EQ(cli.command->type_output, c.type);
  }
}

// The usage line depends on where parsing failed. An unknown word or option at the top shows the
// general usage, while a known subcommand shows its own. When the file is missing, transcribe
// prints its usage without [OPTIONS]; its other errors include that part. The option --hidden is
// refused after status because it belongs to the top level.
TEST(CommandLine, UsageErrorsExitWithTwo) {
  // Shared ending of the expected errors, with the blank line that separates it from the usage
  // line.
  const std::string more = "\n\nFor more information, try '--help'.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"transcribe"},
       "error: the following required arguments were not provided:\n  <FILE>\n\nUsage: parlivo transcribe <FILE>" + more},
      {{"status", "--hidden"}, "error: unexpected argument '--hidden' found\n\nUsage: parlivo status" + more},
      {{"dance"}, "error: unrecognized subcommand 'dance'\n\nUsage: parlivo [OPTIONS] [COMMAND]" + more},
      {{"--loud"}, "error: unexpected argument '--loud' found\n\nUsage: parlivo [OPTIONS] [COMMAND]" + more},
      {{"stop", "now"}, "error: unexpected argument 'now' found\n\nUsage: parlivo stop" + more},
      {{"transcribe", "a.wav", "b.wav"},
       "error: unexpected argument 'b.wav' found\n\nUsage: parlivo transcribe [OPTIONS] <FILE>" + more},
      {{"transcribe", "--json", "--json", "a.wav"},
       "error: the argument '--json' cannot be used multiple times\n\nUsage: parlivo transcribe [OPTIONS] <FILE>" + more},
      {{"start", "--json"}, "error: unexpected argument '--json' found\n\nUsage: parlivo start" + more},
      {{"help", "dance"}, "error: unrecognized subcommand 'dance'\n\nUsage: parlivo [OPTIONS] [COMMAND]" + more},
  };
  for (const auto &c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << c.args[0];
    // Code 2 marks wrong usage; help and version also arrive as a CliExit, but with code 0 and
    // their text in out.
    EXPECT_EQ(std::get<CliExit>(r).code, 2);
    EXPECT_EQ(std::get<CliExit>(r).out, "");
    EXPECT_EQ(std::get<CliExit>(r).err, c.err);
  }
}

TEST(CommandLine, HelpAndVersion) {
  // std::get throws if the parser returned a Cli instead, so a wrong outcome fails the test here.
  auto version = std::get<CliExit>(parse({"-V"}));
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "parlivo 0.1.14\n");
  EXPECT_EQ(std::get<CliExit>(parse({"--version"})).out, "parlivo 0.1.14\n");

  auto help = std::get<CliExit>(parse({"--help"}));
  EXPECT_EQ(help.code, 0);
  // Subcommands without a description are listed by name alone, while the described ones are
  // padded to a common column.
  EXPECT_EQ(help.out,
            "Parlivo \xe2\x80\x94 private English / Romanian voice typing\n\n"
            "Usage: parlivo [OPTIONS] [COMMAND]\n\n"
            "Commands:\n"
            "  transcribe  Transcribe a WAV (maximum 60 seconds). Reuses the running model when available\n"
            "  start       Start microphone capture in the running desktop app\n"
            "  stop        Stop recording, transcribe, and type into the focused app\n"
            "  toggle\n  cancel\n  settings\n  status\n"
            "  help        Print this message or the help of the given subcommand(s)\n\n"
            "Options:\n"
            "      --hidden   Launch minimized (used by start-at-login)\n"
            "  -h, --help     Print help\n"
            "  -V, --version  Print version\n");
  // The short option, the long option and the help subcommand must all print the same text.
  EXPECT_EQ(std::get<CliExit>(parse({"-h"})).out, help.out);
  EXPECT_EQ(std::get<CliExit>(parse({"help"})).out, help.out);

  // The file is missing here, yet this is no usage error: a request for help wins over a required
  // argument.
  auto sub = std::get<CliExit>(parse({"transcribe", "-h"}));
  EXPECT_EQ(sub.code, 0);
  EXPECT_EQ(sub.out,
            "Transcribe a WAV (maximum 60 seconds). Reuses the running model when available\n\n"
            "Usage: parlivo transcribe [OPTIONS] <FILE>\n\n"
            "Arguments:\n  <FILE>\n\n"
            "Options:\n      --json\n      --type\n  -h, --help  Print help\n");
  EXPECT_EQ(std::get<CliExit>(parse({"help", "transcribe"})).out, sub.out);
  // With no description to show, the help of toggle starts directly at the usage line.
  EXPECT_EQ(std::get<CliExit>(parse({"toggle", "--help"})).out,
            "Usage: parlivo toggle\n\nOptions:\n  -h, --help  Print help\n");
}

TEST(CommandLine, MapsCommandsToActionsAndPrintModes) {
  // Dereferences without a check, so it suits only command lines that parse and have an
  // invocation. The result is returned by value because the parsed Cli is a temporary.
  auto inv = [](std::vector<std::string> args) { return *invocation_for(std::get<Cli>(parse(args))); };
  EXPECT_EQ(inv({}).action, Action::of(Action::Kind::Show));
  // Starting with no arguments and the settings command lead to the same action and differ only in
  // what is printed afterwards.
  EXPECT_EQ(inv({}).mode, PrintMode::Nothing);
  EXPECT_EQ(inv({"settings"}).action, Action::of(Action::Kind::Show));
  EXPECT_EQ(inv({"settings"}).mode, PrintMode::Text);
  EXPECT_EQ(inv({"status"}).action, Action::of(Action::Kind::Status));
  // The status command prints the whole response as JSON, whereas transcribe with --json prints
  // only the output part.
  EXPECT_EQ(inv({"status"}).mode, PrintMode::ResponseJson);
  EXPECT_EQ(inv({"toggle"}).action, Action::of(Action::Kind::Toggle));
  EXPECT_EQ(inv({"transcribe", "--json", "x.wav"}).mode, PrintMode::OutputJson);

  auto cwd = std::filesystem::current_path();
  // The relative path is joined to the current directory and then normalised by its text: sub/..
  // cancels out although no such directory need exist. The action thus carries an absolute path
  // that no longer depends on the working directory.
  EXPECT_EQ(inv({"transcribe", "--type", "sub/../rec.wav"}).action,
            Action::transcribe((cwd / "rec.wav").lexically_normal(), true));
#if defined(_WIN32)
  // A path from the root is on the current drive.
  EXPECT_EQ(inv({"transcribe", "/abs/./x.wav"}).action,
            Action::transcribe(cwd.root_name() / "/abs/x.wav", false));
#else
  EXPECT_EQ(inv({"transcribe", "/abs/./x.wav"}).action, Action::transcribe("/abs/x.wav", false));
#endif
}

TEST(CommandLine, PrintsAnswers) {
  Response plain;
  plain.phase = "Ready";
  plain.detail = "Hold your dictation shortcut to speak";
  Response with_output = plain;
  // The fields are text, language, experimental and uncertain, in the order of the JSON expected
  // below.
  with_output.output = Output{"two\nlines", "en", false, false};
  Response with_error = plain;
  with_error.error = "Microphone did not provide audio";

  // Folds success and failure into one string, so each line below checks both which of the two
  // occurred and its text.
  auto text = [](const Result<std::string> &r) { return r.ok() ? *r : "error: " + r.error().to_string(); };
  EXPECT_EQ(text(render_response(plain, PrintMode::Text)), "Ready: Hold your dictation shortcut to speak\n");
  // A status without a detail prints its title alone, with no separator left hanging.
  Response starting;
  starting.phase = "Starting microphone…";
  EXPECT_EQ(text(render_response(starting, PrintMode::Text)), "Starting microphone…\n");
  // Once there is output, it is printed in place of the phase and detail.
  EXPECT_EQ(text(render_response(with_output, PrintMode::Text)), "two\nlines\n");
  // An error in the response takes precedence over the phase, in text and in JSON mode alike, and
  // is returned as a failure instead of being printed as an answer.
  EXPECT_EQ(text(render_response(with_error, PrintMode::Text)), "error: Microphone did not provide audio");
  EXPECT_EQ(text(render_response(with_error, PrintMode::ResponseJson)), "error: Microphone did not provide audio");
  // Text mode can fall back to the phase, but output JSON has nothing to print without an output
  // and fails.
  EXPECT_EQ(text(render_response(plain, PrintMode::OutputJson)), "error: No transcription returned");
  // The line break inside the text is escaped, so the answer stays on one line that ends with a
  // real newline.
  EXPECT_EQ(text(render_response(with_output, PrintMode::OutputJson)),
            "{\"text\":\"two\\nlines\",\"language\":\"en\",\"experimental\":false,\"uncertain\":false}\n");
  EXPECT_EQ(text(render_response(plain, PrintMode::ResponseJson)), *response_to_json(plain) + "\n");

  EXPECT_EQ(text(render_reply(RuntimeReply::failure("bad wav"), PrintMode::Text)), "error: bad wav");
  // A reply has no phase to fall back on, so success without an output is an error even in text
  // mode.
  EXPECT_EQ(text(render_reply(RuntimeReply::success(), PrintMode::Text)), "error: No transcription returned");
  // The uncertain flag leaves no trace in text mode; only the JSON below shows it.
  EXPECT_EQ(text(render_reply(RuntimeReply::success(Output{"hi", "en", false, true}), PrintMode::Text)), "hi\n");
  EXPECT_EQ(text(render_reply(RuntimeReply::success(Output{"hi", "en", false, true}), PrintMode::OutputJson)),
            "{\"text\":\"hi\",\"language\":\"en\",\"experimental\":false,\"uncertain\":true}\n");
}

}  // namespace
