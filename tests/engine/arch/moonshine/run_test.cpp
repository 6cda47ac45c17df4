// Moonshine runs on scripted models: exact texts and statuses for the stop conditions
// (end of text, position cap, repetition guard, the trim at the cap, abort) and the
// leading-space rule, on the per-token decode path and on the step-graph path of GPU
// device kinds (run here on the CPU backend); batches serial and batched; the cache
// kept between runs; thread counts and cache types; the dumps of the decode.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "arch/moonshine/session.h"
#include "backend/backends.h"
#include "dump/dump.h"
#include "moonshine_helper.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"
#include "support/reference_fixture.h"

namespace parlivo::test {
namespace {

using sonaro::moonshine::MoonshineModel;
using sonaro::moonshine::MoonshineSession;

const std::string kW = "\xE2\x96\x81";  // word start

std::string repeat(const std::string &word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + word;
  return s;
}

MoonshineSession &session_of(const SessionPtr &s) { return *dynamic_cast<MoonshineSession *>(s.get()); }

class MoonshineRun : public ::testing::TestWithParam<int32_t> {
 protected:
  // Loads the scripted file with the decode path under test.
  ModelPtr load(const tools::MoonshineDesc &d) {
    ModelPtr m;
    EXPECT_EQ(load_moonshine(dir_, tools::build_moonshine(d), m), SONARO_OK);
    if (m) static_cast<MoonshineModel *>(m.get())->plan.primary_kind = GetParam();
    return m;
  }
  TempDir dir_;
};

TEST_P(MoonshineRun, ScriptedStopsAndTexts) {
  struct Case {
    const char *what;
    tools::MoonshineDesc desc;
    sonaro_status status;
    std::string text;
    std::string raw;
    const char *log;
  };
  const Case cases[] = {
      {"end of text first", scripted_moonshine({}), SONARO_OK, "", "", nullptr},
      {"leading space", scripted_moonshine({kW + "hello"}), SONARO_OK, "hello", " hello", nullptr},
      {"words", scripted_moonshine({kW + "one", kW + "two", "."}), SONARO_OK, "one two.", " one two.", nullptr},
      {"position cap", scripted_moonshine({kW + "a", kW + "b", kW + "c"}, 0, 18), SONARO_ERR_OUTPUT_TRUNCATED,
       repeat("a b c", 6), " " + repeat("a b c", 6),
       "moonshine run: output truncated at 18 tokens — decode reached the position cap (18)"},
      {"repetition guard", scripted_moonshine({kW + "la"}, 0, 96), SONARO_ERR_OUTPUT_REPETITION, "la", " la",
       "moonshine run: output began repeating a 1-token block; decode stopped with the repeats dropped (1 tokens kept)"},
      {"trim at the cap", scripted_moonshine({kW + "x", kW + "y", kW + "z", kW + "la"}, 3, 43),
       SONARO_ERR_OUTPUT_TRUNCATED, "x y z la", " x y z la",
       "moonshine run: dropped 39 tokens of a repeating 1-token block at the budget stop"},
      {"no trim below 32 copies", scripted_moonshine({kW + "x", kW + "y", kW + "z", kW + "la"}, 3, 34),
       SONARO_ERR_OUTPUT_TRUNCATED, "x y z " + repeat("la", 31), " x y z " + repeat("la", 31), nullptr},
  };
  const std::vector<float> pcm = test_audio(0.5);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ModelPtr m = load(c.desc);
    ASSERT_NE(m, nullptr);
    SessionPtr s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), c.status);
    EXPECT_EQ(sonaro_full_text(s.get()), c.text);
    EXPECT_EQ(sonaro_raw_text(s.get()), c.raw);
    EXPECT_EQ(sonaro_n_segments(s.get()), c.text.empty() ? 0 : 1);
    EXPECT_EQ(session_of(s).has_result, !c.text.empty());
    EXPECT_EQ(sonaro_was_truncated(s.get()), c.status != SONARO_OK);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log)) << log.dump();
    }
    if (c.status == SONARO_ERR_OUTPUT_REPETITION) {
      // Stopped at the 64th copy: the positions of the start token and 63 copies written.
      EXPECT_EQ(session_of(s).cache.n_past, 64);
    }
    if (c.log == nullptr || std::string(c.log).find("dropped") == std::string::npos) {
      EXPECT_FALSE(log.contains("dropped")) << log.dump();
    }
  }
}

TEST_P(MoonshineRun, AbortOnTheThirdPollKeepsNothing) {
  ModelPtr m = load(scripted_moonshine({kW + "a", kW + "b", kW + "c", kW + "d"}));
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = test_audio(0.5);
  int polls = 0;
  sonaro_set_abort_callback(
      s.get(), [](void *u) { return ++*static_cast<int *>(u) >= 3; }, &polls);
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_ERR_ABORTED);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  EXPECT_STREQ(sonaro_full_text(s.get()), "");
  // Polled before the encoder and before each step after the first: two steps ran.
  EXPECT_EQ(session_of(s).cache.n_past, 2);
  EXPECT_EQ(polls, 3);
}

TEST_P(MoonshineRun, BatchGivesEachUtteranceTheSingleRunsResult) {
  const std::vector<float> a = test_audio(1.0, 1), b = test_audio(0.6, 2);
  const float *pcm[] = {a.data(), nullptr, b.data()};
  const int n[] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size())};
  struct Case {
    const char *what;
    tools::MoonshineDesc desc;
    sonaro_status status;
    std::string text;
  };
  const Case cases[] = {
      {"words", scripted_moonshine({kW + "one", kW + "two", "."}), SONARO_OK, "one two."},
      {"empty", scripted_moonshine({}), SONARO_OK, ""},
      {"cap", scripted_moonshine({kW + "a", kW + "b", kW + "c"}, 0, 18), SONARO_ERR_OUTPUT_TRUNCATED, repeat("a b c", 6)},
      {"repetition", scripted_moonshine({kW + "la"}, 0, 96), SONARO_ERR_OUTPUT_REPETITION, "la"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ModelPtr m = load(c.desc);
    SessionPtr s = open_session(m.get());
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, nullptr), SONARO_OK);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
    for (int i : {0, 2}) {
      EXPECT_EQ(sonaro_batch_status(s.get(), i), c.status) << i;
      EXPECT_EQ(sonaro_batch_full_text(s.get(), i), c.text) << i;
      EXPECT_EQ(sonaro_batch_n_segments(s.get(), i), c.text.empty() ? 0 : 1) << i;
      EXPECT_EQ(session_of(s).batch_results[static_cast<size_t>(i)].has_result, !c.text.empty()) << i;
    }
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sonaro_was_truncated(s.get()), c.status != SONARO_OK);
    // The same texts as single runs, in order.
    for (int i : {0, 2}) {
      SessionPtr one = open_session(m.get());
      EXPECT_EQ(sonaro_run(one.get(), pcm[i], n[i], nullptr), c.status);
      EXPECT_STREQ(sonaro_full_text(one.get()), sonaro_batch_full_text(s.get(), i));
    }
  }
}

TEST_P(MoonshineRun, TheCacheIsKeptForEqualLengths) {
  ModelPtr m = load(scripted_moonshine({kW + "one"}));
  SessionPtr s = open_session(m.get());
  const std::vector<float> a = test_audio(0.5, 1), b = test_audio(0.5, 2), c = test_audio(0.7, 3);
  ASSERT_EQ(sonaro_run(s.get(), a.data(), static_cast<int>(a.size()), nullptr), SONARO_OK);
  const ggml_backend_buffer_t first = session_of(s).cache.buffer;
  ASSERT_EQ(sonaro_run(s.get(), b.data(), static_cast<int>(b.size()), nullptr), SONARO_OK);
  EXPECT_EQ(session_of(s).cache.buffer, first);
  const float *pcm[] = {a.data(), c.data()};
  const int n[] = {static_cast<int>(a.size()), static_cast<int>(c.size())};
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, nullptr), SONARO_OK);
  const bool batched = !sonaro::enc_dec::uses_cpu_decode_path(GetParam());
  EXPECT_EQ(session_of(s).cache.n_seq, batched ? 2 : 1);
  ASSERT_EQ(sonaro_run(s.get(), b.data(), static_cast<int>(b.size()), nullptr), SONARO_OK);
  EXPECT_EQ(session_of(s).cache.n_seq, 1);
  EXPECT_STREQ(sonaro_full_text(s.get()), "one");
  if (batched) {
    // Two batches of the same shape share one cache.
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, nullptr), SONARO_OK);
    const ggml_backend_buffer_t kept = session_of(s).cache.buffer;
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, nullptr), SONARO_OK);
    EXPECT_EQ(session_of(s).cache.buffer, kept);
    EXPECT_STREQ(sonaro_batch_full_text(s.get(), 1), "one");
  }
}

INSTANTIATE_TEST_SUITE_P(DecodePaths, MoonshineRun, ::testing::Values(sonaro::kDeviceCpu, sonaro::kDeviceVulkan),
                         [](const ::testing::TestParamInfo<int32_t> &i) {
                           return std::string(i.param == sonaro::kDeviceCpu ? "Cpu" : "Gpu");
                         });

// With dumps on, the per-token path keeps the raw logits of the step at position 20:
// their largest entry is the token that step emitted.
TEST(MoonshineDumps, TheStepAtPosition20KeepsItsLogits) {
  TempDir dir, dumps;
  ModelPtr m;
  ASSERT_EQ(load_moonshine(dir, tools::build_moonshine(scripted_moonshine({kW + "a", kW + "b", kW + "c"}, 0, 30)), m),
            SONARO_OK);
  const std::vector<float> pcm = test_audio(0.5, 1);
  setenv("SONARO_DUMP_DIR", dumps.path().string().c_str(), 1);
  sonaro::dump_reset_for_testing();
  SessionPtr s = open_session(m.get());
  const sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
  sonaro::dump_reset_for_testing();
  unsetenv("SONARO_DUMP_DIR");
  ASSERT_EQ(st, SONARO_ERR_OUTPUT_TRUNCATED);
  const auto &model = *static_cast<const MoonshineModel *>(m.get());
  const std::vector<float> logits = read_dump_f32(dumps.path().string(), "dec.logits_raw.gen20");
  ASSERT_EQ(logits.size(), static_cast<size_t>(model.hparams.vocab_size));
  // Tokens 0 to 20 are a b c seven times: the step at position 20 emits the last c.
  const auto best = std::max_element(logits.begin(), logits.end()) - logits.begin();
  EXPECT_EQ(best, model.tok.piece_to_id(kW + "c"));
  EXPECT_FALSE(std::filesystem::exists(dumps.path() / "dec.logits_raw.gen21.f32"));
}

// With dumps on, the first step's output before the head is dumped as the head read
// it: the dumped raw logits are the embedding matrix times it. (The vocabulary is
// smaller than the width, so the head's later results fit in its memory.)
TEST(MoonshineDumps, TheOutputBeforeTheHeadIsWhatTheHeadRead) {
  TempDir dir, dumps;
  tools::MoonshineDesc d;  // seeded: width 96, vocabulary 64
  const tools::FileDesc f = tools::build_moonshine(d);
  ModelPtr m;
  ASSERT_EQ(load_moonshine(dir, f, m), SONARO_OK);
  std::vector<float> emb;
  for (const tools::TensorDesc &t : f.tensors)
    if (t.name == "dec.token_embd.weight") {
      emb.resize(static_cast<size_t>(d.d) * d.vocab_size);  // the filler writes a sized list
      t.fill(emb);
    }
  ASSERT_EQ(emb.size(), static_cast<size_t>(d.d) * d.vocab_size);
  const std::vector<float> pcm = test_audio(0.5, 1);
  {
    DumpSwitch on(dumps.path().string());
    SessionPtr s = open_session(m.get());
    const sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    ASSERT_TRUE(st == SONARO_OK || st == SONARO_ERR_OUTPUT_TRUNCATED || st == SONARO_ERR_OUTPUT_REPETITION) << st;
  }
  const std::vector<float> before = read_dump_f32(dumps.path().string(), "dec.out_before_head"),
                           logits = read_dump_f32(dumps.path().string(), "dec.logits_raw");
  ASSERT_EQ(before.size(), static_cast<size_t>(d.d));
  ASSERT_EQ(logits.size(), static_cast<size_t>(d.vocab_size));
  EXPECT_LT(product_error(emb, before, logits), 1e-4);
}

// On CPU kinds the decode reuses one step graph over windows of cache positions (64,
// then doubled); with dumps on it builds a graph per token. Both give the same tokens:
// a seeded decoder (its tokens follow the attention; it stops at the repetition guard)
// and a script of 70 distinct words, which takes the window past its first growth.
TEST(MoonshineDumps, TheReusedStepGraphGivesThePerTokenPathsTokens) {
  tools::MoonshineDesc seeded;
  seeded.max_positions = 160;
  std::vector<std::string> words;
  std::string expected;
  for (int i = 0; i < 70; ++i) {
    words.push_back(kW + "w" + std::to_string(i));
    expected += (i ? " w" : "w") + std::to_string(i);
  }
  tools::MoonshineDesc script = scripted_moonshine(words, -1, 160);
  script.d = 160;
  script.dec_ff = 80;
  script.vocab_size = 0;
  for (const tools::MoonshineDesc *d : {&seeded, &script}) {
    SCOPED_TRACE(d == &seeded ? "seeded" : "script");
    TempDir dir, dumps;
    ModelPtr m;
    ASSERT_EQ(load_moonshine(dir, tools::build_moonshine(*d), m), SONARO_OK);
    const std::vector<float> pcm = test_audio(1.2);
    std::string texts[2];
    sonaro_status statuses[2];
    int32_t positions[2];
    for (int dump = 0; dump < 2; ++dump) {
      if (dump) {
        setenv("SONARO_DUMP_DIR", dumps.path().string().c_str(), 1);
        sonaro::dump_reset_for_testing();
      }
      SessionPtr s = open_session(m.get());
      statuses[dump] = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
      texts[dump] = sonaro_full_text(s.get());
      positions[dump] = session_of(s).cache.n_past;
      if (dump) {
        sonaro::dump_reset_for_testing();
        unsetenv("SONARO_DUMP_DIR");
      }
    }
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / "dec.logits_raw.gen20.f32"));
    EXPECT_EQ(statuses[0], statuses[1]);
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(positions[0], positions[1]);
    if (d == &script) {
      EXPECT_EQ(statuses[0], SONARO_OK);
      EXPECT_EQ(texts[0], expected);
      EXPECT_GT(positions[0], 64);
    }
  }
}

TEST(MoonshineSessionSettings, ThreadCountsAndCacheTypes) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_moonshine(dir, tools::build_moonshine({}), m), SONARO_OK);  // seeded decoder
  const std::vector<float> pcm = test_audio(1.2);
  std::string texts[2];
  sonaro_status statuses[2];
  const int threads[] = {1, 8};
  for (int i = 0; i < 2; ++i) {
    sonaro_session_params p;
    sonaro_session_params_default(&p);
    p.n_threads = threads[i];
    sonaro_session *raw = nullptr;
    ASSERT_EQ(sonaro_session_init(m.get(), &p, &raw), SONARO_OK);
    SessionPtr s(raw);
    statuses[i] = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    texts[i] = sonaro_full_text(s.get());
  }
  EXPECT_EQ(statuses[0], statuses[1]);
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_FALSE(texts[0].empty());
  const struct {
    int32_t kv_type;
    ggml_type cache;
  } types[] = {{0, GGML_TYPE_F32}, {1, GGML_TYPE_F32}, {2, GGML_TYPE_F16}};
  for (const auto &c : types) {
    SessionPtr s = open_session(m.get(), 0, c.kv_type);
    sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    ASSERT_NE(session_of(s).cache.self_k, nullptr);
    EXPECT_EQ(session_of(s).cache.self_k->type, c.cache) << c.kv_type;
  }
}

TEST(MoonshineRunLimits, InputShorterThanTheStem) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_moonshine(dir, tools::build_moonshine(scripted_moonshine({kW + "one"})), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm(127, 0.1f);  // one frame of the first convolution
  LogCapture log;
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.contains("moonshine encoder: input too short (n_samples=127 produces T_enc<=0)")) << log.dump();
  EXPECT_STREQ(sonaro_full_text(s.get()), "");
}

}  // namespace
}  // namespace parlivo::test
