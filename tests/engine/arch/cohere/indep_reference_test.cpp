// cohere_asr against the independent float64 reference (tools/reference/cohere_indep_ref.py):
// the tensors of a run (through the debug dumps), the decoded text and stop of the
// reference's cases, the load's facts and refusals, and the scripted decodes (end of
// text first, budget stop, repetition stop) with their statuses and log lines.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "indep_model_helper.h"
#include "support/indep_test.h"

namespace {

using namespace cohere_indep;
using namespace parlivo::test::indep;

void load(Loaded &l, const ModelEdits &edits = {}) { load_edited(l, edits); }

std::vector<float> audio(const char *name = "audio") { return values(name); }

// The stop array of a case holds numbers stored as floats: field 0 is the status sonaro_run must
// return, field 2 the token count named in the truncation line.
int stop_field(const std::string &kase, int i) { return static_cast<int>(values("ref." + kase + ".stop").at(i)); }

// Only the pointer is stored, so the string must outlive the parameters; the callers pass
// literals. A null language leaves the choice to the model, which the tests expect to give the
// "en" reference.
sonaro_run_params lang_params(const char *lang) {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.language = lang;
  return p;
}

std::string truncation_line(int n) {
  // The three escaped bytes are a UTF-8 dash. The space after the last one matters: a hex escape
  // takes in every hex digit that follows, so "\x94decode" would swallow the "dec".
  return "cohere run: output truncated at " + std::to_string(n) +
         " tokens \xE2\x80\x94 decode reached the context/budget before end-of-stream; transcript may be incomplete.";
}

// The other tests look arrays up by name, so an absent fixture would show there as many unrelated
// failures; here it shows as one.
TEST(CohereIndepTest, FixtureIsPresent) {
  ASSERT_FALSE(fixture().empty());
  EXPECT_TRUE(fixture().count("ref.en.enc.final"));
}

// ------------------------------------------------------------------ load

TEST(CohereIndepTest, LoadFacts) {
  // The capture has to exist before the load, since the line about the fused bias is written while
  // the model loads.
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  sonaro_model *m = l.model.get();
  sonaro_capabilities caps;
  // A fatal assertion inside the helper only leaves the helper; this wrapper makes it end the test
  // too, so caps is not read after a failure.
  ASSERT_NO_FATAL_FAILURE(expect_model_facts(
      m, {"cohere_asr", "cohere-asr", {}, {SONARO_FEATURE_PNC, SONARO_FEATURE_TRANSCRIPT_PREFIX}}, caps));
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, 0);
  // 16 encoder positions times 8 mel frames each times a hop of 160 samples is 20480 samples, or
  // 1280 ms at 16 kHz.
  EXPECT_EQ(caps.max_audio_ms, 16 * 8 * 160 * 1000 / 16000);
  EXPECT_TRUE(log.has_line(1, "cohere: fused Q bias into pos_u/pos_v for 4 encoder blocks")) << log.dump();

  for (int kv : {0, 1}) {
    SessionPtr s = parlivo::test::open_session(m, 0, kv);
    ASSERT_TRUE(s);
    sonaro_session_limits lim;
    sonaro_session_limits_default(&lim);
    ASSERT_EQ(sonaro_session_get_limits(s.get(), &lim), 0);
    EXPECT_EQ(lim.n_ctx, 64u);
    EXPECT_EQ(lim.max_audio_ms, 1280);
    // Two decoder layers each keep a key and a value row of width 12 for 64 positions, 3072
    // numbers in all: 12288 bytes at 4 bytes each, 6144 at 2.
    EXPECT_EQ(lim.kv_bytes, 64 * (2 * 2 * 12) * (kv == 1 ? 4 : 2)) << "kv_type " << kv;
  }
}

// The counterpart of LoadFacts, where the unedited file reports the variant "cohere-asr" and no
// translation: both facts follow the file's keys when these are present.
TEST(CohereIndepTest, VariantAndTranslateKeys) {
  Loaded l;
  ModelEdits edits;
  edits.str["stt.variant"] = "tiny";
  edits.flags["stt.capability.translate"] = true;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  EXPECT_STREQ(sonaro_model_variant(l.model.get()), "tiny");
  sonaro_capabilities caps;
  sonaro_capabilities_default(&caps);
  ASSERT_EQ(sonaro_model_get_capabilities(l.model.get(), &caps), 0);
  EXPECT_EQ(caps.translate, 1);
}

TEST(CohereIndepTest, LoadRefusals) {
  const std::string c = "stt.cohere.", fe = "stt.frontend.";
  // Each row changes the loadable model just enough to trip one check and gives the message
  // expected for it. Where an edit would break two rules, the message also fixes which check comes
  // first.
  RefusalTable<ModelEdits> add;
  add("no eos", [](ModelEdits &s) { s.eos_key = false; },
      "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
  // 400 is not a power of two either, so this row also requires the window check to run before the
  // power-of-two check.
  add("window longer than n_fft", [&](ModelEdits &s) { s.u32[fe + "win_length"] = 512; s.u32[fe + "n_fft"] = 400; },
      "cohere: frontend win_length (512) > n_fft (400)");
  // The lower edge is raised to the default upper edge of 8000, so equal edges already count as an
  // empty band.
  add("empty mel band", [&](ModelEdits &s) { s.f32[fe + "f_min"] = 8000.0f; },
      "cohere: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000");
  add("negative f_min", [&](ModelEdits &s) { s.f32[fe + "f_min"] = -1.0f; },
      "cohere: frontend mel band invalid: f_min=-1.000000 f_max=8000.000000");
  add("activation", [&](ModelEdits &s) { s.str[c + "decoder.activation"] = "gelu"; },
      "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)");
  add("window", [&](ModelEdits &s) { s.str[fe + "window"] = "hann_periodic"; },
      "cohere: unsupported frontend window \"hann_periodic\" (only \"hann\" is implemented)");
  add("normalize", [&](ModelEdits &s) { s.str[fe + "normalize"] = "per_utterance"; },
      "cohere: unsupported frontend normalize \"per_utterance\" (only \"per_feature\" is implemented)");
  add("pad mode", [&](ModelEdits &s) { s.str[fe + "pad_mode"] = "none"; },
      "cohere: unsupported frontend pad_mode \"none\" (only \"reflect\" and \"constant\" are implemented)");
  add("front-end type", [&](ModelEdits &s) { s.str[fe + "type"] = "fbank"; },
      "cohere: unsupported frontend type \"fbank\" (only \"mel\")");
  // The default window is 400 long as well, so it still fits and the load gets as far as the
  // power-of-two check.
  add("n_fft not a power of two", [&](ModelEdits &s) { s.u32[fe + "n_fft"] = 400; },
      "cohere: frontend n_fft (400) must be a power of 2");
  // 16 leaves a remainder of 1 when divided by 3; in the next row 12 leaves 2 when divided by 5.
  add("encoder heads", [&](ModelEdits &s) { s.u32[c + "encoder.n_heads"] = 3; },
      "cohere: encoder d_model (16) not divisible by n_heads (3)");
  add("decoder heads", [&](ModelEdits &s) { s.u32[c + "decoder.n_heads"] = 5; },
      "cohere: decoder hidden (12) not divisible by n_heads (5)");
  add("decoder context 0", [&](ModelEdits &s) { s.u32[c + "decoder.max_seq_len"] = 0; },
      "cohere: decoder hparams must be positive");
  add("conv kernel 0", [&](ModelEdits &s) { s.u32[c + "encoder.conv_kernel"] = 0; },
      "cohere: encoder hparams must be positive");
  add("sample rate 0", [&](ModelEdits &s) { s.u32[fe + "sample_rate"] = 0; },
      "cohere: frontend dimensions must be positive");
  add("decoder start id missing", [&](ModelEdits &s) { s.drop_keys.insert(c + "decoder_start_token_id"); },
      "cohere: required KV \"stt.cohere.decoder_start_token_id\" missing or wrong type");
  // The key stays in the file but holds an integer, so the type is tested and not the absence.
  add("activation not a string", [&](ModelEdits &s) { s.u32_in_place_of.insert(c + "decoder.activation"); },
      "cohere: required KV \"stt.cohere.decoder.activation\" missing or wrong type");
  // An optional key may be left out, but one that is present with the wrong type still refuses the
  // file.
  add("log_softmax not a bool", [&](ModelEdits &s) { s.u32_in_place_of.insert(c + "head.log_softmax"); },
      "cohere: optional KV \"stt.cohere.head.log_softmax\" has wrong type");
  add("projection missing", [](ModelEdits &s) { s.drop_tensors.insert("enc_dec_proj.weight"); },
      "cohere: missing tensor \"enc_dec_proj.weight\"");
  add("projection bias missing", [](ModelEdits &s) { s.drop_tensors.insert("enc_dec_proj.bias"); },
      "cohere: missing tensor \"enc_dec_proj.bias\"");
  add("token embedding missing", [](ModelEdits &s) { s.drop_tensors.insert("dec.embed.token.weight"); },
      "cohere: missing tensor \"dec.embed.token.weight\"");
  // ne[0] is the width of a row, which must equal the decoder's hidden size of 12; the 40 rows are
  // left correct.
  add("token embedding width", [](ModelEdits &s) { s.tensors["dec.embed.token.weight"] = shaped({13, 40}); },
      "cohere: dec.embed.token.weight ne[0]=13, expected 12");
  add("head bias length", [](ModelEdits &s) { s.tensors["head.bias"] = shaped({39}); },
      "cohere: tensor \"head.bias\" shape mismatch: expected ne[0]=40, got 39");
  add("head bias follows the embedding rows", [](ModelEdits &s) {
        // The bias keeps its 40 entries from the fixture. The expected length of 48 shows that it
        // is checked against the embedding's rows, not against the 40 pieces of the tokenizer.
        s.tensors["dec.embed.token.weight"] = shaped({12, 48});
      },
      "cohere: tensor \"head.bias\" shape mismatch: expected ne[0]=48, got 40");
  // The prompt's pieces are gathered from the embedding: it needs a row for each.
  add("embedding rows fewer than the pieces", [](ModelEdits &s) {
        // Both tensors shrink to 30 so that they agree with each other; otherwise the bias length
        // could be refused instead of the missing rows.
        s.tensors["dec.embed.token.weight"] = shaped({12, 30});
        s.tensors["head.bias"] = shaped({30});
      },
      "cohere: dec.embed.token.weight has 30 rows but the tokenizer has 40 pieces");
  add("final norm missing", [](ModelEdits &s) { s.drop_tensors.insert("dec.final_norm.bias"); },
      "cohere: missing tensor \"dec.final_norm.bias\"");

  add.expect_each_refused(load);
}

// More rows than pieces are allowed, 48 for 40 here, while fewer are refused above. The bias has
// to grow along with the embedding.
TEST(CohereIndepTest, WiderEmbeddingLoadsWithMatchingHeadBias) {
  Loaded l;
  ModelEdits edits;
  edits.tensors["dec.embed.token.weight"] = shaped({12, 48});
  edits.tensors["head.bias"] = shaped({48});
  LogCapture log;
  load(l, edits);
  EXPECT_EQ(l.status, 0) << log.dump();
}

// ------------------------------------------------------------------ numbers

void expect_dumps(const std::string &dir, const std::string &kase, const std::vector<DumpCheck> &checks) {
  // The prefix picks the reference case, so "enc.final" for case "en" is compared with the fixture
  // array "ref.en.enc.final".
  expect_fixture_dumps(dir, fixture(), "ref." + kase + ".", checks);
}

// Tolerances: the front-end and the subsampling run in double and single precision
// (the reference rounds what ggml_conv_2d narrows to F16); the attention of every
// conformer block takes its position scores as an F16 mask, which bounds the blocks
// and everything after them near 1e-4.
const std::vector<DumpCheck> &encoder_checks() {
  static const std::vector<DumpCheck> v = {
      {"enc.mel.in", 1e-5}, {"enc.pos_emb", 1e-5}, {"enc.pre_encode.out", 2e-4}, {"enc.block.0.out", 3e-4},
      {"enc.block.1.out", 3e-4}, {"enc.block.3.out", 3e-4}, {"enc.final", 3e-4}, {"enc_dec_proj.out", 3e-4},
  };
  return v;
}

const std::vector<DumpCheck> &decoder_checks() {
  // An entry with two names compares a dump with a reference array of another name. "dec.logits"
  // needs this because the model's log_softmax key is true, so the dump holds log probabilities,
  // while "dec.logits_raw" holds the values before that step.
  static const std::vector<DumpCheck> v = {
      {"dec.token_emb", 1e-6}, {"dec.pos_emb", 1e-6}, {"dec.embed_norm", 1e-5}, {"dec.block.0.out", 3e-4},
      {"dec.block.1.out", 3e-4},
      // The stream after the last block, before the final norm and the head.
      {"dec.out_before_head", 3e-4}, {"dec.logits_raw", 3e-4}, {"dec.logits", "dec.logits.logsoftmax", 3e-4},
  };
  return v;
}

TEST(CohereIndepTest, DumpsMatchReference) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  TempDir dumps;
  DumpSwitch on(dumps.path().string());
  LogCapture log;
  // An F32 cache keeps the rounding of half-precision keys and values out of the comparison.
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> pcm = audio();
  sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
  // The expected status comes from the reference and need not be 0, since a model this small may
  // run into its budget before it ends the text.
  EXPECT_EQ(st, stop_field("en", 0)) << log.dump();
  expect_dumps(dumps.path().string(), "en", encoder_checks());
  expect_dumps(dumps.path().string(), "en", decoder_checks());
  // The raw text keeps the space that the first piece's word mark turns into; the full text drops
  // it.
  EXPECT_EQ(sonaro_full_text(s.get()), reference_text("en").substr(1));
  EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("en"));
}

TEST(CohereIndepTest, DirectDepthwiseKernelGivesTheSameEncoder) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  // The variable belongs to the whole process, so it is set just for this run and removed before
  // the checks; otherwise later tests would use the direct kernel too.
  setenv("SONARO_CONV_DIRECT_DW", "1", 1);
  TempDir dumps;
  {
    DumpSwitch on(dumps.path().string());
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    std::vector<float> pcm = audio();
    sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
  }
  unsetenv("SONARO_CONV_DIRECT_DW");
  // The direct form computes the subsampling's full and pointwise convolutions in
  // single precision, without ggml_conv_2d's F16 buffer.
  expect_dumps(dumps.path().string(), "exact", encoder_checks());
}

TEST(CohereIndepTest, WithoutFlashAttention) {
  // The explicit soft-max paths of the encoder blocks and of the decoder attention.
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = open_session_without_flash(l.model.get());
  TempDir dumps;
  std::vector<float> pcm = audio();
  {
    // The switch must go off at the end of this block, because the second run below is meant to
    // take the path without dumps on the same session.
    DumpSwitch on(dumps.path().string());
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), stop_field("en", 0));
  }
  expect_dumps(dumps.path().string(), "en", encoder_checks());
  expect_dumps(dumps.path().string(), "en", decoder_checks());
  EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("en"));
  // Dumping off: the argmax graphs.
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), stop_field("en", 0));
  EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("en"));
}

TEST(CohereIndepTest, LogitsStayRawWithoutLogSoftmax) {
  Loaded l;
  ModelEdits edits;
  edits.flags["stt.cohere.head.log_softmax"] = false;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  TempDir dumps;
  DumpSwitch on(dumps.path().string());
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> pcm = audio();
  sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
  // With the key off, "dec.logits" must equal the reference's raw values rather than its
  // log-softmax.
  expect_dumps(dumps.path().string(), "en", {{"dec.logits", "dec.logits_raw", 3e-4}});
  // Log-softmax shifts all the logits of a step by the same amount, so the largest one stays the
  // largest and the text does not change.
  EXPECT_EQ(sonaro_full_text(s.get()), reference_text("en").substr(1));
}

// One row of the text table: kase names the reference arrays, lang may be null for the default
// language, activation is written into the model file, and pcm names the audio array in the
// fixture.
struct TextCase {
  const char *kase;
  const char *lang;
  const char *activation;
  const char *pcm;
};

TEST(CohereIndepTest, DecodedTextMatchesReference) {
  // Rows that share a case must give the same text: no language and "en" are equivalent, and so
  // are "silu" and "swish", two names of one function.
  const std::vector<TextCase> cases = {
      {"en", nullptr, "relu", "audio"},
      {"en", "en", "relu", "audio"},
      {"ro", "ro", "relu", "audio"},
      {"silu", nullptr, "silu", "audio"},
      {"silu", nullptr, "swish", "audio"},
      {"long", nullptr, "relu", "audio_long"},
  };
  for (const TextCase &c : cases) {
    SCOPED_TRACE(std::string(c.kase) + " " + c.activation);
    Loaded l;
    ModelEdits edits;
    edits.str["stt.cohere.decoder.activation"] = c.activation;
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    LogCapture log;
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    std::vector<float> pcm = audio(c.pcm);
    sonaro_run_params p = lang_params(c.lang);
    sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p);
    const int kind = stop_field(c.kase, 0);
    EXPECT_EQ(st, kind) << log.dump();
    const std::string ref = reference_text(c.kase);
    EXPECT_EQ(sonaro_raw_text(s.get()), ref);
    // Only one leading space is removed, so " a" becomes "a". An empty reference is fine too:
    // ref[0] is then the terminating null and nothing is cut.
    EXPECT_EQ(sonaro_full_text(s.get()), ref.substr(ref[0] == ' ' ? 1 : 0));
    ASSERT_EQ(sonaro_n_segments(s.get()), 1);
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), 0);
    EXPECT_EQ(std::string(seg.text), sonaro_full_text(s.get()));
    // The model gives no timestamps, so the single segment has both times at 0 and the kind is 0
    // as well.
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 0);
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), 0);
    // Status 18 is the budget stop. The log line must then name the reference's token count, and
    // for any other status no such line may appear.
    if (kind == 18) {
      EXPECT_TRUE(log.has_line(2, truncation_line(stop_field(c.kase, 2)))) << log.dump();
      EXPECT_TRUE(sonaro_was_truncated(s.get()));
    } else {
      EXPECT_EQ(log.count("output truncated"), 0u) << log.dump();
    }
  }
}

TEST(CohereIndepTest, RequestsOutsideTheFixedPromptChangeNothing) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> pcm = audio();
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  // The vocabulary has pieces for punctuation on, no inverse normalization and no diarization, but
  // none for the opposite requests. The prompt therefore stays as it is, and the text must equal
  // the plain "en" reference.
  p.pnc = SONARO_REQUEST_OFF;
  p.itn = SONARO_REQUEST_ON;
  p.diarize = SONARO_REQUEST_ON;
  p.keep_special_tokens = 1;
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), stop_field("en", 0));
  EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("en"));
  // The model does not translate.
  sonaro_run_params t;
  sonaro_run_params_default(&t);
  t.task = SONARO_TASK_TRANSLATE;
  t.target_language = "ro";
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &t), SONARO_ERR_UNSUPPORTED_TASK);
}

// ------------------------------------------------------------------ run edges

TEST(CohereIndepTest, UnknownLanguagePiece) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> pcm = audio();
  sonaro_run_params p = lang_params("de");
  {
    // Each part has its own capture, so that the count of 2 in the batch below does not include
    // the line from this single run.
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 1);
    EXPECT_TRUE(log.has_line(3, "cohere run: unknown prompt token '<|de|>'")) << log.dump();
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  }
  {
    // On the CPU the batch runs utterance by utterance: each one refuses the piece in its
    // own run and the batch itself succeeds.
    LogCapture log;
    const float *arr[2] = {pcm.data(), pcm.data()};
    int ns[2] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
    EXPECT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, &p), 0);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    EXPECT_EQ(sonaro_batch_status(s.get(), 0), 1);
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), 1);
    EXPECT_EQ(log.count("cohere run: unknown prompt token '<|de|>'"), 2u) << log.dump();
  }
}

TEST(CohereIndepTest, EncoderFrameLimit) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> pcm = audio("audio_long");  // 20479 samples: 128 mel frames, 16 encoder frames
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), stop_field("long", 0));
  // The added sample brings the length to 20480, exactly 128 hops of 160. That starts a 129th mel
  // frame, and 129 frames divided by 8 round up to 17.
  pcm.push_back(0.0f);  // 129 mel frames: 17 encoder frames
  LogCapture log;
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.has_line(3,
                       "cohere run: input too long \xE2\x80\x94 17 encoder frames exceed the 16 the model supports "
                       "(~1 s max). See sonaro_capabilities.max_audio_ms."))
      << log.dump();
}

TEST(CohereIndepTest, FirstTokenEndOfText) {
  Loaded l;
  ModelEdits edits;
  // The bias makes end of text win the very first step. That is a normal end with status 0: the
  // texts are empty, there is no segment and nothing counts as truncated.
  edits.forced_token = kEos;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  LogCapture log;
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> pcm = audio();
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
  EXPECT_STREQ(sonaro_full_text(s.get()), "");
  EXPECT_STREQ(sonaro_raw_text(s.get()), "");
  EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  EXPECT_FALSE(sonaro_was_truncated(s.get()));
}

TEST(CohereIndepTest, BudgetStopDropsTheRepeatingTail) {
  Loaded l;
  ModelEdits edits;
  edits.forced_token = piece_id("\u2581a");
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  LogCapture log;
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> pcm = audio();
  // 64 positions, 10 for the prompt: 54 tokens, all the same, then the budget stop.
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_ERR_OUTPUT_TRUNCATED);
  // The line reports all 54 generated tokens, counted before the repeating tail is dropped; 54
  // less the 53 dropped leaves the single "a".
  EXPECT_TRUE(log.has_line(2, truncation_line(54))) << log.dump();
  EXPECT_TRUE(log.has_line(2, "cohere run: dropped 53 tokens of a repeating 1-token block at the budget stop"))
      << log.dump();
  EXPECT_STREQ(sonaro_full_text(s.get()), "a");
  EXPECT_STREQ(sonaro_raw_text(s.get()), " a");
  EXPECT_TRUE(sonaro_was_truncated(s.get()));
}

TEST(CohereIndepTest, RepetitionStop) {
  Loaded l;
  ModelEdits edits;
  edits.forced_token = piece_id("\u2581a");
  // 128 positions less 10 for the prompt leave room for 118 tokens, enough for the repetition stop
  // to act. With the default 64 the budget would end the decode after 54, as in the test above.
  edits.u32["stt.cohere.decoder.max_seq_len"] = 128;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  LogCapture log;
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> pcm = audio();
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_ERR_OUTPUT_REPETITION);
  EXPECT_TRUE(log.has_line(2,
                       "cohere run: output began repeating a 1-token block; decode stopped with the repeats dropped "
                       "(1 tokens kept). The transcript may be incomplete."))
      << log.dump();
  // The repetition stop has its own log line, so the budget's line must be absent, although the
  // session still counts the result as truncated.
  EXPECT_EQ(log.count("output truncated"), 0u) << log.dump();
  EXPECT_STREQ(sonaro_full_text(s.get()), "a");
  EXPECT_TRUE(sonaro_was_truncated(s.get()));
}

TEST(CohereIndepTest, ContextOfExactlyThePromptYieldsOneToken) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  LogCapture log;
  // The prompt fills all 10 positions. Its own pass already yields the first token, which needs no
  // position until it is fed back, so one token comes out before the budget stop.
  SessionPtr s = parlivo::test::open_session(l.model.get(), 10, SONARO_KV_F32);
  std::vector<float> pcm = audio();
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_ERR_OUTPUT_TRUNCATED);
  EXPECT_TRUE(log.has_line(2, truncation_line(1))) << log.dump();
  // The fixture stores token ids as floats; the first one is turned back into an index to find its
  // piece.
  const std::vector<float> toks = values("ref.en.tokens");
  const std::string first = vocabulary().at(static_cast<size_t>(toks.at(0)));
  EXPECT_EQ(std::string(sonaro_full_text(s.get())), first.substr(3));  // the piece without its leading U+2581
}

TEST(CohereIndepTest, ContextShorterThanThePromptIsRefused) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  // 9 is one position short of the 10-token prompt, the closest refused size, and 1 is the
  // smallest context.
  for (int n_ctx : {1, 9}) {
    SessionPtr s = parlivo::test::open_session(l.model.get(), n_ctx, SONARO_KV_F32);
    std::vector<float> pcm = audio();
    const float *arr[2] = {pcm.data(), pcm.data()};
    int ns[2] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
    EXPECT_NE(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0) << n_ctx;
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
    sonaro_run_batch(s.get(), arr, ns, 2, nullptr);
    // The status of the batch call is left open. It may refuse as a whole and give no results, but
    // any result it does give must carry an error.
    for (int i = 0; i < sonaro_batch_n_results(s.get()); ++i) EXPECT_NE(sonaro_batch_status(s.get(), i), 0);
  }
}

TEST(CohereIndepTest, AbortBeforeTheFrontEnd) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  // The callback says yes at its first poll, so the run must end as aborted, and the session must
  // remember it.
  sonaro_set_abort_callback(s.get(), [](void *) -> bool { return true; }, nullptr);
  std::vector<float> pcm = audio();
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_ERR_ABORTED);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
}

TEST(CohereIndepTest, BatchOnTheCpuRunsEachUtterance) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> a = audio(), b = audio("audio_long");
  // The middle utterance has no samples. It gets an error status and an empty text of its own,
  // while the call still succeeds and both neighbours match their single-run references.
  const float *arr[3] = {a.data(), nullptr, b.data()};
  int ns[3] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size())};
  ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 3, nullptr), 0);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
  EXPECT_EQ(sonaro_batch_status(s.get(), 0), stop_field("en", 0));
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), 1);
  EXPECT_EQ(sonaro_batch_status(s.get(), 2), stop_field("long", 0));
  EXPECT_EQ(sonaro_batch_raw_text(s.get(), 0), reference_text("en"));
  EXPECT_EQ(sonaro_batch_raw_text(s.get(), 2), reference_text("long"));
  EXPECT_STREQ(sonaro_batch_full_text(s.get(), 1), "");
  // A single run after the batch, and again on the cache it kept, reads as the reference.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sonaro_run(s.get(), a.data(), static_cast<int>(a.size()), nullptr), stop_field("en", 0));
    EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("en")) << i;
  }
}

}  // namespace
