// gigaam against the independent float64 reference (tools/reference/gigaam_medasr_indep_ref.py):
// the tensors of a run (through the debug dumps), the decoded tokens and texts of both
// heads, the windowed encoding of a long recording, the batch run's padded pass and its
// serial fallback, the load's facts and refusals with their log lines, and the scripted
// decodes of each head.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "indep_model_helper.h"
#include "support/indep_test.h"

namespace {

using namespace gigaam_indep;
using namespace parlivo::test::indep;

// Gives the shared loader the plain signature that expect_each_refused takes, and lets a test load
// the unedited CTC model without naming any edits.
void load(Loaded &l, const ModelEdits &edits = {}) { load_edited(l, edits); }

// The unedited model with the given head; the word is not checked, so the refusal cases can pass
// unsupported ones.
ModelEdits head(const char *kind) {
  ModelEdits s;
  s.head = kind;
  return s;
}

// 2502 mel frames: the recording c over and over, as the reference builds it.
std::vector<float> long_audio() {
  // The loop below ends only if the fixture has samples under this name.
  const std::vector<float> c = values("audio_c");
  std::vector<float> out;
  while (out.size() < 400200) out.insert(out.end(), c.begin(), c.end());
  // The exact length matters: with a window of 40 samples and a hop of 160, 400200 samples give 1
  // + 400160 / 160 = 2502 mel frames.
  out.resize(400200);
  return out;
}

// Which reference case an audio name belongs to.
std::string kase(const std::string &head_kind, const std::string &audio) {
  // The plain recording has the head's name alone as its case; for the others the six characters
  // of "audio_" are cut off, so "ctc" and "audio_b" give "ctc_b".
  if (audio == "audio") return head_kind;
  return head_kind + "_" + audio.substr(6);
}

// Shared by the tests below. The case name follows the prefix, so the case "ctc_b" uses the
// entries that begin with ref.gigaam.ctc_b.
const CtcCases refs{fixture, vocabulary, "ref.gigaam.", 40};

// The stages in the order a run passes them, so the first mismatch points at the stage that went
// wrong. The features are held to 1e-5 and the encoder to 1e-4. Both heads use the list, as the
// encoder in front of them is the same.
const std::vector<DumpCheck> &encoder_checks() {
  static const std::vector<DumpCheck> v = {
      {"frontend.mel.out", 1e-5}, {"enc.mel.in", 1e-5}, {"enc.subsample.out", 1e-4}, {"enc.block.0.after_attn", 1e-4},
      {"enc.block.0.after_conv", 1e-4}, {"enc.block.0.out", 1e-4}, {"enc.block.1.out", 1e-4}, {"enc.out", 1e-4},
      {"dec.enc_out", 1e-4},
  };
  return v;
}

TEST(GigaamIndepTest, FixtureIsPresent) {
  // Stops at once on an empty fixture, where the lookups of the other tests would fail less
  // clearly.
  ASSERT_FALSE(fixture().empty());
  EXPECT_TRUE(fixture().count("ref.gigaam.ctc.dec.enc_out"));
}

// ------------------------------------------------------------------ load

TEST(GigaamIndepTest, LoadFacts) {
  for (const char *kind : {"ctc", "rnnt"}) {
    SCOPED_TRACE(kind);
    LogCapture log;
    Loaded l;
    load(l, head(kind));
    ASSERT_EQ(l.status, 0) << log.dump();
    sonaro_capabilities caps;
    // Neither model file names a variant, so both report the default one, the CTC model too.
    ASSERT_NO_FATAL_FAILURE(expect_model_facts(
        l.model.get(), {"gigaam", "gigaam-v3-e2e-rnnt", {2, 3}, {0, SONARO_FEATURE_PNC}}, caps));
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, 4);
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(caps.lang_detect, 0);
    EXPECT_EQ(caps.streaming, 0);
    EXPECT_EQ(caps.max_audio_ms, 0);
  }
}

// A variant or capability written in the file wins over the default: LoadFacts sees lang_detect at
// 0 without the key, and here it becomes 1. The centre flag is accepted when it has the right
// type.
TEST(GigaamIndepTest, VariantCapabilityKeysAndOptionalCentre) {
  {
    Loaded l;
    ModelEdits edits;
    edits.str["stt.variant"] = "tiny";
    edits.flags["stt.capability.lang_detect"] = true;
    edits.flags["stt.frontend.center"] = true;
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    EXPECT_STREQ(sonaro_model_variant(l.model.get()), "tiny");
    sonaro_capabilities caps;
    sonaro_capabilities_default(&caps);
    ASSERT_EQ(sonaro_model_get_capabilities(l.model.get(), &caps), 0);
    EXPECT_EQ(caps.lang_detect, 1);
  }
  {
    Loaded l;
    ModelEdits edits;
    // An empty variant counts as a missing one and gives the default name.
    edits.str["stt.variant"] = "";
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    EXPECT_STREQ(sonaro_model_variant(l.model.get()), "gigaam-v3-e2e-rnnt");
  }
}

// Each case changes one thing in a model that otherwise loads, so the expected line can come from
// that change alone. Keep it that way when adding cases, or an earlier check may answer first.
TEST(GigaamIndepTest, LoadRefusals) {
  const std::string g = "stt.gigaam.", fe = "stt.frontend.";
  RefusalTable<ModelEdits> cases;
  // Puts the head kind into the edits a case starts from and then applies its own change. The edit
  // is a template parameter, since every lambda has its own type.
  auto add = [&](const char *what, const char *kind, auto edit, std::string msg) {
    cases(what, edit, std::move(msg), head(kind));
  };
  // The head kind is compared by exact spelling, so upper case is refused like an unknown word.
  add("head kind upper case", "RNNT", [](ModelEdits &) {}, "gigaam: unsupported stt.gigaam.head_kind=RNNT");
  add("head kind other word", "tdt", [](ModelEdits &) {}, "gigaam: unsupported stt.gigaam.head_kind=tdt");
  // Zero heads share the message of a failed division but must be caught before it, because 8 % 0
  // is undefined.
  add("no heads", "ctc", [&](ModelEdits &s) { s.u32[g + "encoder.n_heads"] = 0; },
      "gigaam: invariant d_model % n_heads != 0 (d_model=8, n_heads=0)");
  add("heads do not divide", "ctc", [&](ModelEdits &s) { s.u32[g + "encoder.n_heads"] = 3; },
      "gigaam: invariant d_model % n_heads != 0 (d_model=8, n_heads=3)");
  add("attention model", "ctc", [&](ModelEdits &s) { s.str[g + "encoder.self_attention_model"] = "rel_pos"; },
      "gigaam: unsupported self_attention_model=rel_pos (expected rotary)");
  add("conv norm", "rnnt", [&](ModelEdits &s) { s.str[g + "encoder.conv_norm_type"] = "batch_norm"; },
      "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)");
  add("ctc feat_in", "ctc", [&](ModelEdits &s) { s.u32[g + "head.feat_in"] = 7; },
      "gigaam: ctc head.feat_in (7) != encoder.d_model (8)");
  // Predictor and joint must count the same classes, the blank included; 11 would be the pieces
  // without it.
  add("predictor vocab", "rnnt", [&](ModelEdits &s) { s.u32[g + "predictor.vocab"] = 11; },
      "gigaam: pred_vocab (11) != joint_n_classes (12)");
  add("d_ff missing", "ctc", [&](ModelEdits &s) { s.drop_keys.insert(g + "encoder.d_ff"); },
      "gigaam: required KV \"stt.gigaam.encoder.d_ff\" missing or wrong type");
  // Keys that steer nothing in a run must still be present; RecordedOnlyKeysSteerNothing covers
  // their values.
  add("recorded-only key missing", "ctc", [&](ModelEdits &s) { s.drop_keys.insert(fe + "mel_norm"); },
      "gigaam: required KV \"stt.frontend.mel_norm\" missing or wrong type");
  add("recorded-only subsampling factor missing", "rnnt",
      [&](ModelEdits &s) { s.drop_keys.insert(g + "encoder.subsampling_factor"); },
      "gigaam: required KV \"stt.gigaam.encoder.subsampling_factor\" missing or wrong type");
  add("joint activation missing", "rnnt", [&](ModelEdits &s) { s.drop_keys.insert(g + "joint.activation"); },
      "gigaam: required KV \"stt.gigaam.joint.activation\" missing or wrong type");
  // A number of the wrong integer type is refused even where its value would fit.
  add("layers as a signed integer", "ctc", [&](ModelEdits &s) { s.wrong_type.insert(g + "encoder.n_layers"); },
      "gigaam: required KV \"stt.gigaam.encoder.n_layers\" missing or wrong type");
  add("dither not a float", "ctc", [&](ModelEdits &s) { s.wrong_type.insert(fe + "dither"); },
      "gigaam: required KV \"stt.frontend.dither\" missing or wrong type");
  add("head kind not a text", "ctc", [&](ModelEdits &s) { s.wrong_type.insert(g + "head_kind"); },
      "gigaam: required KV \"stt.gigaam.head_kind\" missing or wrong type");
  // An optional key may be absent, but once present it must have the right type, and the message
  // says so in other words than for a required key.
  add("centre as a text", "ctc", [&](ModelEdits &s) { s.wrong_type.insert(fe + "center"); },
      "gigaam: optional KV \"stt.frontend.center\" has wrong type");
  add("block tensor missing", "ctc", [](ModelEdits &s) { s.drop_tensors.insert("enc.blocks.1.norm_out.bias"); },
      "gigaam: missing tensor \"enc.blocks.1.norm_out.bias\"");
  add("window missing", "ctc", [](ModelEdits &s) { s.drop_tensors.insert("frontend.window"); },
      "gigaam: missing tensor \"frontend.window\"");
  add("ctc bias length", "ctc", [](ModelEdits &s) { s.tensors["head.ctc.bias"] = shaped({11}); },
      "gigaam: tensor \"head.ctc.bias\" shape mismatch: expected ne[0]=12, got 11");
  add("joint missing", "rnnt", [](ModelEdits &s) { s.drop_tensors.insert("joint.out.bias"); },
      "gigaam: missing tensor \"joint.out.bias\"");
  // A hop of 16 samples at 16000 Hz is 1 ms, which makes encoder frames of 4 ms instead of 40.
  // Times in the result rest on 40 ms.
  add("encoder frames of other than 40 ms", "ctc", [&](ModelEdits &s) { s.u32[fe + "hop_length"] = 16; },
      "gigaam: encoder frame time is not 40 ms (sample_rate=16000, hop_length=16; only 16000 and 160)");
  // The same check from the other side: 160 samples at 8000 Hz are 20 ms, so a frame would last 80
  // ms.
  add("a sample rate other than 16 kHz", "ctc", [&](ModelEdits &s) { s.u32[fe + "sample_rate"] = 8000; },
      "gigaam: encoder frame time is not 40 ms (sample_rate=8000, hop_length=160; only 16000 and 160)");
  add("two predictor layers", "rnnt", [&](ModelEdits &s) { s.u32[g + "predictor.n_layers"] = 2; },
      "gigaam: predictor.n_layers=2 is not supported (only 1)");
  add("even depthwise kernel", "ctc", [&](ModelEdits &s) { s.u32[g + "encoder.conv_kernel"] = 4; },
      "gigaam: conv_kernel (4) and subs_kernel_size (3) must be odd");
  add("mel bands other than the input channels", "ctc", [&](ModelEdits &s) { s.u32[g + "encoder.feat_in"] = 5; },
      "gigaam: stt.frontend.num_mels (6) != encoder.feat_in (5)");
  // The bias holds four gates of six units each, 24 values, so 23 is one short.
  add("lstm bias shape", "rnnt", [](ModelEdits &s) { s.tensors["pred.lstm.0.bias"] = shaped({23}); },
      "gigaam: tensor \"pred.lstm.0.bias\" shape mismatch: expected ne[0]=24, got 23");

  // The table only collects the cases; the models are written and loaded here.
  cases.expect_each_refused(load);
}

TEST(GigaamIndepTest, WeightTypes) {
  {
    // A depthwise kernel of a matrix type other than F32 and F16 is refused.
    LogCapture log;
    Loaded l;
    ModelEdits edits;
    edits.types["enc.blocks.0.conv.depthwise.weight"] = GGML_TYPE_BF16;
    load(l, edits);
    EXPECT_EQ(l.status, 4);
    // The line is matched by its start, its level and the type it found, which leaves the wording
    // of the accepted types between them free.
    bool found = false;
    for (const auto &line : log.matching("gigaam: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch: "))
      found = found || (line.level == 3 && line.text.find("got bf16") != std::string::npos);
    EXPECT_TRUE(found) << log.dump();
  }
  {
    // F16 convolution kernels and widened F16 head weights load and run.
    LogCapture log;
    Loaded l;
    ModelEdits edits = head("rnnt");
    // Takes in a depthwise and a subsampling convolution kernel, a feed-forward matrix, and the
    // embedding and joint output that the host decoder uses.
    for (const char *t : {"enc.blocks.0.conv.depthwise.weight", "enc.pre_encode.conv.0.weight", "joint.out.weight",
                          "pred.embed.weight", "enc.blocks.1.ff1.linear1.weight"})
      edits.types[t] = GGML_TYPE_F16;
    load(l, edits);
    ASSERT_EQ(l.status, 0) << log.dump();
    SessionPtr s = parlivo::test::open_session(l.model.get());
    // Only the status is checked, since rounding the weights to F16 may move the numbers.
    EXPECT_EQ(run(s.get(), values("audio")), 0);
  }
  {
    LogCapture log;
    Loaded l;
    ModelEdits edits;
    edits.types["head.ctc.weight"] = GGML_TYPE_F16;
    load(l, edits);
    ASSERT_EQ(l.status, 0) << log.dump();
    SessionPtr s = parlivo::test::open_session(l.model.get());
    EXPECT_EQ(run(s.get(), values("audio")), 0);
    // Rounding the head's weights to F16 must not change which class wins a frame. The right side
    // is a std::string, so the texts are compared and not their addresses.
    EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("ctc"));
  }
}

// ------------------------------------------------------------------ numbers

TEST(GigaamIndepTest, CtcDumpsMatchReference) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  TempDir dumps;
  // Declared after the folder, so it is destroyed first and dumping ends before the folder goes.
  // It is also set before the session is opened.
  DumpSwitch on(dumps.path().string());
  LogCapture log;
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_EQ(run(s.get(), values("audio")), 0) << log.dump();
  refs.expect_dumps(dumps.path().string(), "ctc", encoder_checks());
  // The raw logits and the log probabilities are checked apart, so a fault in the softmax can be
  // told from one in the head.
  refs.expect_dumps(dumps.path().string(), "ctc",
               {{"ctc.logits.raw", "ctc.logits.raw", 1e-4}, {"ctc.log_probs", "ctc.log_probs", 1e-4}});
  refs.expect_result(s.get(), "ctc");
}

TEST(GigaamIndepTest, RnntDumpsMatchReference) {
  Loaded l;
  load(l, head("rnnt"));
  ASSERT_EQ(l.status, 0);
  TempDir dumps;
  DumpSwitch on(dumps.path().string());
  LogCapture log;
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_EQ(run(s.get(), values("audio")), 0) << log.dump();
  refs.expect_dumps(dumps.path().string(), "rnnt", encoder_checks());
  // The transducer dumps its encoder input under a name of its own; the second name is the
  // reference tensor it must equal.
  refs.expect_dumps(dumps.path().string(), "rnnt", {{"rnnt.encoded", "dec.enc_out", 1e-4}});
  refs.expect_result(s.get(), "rnnt");
}

// One session per head takes all three recordings in turn, so each run must also replace the
// result of the one before.
TEST(GigaamIndepTest, DecodedTokensMatchReference) {
  for (const char *kind : {"ctc", "rnnt"}) {
    Loaded l;
    load(l, head(kind));
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    for (const char *audio : {"audio", "audio_b", "audio_c"}) {
      const std::string k = kase(kind, audio);
      SCOPED_TRACE(k);
      LogCapture log;
      ASSERT_EQ(run(s.get(), values(audio)), 0) << log.dump();
      refs.expect_result(s.get(), k);
    }
  }
}

TEST(GigaamIndepTest, RecordedOnlyKeysSteerNothing) {
  // Neither the recorded encoder keys nor the front-end's names and bounds change the
  // front-end, the fourfold subsampling or the joint's ReLU.
  const std::string g = "stt.gigaam.", fe = "stt.frontend.";
  for (const char *kind : {"ctc", "rnnt"}) {
    SCOPED_TRACE(kind);
    ModelEdits edits = head(kind);
    // Each value below differs from what write_model writes by default, so a key that did steer
    // the run could show in the dumps or tokens. A pos_emb_max_len of 10, for example, is less
    // than the 25 encoder frames of this recording.
    edits.u32[g + "encoder.subsampling_factor"] = 8;
    edits.u32[g + "encoder.pos_emb_max_len"] = 10;
    edits.str[g + "joint.activation"] = "tanh";
    edits.str[fe + "type"] = "fbank";
    edits.str[fe + "window"] = "hamming";
    edits.str[fe + "normalize"] = "per_feature";
    edits.f32[fe + "dither"] = 1.0f;
    edits.f32[fe + "pre_emphasis"] = 0.97f;
    edits.f32[fe + "f_min"] = 300.0f;
    edits.f32[fe + "f_max"] = 3000.0f;
    edits.flags[fe + "center"] = true;
    edits.str[fe + "mel_norm"] = "htk";
    edits.f32[fe + "log_clamp_min"] = 1e-2f;
    edits.f32[fe + "log_clamp_max"] = 10.0f;
    Loaded l;
    LogCapture log;
    load(l, edits);
    ASSERT_EQ(l.status, 0) << log.dump();
    TempDir dumps;
    SessionPtr s = parlivo::test::open_session(l.model.get());
    {
      // The switch covers the run alone; the dumps are read after it is off.
      DumpSwitch on(dumps.path().string());
      ASSERT_EQ(run(s.get(), values("audio")), 0);
    }
    refs.expect_dumps(dumps.path().string(), kind, encoder_checks());
    refs.expect_result(s.get(), kind);
  }
}

// ------------------------------------------------------------------ scripted decodes

TEST(GigaamIndepTest, RnntForcedTokenEmitsTenSymbolsPerFrame) {
  Loaded l;
  ModelEdits edits = head("rnnt");
  // The bump lifts class 4 far above the blank at every step, so no frame ends by itself and only
  // the limit of ten symbols moves the decode on. The recording's 25 encoder frames thus give 250
  // tokens.
  edits.bumps.push_back({"joint.out.bias", {4, 1000.0f}});
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_EQ(run(s.get(), values("audio")), 0);
  const std::vector<int> frames = ints("ref.gigaam.forced.frames");
  ASSERT_EQ(frames.size(), 250u);
  ASSERT_EQ(sonaro_n_tokens(s.get()), 250);
  for (int i = 0; i < 250; ++i) {
    sonaro_token t;
    sonaro_token_default(&t);
    ASSERT_EQ(sonaro_get_token(s.get(), i, &t), 0);
    EXPECT_EQ(t.id, 4);
    // A token's start is its frame times 40 ms: the last one, 249, is on frame 24 and starts at
    // 960 ms.
    EXPECT_EQ(t.t0_ms, frames[i] * 40) << i;
    // Holds the reference itself to ten symbols a frame, so the two cannot agree on some other
    // limit.
    EXPECT_EQ(frames[i], i / 10);
  }
  // Id 4 is the piece "i", which has no word mark, so the text is 250 letters without a space.
  EXPECT_EQ(std::string(sonaro_full_text(s.get())), std::string(250, 'i'));
}

// A run that finds no token is a success with an empty result, not an error.
TEST(GigaamIndepTest, BlankEverywhereGivesAnEmptyResult) {
  for (const char *kind : {"ctc", "rnnt"}) {
    SCOPED_TRACE(kind);
    Loaded l;
    ModelEdits edits = head(kind);
    // Each head keeps its output bias in a tensor of its own; the blank has the same index in
    // both.
    edits.bumps.push_back({std::string(kind) == "ctc" ? "head.ctc.bias" : "joint.out.bias", {kBlank, 1000.0f}});
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_EQ(run(s.get(), values("audio")), 0);
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
    EXPECT_STREQ(sonaro_raw_text(s.get()), "");
    EXPECT_EQ(sonaro_n_tokens(s.get()), 0);
  }
}

TEST(GigaamIndepTest, CtcForcedTokenCollapsesToOne) {
  // Class 0 is an ordinary token: every frame's maximum, emitted once at frame 0.
  Loaded l;
  ModelEdits edits;
  // Class 0 must not be taken for the blank, which is the last class.
  edits.bumps.push_back({"head.ctc.bias", {0, 1000.0f}});
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_EQ(run(s.get(), values("audio")), 0);
  ASSERT_EQ(sonaro_n_tokens(s.get()), 1);
  sonaro_token t;
  sonaro_token_default(&t);
  ASSERT_EQ(sonaro_get_token(s.get(), 0, &t), 0);
  EXPECT_EQ(t.id, 0);
  // The token wins on every frame but is timed by its first one alone, 0 to 40 ms; the repeats do
  // not stretch it.
  EXPECT_EQ(t.t0_ms, 0);
  EXPECT_EQ(t.t1_ms, 40);
  EXPECT_STREQ(sonaro_full_text(s.get()), "a");
  // The word mark becomes a space that the raw text keeps and the full text drops.
  EXPECT_STREQ(sonaro_raw_text(s.get()), " a");
}

// ------------------------------------------------------------------ run edges

TEST(GigaamIndepTest, ShortestInputs) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> pcm = values("audio");
  // A run before, so that a refused one must clear its result.
  ASSERT_EQ(run(s.get(), pcm), 0);
  // The window is 40 samples long, so 39 do not fill a single frame and the run is refused with
  // status 1.
  std::vector<float> shorter(pcm.begin(), pcm.begin() + 39);
  EXPECT_EQ(run(s.get(), shorter), 1);
  EXPECT_STREQ(sonaro_full_text(s.get()), "");
  EXPECT_EQ(sonaro_n_tokens(s.get()), 0);
  // Exactly one window gives one mel frame, the least that the encoder must accept.
  std::vector<float> one_window(pcm.begin(), pcm.begin() + 40);
  EXPECT_EQ(run(s.get(), one_window), 0);
  EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), 4);
}

// Encodes a recording too long for one pass and compares the joined encoder output, not only the
// tokens, so a fault at the seam between windows shows.
TEST(GigaamIndepTest, WindowedEncodingOfALongRecording) {
  const std::vector<int> plan = ints("ref.gigaam.long.plan");
  // The bounds of two windows in encoder frames: 2502 mel frames give 2502 / 4 rounded up, 626,
  // split into halves of 313. It is asserted first, because the expected tensors hold for this
  // split.
  ASSERT_EQ(plan, (std::vector<int>{0, 313, 626}));
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  TempDir dumps;
  LogCapture log;
  SessionPtr s = parlivo::test::open_session(l.model.get());
  {
    DumpSwitch on(dumps.path().string());
    ASSERT_EQ(run(s.get(), long_audio()), 0) << log.dump();
  }
  // The features are compared over the whole recording, as the windows divide the encoder's work
  // and not the front-end's.
  refs.expect_dumps(dumps.path().string(), "long",
               {{"frontend.mel.out", "frontend.mel.out", 1e-5}, {"dec.enc_out", "dec.enc_out", 1e-4}});
  refs.expect_result(s.get(), "long");
}

// The counter's first field counts the calls and its second is the call that asks for the abort,
// with 0 for never. The three blocks share one session, so each must set the callback anew: the
// session holds the address of a counter that ends with its block.
TEST(GigaamIndepTest, AbortBeforeTheFrontEndAndBetweenWindows) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  {
    // The first question comes before any work, so there is nothing to keep and the text is empty.
    AbortCounter c{0, 1};
    sonaro_set_abort_callback(s.get(), count_abort, &c);
    EXPECT_EQ(run(s.get(), values("audio")), SONARO_ERR_ABORTED);
    EXPECT_TRUE(sonaro_was_aborted(s.get()));
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
  }
  {
    // Asked before the front-end, before the first window and before the second.
    AbortCounter c{0, 3};
    sonaro_set_abort_callback(s.get(), count_abort, &c);
    EXPECT_EQ(run(s.get(), long_audio()), SONARO_ERR_ABORTED);
    EXPECT_EQ(c.calls, 3);
    EXPECT_TRUE(sonaro_was_aborted(s.get()));
  }
  {
    // The full run asks three times as well, so the abort above came at the last chance, with one
    // window already encoded. The flag left by that abort must be cleared by this run.
    AbortCounter c{0, 0};
    sonaro_set_abort_callback(s.get(), count_abort, &c);
    EXPECT_EQ(run(s.get(), long_audio()), 0);
    EXPECT_EQ(c.calls, 3);
    EXPECT_FALSE(sonaro_was_aborted(s.get()));
  }
}

// ------------------------------------------------------------------ batch

sonaro_status batch(sonaro_session *s, const std::vector<std::vector<float>> &pcm, std::vector<int> counts = {}) {
  std::vector<const float *> ptr;
  // An empty utterance is passed as a null pointer with a count of 0. The pointers refer to the
  // caller's vectors, which outlive the call.
  for (const auto &p : pcm) ptr.push_back(p.empty() ? nullptr : p.data());
  if (counts.empty())
    for (const auto &p : pcm) counts.push_back(static_cast<int>(p.size()));
  return sonaro_run_batch(s, ptr.data(), counts.data(), static_cast<int>(pcm.size()), nullptr);
}

// Two recordings of unequal length go through one pass padded to the longer. The results must
// equal those of separate runs, so the padding may reach neither the encoder values nor the tokens
// of the shorter one.
TEST(GigaamIndepTest, PaddedBatchDecodesEachUtteranceOverItsOwnLength) {
  for (const char *kind : {"ctc", "rnnt"}) {
    SCOPED_TRACE(kind);
    Loaded l;
    load(l, head(kind));
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    TempDir dumps;
    LogCapture log;
    {
      DumpSwitch on(dumps.path().string());
      ASSERT_EQ(batch(s.get(), {values("audio"), values("audio_b")}), 0) << log.dump();
    }
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    refs.expect_batch_result(s.get(), 0, kase(kind, "audio"));
    refs.expect_batch_result(s.get(), 1, kase(kind, "audio_b"));
    // Utterance 1 has 75 mel frames: 19 of the batch's 25 encoder frames are its own.
    const std::string dir = dumps.path().string();
    // A batch dumps one encoder output per utterance, marked by its index. Each is compared with
    // the reference made for that recording alone, which holds its own frames and no padding.
    std::vector<float> b0 = parlivo::test::read_dump_f32(dir, "dec.enc_out.b0");
    std::vector<float> b1 = parlivo::test::read_dump_f32(dir, "dec.enc_out.b1");
    EXPECT_LT(parlivo::test::rel_error(b0, fixture().at("ref.gigaam." + kase(kind, "audio") + ".dec.enc_out")), 1e-4);
    EXPECT_LT(parlivo::test::rel_error(b1, fixture().at("ref.gigaam." + kase(kind, "audio_b") + ".dec.enc_out")),
              1e-4);
  }
}

TEST(GigaamIndepTest, EqualLengthBatch) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_EQ(batch(s.get(), {values("audio"), values("audio_c")}), 0);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  // Both references were made for single recordings, so sharing a pass must not mix the two
  // utterances.
  refs.expect_batch_result(s.get(), 0, "ctc");
  refs.expect_batch_result(s.get(), 1, "ctc_c");
}

// An utterance that cannot be encoded sends the batch through single runs, and its failure stays
// its own.
TEST(GigaamIndepTest, SerialFallbackForAnEmptyUtterance) {
  Loaded l;
  load(l, head("rnnt"));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  LogCapture log;
  // The call as a whole returns 0 although the second utterance is refused; the refusal is found
  // only in that entry's status, so a caller has to look at each one.
  ASSERT_EQ(batch(s.get(), {values("audio"), {}, values("audio_b")}), 0) << log.dump();
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
  refs.expect_batch_result(s.get(), 0, "rnnt");
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), 1);
  EXPECT_STREQ(sonaro_batch_full_text(s.get(), 1), "");
  refs.expect_batch_result(s.get(), 2, "rnnt_b");
}

TEST(GigaamIndepTest, SerialFallbackForAShortAndALongUtterance) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  const std::vector<float> a = values("audio");
  // Half a window of 40 samples, too short for one frame.
  const std::vector<float> short_pcm(a.begin(), a.begin() + 20);
  LogCapture log;
  // The long recording comes first and the refused one second, so the last result also shows that
  // neither leaves anything behind and that results keep the order of the input.
  ASSERT_EQ(batch(s.get(), {long_audio(), short_pcm, values("audio")}), 0) << log.dump();
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
  refs.expect_batch_result(s.get(), 0, "long");
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), 1);
  refs.expect_batch_result(s.get(), 2, "ctc");
  // A long utterance alone still takes the single run with its windows.
  ASSERT_EQ(batch(s.get(), {long_audio()}), 0);
  refs.expect_batch_result(s.get(), 0, "long");
}

// The empty utterance forces the serial path, where the first question comes before the first
// utterance's front-end. An abort ends the whole batch with its own status, unlike a refused
// utterance, which is only recorded.
TEST(GigaamIndepTest, BatchAbortInTheSerialFallback) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  AbortCounter c{0, 1};
  sonaro_set_abort_callback(s.get(), count_abort, &c);
  EXPECT_EQ(batch(s.get(), {values("audio"), {}}), SONARO_ERR_ABORTED);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
}

TEST(GigaamIndepTest, BatchAbortBetweenDecodes) {
  // The padded pass asks before each utterance's decode only: the second call stops it
  // after the first utterance.
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  // The abort comes at the second call, after the shared encoding and the first decode are done.
  AbortCounter c{0, 2};
  sonaro_set_abort_callback(s.get(), count_abort, &c);
  EXPECT_EQ(batch(s.get(), {values("audio"), values("audio_b")}), SONARO_ERR_ABORTED);
  EXPECT_EQ(c.calls, 2);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  // The skipped utterance's entry carries the abort.
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  // The utterance decoded before the abort keeps its full result, although the batch reports the
  // abort.
  refs.expect_batch_result(s.get(), 0, "ctc");
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_ABORTED);
  EXPECT_STREQ(sonaro_batch_raw_text(s.get(), 1), "");
}

// The model gives token times only, so asking for none or for segments must leave the result the
// same as asking for tokens.
TEST(GigaamIndepTest, RunParametersChangeNothing) {
  Loaded l;
  load(l, head("rnnt"));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  const std::vector<float> pcm = values("audio");
  for (int ts : {SONARO_TIMESTAMPS_NONE, SONARO_TIMESTAMPS_SEGMENT, SONARO_TIMESTAMPS_TOKEN}) {
    SCOPED_TRACE(ts);
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.timestamps = ts;
    // Keeping special tokens must not bring the blank into the result, since the decoder never
    // emits it.
    p.keep_special_tokens = 1;
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 0);
    refs.expect_result(s.get(), "rnnt");
  }
}

}  // namespace
