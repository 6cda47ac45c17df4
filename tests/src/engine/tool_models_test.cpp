// Recognition end to end on model files our writers make: a scripted canary model
// whose text depends only on the language it is asked for, and an ecapa_tdnn model
// whose classifier answers fixed logits, so that the chosen language shows in the text.
#include <gtest/gtest.h>

#include <fstream>
#include <variant>

#include "audio/wav.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "ecapa_writer/ecapa_forced.h"
#include "engine/speech.h"
#include "model_writer/canary_file.h"
#include "detector_helper.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace parlivo {
namespace {

namespace fs = std::filesystem;

// Builds one script entry. Whether it counts as a translation is derived from the two languages:
// en to en gives false, en to fr gives true, so a caller can't set a contradictory flag.
tools::Script script(std::string source, std::string target, bool pnc,
                     std::vector<std::string> pieces) {
  tools::Script s;
  s.source = std::move(source);
  s.target = std::move(target);
  s.translate = s.source != s.target;
  s.pnc = pnc;
  s.pieces = std::move(pieces);
  return s;
}

// Describes a one-encoder-layer, two-decoder-layer model whose scripts are keyed by source, target
// and punctuation. The audio plays no part in choosing the words, so an expected text proves which
// language and options reached the model.
tools::CanaryFile scripted_canary() {
  tools::CanaryDesc d;
  d.languages = {"en", "ro", "fr"};
  d.translation_pairs = {"en>en", "ro>ro", "en>fr"};
  d.enc_layers = 1;
  d.enc_d = 32;
  d.dec_layers = 2;
  d.scripts = {
      script("en", "en", true, {"\u2581Hello", "\u2581world", "."}),
      script("ro", "ro", true, {"\u2581Bun\xC4\x83", "\u2581ziua", "!"}),
      // Longer than a small context allows.
      script("en", "fr", true, {"\u2581un", "\u2581deux", "\u2581trois", "\u2581quatre", "\u2581cinq",
                                "\u2581six"}),
  };
  // Romanian without punctuation: a block repeating for ever.
  tools::Script loop = script("ro", "ro", false, {"\u2581la", "\u2581da"});
  // With loop_to at 0 the script returns to its first piece instead of ending, giving la da la da
  // and so on. The run then has to be stopped from outside, which the repetition test relies on.
  loop.open_end = true;
  loop.loop_to = 0;
  d.scripts.push_back(loop);
  return build_canary(d);
}

// Labels of the tiny identifier: en, ro, de, fr, es.
ModelFile write_langid(const fs::path &dir, std::vector<float> logits) {
  // The fixed logits are applied to the file object before it is written, so the order matters:
  // the bytes on disk must already hold them. One logit belongs to each label, in the order listed
  // above.
  tools::EcapaFile file(tools::ecapa_tiny_desc());
  tools::FixedLogits fixed(file, std::move(logits));
  const std::string name = langid_model_file().file_name;
  const fs::path path = dir / name;
  file.write(path.string());
  // The digest and size are taken from the bytes read back from disk, so the returned record
  // matches exactly what the loader will find.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ModelFile{name, crypto::digest_to_hex(crypto::sha256(bytes)), "", bytes.size()};
}

// Fixture that shares one canary model among its tests and writes it out afresh for each load.
// GoogleTest creates a new fixture object per test, so the folder counter and cached speech start
// anew each time.
class RecognizeToolModels : public ::testing::Test {
 protected:
  // Built once for the suite and released in TearDownTestSuite; the tests themselves only write it
  // to files.
  static void SetUpTestSuite() { canary_ = new tools::CanaryFile(scripted_canary()); }
  static void TearDownTestSuite() {
    delete canary_;
    canary_ = nullptr;
  }

  // Both files in a folder of their own, loaded as the runtime loads them but on one
  // thread (spinning worker threads crawl on a busy machine).
  SpeechEngine load(std::vector<float> logits) {
    // The counter gives each load its own folder (models0, models1 and so on), so a test that
    // loads several engines never overwrites the files of an earlier one.
    fs::path dir = dir_ / ("models" + std::to_string(folders_++));
    fs::create_directories(dir);
    canary_->write(dir / "canary.gguf");
    ModelFile langid = write_langid(dir, std::move(logits));
    Result<SpeechEngine> engine = load_speech_models(dir / "canary.gguf", langid, 1);
    if (!engine.ok()) ADD_FAILURE() << engine.error().to_string();
    return std::move(*engine);
  }
  // Synthesises the sentence with espeak-ng on first use and keeps the samples for the rest of the
  // test. A failure is recorded without ending the test, and the cache stays empty, so the next
  // call tries again.
  const std::vector<float> &spoken() {
    if (spoken_.empty()) {
      std::string wav = (dir_ / "speech.wav").string();
      EXPECT_EQ(test::run_program({"espeak-ng", "-v", "en", "-w", wav,
                                   "Good morning, this is a short dictation."}),
                0);
      Result<std::vector<float>> samples = load_wav(wav);
      EXPECT_TRUE(samples.ok()) << samples.error().to_string();
      if (samples.ok()) spoken_ = std::move(*samples);
    }
    return spoken_;
  }

  static tools::CanaryFile *canary_;
  test::TempDir dir_;
  int folders_ = 0;
  std::vector<float> spoken_;
};

tools::CanaryFile *RecognizeToolModels::canary_ = nullptr;

// Follows the whole path from logits to text. Read as a softmax, the German row leaves English and
// Romanian about 0.7% of the total, yet Romanian holds about 95% of what those two share, so it is
// chosen and the last output field becomes true.
TEST_F(RecognizeToolModels, TextInTheDetectedLanguage) {
  const struct {
    const char *name;
    std::vector<float> logits;
    bool noise_suppression;
    Output want;
  } cases[] = {
      {"English", {4, 0, -4, -4, -4}, true, {"Hello world.", "en", false, false}},
      {"Romanian", {0, 4, -4, -4, -4}, false, {"Bun\xC4\x83 ziua!", "ro", false, false}},
      // German is the most probable label but not allowed: Romanian, with little of
      // the whole distribution on the two allowed labels.
      {"German first", {-2, 1, 6, -4, -4}, true, {"Bun\xC4\x83 ziua!", "ro", false, true}},
  };
  for (const auto &c : cases) {
    SpeechEngine engine = load(c.logits);
    Result<Output> out = recognize_recording(engine, spoken(), true, c.noise_suppression);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().to_string();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST_F(RecognizeToolModels, SilenceAndTheHalfSecondRule) {
  SpeechEngine engine = load({4, 0, -4, -4, -4});
  // 48000 zero samples are three seconds at 16 kHz. Silence is a success with empty text and the
  // language "und", not an error, even though the logits would favour English.
  Result<Output> silent = recognize_recording(engine, std::vector<float>(48000, 0.0f), true, true);
  ASSERT_TRUE(silent.ok()) << silent.error().to_string();
  EXPECT_EQ(*silent, (Output{"", "und", false, true}));

  const std::vector<float> &speech = spoken();
  // Half a second at 16 kHz is 8000 samples, so 7999 is the longest input still refused and 8000,
  // below, the shortest accepted. Testing both sides pins the exact limit.
  Result<Output> too_short = recognize_recording(
      engine, std::span<const float>(speech).first(7999), true, false, test::all_speech());
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error().to_string(),
            "Speak for at least half a second so the language can be detected");
  Result<Output> enough = recognize_recording(engine, std::span<const float>(speech).first(8000),
                                              true, false, test::all_speech());
  ASSERT_TRUE(enough.ok()) << enough.error().to_string();
  EXPECT_EQ(*enough, (Output{"Hello world.", "en", false, false}));
}

TEST_F(RecognizeToolModels, LongRecordingTranscribedInPieces) {
  // The dictation followed by silence up to 41 s, transcribed whole: two pieces.
  std::vector<float> recording = spoken();
  // 656000 samples at 16 kHz make 41 s. The model says the same sentence for each piece, so the
  // number of sentences in the text shows how many pieces were made and that a space joins them.
  recording.resize(656000, 0.0f);
  SpeechEngine engine = load({0, 4, -4, -4, -4});
  Result<Output> out = recognize_recording(engine, recording, false, false);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->text, "Bun\xC4\x83 ziua! Bun\xC4\x83 ziua!");
  EXPECT_EQ(out->language, "ro");
}

// Runs the binding layer directly, without language detection, and ends it in three ways:
// repetition, abort and a full context. Each must return an error that still holds the text
// decoded so far.
TEST_F(RecognizeToolModels, StoppedRunsCarryWhatTheyProduced) {
  SpeechEngine engine = load({4, 0, -4, -4, -4});
  // One second of a constant level is enough here, because the scripted text does not depend on
  // the sound.
  const std::vector<float> audio(16000, 0.05f);
  binding::RunOptions repeating;
  repeating.language = "ro";
  repeating.pnc = 1;  // no punctuation
  binding::RunOptions french;
  french.language = "en";
  french.target_language = "fr";
  french.task = 1;

  // The ASSERT macros return from this lambda only, so a failed check skips its own remaining
  // lines while the later runs still take place.
  auto check = [](const binding::EngineResult<binding::Transcript> &got, binding::EngineErrorKind kind,
                  const std::string &text) {
    ASSERT_TRUE(std::holds_alternative<binding::EngineError>(got)) << text;
    const binding::EngineError &e = std::get<binding::EngineError>(got);
    EXPECT_EQ(e.kind, kind) << e.display();
    ASSERT_TRUE(e.partial) << e.display();
    EXPECT_EQ(e.partial->text, text);
  };
  // The partial text holds the repeated block once, not every copy decoded before the loop was
  // noticed.
  check(binding::run_session(engine.speech, audio, repeating),
        binding::EngineErrorKind::OutputRepetition, "la da");

  // Polled before the front-end and before each step: stops after three tokens.
  int polls = 0;
  // The callback has no captures, so it converts to a C function pointer, and its counter travels
  // through the user pointer. It returns false for polls 1 to 3 and true from the fourth on.
  sonaro_set_abort_callback(
      engine.speech.get(), [](void *u) { return ++*static_cast<int *>(u) >= 4; }, &polls);
  check(binding::run_session(engine.speech, audio, french), binding::EngineErrorKind::Aborted,
        "un deux trois");
  // The callback is removed because it points at a local counter, and that counter, already past
  // its limit, would abort any further run on this session at its first poll.
  sonaro_set_abort_callback(engine.speech.get(), nullptr, nullptr);

  // A context of the prompt's 9 positions and 4 more: four tokens at most.
  auto small = binding::new_asr_session(engine.speech.model(), {1, 13, 0});
  ASSERT_TRUE(std::holds_alternative<binding::AsrSession>(small));
  // The French script has six pieces, so with room for four it cannot finish, and the run reports
  // truncation instead of passing off a shortened text as complete.
  check(binding::run_session(std::get<binding::AsrSession>(small), audio, french),
        binding::EngineErrorKind::OutputTruncated, "un deux trois quatre");
}

// Starts from a valid pair of files and spoils one thing per case, so each message can be traced
// to a single cause.
TEST_F(RecognizeToolModels, LoadRefusesABadLanguageFile) {
  fs::path dir = dir_ / "bad";
  fs::create_directories(dir);
  canary_->write(dir / "canary.gguf");
  ModelFile langid = write_langid(dir, {4, 0, -4, -4, -4});

  ModelFile wrong_digest = langid;
  // Changes the first hex digit to one that surely differs: a becomes b, anything else becomes a.
  // The length and alphabet stay valid, so only the comparison with the file can fail.
  wrong_digest.sha256[0] = wrong_digest.sha256[0] == 'a' ? 'b' : 'a';
  ModelFile missing = langid;
  missing.file_name = "absent.gguf";
  ModelFile unpinned = langid;
  // An empty digest must be refused, not taken as leave to skip the checksum; the error names the
  // setting that supplies it.
  unpinned.sha256.clear();
  const struct {
    fs::path speech;
    ModelFile langid;
    std::string error;
  } cases[] = {
      {dir / "canary.gguf", wrong_digest, "Model checksum mismatch"},
#if defined(_WIN32)
      {dir / "canary.gguf", missing, "(os error 2)"},  // the system's text before its code
#else
      {dir / "canary.gguf", missing, "No such file or directory (os error 2)"},
#endif
      {dir / "canary.gguf", unpinned, "PARLIVO_LANGID_MODEL_SHA256"},
      {dir / "absent.gguf", langid, "model file not found: load " + (dir / "absent.gguf").string()},
  };
  for (const auto &c : cases) {
    Result<SpeechEngine> engine = load_speech_models(c.speech, c.langid);
    ASSERT_FALSE(engine.ok()) << c.error;
    // Looks for a fragment, since the full message may carry more context around it.
    EXPECT_NE(engine.error().to_string().find(c.error), std::string::npos)
        << engine.error().to_string();
  }
}

}  // namespace
}  // namespace parlivo
