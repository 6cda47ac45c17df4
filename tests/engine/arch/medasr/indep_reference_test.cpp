// medasr against the independent float64 reference (tools/reference/gigaam_medasr_indep_ref.py):
// the tensors of a run (through the debug dumps), the decoded tokens and texts, the
// weighted residual sums, the rotary range warning, the shortest inputs, the batch run's
// padded pass and its serial fallback, the load's facts and refusals with their log lines,
// and scripted CTC decodes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "indep_model_helper.h"
#include "support/indep_test.h"

namespace {

using namespace medasr_indep;
using namespace parlivo::test::indep;

void load(Loaded &l, const ModelEdits &edits = {}) { load_edited(l, edits); }

const CtcCases refs{fixture, vocabulary, "ref.medasr.", 40};

const std::vector<DumpCheck> &encoder_checks() {
  static const std::vector<DumpCheck> v = {
      {"mel.in", 1e-5}, {"enc.subsampling.out", 1e-4}, {"enc.block.0.post_ff1", 1e-4}, {"enc.block.0.post_attn", 2e-4},
      {"enc.block.0.post_conv", 2e-4}, {"enc.block.0.post_ff2", 2e-4}, {"enc.block.0.out", 2e-4},
      {"enc.block.1.out", 2e-4}, {"enc.out_norm.out", 2e-4}, {"enc.ctc_logits", 2e-4}, {"dec.enc_out", 2e-4},
  };
  return v;
}

std::string range_line(const std::string &prefix, double seconds, int frames, int range) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "%saudio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was trained on; "
                "transcription may be degraded past this point. See sonaro_capabilities.max_audio_ms.",
                prefix.c_str(), seconds, frames, range);
  return buf;
}

TEST(MedasrIndepTest, FixtureIsPresent) {
  ASSERT_FALSE(fixture().empty());
  EXPECT_TRUE(fixture().count("ref.medasr.a.dec.enc_out"));
}

// ------------------------------------------------------------------ load

TEST(MedasrIndepTest, LoadFacts) {
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  sonaro_capabilities caps;
  ASSERT_NO_FATAL_FAILURE(expect_model_facts(l.model.get(), {"medasr", "medasr", {3}, {2}}, caps));
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamps, 4);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(caps.lang_detect, 0);
  EXPECT_EQ(caps.streaming, 0);
  // 160 samples a mel frame, four mel frames an encoder frame: 40 ms, times 64 positions.
  EXPECT_EQ(caps.max_audio_ms, 2560);
}

TEST(MedasrIndepTest, LongestAudioFollowsTheKeys) {
  struct Case {
    uint32_t hop, rate, pos, stride, layers;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {160, 16000, 5000, 2, 2, 200000},
      {160, 16000, 64, 2, 2, 2560},
      {160, 16000, 0, 2, 2, 0},
  };
  for (const Case &c : cases) {
    Loaded l;
    ModelEdits edits;
    edits.u32["stt.frontend.hop_length"] = c.hop;
    edits.u32["stt.frontend.sample_rate"] = c.rate;
    edits.u32["stt.medasr.encoder.max_pos_emb"] = c.pos;
    LogCapture log;
    load(l, edits);
    ASSERT_EQ(l.status, 0) << log.dump();
    sonaro_capabilities caps;
    sonaro_capabilities_default(&caps);
    ASSERT_EQ(sonaro_model_get_capabilities(l.model.get(), &caps), 0);
    const int64_t ms = static_cast<int64_t>(c.hop) * 4 * 1000 / c.rate;
    EXPECT_EQ(caps.max_audio_ms, c.want) << c.hop << " " << c.pos;
    EXPECT_EQ(caps.max_audio_ms, ms * c.pos) << c.hop << " " << c.pos;
  }
}

TEST(MedasrIndepTest, VariantKey) {
  Loaded l;
  ModelEdits edits;
  edits.str["stt.variant"] = "tiny";
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  EXPECT_STREQ(sonaro_model_variant(l.model.get()), "tiny");
}

TEST(MedasrIndepTest, LoadRefusals) {
  const std::string e = "stt.medasr.encoder.", fe = "stt.frontend.";
  RefusalTable<ModelEdits> add;
  add("heads do not divide", [&](ModelEdits &s) { s.u32[e + "n_heads"] = 3; },
      "medasr: invariant hidden % n_heads != 0 (hidden=8, n_heads=3)");
  add("no heads", [&](ModelEdits &s) { s.u32[e + "n_heads"] = 0; },
      "medasr: invariant hidden % n_heads != 0 (hidden=8, n_heads=0)");
  add("three subsampling layers", [&](ModelEdits &s) { s.u32[e + "sub_n_layers"] = 3; },
      "medasr: unsupported subsampling shape (n_layers=3, stride=2) \xE2\x80\x94 only 2 stride-2 convs implemented");
  add("stride 4", [&](ModelEdits &s) { s.u32[e + "sub_stride"] = 4; },
      "medasr: unsupported subsampling shape (n_layers=2, stride=4) \xE2\x80\x94 only 2 stride-2 convs implemented");
  add("rope type with a space", [&](ModelEdits &s) { s.str[e + "rope_type"] = "default "; },
      "medasr: unsupported rope_type=default  (expected default)");
  add("encoder frames of other than 40 ms", [&](ModelEdits &s) { s.u32[fe + "hop_length"] = 16; },
      "medasr: encoder frame time is 4 ms, not 40 ms (sample_rate=16000, hop_length=16)");
  add("a sample rate other than 16 kHz", [&](ModelEdits &s) { s.u32[fe + "sample_rate"] = 8000; },
      "medasr: encoder frame time is 80 ms, not 40 ms (sample_rate=8000, hop_length=160)");
  add("mel bands other than the dense layer's input", [&](ModelEdits &s) { s.u32[e + "num_mel_bins"] = 5; },
      "medasr: encoder.num_mel_bins (5) != stt.frontend.num_mels (6)");
  add("blank outside the vocabulary", [&](ModelEdits &s) { s.u32["stt.medasr.ctc.blank_id"] = 12; },
      "medasr: ctc.blank_id 12 outside the vocabulary of 12");
  add("rope type other", [&](ModelEdits &s) { s.str[e + "rope_type"] = "yarn"; },
      "medasr: unsupported rope_type=yarn (expected default)");
  add("blank id missing", [&](ModelEdits &s) { s.drop_keys.insert("stt.medasr.ctc.blank_id"); },
      "medasr: required KV \"stt.medasr.ctc.blank_id\" missing or wrong type");
  add("recorded-only key missing", [&](ModelEdits &s) { s.drop_keys.insert(e + "batch_norm_momentum"); },
      "medasr: required KV \"stt.medasr.encoder.batch_norm_momentum\" missing or wrong type");
  add("pad mode missing", [&](ModelEdits &s) { s.drop_keys.insert(fe + "pad_mode"); },
      "medasr: required KV \"stt.frontend.pad_mode\" missing or wrong type");
  add("eps not a float", [&](ModelEdits &s) { s.wrong_type.insert(e + "layer_norm_eps"); },
      "medasr: required KV \"stt.medasr.encoder.layer_norm_eps\" missing or wrong type");
  add("hidden as a signed integer", [&](ModelEdits &s) { s.wrong_type.insert(e + "hidden"); },
      "medasr: required KV \"stt.medasr.encoder.hidden\" missing or wrong type");
  add("running variance missing", [](ModelEdits &s) { s.drop_tensors.insert("enc.blocks.1.conv_bn.running_var"); },
      "medasr: missing tensor \"enc.blocks.1.conv_bn.running_var\"");
  add("window missing", [](ModelEdits &s) { s.drop_tensors.insert("frontend.window"); },
      "medasr: missing tensor \"frontend.window\"");
  add("out norm missing", [](ModelEdits &s) { s.drop_tensors.insert("enc.out_norm.weight"); },
      "medasr: missing tensor \"enc.out_norm.weight\"");
  add("projection bias length", [](ModelEdits &s) { s.tensors["ctc.proj.bias"] = shaped({11}); },
      "medasr: tensor \"ctc.proj.bias\" shape mismatch: expected ne[0]=12, got 11");
  add("filterbank transposed", [](ModelEdits &s) { s.tensors["frontend.mel_filterbank"] = shaped({17, 6}); },
      "medasr: tensor \"frontend.mel_filterbank\" shape mismatch: expected ne[0]=6, got 17");
  add("second convolution width", [](ModelEdits &s) { s.tensors["enc.subsampling.conv_1.bias"] = shaped({8}); },
      "medasr: tensor \"enc.subsampling.conv_1.bias\" shape mismatch: expected ne[0]=5, got 8");

  add.expect_each_refused(load);
}

TEST(MedasrIndepTest, WeightTypes) {
  {
    LogCapture log;
    Loaded l;
    ModelEdits edits;
    edits.types["enc.blocks.0.conv_depthwise.weight"] = GGML_TYPE_BF16;
    load(l, edits);
    EXPECT_EQ(l.status, 4);
    bool found = false;
    for (const auto &line : log.matching("medasr: tensor \"enc.blocks.0.conv_depthwise.weight\" type mismatch: "))
      found = found || (line.level == 3 && line.text.find("got bf16") != std::string::npos);
    EXPECT_TRUE(found) << log.dump();
  }
  {
    // A BF16 second dense layer is widened inside the graph; F16 kernels load.
    LogCapture log;
    Loaded l;
    ModelEdits edits;
    for (const char *t : {"enc.subsampling.dense_1.weight", "enc.blocks.0.ff1_up.weight"}) edits.types[t] = GGML_TYPE_BF16;
    for (const char *t : {"enc.subsampling.conv_0.weight", "enc.blocks.1.conv_depthwise.weight", "ctc.proj.weight"})
      edits.types[t] = GGML_TYPE_F16;
    load(l, edits);
    ASSERT_EQ(l.status, 0) << log.dump();
    SessionPtr s = parlivo::test::open_session(l.model.get());
    EXPECT_EQ(run(s.get(), values("audio")), 0) << log.dump();
  }
}

// ------------------------------------------------------------------ numbers

TEST(MedasrIndepTest, DumpsMatchReference) {
  for (bool no_flash : {false, true}) {
    SCOPED_TRACE(no_flash ? "explicit attention" : "default attention");
    Loaded l;
    load(l);
    ASSERT_EQ(l.status, 0);
    if (no_flash) setenv("SONARO_NO_FLASH", "1", 1);
    TempDir dumps;
    LogCapture log;
    SessionPtr s = parlivo::test::open_session(l.model.get());
    {
      DumpSwitch on(dumps.path().string());
      ASSERT_EQ(run(s.get(), values("audio")), 0) << log.dump();
    }
    unsetenv("SONARO_NO_FLASH");
    refs.expect_dumps(dumps.path().string(), "a", encoder_checks());
    refs.expect_result(s.get(), "a");
    EXPECT_EQ(log.count("RoPE range"), 0u) << log.dump();
  }
}

TEST(MedasrIndepTest, DecodedTokensMatchReference) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  for (const char *k : {"a", "b", "c"}) {
    SCOPED_TRACE(k);
    const std::string audio = std::string(k) == "a" ? "audio" : std::string("audio_") + k;
    LogCapture log;
    ASSERT_EQ(run(s.get(), values(audio)), 0) << log.dump();
    refs.expect_result(s.get(), k);
  }
}

TEST(MedasrIndepTest, WeightedResidualSums) {
  Loaded l;
  ModelEdits edits;
  edits.f32["stt.medasr.encoder.ff_residual_w0"] = 0.9f;
  edits.f32["stt.medasr.encoder.ff_residual_w1"] = 0.7f;
  edits.f32["stt.medasr.encoder.conv_residual_w0"] = 0.8f;
  edits.f32["stt.medasr.encoder.conv_residual_w1"] = 1.2f;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  TempDir dumps;
  SessionPtr s = parlivo::test::open_session(l.model.get());
  {
    DumpSwitch on(dumps.path().string());
    ASSERT_EQ(run(s.get(), values("audio")), 0);
  }
  refs.expect_dumps(dumps.path().string(), "resid", encoder_checks());
  refs.expect_result(s.get(), "resid");
}

TEST(MedasrIndepTest, KeysThatSteerTheEncoder) {
  // The normalisations take the file's epsilon, the rotation its frequency base; the
  // folded batch norms keep their own 1e-5 (a zero running variance shows it).
  struct Case {
    const char *kase;
    ModelEdits edits;
  };
  std::vector<Case> cases(3);
  cases[0].kase = "eps";
  cases[0].edits.f32["stt.medasr.encoder.layer_norm_eps"] = 0.5f;
  cases[1].kase = "theta";
  cases[1].edits.f32["stt.medasr.encoder.rope_theta"] = 500.0f;
  cases[2].kase = "bnvar";
  for (int i = 0; i < 2; ++i)
    cases[2].edits.tensors["enc.blocks." + std::to_string(i) + ".conv_bn.running_var"] = shaped({8}, 0.0f);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kase);
    Loaded l;
    load(l, c.edits);
    ASSERT_EQ(l.status, 0);
    TempDir dumps;
    SessionPtr s = parlivo::test::open_session(l.model.get());
    {
      DumpSwitch on(dumps.path().string());
      ASSERT_EQ(run(s.get(), values("audio")), 0);
    }
    refs.expect_dumps(dumps.path().string(), c.kase, encoder_checks());
    refs.expect_result(s.get(), c.kase);
  }
}

TEST(MedasrIndepTest, RecordedOnlyKeysSteerNothing) {
  const std::string e = "stt.medasr.encoder.", fe = "stt.frontend.";
  ModelEdits edits;
  edits.str[e + "hidden_act"] = "gelu";
  edits.u32[e + "n_kv_heads"] = 1;
  edits.u32[e + "head_dim"] = 3;
  edits.f32[e + "batch_norm_momentum"] = 0.5f;
  edits.str[fe + "type"] = "fbank";
  edits.str[fe + "window"] = "hamming_periodic";
  edits.str[fe + "normalize"] = "per_feature";
  edits.str[fe + "pad_mode"] = "reflect";
  edits.str[fe + "mel_norm"] = "htk";
  edits.f32[fe + "mel_lower_hz"] = 300.0f;
  edits.f32[fe + "mel_upper_hz"] = 3000.0f;
  Loaded l;
  LogCapture log;
  load(l, edits);
  ASSERT_EQ(l.status, 0) << log.dump();
  TempDir dumps;
  SessionPtr s = parlivo::test::open_session(l.model.get());
  {
    DumpSwitch on(dumps.path().string());
    ASSERT_EQ(run(s.get(), values("audio")), 0);
  }
  refs.expect_dumps(dumps.path().string(), "a", encoder_checks());
  refs.expect_result(s.get(), "a");
}

// ------------------------------------------------------------------ scripted decodes

struct Forced {
  const char *what;
  int token;
  uint32_t blank;
  std::vector<int> ids;
};

TEST(MedasrIndepTest, ScriptedCtcDecodes) {
  const std::vector<Forced> cases = {
      {"an ordinary token, once", 5, 0, {5}},
      {"id 2 is never output", 2, 0, {}},
      {"id 1 is never output", 1, 0, {}},
      {"id 3 is never output", 3, 0, {}},
      {"the blank", 0, 0, {}},
      {"class 0 with another blank", 0, 5, {0}},
      {"a moved blank", 5, 5, {}},
  };
  for (const Forced &c : cases) {
    SCOPED_TRACE(c.what);
    Loaded l;
    ModelEdits edits;
    edits.bumps.push_back({"ctc.proj.bias", {c.token, 1000.0f}});
    edits.u32["stt.medasr.ctc.blank_id"] = c.blank;
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_EQ(run(s.get(), values("audio")), 0);
    const std::vector<sonaro_token> tokens = tokens_of(s.get());
    ASSERT_EQ(tokens.size(), c.ids.size());
    for (size_t i = 0; i < c.ids.size(); ++i) {
      const sonaro_token &t = tokens[i];
      EXPECT_EQ(t.id, c.ids[i]);
      EXPECT_EQ(t.t0_ms, 0);
      EXPECT_EQ(t.t1_ms, 40);
    }
    if (c.ids.empty()) { EXPECT_STREQ(sonaro_raw_text(s.get()), ""); }
    if (c.token == 5 && c.ids.size() == 1) {
      EXPECT_STREQ(sonaro_raw_text(s.get()), " b");
      EXPECT_STREQ(sonaro_full_text(s.get()), "b");
    }
  }
}

// ------------------------------------------------------------------ run edges

TEST(MedasrIndepTest, ShortestInputs) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  const std::vector<float> pcm = values("audio");
  ASSERT_EQ(run(s.get(), pcm), 0);
  {
    // Fewer samples than one window: the front-end refuses.
    LogCapture log;
    EXPECT_EQ(run(s.get(), std::vector<float>(pcm.begin(), pcm.begin() + 23)), 1);
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
    EXPECT_EQ(sonaro_n_tokens(s.get()), 0);
  }
  {
    // 6 mel frames: no encoder frame.
    LogCapture log;
    EXPECT_EQ(run(s.get(), std::vector<float>(pcm.begin(), pcm.begin() + 824)), 4);
    EXPECT_TRUE(log.has_line(3, "medasr: ctc_logits shape mismatch (vocab=12 T_enc=0)")) << log.dump();
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
  }
  {
    // 7 mel frames: one encoder frame.
    LogCapture log;
    EXPECT_EQ(run(s.get(), std::vector<float>(pcm.begin(), pcm.begin() + 984)), 0) << log.dump();
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), 4);
  }
}

TEST(MedasrIndepTest, BeyondTheRotaryRangeWarnsAndTranscribes) {
  Loaded l;
  ModelEdits edits;
  edits.u32["stt.medasr.encoder.max_pos_emb"] = 20;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  {
    LogCapture log;
    ASSERT_EQ(run(s.get(), values("audio")), 0) << log.dump();
    EXPECT_TRUE(log.has_line(2, range_line("medasr run: ", 0.96, 24, 20))) << log.dump();
    refs.expect_result(s.get(), "a");
  }
  {
    // In a batch only the utterances beyond the range are named.
    LogCapture log;
    const std::vector<float> a = values("audio"), b = values("audio_b");
    const float *ptr[2] = {a.data(), b.data()};
    int n[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), ptr, n, 2, nullptr), 0) << log.dump();
    EXPECT_TRUE(log.has_line(2, range_line("medasr run: utterance 0: ", 0.96, 24, 20))) << log.dump();
    EXPECT_EQ(log.count("utterance 1:"), 0u) << log.dump();
    refs.expect_batch_result(s.get(), 0, "a");
    refs.expect_batch_result(s.get(), 1, "b");
  }
}

bool always(void *) { return true; }

TEST(MedasrIndepTest, Abort) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  sonaro_set_abort_callback(s.get(), always, nullptr);
  EXPECT_EQ(run(s.get(), values("audio")), SONARO_ERR_ABORTED);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  const std::vector<float> a = values("audio"), b = values("audio_b");
  const float *ptr[2] = {a.data(), b.data()};
  int n[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  EXPECT_EQ(sonaro_run_batch(s.get(), ptr, n, 2, nullptr), SONARO_ERR_ABORTED);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
}

// ------------------------------------------------------------------ batch

TEST(MedasrIndepTest, PaddedBatchDecodesEachUtteranceOverItsOwnLength) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  const std::vector<float> a = values("audio"), b = values("audio_b");
  const float *ptr[2] = {a.data(), b.data()};
  int n[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  TempDir dumps;
  LogCapture log;
  {
    DumpSwitch on(dumps.path().string());
    ASSERT_EQ(sonaro_run_batch(s.get(), ptr, n, 2, nullptr), 0) << log.dump();
  }
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  refs.expect_batch_result(s.get(), 0, "a");
  refs.expect_batch_result(s.get(), 1, "b");
  // Each utterance's block holds the batch's 24 rows; utterance 1 owns its first 16.
  const std::string dir = dumps.path().string();
  std::vector<float> b0 = parlivo::test::read_dump_f32(dir, "dec.enc_out.b0");
  std::vector<float> b1 = parlivo::test::read_dump_f32(dir, "dec.enc_out.b1");
  EXPECT_LT(parlivo::test::rel_error(b0, fixture().at("ref.medasr.a.dec.enc_out")), 2e-4);
  const FixtureArray &want = fixture().at("ref.medasr.b.dec.enc_out");
  ASSERT_GE(b1.size(), want.v.size());
  b1.resize(want.v.size());
  EXPECT_LT(parlivo::test::rel_error(b1, want), 2e-4);
}

TEST(MedasrIndepTest, EqualLengthBatchAndSerialFallback) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  const std::vector<float> a = values("audio"), b = values("audio_b"), c = values("audio_c");
  {
    const float *ptr[2] = {a.data(), c.data()};
    int n[2] = {static_cast<int>(a.size()), static_cast<int>(c.size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), ptr, n, 2, nullptr), 0);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    refs.expect_batch_result(s.get(), 0, "a");
    refs.expect_batch_result(s.get(), 1, "c");
  }
  {
    const float *ptr[3] = {a.data(), nullptr, b.data()};
    int n[3] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size())};
    LogCapture log;
    ASSERT_EQ(sonaro_run_batch(s.get(), ptr, n, 3, nullptr), 0) << log.dump();
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
    refs.expect_batch_result(s.get(), 0, "a");
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), 1);
    EXPECT_STREQ(sonaro_batch_full_text(s.get(), 1), "");
    refs.expect_batch_result(s.get(), 2, "b");
  }
  {
    // Six mel frames pass the feature step but give no encoder frame of their own: the
    // utterance rides in the padded pass and decodes over no rows.
    const float *ptr[2] = {a.data(), a.data()};
    int n[2] = {static_cast<int>(a.size()), 824};
    LogCapture log;
    ASSERT_EQ(sonaro_run_batch(s.get(), ptr, n, 2, nullptr), 0) << log.dump();
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    refs.expect_batch_result(s.get(), 0, "a");
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), 0);
    EXPECT_STREQ(sonaro_batch_raw_text(s.get(), 1), "");
  }
}

TEST(MedasrIndepTest, BatchAbortBetweenDecodes) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  AbortCounter c{0, 2};
  sonaro_set_abort_callback(s.get(), count_abort, &c);
  const std::vector<float> a = values("audio"), b = values("audio_b");
  const float *ptr[2] = {a.data(), b.data()};
  int n[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  EXPECT_EQ(sonaro_run_batch(s.get(), ptr, n, 2, nullptr), SONARO_ERR_ABORTED);
  EXPECT_EQ(c.calls, 2);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  // The skipped utterance's entry carries the abort.
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  refs.expect_batch_result(s.get(), 0, "a");
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_ABORTED);
  EXPECT_STREQ(sonaro_batch_raw_text(s.get(), 1), "");
}

TEST(MedasrIndepTest, RunParametersChangeNothing) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  const std::vector<float> pcm = values("audio");
  for (int ts : {SONARO_TIMESTAMPS_NONE, SONARO_TIMESTAMPS_WORD, SONARO_TIMESTAMPS_TOKEN}) {
    SCOPED_TRACE(ts);
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.timestamps = ts;
    p.keep_special_tokens = 1;
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 0);
    refs.expect_result(s.get(), "a");
  }
}

}  // namespace
