// Granite NAR runs: the collapse rules on crafted ids, exact texts of the scripted
// models (slots kept, replaced, inserted, merged, all filler, empty hypotheses), the
// refusals (context, short audio), and the invariants of the seeded model (flash and
// non-flash, logits mode, threads, the engine's batch).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "arch/granite_speech_nar/model.h"
#include "granite_nar_helper.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using namespace sonaro::granite_nar;
using tools::GraniteNarDesc;

const std::string kWord = "\xE2\x96\x81";  // the word-start mark of the pieces

GraniteNarSession &internal(const SessionPtr &s) { return *static_cast<GraniteNarSession *>(s.get()); }

struct RunResult {
  sonaro_status status;
  std::string text;
  int segments;
  int64_t t1_ms;
};

RunResult run_once(sonaro_session *s, const std::vector<float> &pcm) {
  RunResult r;
  r.status = sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
  r.text = text_of(s);
  r.segments = sonaro_n_segments(s);
  r.t1_ms = -1;
  if (r.segments > 0) {
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    if (sonaro_get_segment(s, 0, &seg) == SONARO_OK) r.t1_ms = seg.t1_ms;
  }
  return r;
}

std::vector<float> read_f32(const std::filesystem::path &path) {
  std::vector<float> v(static_cast<size_t>(std::filesystem::file_size(path) / sizeof(float)));
  FILE *f = std::fopen(path.string().c_str(), "rb");
  if (f == nullptr) return {};
  const size_t got = std::fread(v.data(), sizeof(float), v.size(), f);
  std::fclose(f);
  v.resize(got);
  return v;
}

TEST(GraniteNarCollapse, WindowsSlotsAndPredictions) {
  struct Windows {
    const char *name;
    std::vector<int32_t> ids;
    std::vector<float> masses;
    int32_t blank;
    std::vector<int32_t> hypothesis;
  };
  const Windows windows[] = {
      {"blank 0 shifts ids down", {5, 5, 0, 5, 7}, {1, 1, 1, 1, 1}, 0, {4, 4, 6}},
      {"blank 100 keeps ids", {5, 100, 7, 7}, {1, 1, 1, 1}, 100, {5, 7}},
      {"a window without mass separates equal ids", {5, 5, 5}, {1, 1e-9f, 1}, 0, {4, 4}},
      {"a window without mass emits nothing", {5, 6}, {0, 1}, 0, {5}},
  };
  for (const Windows &c : windows) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> out = {99};
    ASSERT_TRUE(collapse_bpe_windows(c.ids, c.masses, c.blank, out));
    EXPECT_EQ(out, c.hypothesis);
  }
  std::vector<int32_t> out;
  EXPECT_FALSE(collapse_bpe_windows({1, 2}, {1}, 0, out));

  struct Slots {
    std::vector<int32_t> hypothesis;
    std::vector<int32_t> slots;
  };
  const int32_t f = 1;
  const Slots slots[] = {
      {{}, {f, f, f, f, f, f, f, f}},
      {{7}, {f, 7, f, f, f, f, f, f}},
      {{7, 8, 9}, {f, 7, f, 8, f, 9, f, f}},
      {{7, 8, 9, 10}, {f, 7, f, 8, f, 9, f, 10, f}},
  };
  for (const Slots &c : slots) {
    build_text_slots(c.hypothesis, f, out);
    EXPECT_EQ(out, c.slots);
  }
  collapse_ctc({f, 7, 7, f, 7, 9, f, f}, f, out);
  EXPECT_EQ(out, (std::vector<int32_t>{7, 7, 9}));
  // Host argmax: ties keep the lowest class; fewer than 2 classes give class 0.
  const float logits[] = {0, 3, 3, 1, /**/ 5, 0, 0, 0, /**/ 0, 0, 0, 9};
  argmax_collapse(logits, 4, 3, 0, out);
  EXPECT_EQ(out, (std::vector<int32_t>{1, 3}));
  argmax_collapse(logits, 1, 3, 5, out);
  EXPECT_EQ(out, (std::vector<int32_t>{0}));
}

TEST(GraniteNarEncoderInputs, PositionRowsAndKeyMask) {
  EXPECT_EQ(relative_position_rows(4, 10), (std::vector<int32_t>{13, 12, 11, 10, 9, 8, 7}));
  const std::vector<float> open = block_key_mask(4, 4);
  EXPECT_EQ(open, std::vector<float>(16, 0.0f));
  const std::vector<float> m = block_key_mask(4, 3);
  for (int q = 0; q < 4; ++q)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(std::isinf(m[static_cast<size_t>(q * 4 + k)]), k >= 3) << q << "," << k;
}

struct Scripted {
  const char *name;
  std::vector<std::pair<std::string, std::string>> rewrite;
  std::vector<Tone> tones;
  const char *text;
};

TEST(GraniteNarScripted, ExactTexts) {
  const std::vector<std::string> labels = {kWord + "cat", kWord + "dog", kWord + "sun"};
  const std::string cat = labels[0], dog = labels[1], sun = labels[2], moon = kWord + "moon", f = "</s>";
  const std::vector<Tone> cat_dog = {{0, 0.2}, {1, 0.4}, {0, 0.3}, {2, 0.4}, {0, 0.2}};
  // The text is the tokenizer's decoding as it is: the word mark of the first piece
  // stays a leading space.
  const Scripted cases[] = {
      {"slots kept", {}, cat_dog, " cat dog"},
      {"a held tone is one token", {}, {{0, 0.2}, {3, 0.8}, {0, 0.2}}, " sun"},
      {"a silent window splits a repeat", {}, {{0, 0.2}, {1, 0.4}, {0, 0.3}, {1, 0.4}, {0, 0.2}}, " cat cat"},
      {"a slot replaced", {{dog, moon}}, cat_dog, " cat moon"},
      {"fillers become tokens", {{f, sun}}, cat_dog, " sun cat sun dog sun"},
      {"slots merged", {{dog, cat}, {f, cat}}, cat_dog, " cat"},
      {"every slot the filler", {{cat, f}, {dog, f}}, cat_dog, ""},
  };
  for (const Scripted &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const GraniteNarDesc d = scripted_granite_nar(labels, c.rewrite);
    ModelPtr m;
    ASSERT_EQ(load_granite_nar(dir, tools::build_granite_nar(d), m), SONARO_OK);
    SessionPtr s = nar_session(m.get());
    const std::vector<float> pcm = tone_audio(d, c.tones);
    const RunResult r = run_once(s.get(), pcm);
    ASSERT_EQ(r.status, SONARO_OK);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.segments, 1);
    EXPECT_EQ(r.t1_ms, static_cast<int64_t>(pcm.size()) * 1000 / 16000);
    EXPECT_TRUE(internal(s).has_result);
  }
}

TEST(GraniteNarScripted, EmptyHypothesesSkipTheDecoder) {
  const std::vector<std::string> labels = {kWord + "cat"};
  struct Case {
    const char *name;
    int bpe_classes;
    std::vector<Tone> tones;
    int64_t t1_ms;
  };
  const Case cases[] = {
      {"silence only", -1, {{0, 0.1}}, 100},
      {"no BPE head", 0, {{0, 0.2}, {1, 0.4}, {0, 0.2}}, 800},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GraniteNarDesc d = scripted_granite_nar(labels);
    d.bpe_classes = c.bpe_classes;
    ModelPtr m;
    ASSERT_EQ(load_granite_nar(dir, tools::build_granite_nar(d), m), SONARO_OK);
    SessionPtr s = nar_session(m.get());
    const RunResult r = run_once(s.get(), tone_audio(d, c.tones));
    ASSERT_EQ(r.status, SONARO_OK);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.segments, 1);
    EXPECT_EQ(r.t1_ms, c.t1_ms);
    EXPECT_EQ(internal(s).n_audio, 0);  // the projector did not run
  }
}

// The seeded shapes the run handles: captures of one and of two blocks, a file without
// front-end tables, a projector without blocks, frame counts off every window.
TEST(GraniteNarRun, SeededShapesRunAndCaptureTheirBlocks) {
  struct Case {
    const char *name;
    std::function<void(GraniteNarDesc &)> edit;
    size_t captures;
  };
  const Case cases[] = {
      {"last block", nullptr, 1},
      {"block 0", [](GraniteNarDesc &d) { d.layer_indices = {0}; }, 1},
      {"blocks 3 and 7 of 8", [](GraniteNarDesc &d) { d.enc_layers = 8, d.layer_indices = {4, 8}; }, 2},
      {"no front-end tables", [](GraniteNarDesc &d) { d.frontend_tables = false; }, 1},
      {"no projector blocks", [](GraniteNarDesc &d) { d.prj_layers = 0; }, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GraniteNarDesc d;
    if (c.edit) c.edit(d);
    ModelPtr m;
    ASSERT_EQ(load_granite_nar(dir, tools::build_granite_nar(d), m), SONARO_OK);
    SessionPtr s = nar_session(m.get());
    // 0.37 s: 37 mel frames, 36 kept, 18 encoder frames (off the blocks of 4).
    const RunResult r = run_once(s.get(), test_audio(0.37));
    ASSERT_EQ(r.status, SONARO_OK);
    EXPECT_EQ(internal(s).n_frames, 18);
    EXPECT_EQ(internal(s).encoder_output.size(), c.captures * 16 * 18);
    EXPECT_EQ(r.segments, 1);
  }
}

TEST(GraniteNarRun, ContextLimitAndShortAudio) {
  TempDir dir;
  GraniteNarDesc d;
  d.downsample = 1;  // one audio token per encoder frame, 50 a second
  ModelPtr m;
  ASSERT_EQ(load_granite_nar(dir, tools::build_granite_nar(d), m), SONARO_OK);
  const std::vector<float> pcm = test_audio(10.5);
  {
    LogCapture log;
    SessionPtr s = nar_session(m.get(), 2, 512);
    EXPECT_EQ(run_once(s.get(), pcm).status, SONARO_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("exceed the 512-token context")) << log.dump();
    EXPECT_FALSE(internal(s).has_result);
  }
  for (int32_t n_ctx : {0, 4096, 9000}) {
    SessionPtr s = nar_session(m.get(), 2, n_ctx);
    EXPECT_EQ(run_once(s.get(), pcm).status, SONARO_OK) << n_ctx;
  }
  // Fewer encoder frames than one projector query: the caller's input, not the file.
  GraniteNarDesc q;
  q.block_size = 8;
  q.downsample = 8;
  ModelPtr mq;
  ASSERT_EQ(load_granite_nar(dir, tools::build_granite_nar(q), mq, "short.gguf"), SONARO_OK);
  SessionPtr s = nar_session(mq.get());
  LogCapture log;
  const RunResult r = run_once(s.get(), test_audio(0.12));
  EXPECT_EQ(r.status, SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("make no audio token")) << log.dump();
  EXPECT_EQ(r.segments, 0);
  // Too few samples for two mel frames.
  EXPECT_EQ(run_once(s.get(), std::vector<float>(100, 0.1f)).status, SONARO_ERR_INVALID_ARGUMENT);
}

// Every path to the tokens: flash and plain attention, the host argmax of the dumped
// logits and the graph's argmax, 1 and 8 threads, and the engine's batch.
TEST(GraniteNarRun, EveryPathGivesTheSameTokens) {
  TempDir dir;
  GraniteNarDesc d;
  d.dec_layers = 2;
  ModelPtr m;
  ASSERT_EQ(load_granite_nar(dir, tools::build_granite_nar(d), m), SONARO_OK);
  const std::vector<float> a = test_audio(1.3, 3), b = test_audio(0.7, 9);
  SessionPtr base = nar_session(m.get(), 1);
  const RunResult ra = run_once(base.get(), a);
  ASSERT_EQ(ra.status, SONARO_OK);
  ASSERT_FALSE(ra.text.empty());
  const RunResult rb = run_once(base.get(), b);
  ASSERT_EQ(rb.status, SONARO_OK);
  {
    SessionPtr s = nar_session(m.get(), 8);
    EXPECT_EQ(run_once(s.get(), a).text, ra.text);
    internal(s).decoder_flash = false;
    EXPECT_EQ(run_once(s.get(), a).text, ra.text);
  }
  {
    TempDir dumps;
    DumpSwitch on(dumps.path().string());
    SessionPtr s = nar_session(m.get(), 2);
    EXPECT_EQ(run_once(s.get(), a).text, ra.text);
    for (const char *name : {"enc.mel.in", "enc.cat_out", "enc.ctc_logits", "proj.out", "dec.text_logits"})
      EXPECT_TRUE(std::filesystem::exists(dumps / (std::string(name) + ".f32"))) << name;
  }
  SessionPtr s = nar_session(m.get(), 2);
  const float *pcm[] = {a.data(), b.data()};
  const int counts[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, counts, 2, nullptr), SONARO_OK);
  EXPECT_EQ(sonaro_batch_full_text(s.get(), 0), ra.text);
  EXPECT_EQ(sonaro_batch_full_text(s.get(), 1), rb.text);
}

TEST(GraniteNarRun, LogitsScalingDividesOnlyTheDumpedLogits) {
  std::vector<float> logits[2];
  std::string texts[2];
  const float scaling[] = {1.0f, 2.0f};
  for (int i = 0; i < 2; ++i) {
    TempDir dir, dumps;
    GraniteNarDesc d;
    d.logits_scaling = scaling[i];
    ModelPtr m;
    ASSERT_EQ(load_granite_nar(dir, tools::build_granite_nar(d), m), SONARO_OK);
    DumpSwitch on(dumps.path().string());
    SessionPtr s = nar_session(m.get());
    const RunResult r = run_once(s.get(), test_audio(1.0));
    ASSERT_EQ(r.status, SONARO_OK);
    texts[i] = r.text;
    logits[i] = read_f32(dumps / "dec.text_logits.f32");
  }
  EXPECT_EQ(texts[0], texts[1]);
  ASSERT_EQ(logits[0].size(), logits[1].size());
  ASSERT_FALSE(logits[0].empty());
  for (size_t k = 0; k < logits[0].size(); ++k) EXPECT_NEAR(logits[1][k], 0.5f * logits[0][k], 1e-4f) << k;
}

}  // namespace
}  // namespace parlivo::test
