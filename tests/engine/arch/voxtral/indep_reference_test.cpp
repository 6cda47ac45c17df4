// voxtral against the independent float64 reference (tools/reference/voxtral_indep_ref.py):
// the tensors of a run (through the debug dumps), the prompts, decoded texts and stops
// of the reference's cases, the load's facts and refusals, the scripted decodes (end
// token first, budget stop, repetition stop), the run's refusals and the batch paths.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "indep_model_helper.h"
#include "support/indep_test.h"

namespace {

using namespace voxtral_indep;
using namespace parlivo::test::indep;

// The UTF-8 bytes of an em dash, as the engine's log lines contain it; the expected lines must
// match it exactly.
const std::string kDash = "\xE2\x80\x94";

// Gives the tests one plain function with default edits, which LoadRefusals can also hand to its
// table.
void load(Loaded &l, const ModelEdits &edits = {}) { load_edited(l, edits); }

// Reads one number of a case's stop record. The tests use field 0 for the run's status, 1 for the
// length of a repeated block, 2 for the tokens kept after dropping repeats, 4 for the token count
// in the truncation message and 5 for the prompt length. A wrong index throws through at().
int stop_field(const std::string &kase, int i) { return static_cast<int>(values("ref." + kase + ".stop").at(i)); }

// Models how the full text differs from the raw text: whitespace is cut at both ends and kept
// inside. For " ok \n", b is 1 and e is 2, so "ok" remains; text of whitespace alone gives an
// empty string.
std::string trimmed(const std::string &s) {
  const char *ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Holds a variable for one scope and removes it at the end, whatever it held before. Where the
// object is declared relative to opening the session matters in the tests below.
struct EnvVar {
  std::string name;
  EnvVar(const std::string &n, const std::string &v) : name(n) { setenv(n.c_str(), v.c_str(), 1); }
  ~EnvVar() { unsetenv(name.c_str()); }
};

// ------------------------------------------------------------------ load

TEST(VoxtralIndepTest, LoadFacts) {
  // The fixture supplies the weights as well as the expectations, so its absence is reported here
  // before a load is tried.
  ASSERT_FALSE(fixture().empty());
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  sonaro_capabilities caps;
  // A fatal failure inside the helper returns only from the helper; the wrapper ends the test too,
  // before caps is read without having been filled.
  ASSERT_NO_FATAL_FAILURE(expect_model_facts(
      l.model.get(), {"voxtral", "voxtral-mini-3b-2507", {SONARO_FEATURE_INSTRUCT}, {}}, caps));
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamps, 0);
  // One window of 16 frames of 16 samples is 16 ms and 4 audio tokens: (512 - 464) / 4 windows.
  EXPECT_EQ(caps.max_audio_ms, 16 * 12);
}

TEST(VoxtralIndepTest, WithoutFrameCountNoAudioLimitButRunsStillWork) {
  Loaded l;
  ModelEdits edits;
  // Without this key the capability limit cannot be stated and is reported as 0, but runs must
  // still give the reference text.
  edits.drop_keys.insert("stt.frontend.nb_max_frames");
  edits.str["stt.variant"] = "tiny";
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  EXPECT_STREQ(sonaro_model_variant(l.model.get()), "tiny");
  sonaro_capabilities caps;
  sonaro_capabilities_default(&caps);
  ASSERT_EQ(sonaro_model_get_capabilities(l.model.get(), &caps), 0);
  EXPECT_EQ(caps.max_audio_ms, 0);
  // The window still comes from n_samples / hop_length = 16 frames.
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> pcm = values("audio.two_windows");
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), stop_field("plain", 0));
  EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("plain"));
}

TEST(VoxtralIndepTest, LoadRefusals) {
  const std::string c = "stt.voxtral.", fe = "stt.frontend.";
  // Each row changes a valid file in one respect and names the log line expected for it. The
  // numbers in the messages come from the helper's keys, so a change of the tiny model's sizes has
  // to be followed here. Rows with an empty string name no particular message.
  RefusalTable<ModelEdits> add;
  add("chunk_length as a string", [&](ModelEdits &s) { s.str_in_place_of.insert(fe + "chunk_length"); },
      "voxtral: \"stt.frontend.chunk_length\" has wrong type");
  add("encoder layers 0", [&](ModelEdits &s) { s.u32[c + "encoder.n_layers"] = 0; },
      "voxtral: encoder hparams must be positive");
  // 8 does not divide by 3, while the default of 2 heads gives the head size of 4 used in the next
  // row.
  add("encoder heads", [&](ModelEdits &s) { s.u32[c + "encoder.n_heads"] = 3; },
      "voxtral: encoder d_model (8) not divisible by n_heads (3)");
  add("encoder head_dim", [&](ModelEdits &s) { s.u32[c + "encoder.head_dim"] = 8; },
      "voxtral: encoder head_dim (8) != d_model/n_heads (4)");
  add("downsample 0", [&](ModelEdits &s) { s.u32[c + "projector.downsample_factor"] = 0; },
      "voxtral: projector hparams must be positive");
  add("projector input", [&](ModelEdits &s) { s.u32[c + "projector.input_dim"] = 12; },
      "voxtral: projector input_dim (12) != enc_d_model*downsample (16)");
  // Two keys change together: with downsample 3 the projector input must be 8 * 3 = 24, or the
  // input size check of the row above would also be violated. What remains wrong is that 8
  // positions do not divide by 3.
  add("positions vs downsample", [&](ModelEdits &s) {
        s.u32[c + "projector.downsample_factor"] = 3;
        s.u32[c + "projector.input_dim"] = 24;
      },
      "voxtral: max_source_positions (8) not divisible by downsample (3)");
  add("decoder layers 0", [&](ModelEdits &s) { s.u32[c + "decoder.n_layers"] = 0; },
      "voxtral: decoder hparams must be positive");
  add("kv heads", [&](ModelEdits &s) { s.u32[c + "decoder.n_kv_heads"] = 3; },
      "voxtral: n_heads (2) not divisible by n_kv_heads (3)");
  add("decoder act", [&](ModelEdits &s) { s.str[c + "decoder.hidden_act"] = "gelu"; },
      "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)");
  add("encoder act", [&](ModelEdits &s) { s.str[c + "encoder.activation"] = "relu"; },
      "voxtral: unsupported encoder activation \"relu\" (only gelu)");
  add("projector act", [&](ModelEdits &s) { s.str[c + "projector.hidden_act"] = "silu"; },
      "voxtral: unsupported projector hidden_act \"silu\" (only gelu)");
  add("front-end type", [&](ModelEdits &s) { s.str[fe + "type"] = "fbank"; },
      "voxtral: unsupported frontend type \"fbank\"");
  // The vocabulary has 42 pieces, so 41 is off by just one.
  add("vocab size", [&](ModelEdits &s) { s.u32[c + "decoder.vocab_size"] = 41; },
      "voxtral: tokenizer vocab (42) != decoder vocab_size (41)");
  // The piece is renamed, not removed, so the vocabulary size still matches and the refusal comes
  // from the lookup by text.
  add("no transcribe piece", [&](ModelEdits &s) { s.pieces[6] = "[TRANSCRIBE_X]"; },
      "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer");
  add("no begin-audio piece", [&](ModelEdits &s) { s.pieces[5] = "[BA]"; },
      "voxtral: control token \"[BEGIN_AUDIO]\" not in tokenizer");
  add("no bos", [&](ModelEdits &s) { s.bos_key = false; }, "voxtral: tokenizer missing bos/eos id");
  add("ffn up missing", [&](ModelEdits &s) { s.drop_tensors.insert("dec.blocks.1.ffn.up.weight"); },
      "");
  // The width of 8 is kept, but there are 4 rows where the model declares 8 positions.
  add("position table rows", [](ModelEdits &s) { s.tensors["enc.pos_emb.weight"] = shaped({8, 4}); }, "");
  // Two heads of size 8 need a projection to 16, not to the hidden size of 12: in this decoder the
  // two differ on purpose of the check.
  add("attention width", [](ModelEdits &s) { s.tensors["dec.blocks.0.attn.q.weight"] = shaped({12, 12}); }, "");
  add.expect_each_refused(load);
  // A required key absent, and tied embeddings do not relieve the file of the head.
  for (const char *key : {"stt.voxtral.audio_token_id", "stt.frontend.dither"}) {
    Loaded l;
    ModelEdits s;
    s.drop_keys.insert(key);
    load(l, s);
    EXPECT_EQ(l.status, 4) << key;
  }
  Loaded tied;
  // The flag claims shared embeddings while the separate head tensor is gone; the load must still
  // fail with status 4.
  ModelEdits s;
  s.flags[c + "decoder.tie_word_embeddings"] = true;
  s.drop_tensors.insert("dec.output.weight");
  load(tied, s);
  EXPECT_EQ(tied.status, 4);
}

// ------------------------------------------------------------------ numbers

void expect_dumps(const std::string &dir, const std::string &kase, const std::vector<DumpCheck> &checks) {
  // Reference arrays are stored per case, so "mel" of case "plain" is looked up as
  // "ref.plain.mel".
  expect_fixture_dumps(dir, fixture(), "ref." + kase + ".", checks);
}

// A row of three gives the dump's name, the reference's name and the tolerance; a row of two uses
// one name for both. With three decoder blocks, block 1 is the reference's middle and block 2 its
// last. The tolerances widen from 1e-6 for looked-up embeddings to 1e-3 in the decoder, where
// rounding has built up through more layers.
const std::vector<DumpCheck> &all_checks() {
  static const std::vector<DumpCheck> v = {
      {"enc.mel.in", "mel", 1e-5}, {"enc.block.0.out", 1e-4}, {"enc.block.1.out", 1e-4}, {"enc.out", 1e-4},
      {"proj.out", 1e-4}, {"dec.token_emb", 1e-6}, {"dec.audio_injected", 1e-4}, {"dec.block.0.out", 1e-3},
      {"dec.block.1.out", "dec.block.mid.out", 1e-3}, {"dec.block.2.out", "dec.block.last.out", 1e-3},
      {"dec.out_before_head", 1e-3}, {"dec.logits_raw", 1e-3},
  };
  return v;
}

// Checks what a finished run leaves in the session, for truncated runs as well: the text, and a
// single segment that spans the whole audio. Here n is the number of samples handed to the run.
void expect_result(sonaro_session *s, const std::string &kase, int n) {
  EXPECT_EQ(sonaro_raw_text(s), reference_text(kase)) << kase;
  EXPECT_EQ(sonaro_full_text(s), trimmed(reference_text(kase))) << kase;
  ASSERT_EQ(sonaro_n_segments(s), 1) << kase;
  sonaro_segment seg;
  sonaro_segment_default(&seg);
  ASSERT_EQ(sonaro_get_segment(s, 0, &seg), 0);
  EXPECT_EQ(seg.t0_ms, 0);
  // Integer arithmetic rounds down: 300 samples would give 18 ms, not 18.75.
  EXPECT_EQ(seg.t1_ms, n * 1000 / 16000) << kase;
  EXPECT_EQ(sonaro_result_timestamp_kind(s), 0);
}

// Compares the intermediate tensors stage by stage, so a wrong result can be traced to the first
// stage whose dump is off.
TEST(VoxtralIndepTest, DumpsMatchReference) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  TempDir dumps;
  DumpSwitch on(dumps.path().string());
  LogCapture log;
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> pcm = values("audio.two_windows");
  sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
  EXPECT_EQ(st, stop_field("plain", 0)) << log.dump();
  expect_dumps(dumps.path().string(), "plain", all_checks());
  // Kept apart from all_checks, which the run without flash attention shares and which does not
  // ask for this dump.
  expect_dumps(dumps.path().string(), "plain", {{"dec.logits_raw.gen8", "gen8", 1e-3}});
  expect_result(s.get(), "plain", static_cast<int>(pcm.size()));
}

// One run of the reference: kase selects the expected arrays, audio the input samples, and the
// rest become run parameters. A null pointer leaves that parameter without a value.
struct RunCase {
  const char *kase;
  const char *audio;
  const char *lang;
  int task;
  const char *target;
  const char *prompt;
};

// Task 0 transcribes, 1 translates and 2 follows an instruction. The rows cover one, two and three
// windows, a language hint, and translation both with a target and, in "en", with none.
// ChunkedPrefillGivesTheSameDecode looks rows up by name, so a renamed row must be renamed there
// too.
const std::vector<RunCase> &run_cases() {
  static const std::vector<RunCase> v = {
      {"plain", "audio.two_windows", nullptr, 0, nullptr, nullptr},
      {"short", "audio.one_window", nullptr, 0, nullptr, nullptr},
      {"three", "audio.three_windows", nullptr, 0, nullptr, nullptr},
      {"fr", "audio.two_windows", "fr", 0, nullptr, nullptr},
      {"de", "audio.two_windows", nullptr, 1, "de", nullptr},
      {"sv", "audio.one_window", nullptr, 1, "sv", nullptr},
      {"en", "audio.one_window", nullptr, 1, nullptr, nullptr},
      {"instruct", "audio.one_window", nullptr, 2, nullptr, "hi go"},
  };
  return v;
}

// The result borrows the row's pointers without copying the text. That works because the rows are
// static and point to string literals.
sonaro_run_params params_of(const RunCase &c) {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.language = c.lang;
  p.task = c.task;
  p.target_language = c.target;
  p.prompt = c.prompt;
  return p;
}

TEST(VoxtralIndepTest, CasesMatchReference) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  // One session serves all the cases in turn, so state left behind by an earlier prompt or audio
  // length would show up as a wrong text in a later case.
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  for (const RunCase &c : run_cases()) {
    std::vector<float> pcm = values(c.audio);
    sonaro_run_params p = params_of(c);
    // With dumps: the prompt's length and its embeddings.
    {
      TempDir dumps;
      // The switch lasts until the end of this block, so the second run below takes the path
      // without dumps. Both must give the same status and text.
      DumpSwitch on(dumps.path().string());
      LogCapture log;
      EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), stop_field(c.kase, 0))
          << c.kase << "\n" << log.dump();
      expect_dumps(dumps.path().string(), c.kase, {{"dec.token_emb", "dec.token_emb", 1e-6},
                                                   {"dec.logits_raw", "dec.logits_raw", 1e-3}});
      expect_result(s.get(), c.kase, static_cast<int>(pcm.size()));
    }
    // Without: the last-row head.
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), stop_field(c.kase, 0)) << c.kase;
    expect_result(s.get(), c.kase, static_cast<int>(pcm.size()));
    const int status = stop_field(c.kase, 0);
    const int n_tok = stop_field(c.kase, 4);
    // Both early stops, 18 and 19, count as truncated; a decode that reached the end token has
    // status 0 and does not.
    EXPECT_EQ(sonaro_was_truncated(s.get()), status != 0) << c.kase;
    // Status 19 is the repetition stop. Its message has two different numbers: the length of the
    // repeated block and the tokens left after the repeats were dropped.
    if (status == 19) {
      EXPECT_TRUE(log.has_line(2, "voxtral run: output began repeating a " + std::to_string(stop_field(c.kase, 1)) +
                                      "-token block; decode stopped with the repeats dropped (" +
                                      std::to_string(stop_field(c.kase, 2)) +
                                      " tokens kept). The transcript may be incomplete."))
          << c.kase << "\n" << log.dump();
    }
    // Status 18 means that the generation budget ran out before the end token.
    if (status == 18) {
      EXPECT_TRUE(log.has_line(2, "voxtral run: output truncated at " + std::to_string(n_tok) + " tokens " + kDash +
                                      " decode reached the generation budget before end-of-stream; the transcript "
                                      "may be incomplete."))
          << c.kase << "\n" << log.dump();
    }
  }
}

TEST(VoxtralIndepTest, WithoutFlashAttentionAndF16Cache) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s;
  {
    // Set only while the session is opened and gone before the runs, so the switch has to take
    // effect at opening.
    EnvVar nf("SONARO_NO_FLASH", "1");
    s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  }
  std::vector<float> pcm = values("audio.two_windows");
  {
    TempDir dumps;
    DumpSwitch on(dumps.path().string());
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), stop_field("plain", 0));
    expect_dumps(dumps.path().string(), "plain", all_checks());
  }
  // The second run repeats the case on the same session without dumps, where a different head path
  // is used.
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), stop_field("plain", 0));
  EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("plain"));
}

// Splitting the prompt into pieces must not change the decode. The expected status and text are
// those of the unsplit reference, and the log line proves that the split really took place.
TEST(VoxtralIndepTest, ChunkedPrefillGivesTheSameDecode) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  // Set after the session is opened: the chunk size takes effect at the run, unlike the attention
  // switch in the test above.
  EnvVar chunk("SONARO_PREFILL_CHUNK", "5");
  for (const char *kase : {"plain", "de"}) {
    // The iterator is dereferenced unchecked, so the names in the loop must exist in run_cases.
    const RunCase &c = *std::find_if(run_cases().begin(), run_cases().end(),
                                     [&](const RunCase &r) { return std::string(r.kase) == kase; });
    std::vector<float> pcm = values(c.audio);
    sonaro_run_params p = params_of(c);
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), stop_field(kase, 0)) << kase;
    // The chunk count is T / 5 rounded up. The "plain" prompt has 13 tokens, 8 of audio and 5
    // others: (13 + 4) / 5 = 3 chunks, of 5, 5 and 3 tokens.
    const int T = stop_field(kase, 5);
    EXPECT_TRUE(log.has_line(4, "voxtral prefill: " + std::to_string(T) + " tokens in " +
                                    std::to_string((T + 4) / 5) + " chunks of 5"))
        << log.dump();
    EXPECT_EQ(sonaro_raw_text(s.get()), reference_text(kase)) << kase;
  }
}

// ------------------------------------------------------------------ scripted decodes

TEST(VoxtralIndepTest, ScriptedStops) {
  std::vector<float> pcm = values("audio.two_windows");
  const int n = static_cast<int>(pcm.size());
  {
    // The end token first: no step, empty text, one empty segment, status 0.
    Loaded l;
    ModelEdits edits;
    edits.flat_logits = true;
    // With equal logits the first token is id 0, so naming 0 as the end token stops the decode
    // before anything is produced.
    edits.eos_id = 0;
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), n, nullptr), 0);
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
    EXPECT_EQ(sonaro_n_segments(s.get()), 1);
    EXPECT_FALSE(sonaro_was_truncated(s.get()));
  }
  // Here the end token keeps its id 2. The decode yields 0 first and 41 from then on, so it can
  // never end by itself and the guard has to stop it.
  Loaded l;
  ModelEdits edits;
  edits.flat_logits = true;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  // Every logit is 0: the first token (read on the host) is the lowest id, "a"; the
  // steps' graph arg-max takes the last of equal values, the highest id, "the".
  const std::string last = vocabulary().back();
  {
    // One token 64 times after the first: the block check keeps one copy.
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), n, nullptr), 19);
    // Two tokens are kept, the first "a" and one copy of the repeated piece, which makes "athe".
    EXPECT_EQ(std::string(sonaro_full_text(s.get())), "a" + last);
    EXPECT_TRUE(sonaro_was_truncated(s.get()));
    EXPECT_TRUE(log.has_line(2, "voxtral run: output began repeating a 1-token block; decode stopped with the "
                                "repeats dropped (2 tokens kept). The transcript may be incomplete."))
        << log.dump();
  }
}

// The guard's switch is read once per process: CTest runs this test in a process of its
// own, where the switch is set before the first decode.
TEST(VoxtralIndepTest, ScriptedBudgetStopsWithoutGuard) {
  // Must stay ahead of the first run in this test, which is where the process would otherwise fix
  // the guard as on.
  EnvVar off("SONARO_NO_REPETITION_GUARD", "1");
  std::vector<float> pcm = values("audio.two_windows");
  const int n = static_cast<int>(pcm.size());
  Loaded l;
  ModelEdits edits;
  edits.flat_logits = true;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  const std::string last = vocabulary().back();
  // This run is a probe. Status 19 shows that an earlier test in the process already fixed the
  // guard as on, in which case the budget cannot be reached and the test is skipped instead of
  // failing.
  if (sonaro_run(s.get(), pcm.data(), n, nullptr) == 19)
    GTEST_SKIP() << "the guard was switched on earlier in this process";
  // The expected text for count tokens, the leading "a" included: repeated(3) is "a" followed by
  // two copies of "the".
  auto repeated = [&](int count) {
    std::string t = "a";
    for (int i = 1; i < count; ++i) t += last;
    return t;
  };
  {
    // Without the guard the transcription budget max(A, 448) ends it.
    LogCapture log;
    // Two windows give A = 8 audio tokens, so the budget is max(8, 448) = 448. Prompt and budget
    // need 13 + 448 = 461 positions, which fit in the 512 of the model, so the budget is what ends
    // the run.
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), n, nullptr), 18);
    EXPECT_EQ(std::string(sonaro_full_text(s.get())), repeated(448));
    EXPECT_TRUE(log.has_line(2, "voxtral run: output truncated at 448 tokens " + kDash +
                                    " decode reached the generation budget before end-of-stream; the transcript may "
                                    "be incomplete."))
        << log.dump();
  }
  {
    // An instruct run may use the whole room: 512 - 9 positions.
    std::vector<float> one = values("audio.one_window");
    // One window gives 4 audio tokens and the prompt adds 5 more, hence the 9. The remaining 503
    // positions are all used, well past the 448 of a transcription.
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.task = SONARO_TASK_INSTRUCT;
    p.prompt = "b";
    EXPECT_EQ(sonaro_run(s.get(), one.data(), static_cast<int>(one.size()), &p), 18);
    EXPECT_EQ(std::string(sonaro_full_text(s.get())), repeated(512 - 9));
  }
}

// ------------------------------------------------------------------ run refusals

bool abort_now(void *) { return true; }

TEST(VoxtralIndepTest, RunRefusals) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  std::vector<float> pcm = values("audio.two_windows");
  const int n = static_cast<int>(pcm.size());
  {
    SessionPtr s = parlivo::test::open_session(l.model.get());
    // No samples and a null pointer are both refused with status 1, the first even though its
    // pointer is valid.
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), 0, nullptr), 1);
    EXPECT_EQ(sonaro_run(s.get(), nullptr, n, nullptr), 1);
    // The callback asks to stop whenever it is called, so the run ends with status 13 and leaves
    // no text behind.
    sonaro_set_abort_callback(s.get(), abort_now, nullptr);
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), n, nullptr), 13);
    EXPECT_TRUE(sonaro_was_aborted(s.get()));
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
  }
  {
    // Prompt of 13 tokens: a context of 461 passes, 460 is too short.
    SessionPtr ok = parlivo::test::open_session(l.model.get(), 461, SONARO_KV_F32);
    EXPECT_EQ(sonaro_run(ok.get(), pcm.data(), n, nullptr), stop_field("plain", 0));
    EXPECT_EQ(sonaro_raw_text(ok.get()), reference_text("plain"));
    SessionPtr s = parlivo::test::open_session(l.model.get(), 460, SONARO_KV_F32);
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), n, nullptr), 17);
    EXPECT_TRUE(log.has_line(3, "voxtral run: input too long " + kDash +
                                    " 8 audio tokens + 5 prompt exceed the 460-token context (need 461 incl. "
                                    "generation reserve). Shorten the audio (see sonaro_capabilities.max_audio_ms) "
                                    "or split it into segments."))
        << log.dump();
  }
  {
    SessionPtr s = parlivo::test::open_session(l.model.get());
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.task = SONARO_TASK_INSTRUCT;
    // The control piece stands in the middle of ordinary words, so the check has to look through
    // the whole prompt. The id 3 in the message is the place of "[INST]" in the helper's
    // vocabulary.
    p.prompt = "ok [INST] ok";
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), n, &p), 1);
    EXPECT_TRUE(log.has_line(3, "prompt contains the control token \"[INST]\" (id 3); control tokens are not "
                                "accepted in prompting text"))
        << log.dump();
    // An empty instruction is refused by the run's option check.
    p.prompt = "";
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), n, &p), 1);
  }
}

TEST(VoxtralIndepTest, LanguageTagIsEncodedAsItStands) {
  // The tag's text spelling a control piece stays ordinary characters in the prompt.
  Loaded l;
  ModelEdits edits;
  // The tiny vocabulary has no brackets or capitals for the tag, so seven pieces that this prompt
  // does not need are overwritten. Replacing instead of adding keeps the size at 42 and the other
  // ids in place.
  const char *swap[] = {"[", "]", "A", "U", "D", "I", "O"};
  const char *gone[] = {"T", "G", "E", "F", "ok", "the", "x"};
  for (int i = 0; i < 7; ++i) edits.pieces[piece_id(gone[i])] = swap[i];
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> pcm = values("audio.two_windows");
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.language = "[AUDIO]";
  TempDir dumps;
  DumpSwitch on(dumps.path().string());
  LogCapture log;
  sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p);
  // The reference has no case for this prompt, so any of the three regular ends will do; what
  // counts is the length of the prompt.
  EXPECT_TRUE(st == 0 || st == 18 || st == 19) << st << "\n" << log.dump();
  // bos [INST] [BEGIN_AUDIO], 8 audio rows, [/INST], the 12 characters of "lang:[AUDIO]", [TRANSCRIBE].
  EXPECT_EQ(parlivo::test::read_dump_f32(dumps.path().string(), "dec.token_emb").size(), size_t(25 * 12));
}

// ------------------------------------------------------------------ batch

TEST(VoxtralIndepTest, BatchMatchesSingleRuns) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  // Two, one and three windows: the differing prompt lengths make the batch handle rows of unequal
  // size, and the longest is neither first nor alone.
  std::vector<float> a = values("audio.two_windows"), b = values("audio.one_window"), c = values("audio.three_windows");
  const float *pcm[3] = {a.data(), b.data(), c.data()};
  int n[3] = {static_cast<int>(a.size()), static_cast<int>(b.size()), static_cast<int>(c.size())};
  const char *kase[3] = {"plain", "short", "three"};
  for (int round = 0; round < 2; ++round) {  // the second reuses the batched cache
    LogCapture log;
    // The call returns 0 for the batch as a whole; how each utterance ended is read from its own
    // status, which may be a truncation.
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, nullptr), 0) << log.dump();
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(sonaro_batch_status(s.get(), i), stop_field(kase[i], 0)) << kase[i];
      EXPECT_EQ(sonaro_batch_raw_text(s.get(), i), reference_text(kase[i])) << kase[i];
      EXPECT_EQ(sonaro_batch_full_text(s.get(), i), trimmed(reference_text(kase[i]))) << kase[i];
      ASSERT_EQ(sonaro_batch_n_segments(s.get(), i), 1);
      sonaro_segment seg;
      sonaro_segment_default(&seg);
      ASSERT_EQ(sonaro_batch_get_segment(s.get(), i, 0, &seg), 0);
      EXPECT_EQ(seg.t1_ms, n[i] * 1000 / 16000);
    }
  }
  // Translation on the batched path.
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.task = SONARO_TASK_TRANSLATE;
  p.target_language = "de";
  // The same audio twice: both rows must give the reference text, so a mix-up between rows or a
  // row-dependent error shows.
  const float *two[2] = {a.data(), a.data()};
  int n2[2] = {n[0], n[0]};
  ASSERT_EQ(sonaro_run_batch(s.get(), two, n2, 2, &p), 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(sonaro_batch_raw_text(s.get(), i), reference_text("de"));
}

TEST(VoxtralIndepTest, BatchEdgeUtterances) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  std::vector<float> a = values("audio.two_windows"), b = values("audio.one_window");
  {
    // An empty utterance: status 1 for it, the others transcribed.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    const float *pcm[3] = {a.data(), b.data(), b.data()};
    // Only the count is 0; the pointer stays valid. Results keep their places, so the third
    // utterance is still read at index 2.
    int n[3] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, nullptr), 0);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), 1);
    EXPECT_EQ(sonaro_batch_raw_text(s.get(), 0), reference_text("plain"));
    EXPECT_EQ(sonaro_batch_raw_text(s.get(), 2), reference_text("short"));
  }
  {
    // A context of 457: the two-window prompt (13) does not fit, the one-window one (9) does.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 457, SONARO_KV_F32);
    const float *pcm[2] = {a.data(), b.data()};
    int n[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    LogCapture log;
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, nullptr), 0);
    EXPECT_EQ(sonaro_batch_status(s.get(), 0), 17);
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), stop_field("short", 0));
    EXPECT_EQ(sonaro_batch_raw_text(s.get(), 1), reference_text("short"));
    EXPECT_TRUE(log.has_line(3, "voxtral run_batch: utterance 0 input too long " + kDash +
                                    " 8 audio tokens + 5 prompt exceed the 457-token context (need 461 incl. "
                                    "generation reserve). Shorten the audio (see sonaro_capabilities.max_audio_ms) "
                                    "or split it into segments."))
        << log.dump();
  }
  {
    // A prefill chunk smaller than the audio block sends the batch down the serial path.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    EnvVar chunk("SONARO_PREFILL_CHUNK", "6");
    // The short utterance comes first because the message names utterance 0 and its 9 tokens;
    // swapping the two would change the expected line.
    const float *pcm[2] = {b.data(), a.data()};
    int n[2] = {static_cast<int>(b.size()), static_cast<int>(a.size())};
    LogCapture log;
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, nullptr), 0);
    // The whole prompt of the first utterance (9 tokens) is measured against the chunk.
    EXPECT_TRUE(log.has_line(4, "voxtral run_batch: utterance 0 needs >= 9 prompt tokens (> 6) " + kDash +
                                    " running the batch serially so prefill can chunk"))
        << log.dump();
    EXPECT_EQ(sonaro_batch_raw_text(s.get(), 0), reference_text("short"));
    EXPECT_EQ(sonaro_batch_raw_text(s.get(), 1), reference_text("plain"));
  }
  {
    // Instruct batches run serially with the same results.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.task = SONARO_TASK_INSTRUCT;
    p.prompt = "hi go";
    // Both utterances are alike, so a second result that differs from the first would point to
    // state carried over between them.
    const float *pcm[2] = {b.data(), b.data()};
    int n[2] = {static_cast<int>(b.size()), static_cast<int>(b.size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, &p), 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(sonaro_batch_raw_text(s.get(), i), reference_text("instruct"));
  }
}

}  // namespace
