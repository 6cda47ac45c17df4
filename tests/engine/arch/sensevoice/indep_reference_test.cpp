// sensevoice against the independent float64 reference
// (tools/reference/sensevoice_indep_ref.py): the graph's tensors through the debug
// dumps, the CTC texts, raw texts and detected language of the reference's cases, the
// batch against the single runs, the load's refusals and scripted decodes.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "indep_model_helper.h"
#include "support/indep_test.h"

namespace {

using namespace sensevoice_indep;
using namespace parlivo::test::indep;

void load(Loaded &l, const ModelEdits &edits = {}) { load_edited(l, edits); }

// The segment's end: the duration in milliseconds, halves rounded away from zero (9000
// samples end at 563 ms).
int64_t end_ms(size_t n) { return std::llround(static_cast<double>(n) * 1000.0 / 16000.0); }

sonaro_run_params params(const char *lang, int itn = SONARO_REQUEST_DEFAULT) {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.language = lang;
  p.itn = itn;
  return p;
}

TEST(SenseVoiceIndepTest, FixtureIsPresent) { ASSERT_TRUE(fixture().count("ref.auto.ctc.log_probs")); }

TEST(SenseVoiceIndepTest, LoadFacts) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  sonaro_capabilities caps;
  ASSERT_NO_FATAL_FAILURE(expect_model_facts(
      l.model.get(), {"sensevoice", "sensevoice-small", {SONARO_FEATURE_ITN}, {SONARO_FEATURE_PNC}}, caps));
  EXPECT_EQ(caps.max_audio_ms, 30000);
  EXPECT_EQ(caps.sample_rate, 16000);
}

TEST(SenseVoiceIndepTest, LoadRefusals) {
  const std::string e = "stt.sensevoice.encoder.", fe = "stt.frontend.";
  RefusalTable<ModelEdits> add;
  add("one block", [&](ModelEdits &s) { s.u32[e + "n_blocks"] = 1; },
      "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=32 "
      "kernel=5 \xE2\x80\x94 kernel must be positive and odd)");
  add("even kernel", [&](ModelEdits &s) { s.u32[e + "kernel_size"] = 4; },
      "sensevoice: encoder hparams invalid (n_blocks=3 tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=32 "
      "kernel=4 \xE2\x80\x94 kernel must be positive and odd)");
  add("heads", [&](ModelEdits &s) { s.u32[e + "n_heads"] = 3; },
      "sensevoice: encoder d_model (16) not divisible by n_heads (3)");
  add("zero hop", [&](ModelEdits &s) { s.u32[fe + "hop_length"] = 0; }, "sensevoice: frontend dimensions must be positive");
  add("d_input", [&](ModelEdits &s) { s.u32[e + "d_input"] = 20; },
      "sensevoice: encoder d_input (20) must equal num_mels (8) \xC3\x97 lfr_m (3) = 24");
  add("attention", [&](ModelEdits &s) { s.str[e + "attention_type"] = "rel_pos"; },
      "sensevoice: unsupported attention type \"rel_pos\" (only \"sanm\" is implemented)");
  add("front-end type", [&](ModelEdits &s) { s.str[fe + "type"] = "mel"; },
      "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)");
  add("window", [&](ModelEdits &s) { s.str[fe + "window"] = "hann"; },
      "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)");
  add("normalize", [&](ModelEdits &s) { s.str[fe + "normalize"] = "global"; },
      "sensevoice: unsupported frontend normalize \"global\" (only \"per_feature\" is implemented)");
  add("fbank style", [&](ModelEdits &s) { s.str[fe + "fbank_style"] = "kaldi"; },
      "sensevoice: unsupported fbank_style \"kaldi\" (only \"kaldi_htk\" is implemented)");
  add("dither missing", [&](ModelEdits &s) { s.drop_keys.insert(fe + "dither"); },
      "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type");
  add("special id missing", [&](ModelEdits &s) { s.drop_keys.insert("stt.sensevoice.special.woitn"); },
      "sensevoice: required KV \"stt.sensevoice.special.woitn\" missing or wrong type");
  add("tp layer tensor missing", [&](ModelEdits &s) { s.drop_tensors.insert("enc.tp_encoders.1.ffn.fc2.bias"); },
      "sensevoice: missing tensor \"enc.tp_encoders.1.ffn.fc2.bias\"");
  add("cmvn missing", [&](ModelEdits &s) { s.drop_tensors.insert("frontend.cmvn.scale"); },
      "sensevoice: missing tensor \"frontend.cmvn.scale\"");
  add.expect_each_refused(load);
}

TEST(SenseVoiceIndepTest, NoTpLayersLoad) {
  {
    // tp_blocks 0: no tp layer is bound (the file's tp tensors are placed but unused).
    Loaded l;
    ModelEdits s;
    s.u32["stt.sensevoice.encoder.tp_blocks"] = 0;
    load(l, s);
    EXPECT_EQ(l.status, 0);
  }
}

const std::vector<DumpCheck> &dump_checks() {
  static const std::vector<DumpCheck> v = {
      {"frontend.fbank.lfr.cmvn.out", 1e-4}, {"enc.prefix.lid_emb", 1e-6},   {"enc.prefix.event_emo_emb", 1e-6},
      {"enc.prefix.textnorm_emb", 1e-6},     {"enc.input.with_prefix", 1e-4}, {"enc.embed.out", 1e-4},
      {"enc.encoders0.0.out", 3e-4},         {"enc.encoders.0.out", 3e-4},   {"enc.encoders.1.out", 3e-4},
      {"enc.after_norm.out", 3e-4},          {"enc.tp_encoders.0.out", 3e-4}, {"enc.tp_encoders.1.out", 3e-4},
      {"enc.tp_norm.out", 3e-4},             {"ctc.logits.raw", 3e-4},       {"ctc.log_probs", 3e-4},
  };
  return v;
}

struct Case {
  const char *kase;
  const char *lang;
  int itn;
  const char *pcm;
};

TEST(SenseVoiceIndepTest, DumpsAndTextsMatchReference) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  const std::vector<Case> cases = {
      {"auto", nullptr, SONARO_REQUEST_DEFAULT, "audio"},
      {"auto", "auto", SONARO_REQUEST_ON, "audio"},
      {"auto", "fr", SONARO_REQUEST_DEFAULT, "audio"},
      {"en_woitn", "en", SONARO_REQUEST_OFF, "audio"},
      {"zh", "zh", SONARO_REQUEST_DEFAULT, "audio"},
      {"short", nullptr, SONARO_REQUEST_DEFAULT, "audio2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.kase) + " " + (c.lang ? c.lang : "(null)"));
    TempDir dumps;
    DumpSwitch on(dumps.path().string());
    SessionPtr s = parlivo::test::open_session(l.model.get());
    std::vector<float> pcm = values(c.pcm);
    sonaro_run_params p = params(c.lang, c.itn);
    LogCapture log;
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), c.lang || c.itn ? &p : nullptr), 0)
        << log.dump();
    ASSERT_NO_FATAL_FAILURE(
        expect_fixture_dumps(dumps.path().string(), fixture(), std::string("ref.") + c.kase + ".", dump_checks()));
    EXPECT_EQ(sonaro_full_text(s.get()), fixture_text(std::string("ref.") + c.kase + ".text"));
    EXPECT_EQ(sonaro_raw_text(s.get()), fixture_text(std::string("ref.") + c.kase + ".raw"));
    EXPECT_EQ(sonaro_detected_language(s.get()), fixture_text(std::string("ref.") + c.kase + ".lang"));
    const std::vector<float> ids = values(std::string("ref.") + c.kase + ".ids");
    ASSERT_NO_FATAL_FAILURE(expect_rows(tokens_of(s.get()), ids, {&sonaro_token::id}));
    const std::vector<sonaro_segment> segments = segments_of(s.get());
    ASSERT_EQ(segments.size(), 1u);
    const sonaro_segment &seg = segments[0];
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, end_ms(pcm.size()));
    EXPECT_EQ(seg.n_tokens, static_cast<int32_t>(ids.size()));
  }
}

TEST(SenseVoiceIndepTest, KeepSpecialTokensKeepsControlTokensInTheText) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> pcm = values("audio");
  sonaro_run_params p = params(nullptr);
  p.keep_special_tokens = 1;
  ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 0);
  std::string raw = fixture_text("ref.auto.raw");
  EXPECT_EQ(sonaro_full_text(s.get()), raw.substr(raw[0] == ' ' ? 1 : 0));
}

TEST(SenseVoiceIndepTest, BatchMatchesTheSingleRuns) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> a = values("audio"), b = values("audio2");
  struct Batch {
    std::vector<const std::vector<float> *> pcm;
    std::vector<const char *> kase;
  };
  // Unequal lengths (masked graph), equal lengths (flash graph), and one utterance.
  const std::vector<Batch> batches = {{{&a, &b}, {"auto", "short"}}, {{&b, &b}, {"short", "short"}}, {{&a}, {"auto"}}};
  for (const Batch &bt : batches) {
    std::vector<const float *> ptrs;
    std::vector<int> ns;
    for (auto *v : bt.pcm) {
      ptrs.push_back(v->data());
      ns.push_back(static_cast<int>(v->size()));
    }
    ASSERT_EQ(sonaro_run_batch(s.get(), ptrs.data(), ns.data(), static_cast<int>(ptrs.size()), nullptr), 0);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), static_cast<int32_t>(ptrs.size()));
    for (size_t i = 0; i < ptrs.size(); ++i) {
      SCOPED_TRACE(std::to_string(ptrs.size()) + " utterances, #" + std::to_string(i));
      EXPECT_EQ(sonaro_batch_status(s.get(), static_cast<int32_t>(i)), 0);
      EXPECT_EQ(sonaro_batch_full_text(s.get(), static_cast<int32_t>(i)),
                fixture_text(std::string("ref.") + bt.kase[i] + ".text"));
      EXPECT_EQ(sonaro_batch_raw_text(s.get(), static_cast<int32_t>(i)),
                fixture_text(std::string("ref.") + bt.kase[i] + ".raw"));
      sonaro_segment seg;
      sonaro_segment_default(&seg);
      ASSERT_EQ(sonaro_batch_get_segment(s.get(), static_cast<int32_t>(i), 0, &seg), 0);
      EXPECT_EQ(seg.t1_ms, end_ms(static_cast<size_t>(ns[i])));
    }
  }
  // One empty utterance and one too short for a frame: the serial fallback.
  std::vector<float> tiny(399, 0.1f);
  const float *ptrs[3] = {a.data(), nullptr, tiny.data()};
  int ns[3] = {static_cast<int>(a.size()), 0, 399};
  LogCapture log;
  ASSERT_EQ(sonaro_run_batch(s.get(), ptrs, ns, 3, nullptr), 0);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
  EXPECT_EQ(sonaro_batch_status(s.get(), 0), 0);
  EXPECT_EQ(sonaro_batch_full_text(s.get(), 0), fixture_text("ref.auto.text"));
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), 1);
  EXPECT_EQ(sonaro_batch_status(s.get(), 2), 1);
  EXPECT_TRUE(log.has_line(3,
                       "sensevoice run: input too short for kaldi fbank (n_samples=399 \xE2\x86\x92 T_lfr=0)"))
      << log.dump();
}

TEST(SenseVoiceIndepTest, ScriptedDecodes) {
  std::vector<float> pcm = values("audio");
  {
    // Every position the language tag: one token, the detected language, an empty text.
    Loaded l;
    ModelEdits edits;
    edits.forced_token = piece_id("<|en|>");
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
    EXPECT_EQ(sonaro_n_tokens(s.get()), 1);
    EXPECT_STREQ(sonaro_detected_language(s.get()), "en");
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
    EXPECT_STREQ(sonaro_raw_text(s.get()), "<|en|>");
    EXPECT_EQ(sonaro_n_segments(s.get()), 1);
    // Asked for English, the language is not read from the output.
    sonaro_run_params p = params("en");
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 0);
    EXPECT_STREQ(sonaro_detected_language(s.get()), "");
  }
  {
    // The nospeech tag is never reported as a language.
    Loaded l;
    ModelEdits edits;
    edits.forced_token = piece_id("<|nospeech|>");
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
    EXPECT_STREQ(sonaro_detected_language(s.get()), "");
  }
  {
    // All blank: no token, no segment.
    Loaded l;
    ModelEdits edits;
    edits.forced_token = 0;
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
    EXPECT_EQ(sonaro_n_tokens(s.get()), 0);
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
  }
}

TEST(SenseVoiceIndepTest, RunEdges) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  {
    std::vector<float> tiny(399, 0.1f);
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), tiny.data(), 399, nullptr), 1);
    EXPECT_TRUE(log.has_line(3,
                         "sensevoice run: input too short for kaldi fbank (n_samples=399 \xE2\x86\x92 T_lfr=0)"))
        << log.dump();
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
    std::vector<float> one(400, 0.1f);
    EXPECT_EQ(sonaro_run(s.get(), one.data(), 400, nullptr), 0);
  }
  {
    // 30001 ms: the long-audio warning, and the run goes on.
    std::vector<float> pcm = parlivo::test::test_audio(30.001);
    pcm.resize(480016);
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
    EXPECT_TRUE(log.has_line(2,
                         "sensevoice run: audio is 30.0 s, beyond the ~30 s window this model was trained on; "
                         "accuracy may degrade and memory use grows quadratically. Split long audio into <=30 s "
                         "segments (e.g. with VAD). See sonaro_capabilities.max_audio_ms."))
        << log.dump();
  }
  {
    // In a batch the warning names the utterance.
    std::vector<float> long_pcm = parlivo::test::test_audio(30.001);
    long_pcm.resize(480016);
    std::vector<float> b = values("audio");
    const float *ptrs[2] = {long_pcm.data(), b.data()};
    int ns[2] = {480016, static_cast<int>(b.size())};
    LogCapture log;
    ASSERT_EQ(sonaro_run_batch(s.get(), ptrs, ns, 2, nullptr), 0);
    EXPECT_TRUE(log.has_line(2,
                         "sensevoice run: utterance 0: audio is 30.0 s, beyond the ~30 s window this model was "
                         "trained on; accuracy may degrade and memory use grows quadratically. Split long audio into "
                         "<=30 s segments (e.g. with VAD). See sonaro_capabilities.max_audio_ms."))
        << log.dump();
    EXPECT_EQ(sonaro_batch_status(s.get(), 0), 0);
    EXPECT_EQ(sonaro_batch_full_text(s.get(), 1), fixture_text("ref.auto.text"));
  }
  {
    sonaro_set_abort_callback(s.get(), [](void *) -> bool { return true; }, nullptr);
    std::vector<float> pcm = values("audio");
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_ERR_ABORTED);
    EXPECT_TRUE(sonaro_was_aborted(s.get()));
  }
}

}  // namespace
