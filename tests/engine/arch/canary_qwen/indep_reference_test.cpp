// canary_qwen against the independent float64 reference (tools/reference/canary_qwen_indep_ref.py):
// the tensors of a run through the debug dumps, the decoded text and status of the
// reference's cases (single and batch), the load's facts and refusals with their log
// lines, and scripted decodes (end of text first, repetition stop, room check, abort).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "indep_model_helper.h"
#include "support/indep_test.h"

namespace {

using namespace canary_qwen_indep;
using namespace parlivo::test::indep;

// Runs the tiny fixture model through the public C interface and compares what comes out with
// numbers, texts and statuses stored by the reference script. Each test loads its own model, with
// or without edits, opens sessions on it and runs audio from the fixture; expected values are
// looked up by name, so a changed reference needs no change here. A LogCapture is declared ahead
// of the load wherever log lines are checked, and is cleared between runs so that an earlier line
// cannot satisfy a later check. The numeric statuses are compared as plain integers, and the
// lengths in the expected messages are computed from the fixture.
void load(Loaded &l, const ModelEdits &edits = {}) { load_edited(l, edits); }

// The fixture stores its scalars as float arrays, so an integer is read back from element 0; an
// empty array makes at(0) throw instead of yielding a made-up value.
int ref_int(const std::string &name) { return static_cast<int>(values(name).at(0)); }

// Log lines written while loading start with this; lines from a run start with "canary_qwen run: "
// and are spelled out where they are checked.
const std::string kPrefix = "canary_qwen: ";

// The dump of `name` in `dir`, whatever stage text precedes it in the file name.
std::vector<float> dump_of(const std::string &dir, const std::string &name) {
  // Directory order is unspecified, so the choice must not depend on it: among the names ending in
  // the wanted one the shortest wins, being the one with the least text in front. A longer stage
  // name that merely ends the same way therefore loses to the exact dump.
  std::string best;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    std::string f = e.path().filename().string();
    const std::string want = name + ".f32";
    // The length test comes first because f.size() - want.size() is unsigned and would wrap for a
    // file name shorter than the suffix.
    if (f.size() >= want.size() && f.compare(f.size() - want.size(), want.size(), want) == 0 &&
        (best.empty() || f.size() < best.size()))
      best = f;
  }
  // An empty result means that no file matched; the caller asserts on it, which gives a message
  // naming the dump.
  if (best.empty()) return {};
  // The four characters cut off are ".f32", since the reader is given the name without its
  // extension.
  return parlivo::test::read_dump_f32(dir, best.substr(0, best.size() - 4));
}

// Swaps the two axes of a matrix whose ne[0] runs fastest in memory. With ne {3, 2} and values 0 1
// 2 3 4 5, the element at r = 1, c = 0 moves from index 3 to index 0 * 2 + 1 = 1, and the result
// is ne {2, 3} with 0 3 1 4 2 5. The array must have at least two extents, and any beyond the
// second would be lost.
FixtureArray transposed(const FixtureArray &a) {
  FixtureArray t;
  t.ne = {a.ne[1], a.ne[0]};
  t.v.resize(a.v.size());
  for (int64_t r = 0; r < a.ne[1]; ++r)
    for (int64_t c = 0; c < a.ne[0]; ++c) t.v[c * a.ne[1] + r] = a.v[r * a.ne[0] + c];
  return t;
}

// Must match the engine's text to the letter, as it is compared as a whole line. `block` is the
// length of the repeated unit and `kept` the token count after the cut, including the one copy
// that stays.
std::string repetition_line(int block, int kept) {
  return "canary_qwen run: output began repeating a " + std::to_string(block) +
         "-token block; decode stopped with the repeats dropped (" + std::to_string(kept) +
         " tokens kept). The transcript may be incomplete.";
}

// The dash is written as its three UTF-8 bytes, so the comparison does not depend on the
// compiler's source encoding. The space after \x94 also ends the escape, which would otherwise
// swallow a following hex digit such as the d of "decode".
std::string truncation_line(int n) {
  return "canary_qwen run: output truncated at " + std::to_string(n) +
         " tokens \xE2\x80\x94 decode reached the generation budget before end-of-stream; the transcript may be "
         "incomplete.";
}

// The other tests look names up in this fixture, so a missing or unreadable one shows here as one
// plain failure instead of as many failed lookups. One encoder entry is probed as well, to tell a
// filled fixture from one without the reference run.
TEST(CanaryQwenIndepTest, FixtureIsPresent) {
  ASSERT_FALSE(fixture().empty());
  EXPECT_TRUE(fixture().count("ref.a.enc.proj"));
}

// ------------------------------------------------------------------ load

TEST(CanaryQwenIndepTest, LoadFactsLimitsAndPrompt) {
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  sonaro_model *m = l.model.get();
  sonaro_capabilities caps;
  // An ASSERT inside a helper leaves just the helper. The wrapper carries such a failure out to
  // this test, so that the checks on `caps` below do not read a struct the helper never filled.
  ASSERT_NO_FATAL_FAILURE(expect_model_facts(
      m, {"canary_qwen", "canary-qwen-2.5b", {},
          {SONARO_FEATURE_PNC, SONARO_FEATURE_ITN, SONARO_FEATURE_DIARIZATION, SONARO_FEATURE_VOCABULARY,
           SONARO_FEATURE_CONTEXT_PROMPT, SONARO_FEATURE_INSTRUCT, SONARO_FEATURE_TRANSCRIPT_PREFIX}},
      caps));
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(caps.n_languages, 0);
  EXPECT_EQ(caps.timestamps, 0);
  // One decoder position stands for 8 hops of 160 samples, 80 ms at 16 kHz, and 288 positions are
  // held back: (1024 - 288) * 80 = 58880 ms.
  EXPECT_EQ(caps.max_audio_ms, int64_t{8} * (kMaxPos - 288) * 160 * 1000 / 16000);

  // The fixed prompt pieces: the tokenizer encodes the prompt texts as the reference does.
  std::vector<float> prompt = values("ref.prompt");
  // The prefix counts one leading marker token that is not part of the text. The tokenized text is
  // thus one shorter than prefix_len and is compared from prompt[1] on.
  const int prefix_len = ref_int("ref.prefix_len");
  sonaro_token_id ids[64];
  int32_t n = sonaro_tokenize(m, "user\nTranscribe the following: ", ids, 64);
  ASSERT_EQ(n, prefix_len - 1);
  for (int i = 0; i < n; ++i) EXPECT_EQ(ids[i], static_cast<int>(prompt[1 + i])) << i;

  struct Case {
    // What is asked of open_session, followed by what the session must report. A requested context
    // of 0 asks for the model's own maximum.
    int32_t n_ctx, kv_type;
    uint32_t want_ctx;
    int64_t want_ms, want_bytes;
  };
  // 2 * 4 * 2 * 2 = 32 cache elements for each position. The last factor of a row below is the
  // element size: two bytes for kv_type 0, four for kv_type 1.
  const int64_t per_pos = 2 * 4 * kDecLayers * 2;  // kv heads x head dim x layers x (K, V)
  // The rows cover the default, a shorter context, a request above the maximum and one below the
  // held-back positions. 306 gives 18 * 80 = 1440 ms and 306 * 32 * 4 = 39168 bytes; 2000 is cut
  // to 1024; 200 must report 0 ms and not the negative (200 - 288) * 80.
  for (const Case &c : {Case{0, 0, kMaxPos, (kMaxPos - 288) * 80, kMaxPos * per_pos * 2},
                        Case{306, 1, 306, (306 - 288) * 80, 306 * per_pos * 4},
                        Case{2000, 0, kMaxPos, (kMaxPos - 288) * 80, kMaxPos * per_pos * 2},
                        Case{200, 0, 200, 0, 200 * per_pos * 2}}) {
    SessionPtr s = parlivo::test::open_session(m, c.n_ctx, c.kv_type);
    ASSERT_TRUE(s) << log.dump();
    sonaro_session_limits lim;
    sonaro_session_limits_default(&lim);
    ASSERT_EQ(sonaro_session_get_limits(s.get(), &lim), 0);
    EXPECT_EQ(lim.n_ctx, c.want_ctx) << c.n_ctx;
    EXPECT_EQ(lim.max_audio_ms, c.want_ms) << c.n_ctx;
    EXPECT_EQ(lim.kv_bytes, c.want_bytes) << c.n_ctx;
  }
}

TEST(CanaryQwenIndepTest, LoadVariantsThatLoad) {
  {
    // Each block has its own log and model, so neither a line nor a setting of one variant can
    // carry over into the next.
    LogCapture log;
    Loaded l;
    ModelEdits s;
    s.str["stt.variant"] = "tiny-cq";
    load(l, s);
    ASSERT_EQ(l.status, 0) << log.dump();
    EXPECT_STREQ(sonaro_model_variant(l.model.get()), "tiny-cq");
  }
  {
    // Without the perception width the reader's line is logged and the load goes on.
    LogCapture log;
    Loaded l;
    ModelEdits s;
    s.drop_keys.insert("stt.canary_qwen.perception.output_dim");
    load(l, s);
    EXPECT_EQ(l.status, 0) << log.dump();
    EXPECT_TRUE(log.contains("stt.canary_qwen.perception.output_dim")) << log.dump();
  }
  {
    // A signed locator id loads.
    LogCapture log;
    Loaded l;
    ModelEdits s;
    // The edit stores the id as a signed integer. 5 is the id of a byte piece, so it lies inside
    // the 262-entry vocabulary and the type is what is being tried.
    s.i32["stt.canary_qwen.perception.audio_locator_id"] = 5;
    load(l, s);
    EXPECT_EQ(l.status, 0) << log.dump();
  }
  {
    // A context of at most 288 positions publishes no longest audio.
    LogCapture log;
    Loaded l;
    ModelEdits s;
    // This is the boundary itself: 288 - 288 leaves zero positions for audio, yet the file still
    // has to load.
    s.u32["stt.canary_qwen.decoder.max_position_embeddings"] = 288;
    load(l, s);
    ASSERT_EQ(l.status, 0) << log.dump();
    sonaro_capabilities caps;
    sonaro_capabilities_default(&caps);
    ASSERT_EQ(sonaro_model_get_capabilities(l.model.get(), &caps), 0);
    EXPECT_EQ(caps.max_audio_ms, 0);
  }
}

TEST(CanaryQwenIndepTest, LoadRefusals) {
  // Each message is the exact level-3 line; an empty one: the status only (and, given a key,
  // that the log names it).
  RefusalTable<ModelEdits> add;
  ModelEdits s;
  s.u32["stt.canary_qwen.decoder.n_kv_heads"] = 3;
  add("divisibility", s, kPrefix + "dec.n_heads (4) must be divisible by dec.n_kv_heads (3)");
  s = {};
  // Four heads of width 8 make 32, not the hidden width of 16. The head count still divides by the
  // key/value heads, so the preceding check does not answer first.
  s.u32["stt.canary_qwen.decoder.head_dim"] = 8;
  add("head width", s, kPrefix + "dec.n_heads(4) * dec.head_dim(8) != dec.hidden(16)");
  s = {};
  s.u32["stt.canary_qwen.perception.output_dim"] = 8;
  add("perception width", s,
      kPrefix + "perception.output_dim(8) must equal dec.hidden(16) for direct concat into LM embedding stream");
  s = {};
  s.i32["stt.canary_qwen.perception.audio_locator_id"] = -1;
  add("negative locator", s, kPrefix + "audio_locator_id must be >= 0");
  s = {};
  // The key is present but holds a float. It must be refused with the same line as the absent key
  // in the next row, not converted to an integer.
  s.f32_in_place_of.insert("stt.canary_qwen.perception.audio_locator_id");
  add("float locator", s, kPrefix + "missing or invalid stt.canary_qwen.perception.audio_locator_id");
  s = {};
  s.drop_keys.insert("stt.canary_qwen.perception.audio_locator_id");
  add("no locator", s, kPrefix + "missing or invalid stt.canary_qwen.perception.audio_locator_id");
  s = {};
  // The subsampling factor and the mel count share one check whose message prints both values, so
  // this row shows (4, 128) and the next one (8, 80).
  s.u32["stt.canary_qwen.encoder.subsampling_factor"] = 4;
  add("subsampling 4", s, kPrefix + "only subsampling_factor=8 num_mels=128 supported (got 4, 128)");
  s = {};
  s.u32["stt.frontend.num_mels"] = 80;
  add("80 mels", s, kPrefix + "only subsampling_factor=8 num_mels=128 supported (got 8, 80)");
  s = {};
  // The tokenizer has 256 byte pieces and 6 named ones, 262 in all.
  s.u32["stt.canary_qwen.decoder.vocab_size"] = 300;
  add("vocab size", s, kPrefix + "tokenizer vocab (262) != decoder vocab_size (300)");
  s = {};
  s.eos_key = false;
  add("no eos", s, kPrefix + "GGUF tokenizer has no eos_token_id");
  s = {};
  // The piece is renamed, not removed. The vocabulary keeps its 262 entries, so the size check
  // passes and the refusal comes from the template lookup.
  s.drop_pieces.insert("assistant");
  add("no assistant piece", s, kPrefix + "chat-template piece \"assistant\" not in tokenizer");
  s = {};
  s.drop_pieces.insert("<|im_end|>");
  add("no im_end piece", s, kPrefix + "chat-template piece \"<|im_end|>\" not in tokenizer");
  s = {};
  s.merges = false;
  add("no merges", s,
      kPrefix + "tokenizer has no BPE encoder \xE2\x80\x94 cannot tokenize chat template at load time");
  // These rows give no exact message; the fourth argument asks for the key's name in the log,
  // which is enough to tell which key was missed.
  for (const char *key : {"stt.canary_qwen.encoder.n_layers", "stt.canary_qwen.decoder.rope_theta",
                          "stt.canary_qwen.decoder.vocab_size", "stt.frontend.hop_length", "stt.frontend.pad_mode",
                          "stt.frontend.normalize", "stt.frontend.f_max"}) {
    s = {};
    s.drop_keys.insert(key);
    add(key, s, "", key);
  }
  // One sample from different parts of the network: subsampling, a batch-norm statistic, the
  // projection, the decoder's final norm and a feed-forward weight.
  for (const char *t : {"enc.pre_encode.conv.0.weight", "enc.blocks.1.conv.bn.running_var", "enc.proj.bias",
                        "dec.output_norm.weight", "dec.blocks.1.ffn.down.weight"}) {
    s = {};
    s.drop_tensors.insert(t);
    add(t, s, "");
  }
  s = {};
  // A tensor of the right name with the wrong number of values; presence alone must not be
  // accepted.
  s.tensors["frontend.mel_filterbank"] = FixtureArray{{10}, std::vector<float>(10, 0.0f)};
  add("filterbank size", s, "");
  s = {};
  // 16 * 8 = 128 values, so the array agrees with its own extents and the mismatch is with the
  // shape the model expects.
  s.tensors["enc.proj.weight"] = FixtureArray{{16, 8}, std::vector<float>(128, 0.0f)};
  add("projection extents", s, "");

  add.expect_each_refused(load);
}

// ------------------------------------------------------------------ the reference run

struct Stage {
  // Name of the dump, matched at the end of the file name by dump_of.
  const char *dump;
  std::string ref;
  // Set where the dump and the reference hold the same matrix with its axes exchanged, as for
  // enc.final.
  bool transpose;
  // Upper bound on the relative error of the stage. It is tightest for the token embedding, 1e-6,
  // and widest for a later decode step, 3e-3, where differences have passed through more
  // arithmetic.
  double tol;
};

TEST(CanaryQwenIndepTest, StagesAgreeThroughTheDumps) {
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  TempDir dumps;
  std::vector<float> pcm = values("audio");
  {
    // Dumping is on within this block alone. The session and the switch are gone before the
    // directory is read below.
    DumpSwitch on(dumps.path().string());
    // Cache type 1 stores four bytes per element, so the decoder stages are compared without the
    // coarser rounding of the two-byte cache.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, 1);
    ASSERT_TRUE(s);
    sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    // EXPECT, not ASSERT: if the status or the text is off, the stage comparison below still runs
    // and shows where the numbers part.
    EXPECT_EQ(st, ref_int("ref.a.status")) << log.dump();
    EXPECT_EQ(sonaro_full_text(s.get()), reference_text("ref.a.text"));
  }
  const std::string dir = dumps.path().string();
  // Listed in the order the data takes, from the mel input through encoder and projection to the
  // logits, so the first failing stage points at the step that introduced the difference. gen0
  // comes from the prefill and gen8 from a later step that works on the cache.
  const std::vector<Stage> stages = {
      {"enc.mel.in", "ref.a.mel", false, 1e-3},
      {"enc.pos_emb", "ref.a.enc.pos_emb", false, 1e-5},
      {"enc.pre_encode.out", "ref.a.enc.pre", false, 1e-3},
      {"enc.block.0.out", "ref.a.enc.block0", false, 1e-3},
      {"enc.block.1.out", "ref.a.enc.block1", false, 1e-3},
      {"enc.final", "ref.a.enc.final", true, 1e-3},
      {"perception.proj.out", "ref.a.enc.proj", false, 1e-3},
      {"dec.token_emb", "ref.a.dec.tok_emb", false, 1e-6},
      {"dec.audio_injected", "ref.a.dec.injected", false, 1e-3},
      {"dec.block.0.out", "ref.a.dec.block0", false, 2e-3},
      {"dec.block.1.out", "ref.a.dec.block1", false, 2e-3},
      {"dec.out_before_head", "ref.a.dec.before_head", false, 2e-3},
      {"dec.logits_raw.gen0", "ref.a.dec.logits0", false, 2e-3},
      {"dec.logits_raw.gen8", "ref.a.dec.gen8", false, 3e-3},
  };
  for (const Stage &sg : stages) {
    std::vector<float> got = dump_of(dir, sg.dump);
    ASSERT_FALSE(got.empty()) << "no dump " << sg.dump;
    const FixtureArray &want0 = fixture().at(sg.ref);
    // The reference is turned to the dump's layout, never the other way round, so `got` stays as
    // the engine wrote it.
    FixtureArray want = sg.transpose ? transposed(want0) : want0;
    EXPECT_LT(parlivo::test::rel_error(got, want), sg.tol) << sg.dump;
  }
}

TEST(CanaryQwenIndepTest, TextStatusAndSegmentOfEachCase) {
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  // Both cache element types must give the reference text. The session is shared by the two cases,
  // so anything left over from "a" would show in "b".
  for (int kv : {0, 1}) {
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, kv);
    ASSERT_TRUE(s);
    for (const char *kase : {"a", "b"}) {
      const std::string k = kase;
      std::vector<float> pcm = values(k == "a" ? "audio" : "audio_b");
      // Both cases log a repetition line; without the clear, the line from "a" could pass for the
      // one expected of "b".
      log.clear();
      sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
      EXPECT_EQ(st, ref_int("ref." + k + ".status")) << kase << " kv " << kv << "\n" << log.dump();
      const std::string text = reference_text("ref." + k + ".text");
      EXPECT_EQ(sonaro_full_text(s.get()), text) << kase << " kv " << kv;
      EXPECT_EQ(sonaro_raw_text(s.get()), text) << kase;
      // A stop by the repetition guard counts as truncated, although the token budget was not used
      // up.
      EXPECT_TRUE(sonaro_was_truncated(s.get()));
      // No token or word entries are published for this model; the text is reached through the
      // full text, the raw text and the one segment.
      EXPECT_EQ(sonaro_n_tokens(s.get()), 0);
      EXPECT_EQ(sonaro_n_words(s.get()), 0);
      ASSERT_EQ(sonaro_n_segments(s.get()), 1);
      sonaro_segment seg;
      sonaro_segment_default(&seg);
      ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), 0);
      EXPECT_EQ(seg.t0_ms, 0);
      // The segment spans the whole input, rounded down to a millisecond: 7000 samples would give
      // 437. The product is formed in 64 bits because a 32-bit one would overflow beyond about 134
      // seconds of audio.
      EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(pcm.size()) * 1000 / 16000);
      EXPECT_EQ(std::string(seg.text), text);
      // The reference's repetition: the last token was repeated and cut to one copy.
      const int kept = static_cast<int>(values("ref." + k + ".tokens").size());
      EXPECT_TRUE(log.has_line(2, repetition_line(1, kept))) << log.dump();
    }
  }
}

TEST(CanaryQwenIndepTest, BudgetStopWithoutTheGuard) {
  // Set ahead of the load and cleared after the run, so it covers whichever of load, open or run
  // reads it.
  setenv("SONARO_NO_REPETITION_GUARD", "1", 1);
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, 1);
  std::vector<float> pcm = values("audio");
  sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
  unsetenv("SONARO_NO_REPETITION_GUARD");
  EXPECT_EQ(st, ref_int("ref.a_noguard.status")) << log.dump();
  EXPECT_EQ(sonaro_full_text(s.get()), reference_text("ref.a_noguard.text"));
  // Without the guard the repeats go on to the budget of 256 tokens. The stop is then reported by
  // the truncation line, and the expected text comes from a separate reference case that keeps the
  // repeats.
  EXPECT_TRUE(log.has_line(2, truncation_line(256))) << log.dump();
  EXPECT_FALSE(log.contains("at the budget stop")) << log.dump();
}

TEST(CanaryQwenIndepTest, ProfileLinesWithPerfDebug) {
  setenv("SONARO_PERF_DEBUG", "1", 1);
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, 0);
  std::vector<float> pcm = values("audio");
  sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
  unsetenv("SONARO_PERF_DEBUG");
  // The cached prompt consists of the text tokens and one position for each audio frame.
  const int t_prompt = static_cast<int>(values("ref.prompt").size()) + ref_int("ref.a.t_audio");
  // 52 kept tokens came from 51 + 64 - 1 generated ones: the first by the prefill.
  const int steps = static_cast<int>(values("ref.a.tokens").size()) - 1 + 63;
  EXPECT_TRUE(log.has_line(4, "[profile_decode] T_prompt=" + std::to_string(t_prompt) +
                                  " max_n_kv=1024 steps=" + std::to_string(steps) + " use_flash=1"))
      << log.dump();
  // Node counts and timings vary with the build and the machine, so these lines are matched by
  // their fixed beginning and not as a whole.
  EXPECT_TRUE(log.contains("[profile_decode] step graph: n_nodes=")) << log.dump();
  EXPECT_TRUE(log.contains("[profile_decode] per-step compute ms: mean=")) << log.dump();
}

// ------------------------------------------------------------------ refusals and scripted decodes

TEST(CanaryQwenIndepTest, RunRefusalsAndRoomCheck) {
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  std::vector<float> pcm = values("audio");
  const int t_audio = ref_int("ref.a.t_audio");
  const int prompt = static_cast<int>(values("ref.prompt").size());
  // Positions taken before the first output token; the sessions below are sized around this number
  // to sit on either side of the limit.
  const int t_prompt = prompt + t_audio;
  {
    // Too short for the reflect padding of the front-end.
    SessionPtr s = parlivo::test::open_session(l.model.get());
    log.clear();
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), 256, nullptr), 1);
    EXPECT_TRUE(log.has_line(3, std::string("canary_qwen run: MelFrontend::compute failed (") +
                                    sonaro_status_string(1) + ")"))
        << log.dump();
  }
  {
    // One position short of the output reserve: 17, and the message names what is needed.
    SessionPtr s = parlivo::test::open_session(l.model.get(), t_prompt + 255);
    log.clear();
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 17);
    EXPECT_TRUE(log.has_line(
        3, "canary_qwen run: input too long \xE2\x80\x94 " + std::to_string(t_audio) + " audio + " +
               std::to_string(prompt) + " prompt tokens leave no room for output within the " +
               std::to_string(t_prompt + 255) + "-token context (need " + std::to_string(t_prompt + 256) +
               "). Shorten the audio (see sonaro_capabilities.max_audio_ms) or split it into segments."))
        << log.dump();
    // A refused run must leave no segment behind.
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  }
  {
    // Exactly enough room: accepted, the budget is the 256 positions left.
    SessionPtr s = parlivo::test::open_session(l.model.get(), t_prompt + 256, 1);
    log.clear();
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), ref_int("ref.a.status"))
        << log.dump();
    EXPECT_EQ(sonaro_full_text(s.get()), reference_text("ref.a.text"));
  }
}

// Answers true on the first poll, so the run stops at the earliest point where it asks.
bool always_abort(void *) { return true; }

TEST(CanaryQwenIndepTest, AbortBeforeTheFrontEnd) {
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  sonaro_set_abort_callback(s.get(), always_abort, nullptr);
  std::vector<float> pcm = values("audio");
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 13);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  sonaro_timings t;
  sonaro_timings_default(&t);
  ASSERT_EQ(sonaro_get_timings(s.get(), &t), 0);
  // A time of zero shows that the abort took effect before the mel stage, not merely before the
  // encoder.
  EXPECT_EQ(t.mel_ms, 0.0f);
  // The batch run polls before each encoding: 13, and it appends no result of its own
  // (the interface pads the list with empty entries of status 13).
  const float *ptrs[2] = {pcm.data(), pcm.data()};
  const int counts[2] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
  EXPECT_EQ(sonaro_run_batch(s.get(), ptrs, counts, 2, nullptr), 13);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  for (int u = 0; u < 2; ++u) {
    EXPECT_EQ(sonaro_batch_status(s.get(), u), 13);
    EXPECT_STREQ(sonaro_batch_full_text(s.get(), u), "");
  }
}

TEST(CanaryQwenIndepTest, ScriptedDecodes) {
  std::vector<float> pcm = values("audio");
  {
    // End of text first: empty text, status 0, one segment.
    LogCapture log;
    Loaded l;
    load(l, scripted(kEos));
    ASSERT_EQ(l.status, 0) << log.dump();
    SessionPtr s = parlivo::test::open_session(l.model.get());
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0) << log.dump();
    // A string comparison against "" also fails on a null pointer, so an empty transcript must be
    // an empty string.
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
    EXPECT_FALSE(sonaro_was_truncated(s.get()));
    EXPECT_EQ(sonaro_n_segments(s.get()), 1);
  }
  {
    // One token over and over: stopped at its 64th copy, one copy kept, status 19.
    LogCapture log;
    Loaded l;
    // Byte pieces have their byte as id, so the character itself serves as the token id, 122.
    load(l, scripted('z'));
    ASSERT_EQ(l.status, 0) << log.dump();
    SessionPtr s = parlivo::test::open_session(l.model.get());
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 19) << log.dump();
    EXPECT_STREQ(sonaro_full_text(s.get()), "z");
    EXPECT_TRUE(log.has_line(2, repetition_line(1, 1))) << log.dump();
    // The batched decode applies the same rule.
    const float *ptrs[2] = {pcm.data(), pcm.data()};
    // The second utterance is shortened to 7000 samples, which gives the batch two lengths to
    // handle while the scripted output stays the same.
    const int counts[2] = {static_cast<int>(pcm.size()), 7000};
    log.clear();
    // The call itself succeeds; the early stop is reported per utterance as 19, where the single
    // run returned it directly.
    EXPECT_EQ(sonaro_run_batch(s.get(), ptrs, counts, 2, nullptr), 0) << log.dump();
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    for (int u = 0; u < 2; ++u) {
      EXPECT_EQ(sonaro_batch_status(s.get(), u), 19) << u;
      EXPECT_STREQ(sonaro_batch_full_text(s.get(), u), "z") << u;
    }
  }
}

// ------------------------------------------------------------------ batch

TEST(CanaryQwenIndepTest, BatchMatchesTheSingleRuns) {
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  std::vector<float> a = values("audio"), b = values("audio_b");
  for (int kv : {0, 1}) {
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, kv);
    // Different lengths, and one utterance the front-end refuses.
    const float *ptrs[3] = {a.data(), b.data(), a.data()};
    // The third utterance takes the first 100 samples of `a`, fewer than the 256 already refused
    // in the single run.
    const int counts[3] = {static_cast<int>(a.size()), static_cast<int>(b.size()), 100};
    for (int round = 0; round < 2; ++round) {  // the second call reuses the batched cache
      // Cleared in each round, so the count of repetition lines below belongs to one call.
      log.clear();
      ASSERT_EQ(sonaro_run_batch(s.get(), ptrs, counts, 3, nullptr), 0) << log.dump();
      ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
      EXPECT_EQ(sonaro_batch_status(s.get(), 0), ref_int("ref.a.status"));
      EXPECT_EQ(sonaro_batch_full_text(s.get(), 0), reference_text("ref.a.text")) << kv;
      EXPECT_EQ(sonaro_batch_status(s.get(), 1), ref_int("ref.b.status"));
      EXPECT_EQ(sonaro_batch_full_text(s.get(), 1), reference_text("ref.b.text")) << kv;
      // The refused utterance keeps its place in the results with its own status and does not
      // shift or fail the two others.
      EXPECT_EQ(sonaro_batch_status(s.get(), 2), 1);
      EXPECT_STREQ(sonaro_batch_full_text(s.get(), 2), "");
      sonaro_segment seg;
      sonaro_segment_default(&seg);
      ASSERT_EQ(sonaro_batch_n_segments(s.get(), 1), 1);
      ASSERT_EQ(sonaro_batch_get_segment(s.get(), 1, 0, &seg), 0);
      // The end time comes from this utterance's own sample count, not from the longest one in the
      // batch.
      EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(b.size()) * 1000 / 16000);
      // One line each for `a` and `b`; the refused utterance never reaches the decoder.
      EXPECT_EQ(log.count("output began repeating a 1-token block"), 2u) << log.dump();
    }
    // One utterance: the serial path, the single run's result.
    ASSERT_EQ(sonaro_run_batch(s.get(), ptrs + 1, counts + 1, 1, nullptr), 0);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 1);
    EXPECT_EQ(sonaro_batch_status(s.get(), 0), ref_int("ref.b.status"));
    EXPECT_EQ(sonaro_batch_full_text(s.get(), 0), reference_text("ref.b.text"));
  }
}

TEST(CanaryQwenIndepTest, BatchOfUtterancesTooLong) {
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  std::vector<float> a = values("audio"), b = values("audio_b");
  const int prompt = static_cast<int>(values("ref.prompt").size());
  // One position short for `a`, by the same sum as in the single run. `b` must not fit either, as
  // both are expected to end with 17.
  const int ctx = prompt + ref_int("ref.a.t_audio") + 255;
  SessionPtr s = parlivo::test::open_session(l.model.get(), ctx);
  const float *ptrs[2] = {a.data(), b.data()};
  const int counts[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  // Even with no utterance left to decode the call returns 0, and the refusals are found in the
  // per-utterance statuses.
  ASSERT_EQ(sonaro_run_batch(s.get(), ptrs, counts, 2, nullptr), 0) << log.dump();
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  for (int u = 0; u < 2; ++u) {
    EXPECT_EQ(sonaro_batch_status(s.get(), u), 17);
    EXPECT_STREQ(sonaro_batch_full_text(s.get(), u), "");
  }
  const int ta = ref_int("ref.a.t_audio");
  // The batch wording differs from the single run's: it names the utterance and ends in "split
  // it."
  EXPECT_TRUE(log.has_line(
      3, "canary_qwen run_batch: utterance 0 input too long \xE2\x80\x94 " + std::to_string(ta) + " audio + " +
             std::to_string(prompt) + " prompt tokens leave no room for output within the " + std::to_string(ctx) +
             "-token context (need " + std::to_string(prompt + ta + 256) +
             "). Shorten the audio (see sonaro_capabilities.max_audio_ms) or split it."))
      << log.dump();
}

}  // namespace
