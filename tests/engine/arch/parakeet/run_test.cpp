// Parakeet runs through the engine interface: exact texts, words and times of
// scripted transducers, every timestamp granularity, the refused and
// unavailable paths, and the invariants of the seeded models (threads, cache types,
// convolution and attention switches, repeated runs), and the dumped relative positions
// and chunk masks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "blocks/graph_ops.h"
#include "parakeet_helper.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using sonaro::parakeet::ParakeetModel;

// A token reduced to its text and its start and end in milliseconds, so that expected tokens can
// be written as brace lists and whole vectors compared with one EXPECT_EQ.
struct TokenTimes {
  std::string text;
  int64_t t0, t1;
  bool operator==(const TokenTimes &o) const { return text == o.text && t0 == o.t0 && t1 == o.t1; }
};

// Copies the tokens in session order and leaves their ids out, since the scripted cases state
// texts and times only.
std::vector<TokenTimes> tokens_of(const sonaro_session &s) {
  std::vector<TokenTimes> out;
  for (const auto &t : s.tokens) out.push_back({t.text, t.t0_ms, t.t1_ms});
  return out;
}

std::vector<std::string> words_of(const sonaro_session &s) {
  std::vector<std::string> out;
  for (const auto &w : s.words) out.push_back(w.text);
  return out;
}

TEST(ParakeetRun, ScriptedTextsWordsAndTimes) {
  const std::vector<float> pcm = test_audio(1.0);
  // The word marker U+2581. It comes out as a space in the raw text and the token texts, while the
  // final text loses the leading one: raw " the cat" becomes "the cat".
  const std::string m = "\u2581";
  struct Case {
    const char *what;
    tools::ParakeetDesc desc;
    bool keep_special;
    const char *text;
    const char *raw;
    std::vector<std::string> words;
    std::vector<TokenTimes> tokens;
  };
  // One encoder frame lasts 80 ms and a token's duration counts frames. Durations 1, 2, 1 put
  // "the" on frame 0 (0 to 80), "ca" on frames 1 and 2 (80 to 240) and "t" on frame 3 (240 to
  // 320). The RNN-T script has no durations, so both its tokens stay on frame 0 and span 0 to 80.
  // A tag of duration 0 starts and ends at 0 and does not delay the next piece.
  const Case cases[] = {
      {"TDT: words at the word marker, times from the durations",
       scripted("tdt", {m + "the", m + "ca", "t"}, {1, 2, 1}), false, "the cat", " the cat", {"the", "cat"},
       {{" the", 0, 80}, {" ca", 80, 240}, {"t", 240, 320}}},
      {"RNN-T: every token on the first frame", scripted("rnnt", {m + "hello", m + "world"}), false, "hello world",
       " hello world", {"hello", "world"}, {{" hello", 0, 80}, {" world", 0, 80}}},
      {"a first piece without the marker opens a word; a lone marker opens one too",
       scripted("tdt", {"ab", m, "c"}, {1, 1, 1}), false, "ab c", "ab c", {"ab", "c"},
       {{"ab", 0, 80}, {" ", 80, 160}, {"c", 160, 240}}},
      {"a locale tag stays out of the text and the tokens", scripted("tdt", {"<en-US>", m + "hi"}, {0, 1}), false, "hi",
       "<en-US> hi", {"hi"}, {{" hi", 0, 80}}},
      {"kept when asked", scripted("tdt", {"<en-US>", m + "hi"}, {0, 1}), true, "<en-US> hi", "<en-US> hi",
       {"<en-US>", "hi"}, {{"<en-US>", 0, 0}, {" hi", 0, 80}}},
      {"all blank", scripted("tdt", {}, {}, 2), false, "", "", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ModelPtr model;
    ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(c.desc), model), SONARO_OK);
    SessionPtr s = open_session(model.get());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(run_with(s.get(), pcm, SONARO_TIMESTAMPS_AUTO, nullptr, c.keep_special), SONARO_OK);
    EXPECT_EQ(s->text, c.text);
    EXPECT_EQ(s->raw_text, c.raw);
    EXPECT_EQ(words_of(*s), c.words);
    EXPECT_EQ(tokens_of(*s), c.tokens);
    // A run that emits only blanks still returns SONARO_OK; the missing result shows in has_result
    // alone.
    EXPECT_EQ(s->has_result, !c.tokens.empty());
    // Without tokens there is no segment to expect, and front() and back() on an empty vector
    // would be undefined.
    if (!c.tokens.empty()) {
      ASSERT_EQ(s->segments.size(), 1u);
      EXPECT_EQ(s->segments[0].text, c.text);
      // The single segment reaches from the start of the first token to the end of the last one.
      EXPECT_EQ(s->segments[0].t0_ms, c.tokens.front().t0);
      EXPECT_EQ(s->segments[0].t1_ms, c.tokens.back().t1);
      EXPECT_EQ(s->timestamp_kind, SONARO_TIMESTAMPS_TOKEN);
    }
  }
}

TEST(ParakeetRun, EveryTimestampGranularity) {
  const std::string m = "\u2581";
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(scripted("tdt", {m + "the", m + "ca", "t"}, {1, 2, 1})), model),
            SONARO_OK);
  // One session serves all the granularities, so each run must also replace the lists left by the
  // run before it: WORD follows SEGMENT, and TOKEN follows a run that kept no tokens.
  SessionPtr s = open_session(model.get());
  struct Case {
    int32_t asked, kind;
    size_t tokens, words;
    int64_t seg_t1;
    int32_t seg_words, seg_tokens, word1_tokens;
  };
  // AUTO resolves to the same kind as TOKEN. The segment with its text is there even for NONE, but
  // then its end is 0. WORD keeps both words with their times and drops the token list, so the
  // token counts of the segment and of the word are 0. A last column of -1 means that there are no
  // words to look at.
  const Case cases[] = {
      {SONARO_TIMESTAMPS_NONE, 0, 0, 0, 0, 0, 0, -1}, {SONARO_TIMESTAMPS_AUTO, 4, 3, 2, 320, 2, 3, 2},
      {SONARO_TIMESTAMPS_SEGMENT, 2, 0, 0, 320, 0, 0, -1}, {SONARO_TIMESTAMPS_WORD, 3, 0, 2, 320, 2, 0, 0},
      {SONARO_TIMESTAMPS_TOKEN, 4, 3, 2, 320, 2, 3, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.asked);
    ASSERT_EQ(run_with(s.get(), test_audio(0.5), c.asked), SONARO_OK);
    EXPECT_EQ(s->timestamp_kind, c.kind);
    EXPECT_EQ(s->tokens.size(), c.tokens);
    EXPECT_EQ(s->words.size(), c.words);
    ASSERT_EQ(s->segments.size(), 1u);
    EXPECT_EQ(s->segments[0].text, "the cat");
    EXPECT_EQ(s->segments[0].t1_ms, c.seg_t1);
    EXPECT_EQ(s->segments[0].n_words, c.seg_words);
    EXPECT_EQ(s->segments[0].n_tokens, c.seg_tokens);
    // Guards the index: words is empty for NONE and SEGMENT. The second word, "cat", joins " ca"
    // (80 to 240) and "t" (240 to 320), hence 80 to 320 and two tokens.
    if (c.word1_tokens >= 0) {
      EXPECT_EQ(s->words[1].n_tokens, c.word1_tokens);
      EXPECT_EQ(s->words[1].t0_ms, 80);
      EXPECT_EQ(s->words[1].t1_ms, 320);
    }
  }
}

bool always_abort(void *) { return true; }

TEST(ParakeetRun, RefusedAndUnavailablePaths) {
  TempDir dir;
  const std::vector<float> pcm = test_audio(0.5);
  tools::ParakeetDesc pd = scripted("tdt", {"\u2581a"}, {1});
  // Three prompt slots, with locales on slots 1 and 2 only; a requested language has to be one of
  // these two names.
  pd.num_prompts = 3;
  pd.prompt_locales = {"en-US", "ro-RO"};
  pd.prompt_indices = {1, 2};
  ModelPtr prompt_model;
  ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(pd), prompt_model, "prompt.gguf"), SONARO_OK);
  SessionPtr s = open_session(prompt_model.get());
  {
    LogCapture log;
    EXPECT_EQ(run_with(s.get(), pcm, SONARO_TIMESTAMPS_AUTO, "de-DE"), SONARO_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("language \"de-DE\" not in prompt dictionary")) << log.dump();
  }
  // A listed locale and no language at all are both accepted, and the script gives "a" either way.
  for (const char *lang : {"ro-RO", static_cast<const char *>(nullptr)}) {
    EXPECT_EQ(run_with(s.get(), pcm, SONARO_TIMESTAMPS_AUTO, lang), SONARO_OK);
    EXPECT_EQ(s->text, "a");
  }
  // The callback belongs to the session and stays in force for later runs until it is replaced, so
  // it is taken off again before the next check.
  sonaro_set_abort_callback(s.get(), always_abort, nullptr);
  EXPECT_EQ(run_with(s.get(), pcm), SONARO_ERR_ABORTED);
  // The session held a result from the successful runs above; an aborted run must not leave that
  // one looking current.
  EXPECT_FALSE(s->has_result);
  sonaro_set_abort_callback(s.get(), nullptr, nullptr);
  // Null samples with a count of 10 are refused through the status.
  EXPECT_EQ(sonaro_run(s.get(), nullptr, 10, nullptr), SONARO_ERR_INVALID_ARGUMENT);

  // A file that says it embeds a diarizer but holds none is refused.
  tools::FileDesc f = tools::build_parakeet(scripted("tdt", {"\u2581a"}, {1}));
  f.set("stt.parakeet.diarizer.embedded", true);
  ModelPtr diar;
  LogCapture log;
  EXPECT_EQ(load_parakeet(dir, f, diar, "diar.gguf"), SONARO_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.contains("sortformer: missing KV stt.sortformer.max_speakers")) << log.dump();
  // A failed load leaves the output pointer null, so a caller cannot go on with a half-built
  // model.
  EXPECT_EQ(diar, nullptr);
}

// The seeded model's tokens and encoder output of one run.
struct Outcome {
  // Token ids and start times are compared exactly between runs; the encoder output in enc is
  // compared by relative difference.
  std::vector<int32_t> ids;
  std::vector<int64_t> times;
  std::vector<float> enc;
};

// Opens a new session for each call, because the thread count and cache type are fixed when the
// session is created. The checks are EXPECT rather than ASSERT, as a fatal gtest assertion cannot
// be used in a function that returns a value.
Outcome run_once(sonaro_model *model, int32_t threads, int32_t kv_type, const std::vector<float> &pcm) {
  sonaro_session_params p;
  sonaro_session_params_default(&p);
  p.n_threads = threads;
  p.kv_type = kv_type;
  sonaro_session *raw = nullptr;
  EXPECT_EQ(sonaro_session_init(model, &p, &raw), SONARO_OK);
  SessionPtr s(raw);
  Outcome o;
  EXPECT_EQ(run_with(s.get(), pcm), SONARO_OK);
  for (const auto &t : s->tokens) {
    o.ids.push_back(t.id);
    o.times.push_back(t.t0_ms);
  }
  // Copies the encoder output out, since the session ends with this function.
  o.enc = session_of(s.get()).enc_host;
  return o;
}

// Largest absolute difference divided by the largest magnitude in b, the reference. For a = {1, 2}
// and b = {1, 4} that is 2 / 4 = 0.5. Scaling by the overall peak keeps values near zero from
// blowing up the ratio.
double max_rel(const std::vector<float> &a, const std::vector<float> &b) {
  // Vectors of different size, or empty ones, return a value far above the bounds used here, so a
  // missing output fails the comparison instead of passing it.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double m = 0, d = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    m = std::max(m, std::abs(static_cast<double>(b[i])));
    d = std::max(d, std::abs(static_cast<double>(a[i]) - b[i]));
  }
  return d / m;
}

TEST(ParakeetRun, InvariantsOfTheSeededModels) {
  TempDir dir;
  const std::vector<float> pcm = test_audio(1.0);
  for (const char *head : {"tdt", "rnnt", "ctc"}) {
    SCOPED_TRACE(head);
    tools::ParakeetDesc d;
    d.head = head;
    d.conv_type = GGML_TYPE_F16;
    ModelPtr model;
    ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(d), model), SONARO_OK);
    // On the CPU, F16 pointwise convolutions stay F16, marked for products in F32
    // arithmetic; the depthwise taps get an F32 copy.
    const auto &block = static_cast<const ParakeetModel *>(model.get())->weights.blocks[0];
    EXPECT_EQ(block.pointwise1_w->type, GGML_TYPE_F16);
    EXPECT_TRUE(ggml_cpu_f32_rows_marked(block.pointwise1_w));
    EXPECT_TRUE(ggml_cpu_f32_rows_marked(block.pointwise2_w));
    EXPECT_EQ(block.depthwise_w->type, GGML_TYPE_F32);
    // The reference for the comparisons below: one thread and cache type 0.
    const Outcome base = run_once(model.get(), 1, 0, pcm);
    ASSERT_FALSE(base.enc.empty());
    // Splitting the work over more threads may not change which tokens come out or when they
    // start.
    for (int32_t threads : {3, 8}) {
      const Outcome o = run_once(model.get(), threads, 0, pcm);
      EXPECT_EQ(o.ids, base.ids) << threads;
      EXPECT_EQ(o.times, base.times) << threads;
    }
    // A second run of one session equals the first.
    SessionPtr s = open_session(model.get());
    ASSERT_EQ(run_with(s.get(), pcm), SONARO_OK);
    const std::string first = s->text;
    // Copied, not referenced, because the second run writes to the same session's buffer. Equality
    // is exact here: state carried over from the first run would show up as a difference.
    const std::vector<float> enc = session_of(s.get()).enc_host;
    ASSERT_EQ(run_with(s.get(), pcm), SONARO_OK);
    EXPECT_EQ(s->text, first);
    EXPECT_EQ(session_of(s.get()).enc_host, enc);
    // The encoder is the same for every head: its switches are checked once.
    if (std::string(head) != "tdt") continue;
    // Another cache type may shift the encoder values slightly, so the bound is 3 percent of the
    // reference peak instead of equality.
    for (int32_t kv : {1, 2}) EXPECT_LT(max_rel(run_once(model.get(), 2, kv, pcm).enc, base.enc), 3e-2) << kv;
    struct Switch {
      const char *var;
      const char *value;
    };
    for (const Switch &sw : {Switch{"SONARO_CONV_DIRECT_DW", "1"}, Switch{"SONARO_CONV_NO_DIRECT_DW", "1"},
                             Switch{"SONARO_NO_FLASH", "1"}}) {
      // The variable is set before run_once creates its session and removed right after, so each
      // switch is measured alone and none leaks into later tests.
      setenv(sw.var, sw.value, 1);
      EXPECT_LT(max_rel(run_once(model.get(), 2, 0, pcm).enc, base.enc), 3e-2) << sw.var;
      unsetenv(sw.var);
    }
    // The backend-name switches of other devices, computed on the CPU.
    auto *pm = static_cast<ParakeetModel *>(model.get());
    const std::string name = pm->backend_name;
    for (const char *other : {"Metal", "Vulkan0"}) {
      // Only the name changes; the model stays on the backend it was loaded on. Code that chooses
      // its graph by name therefore takes the other device's path, and the numbers must still
      // agree with the reference.
      pm->backend_name = other;
      EXPECT_LT(max_rel(run_once(model.get(), 2, 0, pcm).enc, base.enc), 3e-2) << other;
    }
    pm->backend_name = name;
  }
}

TEST(ParakeetRun, EveryAttentionStyleAndOptionRuns) {
  TempDir dir;
  struct Case {
    const char *what;
    // desc changes the description before the file is built; edit changes the metadata of the
    // finished file, for values these cases set by key.
    std::function<void(tools::ParakeetDesc &)> desc;
    std::function<void(tools::FileDesc &)> edit;
    double seconds;
  };
  auto none = [](tools::FileDesc &) {};
  // The chunk size is att_right + 1, so right 1 means chunks of 2 frames. Left 5 is not a multiple
  // of 2, which tests the rounding to whole chunks. The audio length decides between the two mask
  // forms: the same left 5, right 1 model runs square at 1 second and blocked at 7.
  const Case cases[] = {
      {"chunked_limited, square chunks", [](tools::ParakeetDesc &d) {
         d.att_style = "chunked_limited";
         d.att_left = 4;
         d.att_right = 1;
       }, none, 1.0},
      {"chunked_limited, blocked", [](tools::ParakeetDesc &d) {
         d.att_style = "chunked_limited";
         d.att_left = 2;
         d.att_right = 0;
       }, none, 4.0},
      {"chunked_limited CTC, left 5 over chunks of 2, square chunks", [](tools::ParakeetDesc &d) {
         d.head = "ctc";
         d.att_style = "chunked_limited";
         d.att_left = 5;
         d.att_right = 1;
       }, none, 1.0},
      {"chunked_limited CTC, left 5 over chunks of 2, blocked", [](tools::ParakeetDesc &d) {
         d.head = "ctc";
         d.att_style = "chunked_limited";
         d.att_left = 5;
         d.att_right = 1;
       }, none, 7.0},
      {"regular 3/3, blocked windows", [](tools::ParakeetDesc &d) {
         d.att_left = 3;
         d.att_right = 3;
       }, none, 3.0},
      {"kestrel length masking", [](tools::ParakeetDesc &) {},
       [](tools::FileDesc &f) { f.set("stt.parakeet.encoder.length_masking", std::string("kestrel")); }, 1.3},
      {"transformers length masking", [](tools::ParakeetDesc &) {},
       [](tools::FileDesc &f) { f.set("stt.parakeet.encoder.length_masking", std::string("transformers")); }, 1.3},
      {"layer-norm convolution, no biases, no scaling", [](tools::ParakeetDesc &d) {
         d.conv_norm = "layer_norm";
         d.use_bias = false;
         d.xscaling = false;
       }, none, 1.0},
      {"asymmetric convolution contexts", [](tools::ParakeetDesc &) {},
       [](tools::FileDesc &f) {
         f.set("stt.parakeet.encoder.conv_context_left", int32_t{8});
         f.set("stt.parakeet.encoder.conv_context_right", int32_t{0});
       }, 1.0},
      {"speaker kernels with a background kernel", [](tools::ParakeetDesc &d) {
         d.spk_kernel = true;
         d.bg_spk_kernel = true;
       }, none, 1.0},
      {"prompt adapter with auto id", [](tools::ParakeetDesc &d) {
         // The only locale sits on slot 0 and the auto id is 1. The run below passes no language,
         // so this model has to work without a requested locale.
         d.num_prompts = 2;
         d.prompt_locales = {"en-US"};
         d.prompt_indices = {0};
         d.prompt_auto_id = 1;
       }, none, 1.0},
      {"one encoder layer", [](tools::ParakeetDesc &d) { d.enc_layers = 1; }, none, 1.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tools::ParakeetDesc d;
    c.desc(d);
    tools::FileDesc f = tools::build_parakeet(d);
    c.edit(f);
    ModelPtr model;
    ASSERT_EQ(load_parakeet(dir, f, model), SONARO_OK);
    SessionPtr s = open_session(model.get());
    ASSERT_EQ(run_with(s.get(), test_audio(c.seconds)), SONARO_OK);
    const auto &enc = session_of(s.get()).enc_host;
    ASSERT_FALSE(enc.empty());
    // The values have no reference here, so the test asks only that they are finite; a mask that
    // closes a whole attention row, for example, would surface as NaN.
    for (float v : enc) ASSERT_TRUE(std::isfinite(v));
  }
}


// A subsampling other than 8, or a mel count that three halvings do not divide, loads;
// the encoder graph cannot be built for it, and each run says why.
TEST(ParakeetRun, EncodersTheGraphCannotBuildLoadAndFailTheirRuns) {
  TempDir dir;
  struct Case {
    const char *what;
    int mels;
    uint32_t factor;
    const char *message;
  };
  // 100 mels halve to 50 and 25 and then no further, whereas 128 / 8 gives 16 whole bands.
  const Case cases[] = {
      {"subsampling by 4", 128, 4, "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
      {"100 mels", 100, 8, "parakeet encoder: n_mels=100 not divisible by subsampling_factor=8"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tools::ParakeetDesc d;
    d.num_mels = c.mels;
    tools::FileDesc f = tools::build_parakeet(d);
    f.set("stt.parakeet.encoder.subsampling_factor", c.factor);
    ModelPtr model;
    ASSERT_EQ(load_parakeet(dir, f, model), SONARO_OK);
    SessionPtr s = open_session(model.get());
    const std::vector<float> pcm = test_audio(0.5);
    LogCapture log;
    EXPECT_EQ(run_with(s.get(), pcm), SONARO_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
    EXPECT_FALSE(s->has_result);
    // Both utterances read the same buffer, the second only its first 4000 samples, so the buffer
    // must hold at least that many. The batch call reports the same status as the single run.
    const float *one[] = {pcm.data(), pcm.data()};
    const int counts[] = {static_cast<int>(pcm.size()), 4000};
    EXPECT_EQ(sonaro_run_batch(s.get(), one, counts, 2, nullptr), SONARO_ERR_GGUF_LOAD);
  }
}

// With dumps on, the relative positions and the chunk mask of an offline run are dumped
// as the layers read them: a square mask of whole chunks over the utterance, or
// blocks of chunk-sized query rows over their own and the left chunks.
TEST(ParakeetDumps, PositionsAndChunkMasksAsTheLayersReadThem) {
  TempDir dir;
  struct Case {
    const char *what;
    int left, right;
    double seconds;
    bool blocked;
  };
  const Case cases[] = {
      {"square chunks of 2 frames, 2 chunks back", 4, 1, 1.0, false},
      {"blocks of 1 frame, 2 frames back", 2, 0, 4.0, true},
  };
  const float inf = INFINITY;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tools::ParakeetDesc d;
    d.att_style = "chunked_limited";
    d.att_left = c.left;
    d.att_right = c.right;
    ModelPtr model;
    ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(d), model), SONARO_OK);
    SessionPtr s = open_session(model.get());
    TempDir dumps;
    {
      // Dumps are on only inside this block, so they cover this one run and the switch is gone
      // before the files are read.
      DumpSwitch on(dumps.path().string());
      ASSERT_EQ(run_with(s.get(), test_audio(c.seconds)), SONARO_OK);
    }
    const std::string at = dumps.path().string();
    const std::vector<float> final = read_dump_f32(at, "enc.final"), mask = read_dump_f32(at, "enc.attn.chunked_mask"),
                             pos = read_dump_f32(at, "enc.pos_emb");
    // The final output holds D floats per frame, so its size gives the frame count T that the
    // expected mask is built from.
    const int D = d.enc_d, T = static_cast<int>(final.size()) / D;
    ASSERT_GT(T, 0);
    // The left context counts whole chunks, rounded down: left 4 with chunks of 2 gives K = 2, and
    // left 2 with chunks of 1 also gives K = 2.
    const int cs = c.right + 1, K = c.left / cs;
    std::vector<float> want;
    int first = 0, rows = 0;  // the position of row 0, and the rows
    if (!c.blocked) {
      // Query q may read its own chunk and the K chunks before it, cut off at frame 0. With chunks
      // of 2 and K = 2, q = 7 lies in chunk 3 and reads frames 2 to 7; q = 1 reads frames 0 and 1.
      for (int q = 0; q < T; ++q)
        for (int k = 0; k < T; ++k) want.push_back(k >= std::max(0, q / cs - K) * cs && k < (q / cs + 1) * cs ? 0 : -inf);
      // Any frame may be paired with any other, so the distances run from T - 1 down to -(T - 1).
      first = T - 1;
      rows = 2 * T - 1;
    } else {
      // Each block sees K left chunks plus its own: 3 keys for chunks of 1 and K = 2. The block
      // count is rounded up so that a partly filled last chunk gets its block.
      const int W = cs * (K + 1);
      for (int b = 0; b < (T + cs - 1) / cs; ++b)
        for (int j = 0; j < cs; ++j)
          for (int k = 0; k < W; ++k) {
            // Turns the column within the window into a frame number. In block 0 the keys are -2,
            // -1 and 0, and only the last exists; in block 5 they are 3, 4 and 5.
            const int key = (b - K) * cs + k;
            // Rows past the last frame pad the final block. They keep column 0 open, since a
            // softmax over nothing but minus infinity gives NaN.
            const bool open = b * cs + j < T ? key >= 0 && key < T : k == 0;
            want.push_back(open ? 0 : -inf);
          }
      // The farthest pair is the last query of a chunk and the first key of the window, and the
      // lowest position is -(cs - 1). With cs = 1 and K = 2 the rows stand for positions 2, 1 and
      // 0.
      first = cs + K * cs - 1;
      rows = W + cs - 1;
    }
    // The mask holds only 0 and minus infinity, so exact comparison works.
    EXPECT_EQ(mask, want);
    // Fatal on a mismatch, because the loop below indexes pos by these rows.
    ASSERT_EQ(pos.size(), static_cast<size_t>(rows) * D);
    double worst = 0;
    for (int r = 0; r < rows; ++r)
      for (int i = 0; i < D / 2; ++i) {
        // Sinusoidal encoding: 9.2103405 is the natural logarithm of 10000, so the frequency falls
        // from 1 at i = 0 towards 1/10000. Even columns hold the sine and odd ones the cosine;
        // columns 0 and 1 are simply sin(p) and cos(p).
        const double p = first - r, w = std::exp(2.0 * i * (-9.2103405 / D));
        worst = std::max(worst, std::abs(pos[static_cast<size_t>(r) * D + 2 * i] - std::sin(p * w)));
        worst = std::max(worst, std::abs(pos[static_cast<size_t>(r) * D + 2 * i + 1] - std::cos(p * w)));
      }
    EXPECT_LT(worst, 1e-4);
  }
}

}  // namespace
}  // namespace parlivo::test
