// voxtral_realtime streams on scripted models (their text appears once the decoder
// meets speech, after the delay) and on a tiny seeded one: the stream ends with the
// offline text whatever the feed sizes and step interval, text appears exactly when
// 1 + delay tokens of audio exist, the extension record is checked, the position cap
// truncates with status 0, memory stays bounded past the encoder cache's length, and
// repacked weights keep every text.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/session.h"
#include "ggml-cpu.h"
#include "core/handles.h"
#include "model_writer/voxtral_rt_file.h"
#include "sonaro.h"
#include "support/log_capture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

namespace vr = sonaro::voxtral_realtime;

struct Loaded {
  TempDir dir;
  ModelPtr model;
  explicit Loaded(const tools::VoxtralRtDesc &d) {
    const auto path = dir / "voxtral_rt.gguf";
    tools::build_voxtral_rt(d).write(path);
    EXPECT_EQ(load_model_file(path, model), SONARO_OK);
  }
};

tools::VoxtralRtDesc scripted(bool loops = false) {
  tools::VoxtralRtDesc d;
  d.scripted = true;
  d.script_loops = loops;
  d.dec_window = 4096;
  d.max_pos = 8192;
  return d;
}

sonaro_status begin(sonaro_session *s, int32_t delay, int32_t step_ms) {
  sonaro_voxtral_realtime_params vp;
  sonaro_voxtral_realtime_params_default(&vp);
  vp.num_delay_tokens = delay;
  vp.step_ms = step_ms;
  sonaro_stream_params sp{};
  sp.struct_size = sizeof sp;
  sp.ext = &vp;
  return sonaro_stream_begin(s, nullptr, &sp);
}

std::string offline_text(sonaro_session *s, const std::vector<float> &pcm) {
  EXPECT_EQ(sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
  return s->text;
}

// Feeds `pcm` in pieces of `piece` samples and finalizes: the final text.
std::string stream_text(sonaro_session *s, const std::vector<float> &pcm, size_t piece, int32_t delay,
                        int32_t step_ms) {
  EXPECT_EQ(begin(s, delay, step_ms), SONARO_OK);
  sonaro_stream_update u;
  sonaro_stream_update_default(&u);
  for (size_t at = 0; at < pcm.size(); at += piece) {
    const int32_t n = static_cast<int32_t>(std::min(piece, pcm.size() - at));
    EXPECT_EQ(sonaro_stream_feed(s, pcm.data() + at, n, &u), SONARO_OK);
  }
  EXPECT_EQ(sonaro_stream_finalize(s, &u), SONARO_OK);
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(u.received_ms, static_cast<int64_t>(pcm.size()) / 16);
  return s->text;
}

TEST(VoxtralRtStream, EndsWithTheOfflineTextWhateverTheFeeding) {
  Loaded l(scripted());
  SessionPtr s = open_session(l.model.get());
  // Speech at the 31st audio token: the first decoded position after delay 30.
  const std::vector<float> pcm = test_audio(2.6);
  ASSERT_EQ(offline_text(s.get(), pcm), tools::kVoxtralRtScript);
  struct Case {
    size_t piece;
    int32_t step_ms;
  };
  const Case cases[] = {{1, 250}, {160, 250}, {1000, -1}, {1000, 0}, {pcm.size(), 250}, {pcm.size(), 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "piece " << c.piece << " step_ms " << c.step_ms);
    EXPECT_EQ(stream_text(s.get(), pcm, c.piece, 30, c.step_ms), tools::kVoxtralRtScript);
    // The end of text stopped the encoder: nothing is retained.
    const auto &st = static_cast<vr::Session *>(s.get())->stream;
    EXPECT_TRUE(st.eos_seen);
    EXPECT_TRUE(st.pcm.empty());
    EXPECT_TRUE(st.embeds.empty());
  }
}

TEST(VoxtralRtStream, TextAppearsOnceOnePlusDelayTokensExist) {
  Loaded l(scripted());
  SessionPtr s = open_session(l.model.get());
  const std::vector<float> pcm = test_audio(3.0);
  // -1 takes the file's default delay (6).
  for (int32_t delay : {1, 6, 15, 30, -1}) {
    SCOPED_TRACE(delay);
    const int32_t d = delay < 0 ? 6 : delay;
    // 1 + delay tokens of 1280 samples, and the 400-sample window of their last frame.
    const int32_t needed = 1280 * (d + 1) + 240;
    ASSERT_EQ(begin(s.get(), delay, 0), SONARO_OK);
    sonaro_stream_update u;
    sonaro_stream_update_default(&u);
    ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data(), needed - 1, &u), SONARO_OK);
    EXPECT_EQ(s->text, "");
    ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + needed - 1, 1, &u), SONARO_OK);
    EXPECT_EQ(s->text, "Hello");
    EXPECT_EQ(u.changed, 1);
    ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + needed, static_cast<int32_t>(pcm.size()) - needed, &u),
              SONARO_OK);
    ASSERT_EQ(sonaro_stream_finalize(s.get(), &u), SONARO_OK);
    EXPECT_EQ(s->text, tools::kVoxtralRtScript);
  }
}

TEST(VoxtralRtStream, BadExtensionsAreRefused) {
  Loaded l(scripted());
  SessionPtr s = open_session(l.model.get());
  struct Case {
    int32_t delay, step_ms;
    sonaro_status want;
  };
  const Case cases[] = {{0, -1, SONARO_ERR_INVALID_ARGUMENT},  {16, -1, SONARO_ERR_INVALID_ARGUMENT},
                        {29, -1, SONARO_ERR_INVALID_ARGUMENT}, {31, -1, SONARO_ERR_INVALID_ARGUMENT},
                        {-2, -1, SONARO_ERR_INVALID_ARGUMENT}, {30, -2, SONARO_ERR_INVALID_ARGUMENT},
                        {30, -1, SONARO_OK},                   {15, 0, SONARO_OK},
                        {1, 5000, SONARO_OK}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.delay << " " << c.step_ms);
    EXPECT_EQ(begin(s.get(), c.delay, c.step_ms), c.want);
    sonaro_stream_reset(s.get());
  }
  sonaro_voxtral_realtime_params vp;
  sonaro_voxtral_realtime_params_default(&vp);
  sonaro_stream_params sp{};
  sp.struct_size = sizeof sp;
  sp.ext = &vp;
  vp.header.struct_size = 20;
  EXPECT_EQ(sonaro_stream_begin(s.get(), nullptr, &sp), SONARO_ERR_STRUCT_SIZE);
  sonaro_stream_reset(s.get());
  vp.header.struct_size = 24;
  vp.header.tag = 0x12345678u;
  EXPECT_NE(sonaro_stream_begin(s.get(), nullptr, &sp), SONARO_OK);
}

TEST(VoxtralRtStream, SmallFeedsWaitForTheStepAndResetEqualsAFreshSession) {
  Loaded l(scripted(true));
  const std::vector<float> pcm = test_audio(3.0, 11);
  SessionPtr s = open_session(l.model.get());
  ASSERT_EQ(begin(s.get(), 6, 500), SONARO_OK);
  sonaro_stream_update u;
  sonaro_stream_update_default(&u);
  // 7999 samples: below 500 ms, no step; the 8000th runs one.
  for (int i = 0; i < 7999; i += 1000) {
    ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + i, std::min(1000, 7999 - i), &u), SONARO_OK);
    EXPECT_EQ(u.changed, 0);
  }
  EXPECT_FALSE(s->has_result);
  ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + 7999, 1, &u), SONARO_OK);
  EXPECT_TRUE(s->has_result);
  sonaro_stream_reset(s.get());
  const std::string reused = stream_text(s.get(), pcm, 4000, 6, 0);
  SessionPtr fresh = open_session(l.model.get());
  EXPECT_EQ(stream_text(fresh.get(), pcm, 4000, 6, 0), reused);
  EXPECT_NE(reused.find("Hello world."), std::string::npos);
}

TEST(VoxtralRtStream, AbortInAFeedOrInItsStepGivesThirteen) {
  Loaded l(scripted());
  SessionPtr s = open_session(l.model.get());
  const std::vector<float> pcm = test_audio(1.0);
  // The callback answers true at its n-th poll: 1 is the feed's own, 2 the step's first.
  for (int at : {1, 2}) {
    SCOPED_TRACE(at);
    ASSERT_EQ(begin(s.get(), 6, 0), SONARO_OK);
    int calls = 0, stop_at = at;
    struct Poll {
      int *calls, *stop_at;
    } poll{&calls, &stop_at};
    s->abort_user_data = &poll;
    s->abort_callback = [](void *u) {
      auto *p = static_cast<Poll *>(u);
      return ++*p->calls >= *p->stop_at;
    };
    sonaro_stream_update u;
    sonaro_stream_update_default(&u);
    EXPECT_EQ(sonaro_stream_feed(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &u), SONARO_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_EQ(calls, at);
    s->abort_callback = nullptr;
    sonaro_stream_reset(s.get());
  }
}

TEST(VoxtralRtStream, PositionCapTruncatesWithStatusZero) {
  tools::VoxtralRtDesc d = scripted(true);
  d.max_pos = 128;
  Loaded l(d);
  SessionPtr s = open_session(l.model.get());
  const std::vector<float> pcm = test_audio(12.0);
  LogCapture log;
  const std::string text = stream_text(s.get(), pcm, 16000, 6, 0);
  EXPECT_TRUE(s->truncated);
  EXPECT_EQ(log.count("output truncated at the 128-token context cap"), 1u) << log.dump();
  EXPECT_EQ(text.substr(0, 12), tools::kVoxtralRtScript);
  const auto &st = static_cast<vr::Session *>(s.get())->stream;
  EXPECT_EQ(st.dec_pos, 128);
  EXPECT_TRUE(st.pcm.empty());
  EXPECT_EQ(s->segments.at(0).t1_ms, 12000);
}

TEST(VoxtralRtStream, LongStreamsMatchOfflineAndStayBounded) {
  // Far past the encoder cache's rows (its window and one chunk), so that it compacts
  // again and again.
  Loaded l(scripted(true));
  SessionPtr s = open_session(l.model.get());
  std::vector<float> pcm = test_audio(32.0);
  // Silent gaps restart the script.
  for (size_t i = 0; i < pcm.size(); ++i)
    if ((i / 16000) % 5 == 4) pcm[i] = 0.0f;
  const std::string offline = offline_text(s.get(), pcm);
  ASSERT_EQ(begin(s.get(), 30, 0), SONARO_OK);
  sonaro_stream_update u;
  sonaro_stream_update_default(&u);
  const auto &st = static_cast<vr::Session *>(s.get())->stream;
  const auto &enc = static_cast<vr::Session *>(s.get())->encoder;
  size_t most_pcm = 0, most_embeds = 0;
  for (size_t at = 0; at < pcm.size(); at += 4000) {
    ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + at, 4000, &u), SONARO_OK);
    most_pcm = std::max(most_pcm, st.pcm.size());
    most_embeds = std::max(most_embeds, st.embeds.size());
  }
  ASSERT_EQ(sonaro_stream_finalize(s.get(), &u), SONARO_OK);
  EXPECT_EQ(s->text, offline);
  EXPECT_GT(enc.dropped, 0);
  EXPECT_LE(enc.write_slot, vr::encoder_cache_rows(static_cast<const vr::Model *>(l.model.get())->hparams));
  EXPECT_EQ(enc.kv.n_ctx, vr::encoder_cache_rows(static_cast<const vr::Model *>(l.model.get())->hparams));
  // A feed, an unfinished token, four frames of look-back and a window; the prompt's
  // tokens before the prefill, then a feed's worth.
  EXPECT_LE(most_pcm, size_t(4000 + 2 * 1280 + 4 * 160 + 400));
  EXPECT_LE(most_embeds, size_t(63 + 4) * 32);
}

// A model whose matrices are of a type the CPU's repacked layout takes (Q4_0, every
// width a multiple of 32): its product weights are repacked (the decoder's gate and up
// fused in place), the output head multiplies by a repacked copy of the token embedding,
// K = 0 and K = 1 give one text, the stream ends with the offline text,
// and the texts equal those of the weights kept as stored.
TEST(VoxtralRtStream, RepackedWeightsKeepEveryText) {
  if (!ggml_cpu_has_avx2()) GTEST_SKIP() << "ggml repacks Q4_0 only with AVX2";
  tools::VoxtralRtDesc d;
  d.enc_d = 32, d.enc_heads = 2, d.enc_head_dim = 16, d.enc_ff = 64;
  d.hidden = 64, d.inter = 128, d.heads = 4, d.kv_heads = 2, d.head_dim = 16, d.ada_hidden = 32;
  d.matrix_type = GGML_TYPE_Q4_0;
  d.vocab_size = 512;  // rows in groups of 8: the output head gets a repacked copy
  const std::vector<float> pcm = test_audio(2.6, 5);
  struct Texts {
    std::string k0, k1, stream;
  };
  auto texts = [&](bool repack) {
    if (!repack) setenv("SONARO_NO_REPACK", "1", 1);
    Loaded l(d);
    unsetenv("SONARO_NO_REPACK");
    const auto &m = *static_cast<const vr::Model *>(l.model.get());
    // The time projection is written unquantised, and stays as stored.
    for (const ggml_tensor *t : vr::product_weights(m.weights))
      EXPECT_EQ(m.storage.in_repacked_buffer(t), repack && t->type == GGML_TYPE_Q4_0) << t->name;
    for (const auto &layer : m.weights.dec) EXPECT_EQ(m.storage.in_repacked_buffer(layer.gate_up), repack);
    EXPECT_TRUE(m.storage.in_mapped_buffer(m.weights.token_embd));
    EXPECT_EQ(m.weights.head != m.weights.token_embd, repack);
    SessionPtr s = open_session(l.model.get());
    Texts t;
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    for (int32_t k : {0, 1}) {
      p.speculative_tokens = k;
      EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), SONARO_OK);
      (k == 0 ? t.k0 : t.k1) = s->raw_text;
    }
    t.stream = stream_text(s.get(), pcm, 3200, 30, 250);
    EXPECT_EQ(offline_text(s.get(), pcm), t.stream);
    return t;
  };
  const Texts repacked = texts(true), plain = texts(false);
  EXPECT_FALSE(repacked.k0.empty());
  EXPECT_EQ(repacked.k1, repacked.k0);
  EXPECT_EQ(repacked.k0, plain.k0);
  EXPECT_EQ(repacked.stream, plain.stream);
}

}  // namespace
}  // namespace parlivo::test
