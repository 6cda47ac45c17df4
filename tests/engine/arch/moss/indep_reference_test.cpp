// moss against the independent float64 reference (tools/reference/moss_indep_ref.py):
// the tensors of a run (through the debug dumps), the prompt with its time markers and
// hotword suffix, the decoded text, segments and stop of the reference's cases, single
// and batched, the load's facts and refusals, and scripted decodes (marked transcripts,
// end of text first, repetition) with their statuses and log lines.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "indep_model_helper.h"
#include "support/indep_test.h"

namespace {

using namespace moss_indep;
using namespace parlivo::test::indep;
using parlivo::test::indep::run;  // beside the run with parameters below

const std::string kM = "stt.moss.";
const std::string kFe = "stt.frontend.";

// Gives the table of refusals and the tests one loader for this model's edits; the outcome is left
// in l.status, so a refused load is something a test can check.
void load(Loaded &l, const ModelEdits &edits = {}) { load_edited(l, edits); }

std::vector<float> audio(const std::string &name) { return values(name); }

// Reads one figure of a case's stop array; index 0 is the status the run must return. at() throws
// when the fixture has no such figure, so a short array cannot pass unnoticed.
int stop_field(const std::string &kase, int i) { return static_cast<int>(values("ref." + kase + ".stop").at(i)); }

std::string ref_text(const std::string &kase) { return reference_bytes("ref." + kase + ".text"); }
std::string ref_full(const std::string &kase) { return reference_bytes("ref." + kase + ".full"); }

struct Seg {
  std::string text;
  int64_t t0, t1;
  int32_t speaker;
};

// Each segment takes four floats: start, end, speaker and the length of its text in bytes. The
// texts are stored joined, so a running offset cuts them apart: lengths 12 and 8 give substr(0,
// 12) and then substr(12, 8). Bytes rather than characters are counted, which matters for text
// outside ASCII.
std::vector<Seg> ref_segments(const std::string &kase) {
  std::vector<float> s = values("ref." + kase + ".segs");
  std::string joined = reference_bytes("ref." + kase + ".segtext");
  std::vector<Seg> out;
  size_t at = 0;
  for (size_t i = 0; i + 3 < s.size(); i += 4) {
    const size_t n = static_cast<size_t>(s[i + 3]);
    out.push_back({joined.substr(at, n), static_cast<int64_t>(s[i]), static_cast<int64_t>(s[i + 1]),
                   static_cast<int32_t>(s[i + 2])});
    at += n;
  }
  return out;
}

// Copies the session's segments into plain values, so that later runs on the same session cannot
// change what a test compares. A null text is read as an empty one.
std::vector<Seg> segments_of(sonaro_session *s) {
  std::vector<Seg> out;
  for (int i = 0; i < sonaro_n_segments(s); ++i) {
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    EXPECT_EQ(sonaro_get_segment(s, i, &seg), 0);
    out.push_back({seg.text ? seg.text : "", seg.t0_ms, seg.t1_ms, seg.speaker_id});
  }
  return out;
}

// The batch counterpart of segments_of(), for utterance u.
std::vector<Seg> batch_segments_of(sonaro_session *s, int u) {
  std::vector<Seg> out;
  for (int i = 0; i < sonaro_batch_n_segments(s, u); ++i) {
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    EXPECT_EQ(sonaro_batch_get_segment(s, u, i, &seg), 0);
    out.push_back({seg.text ? seg.text : "", seg.t0_ms, seg.t1_ms, seg.speaker_id});
  }
  return out;
}

void expect_segments(const std::vector<Seg> &got, const std::vector<Seg> &want, const std::string &what) {
  // The size check is fatal and leaves this helper, which keeps the loop below from indexing past
  // the shorter list. The calling test itself goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text, want[i].text) << what << " segment " << i;
    EXPECT_EQ(got[i].t0, want[i].t0) << what << " segment " << i;
    EXPECT_EQ(got[i].t1, want[i].t1) << what << " segment " << i;
    EXPECT_EQ(got[i].speaker, want[i].speaker) << what << " segment " << i;
  }
}

// Diarization on, segment timestamps: the parsed segments as they are.
sonaro_run_params marked_params() {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.diarize = SONARO_REQUEST_ON;
  p.timestamps = SONARO_TIMESTAMPS_SEGMENT;
  return p;
}

// Overloads the two-argument run with one that takes parameters; p may also carry pointers to
// hotwords, which must stay alive for the call.
sonaro_status run(sonaro_session *s, const std::vector<float> &pcm, const sonaro_run_params *p) {
  return sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), p);
}

TEST(MossIndepTest, FixtureIsPresent) {
  ASSERT_FALSE(fixture().empty());
  EXPECT_TRUE(fixture().count("ref.a.enc.adaptor.out"));
  // The embedding must hold 273 x 8 = 2184 values. A piece added to the helper's list without a
  // new fixture shows up here first, before the other tests fail in less obvious ways.
  EXPECT_EQ(static_cast<int>(values("dec.token_embd.weight").size()), vocab_size() * 8);
}

// ------------------------------------------------------------------ load

TEST(MossIndepTest, LoadFacts) {
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  sonaro_model *m = l.model.get();
  sonaro_capabilities caps;
  // The helper fills caps as well as checking the facts, so a fatal failure in it has to stop this
  // test before caps is read.
  ASSERT_NO_FATAL_FAILURE(expect_model_facts(
      m, {"moss", "moss-transcribe-diarize", {SONARO_FEATURE_DIARIZATION, SONARO_FEATURE_VOCABULARY, 3},
          {SONARO_FEATURE_CONTEXT_PROMPT, SONARO_FEATURE_TRANSCRIPT_PREFIX, SONARO_FEATURE_PNC}},
      caps));
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamps, SONARO_TIMESTAMPS_SEGMENT);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(caps.streaming, 0);

  // Prompt overhead 6 + 36 positions, 256 reserved, at most 2 ms per context token
  // (hop 8 x 2 x merge 2 x 1000 / 16000; less where the bound counts each chunk's
  // rounding and the markers' digits), 2 x 2 layers x 1 kv head x 4 values per token.
  const int overhead = static_cast<int>(prefix().size() + suffix_for(instruction()).size());
  ASSERT_EQ(overhead, 42);
  for (int kv : {0, 1}) {
    for (int n_ctx : {0, 400, 600}) {
      SessionPtr s = parlivo::test::open_session(m, n_ctx, kv);
      ASSERT_TRUE(s);
      sonaro_session_limits lim;
      sonaro_session_limits_default(&lim);
      ASSERT_EQ(sonaro_session_get_limits(s.get(), &lim), 0);
      // The model's 512 positions cap the context: 0 takes all of them, 600 is cut to 512, and 400
      // is used as asked.
      const int eff = n_ctx == 400 ? 400 : 512;
      EXPECT_EQ(lim.n_ctx, static_cast<uint32_t>(eff)) << n_ctx;
      // For 512 positions the bound is (512 - 42 - 256) x 2 = 428 ms, and for 400 it is 204 ms.
      // The promised length may be lower, but must stay above three quarters of that, 321 and 153
      // ms.
      EXPECT_LE(lim.max_audio_ms, (eff - overhead - 256) * 2) << n_ctx;
      EXPECT_GT(lim.max_audio_ms, (eff - overhead - 256) * 2 * 3 / 4) << n_ctx;
      // 16 values per position at 4 bytes for kv 1 and 2 bytes for kv 0: 512 positions take 32768
      // or 16384 bytes.
      EXPECT_EQ(lim.kv_bytes, static_cast<int64_t>(eff) * 16 * (kv == 1 ? 4 : 2)) << n_ctx << " kv " << kv;
    }
  }
}

TEST(MossIndepTest, TheLongestAudioTheLimitsPromiseFits) {
  Loaded l;
  ModelEdits e;
  // Without time markers the prompt carries no marker digits, so the audio positions alone use up
  // the room beside the fixed overhead.
  e.flags[kM + "enable_time_marker"] = false;
  load(l, e);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  sonaro_session_limits lim;
  sonaro_session_limits_default(&lim);
  ASSERT_EQ(sonaro_session_get_limits(s.get(), &lim), 0);
  std::vector<float> pcm = parlivo::test::test_audio(static_cast<double>(lim.max_audio_ms) / 1000.0);
  // One millisecond is 16 samples at 16 kHz. The resize gives exactly the promised length,
  // whatever rounding the conversion to seconds brought.
  pcm.resize(static_cast<size_t>(lim.max_audio_ms * 16));
  LogCapture log;
  // Only the refusal for length is ruled out. The decode may still end at its budget or in a
  // repetition, which says nothing about the limit.
  EXPECT_NE(run(s.get(), pcm), SONARO_ERR_AUDIO_TOO_LONG) << log.dump();
}

TEST(MossIndepTest, OptionalKeysAndTheVocabularyFeature) {
  struct Case {
    const char *what;
    ModelEdits edits;
    bool vocabulary;
  };
  std::vector<Case> cases;
  // Takes the edit as a function so that each case starts from unedited settings and changes only
  // what its name says.
  auto add = [&](const char *what, auto edit, bool vocabulary) {
    Case c{what, {}, vocabulary};
    edit(c.edits);
    cases.push_back(std::move(c));
  };
  add("all present", [](ModelEdits &) {}, true);
  // The feature needs head, instruction and tail together, and the stored suffix has to equal head
  // + encoded instruction + tail. The cases that expect false break one of these conditions each;
  // the load itself must still succeed.
  add("head without tail", [](ModelEdits &e) { e.drop_keys.insert(kM + "prompt_instruction_tail_tokens"); }, false);
  add("tail of another type", [](ModelEdits &e) { e.u32_in_place_of.insert(kM + "prompt_instruction_tail_tokens"); },
      false);
  add("no instruction", [](ModelEdits &e) { e.drop_keys.insert(kM + "prompt_instruction"); }, false);
  add("suffix one token off", [](ModelEdits &e) {
        std::vector<int32_t> s = suffix_for(instruction());
        // Index 5 is the fourth letter of the instruction, after the two head ids. The suffix
        // keeps its length, so only a comparison of the ids can notice the change.
        s[5] = byte_id('X');
        e.i32_arrays[kM + "prompt_suffix_tokens"] = s;
      },
      false);
  add("no merges: the tokenizer cannot encode", [](ModelEdits &e) { e.merges = false; }, false);
  // Arrays that are present but empty are valid: the suffix is then the bare instruction, and the
  // feature stays. This differs from the cases above, where an array is absent or has another
  // type.
  add("empty head and tail arrays", [](ModelEdits &e) {
        e.i32_arrays[kM + "prompt_instruction_head_tokens"] = {};
        e.i32_arrays[kM + "prompt_instruction_tail_tokens"] = {};
        e.i32_arrays[kM + "prompt_suffix_tokens"] = text_ids(instruction());
      },
      true);
  add("swish", [](ModelEdits &e) { e.str[kM + "decoder.hidden_act"] = "swish"; }, true);
  // All of these keys have defaults, so a file without them loads and keeps the feature.
  add("optional flags absent", [](ModelEdits &e) {
        for (const char *k : {"decoder.tie_word_embeddings", "enable_time_marker"}) e.drop_keys.insert(kM + k);
        for (const char *k : {"pad_mode", "mel_norm", "center", "chunk_length", "nb_max_frames"})
          e.drop_keys.insert(kFe + k);
      },
      true);
  for (const Case &c : cases) {
    LogCapture log;
    Loaded l;
    load(l, c.edits);
    ASSERT_EQ(l.status, 0) << c.what << "\n" << log.dump();
    EXPECT_EQ(sonaro_model_supports(l.model.get(), SONARO_FEATURE_VOCABULARY), c.vocabulary) << c.what;
    EXPECT_TRUE(sonaro_model_supports(l.model.get(), SONARO_FEATURE_DIARIZATION)) << c.what;
  }
}

TEST(MossIndepTest, VariantKey) {
  Loaded l;
  ModelEdits edits;
  // A variant in the file is reported as written, in place of the name LoadFacts sees without this
  // key.
  edits.str["stt.variant"] = "tiny";
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  EXPECT_STREQ(sonaro_model_variant(l.model.get()), "tiny");
}

TEST(MossIndepTest, LoadRefusals) {
  RefusalTable<ModelEdits> add;
  // The edits below hold these two by reference and are applied only by the last statement of this
  // test, so both must live to its end.
  std::vector<int32_t> digits9 = text_ids("012345678"), digits11 = text_ids("0123456789X");
  add("nine digits", [&](ModelEdits &e) { e.i32_arrays[kM + "digit_tokens"] = digits9; },
      "moss: stt.moss.digit_tokens must have 10 entries, got 9");
  add("eleven digits", [&](ModelEdits &e) { e.i32_arrays[kM + "digit_tokens"] = digits11; },
      "moss: stt.moss.digit_tokens must have 10 entries, got 11");
  add("no digits", [&](ModelEdits &e) { e.i32_arrays[kM + "digit_tokens"] = {}; },
      "moss: KV stt.moss.digit_tokens is an empty array");
  add("prefix missing", [&](ModelEdits &e) { e.drop_keys.insert(kM + "prompt_prefix_tokens"); },
      "moss: missing required KV stt.moss.prompt_prefix_tokens");
  add("suffix not an array", [&](ModelEdits &e) { e.u32_in_place_of.insert(kM + "prompt_suffix_tokens"); },
      "moss: KV stt.moss.prompt_suffix_tokens has wrong type (want i32 array)");
  // The value 1 is harmless; only its signed type differs from the unsigned one the key is written
  // with elsewhere.
  add("n_samples signed", [&](ModelEdits &e) { e.i32[kFe + "n_samples"] = 1; },
      "moss: \"stt.frontend.n_samples\" has wrong type");
  add("chunk_length signed", [&](ModelEdits &e) { e.i32[kFe + "chunk_length"] = 1; },
      "moss: \"stt.frontend.chunk_length\" has wrong type");
  add("encoder layers 0", [&](ModelEdits &e) { e.u32[kM + "encoder.n_layers"] = 0; },
      "moss: encoder hparams must be positive");
  add("mel bins 0", [&](ModelEdits &e) { e.u32[kM + "encoder.num_mel_bins"] = 0; },
      "moss: encoder hparams must be positive");
  add("encoder heads 3", [&](ModelEdits &e) { e.u32[kM + "encoder.n_heads"] = 3; },
      "moss: encoder d_model (8) not divisible by n_heads (3)");
  add("encoder activation", [&](ModelEdits &e) { e.str[kM + "encoder.activation"] = "relu"; },
      "moss: unsupported encoder activation \"relu\" (only gelu)");
  add("encoder activation case", [&](ModelEdits &e) { e.str[kM + "encoder.activation"] = "GELU"; },
      "moss: unsupported encoder activation \"GELU\" (only gelu)");
  // No separate check names a zero merge size: 8 x 0 = 0 differs from the adaptor's 16, and the
  // product check reports it.
  add("merge 0", [&](ModelEdits &e) { e.u32[kM + "audio_merge_size"] = 0; },
      "moss: adaptor_input_dim (16) != encoder d_model (8) * merge (0)");
  add("adaptor width", [&](ModelEdits &e) { e.u32[kM + "adaptor.input_dim"] = 24; },
      "moss: adaptor_input_dim (24) != encoder d_model (8) * merge (2)");
  add("decoder heads 0", [&](ModelEdits &e) { e.u32[kM + "decoder.n_heads"] = 0; },
      "moss: decoder hparams must be positive");
  add("intermediate 0", [&](ModelEdits &e) { e.u32[kM + "decoder.intermediate_size"] = 0; },
      "moss: decoder hparams must be positive");
  // Both counts change together because 3 heads with the usual single kv head would divide evenly.
  add("heads by kv heads", [&](ModelEdits &e) {
        e.u32[kM + "decoder.n_heads"] = 3;
        e.u32[kM + "decoder.n_kv_heads"] = 2;
      },
      "moss: n_heads (3) not divisible by n_kv_heads (2)");
  add("decoder activation", [&](ModelEdits &e) { e.str[kM + "decoder.hidden_act"] = "gelu"; },
      "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)");
  add("front-end type", [&](ModelEdits &e) { e.str[kFe + "type"] = "fbank"; },
      "moss: unsupported frontend type \"fbank\"");
  add("untied head", [&](ModelEdits &e) { e.flags[kM + "decoder.tie_word_embeddings"] = false; },
      "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
  // The tokenizer's 273 pieces are compared with the key, and this message, not one about the
  // embedding's shape, has to be the one reported.
  add("vocabulary size", [&](ModelEdits &e) { e.u32[kM + "decoder.vocab_size"] = 300; },
      "moss: tokenizer vocab (273) != decoder vocab_size (300)");
  add("no end of text", [](ModelEdits &e) { e.eos_key = false; }, "moss: GGUF tokenizer has no eos_token_id");
  add("ffn width missing", [&](ModelEdits &e) { e.drop_keys.insert(kM + "encoder.ffn_dim"); },
      "moss: required KV \"stt.moss.encoder.ffn_dim\" missing or wrong type");
  add("activation not a string", [&](ModelEdits &e) { e.u32_in_place_of.insert(kM + "encoder.activation"); },
      "moss: required KV \"stt.moss.encoder.activation\" missing or wrong type");
  add("epsilon missing", [&](ModelEdits &e) { e.drop_keys.insert(kM + "decoder.rms_norm_eps"); },
      "moss: required KV \"stt.moss.decoder.rms_norm_eps\" missing or wrong type");
  add("dither missing", [&](ModelEdits &e) { e.drop_keys.insert(kFe + "dither"); },
      "moss: required KV \"stt.frontend.dither\" missing or wrong type");
  add("time markers not a bool", [&](ModelEdits &e) { e.u32_in_place_of.insert(kM + "enable_time_marker"); },
      "moss: optional KV \"stt.moss.enable_time_marker\" has wrong type");
  add("instruction not a string", [&](ModelEdits &e) { e.u32_in_place_of.insert(kM + "prompt_instruction"); },
      "moss: optional KV \"stt.moss.prompt_instruction\" has wrong type");
  add("conv bias missing", [](ModelEdits &e) { e.drop_tensors.insert("enc.conv.1.bias"); },
      "moss: missing tensor \"enc.conv.1.bias\"");
  add("adaptor norm missing", [](ModelEdits &e) { e.drop_tensors.insert("adaptor.norm_out.bias"); },
      "moss: missing tensor \"adaptor.norm_out.bias\"");
  add("key norm missing", [](ModelEdits &e) { e.drop_tensors.insert("dec.blocks.1.attn.k_norm.weight"); },
      "moss: missing tensor \"dec.blocks.1.attn.k_norm.weight\"");
  add("token embedding missing", [](ModelEdits &e) { e.drop_tensors.insert("dec.token_embd.weight"); },
      "moss: missing tensor \"dec.token_embd.weight\"");
  // One row short of the 273 ids, with the right width, so the row count alone is at fault.
  add("token embedding rows", [](ModelEdits &e) { e.tensors["dec.token_embd.weight"] = shaped({8, 272}); },
      "moss: dec.token_embd.weight shape [8,272], expected [8,273]");
  add("position table rows", [](ModelEdits &e) { e.tensors["enc.pos_emb.weight"] = shaped({8, 9}); },
      "moss: tensor \"enc.pos_emb.weight\" shape mismatch: expected ne[1]=10, got 9");
  // Only the gate changes type, which leaves it unequal to the up matrix of the same layer.
  // TypesTheLoadAccepts changes both and loads.
  add("gate and up types", [](ModelEdits &e) { e.types["dec.blocks.0.ffn.gate.weight"] = GGML_TYPE_F16; },
      "moss: ffn gate/up dtype mismatch at layer 0");
  add("window length", [](ModelEdits &e) { e.tensors["frontend.window"] = shaped({15}); },
      "moss: tensor \"frontend.window\" has 15 elements, expected 16");

  // Loads one model per entry and expects its message, so the entries must stay independent of
  // each other.
  add.expect_each_refused(load);
}

TEST(MossIndepTest, TypesTheLoadAccepts) {
  // F16 convolution kernels and matrices, any type for the token embedding, a window
  // table of the right length.
  ModelEdits edits;
  // Gate and up of layer 0 are both listed, since a layer whose two matrices differ in type is
  // refused.
  for (const char *t : {"enc.conv.0.weight", "enc.conv.1.weight", "adaptor.fc1.weight", "dec.token_embd.weight",
                        "dec.blocks.0.ffn.gate.weight", "dec.blocks.0.ffn.up.weight"})
    edits.types[t] = GGML_TYPE_F16;
  edits.tensors["frontend.window"] = shaped({16}, 1.0f);
  LogCapture log;
  Loaded l;
  load(l, edits);
  EXPECT_EQ(l.status, 0) << log.dump();
  // A norm is F32 only.
  ModelEdits bad;
  bad.types["enc.final_norm.weight"] = GGML_TYPE_F16;
  Loaded b;
  load(b, bad);
  EXPECT_EQ(b.status, 4);
  // The capture spans both loads, so a count of one also shows that the first load logged no such
  // mismatch.
  EXPECT_EQ(log.count("moss: tensor \"enc.final_norm.weight\" type mismatch"), 1u) << log.dump();
}

// ------------------------------------------------------------------ numbers

void expect_dumps(const std::string &dir, const std::string &kase, const std::vector<DumpCheck> &checks) {
  expect_fixture_dumps(dir, fixture(), "ref." + kase + ".", checks);
}

// The limits widen along the path: the mel input is held to 1e-5, the sum with the position table
// to 1e-4, and the stages after the first block to 2e-4, as float32 error adds up against the
// float64 reference.
const std::vector<DumpCheck> &encoder_checks() {
  static const std::vector<DumpCheck> v = {
      {"enc.mel.in", 1e-5},       {"enc.pos_add.out", 1e-4}, {"enc.block.0.out", 2e-4}, {"enc.block.1.out", 2e-4},
      {"enc.ln_post.out", 2e-4}, {"enc.merge.out", 2e-4},   {"enc.adaptor.out", 2e-4},
  };
  return v;
}

// Token embeddings are plain lookups and get the tightest limit. Once the audio rows are injected,
// the encoder's limit of 2e-4 applies, and the decoder blocks and logits get 1e-3.
const std::vector<DumpCheck> &decoder_checks() {
  static const std::vector<DumpCheck> v = {
      {"dec.token_emb", 1e-6},       {"dec.audio_injected", 2e-4}, {"dec.block.0.out", 1e-3},
      {"dec.block.1.out", 1e-3},     {"dec.out_before_head", 1e-3}, {"dec.logits_raw", 1e-3},
      {"dec.logits_raw.gen8", 1e-3},
  };
  return v;
}

// The stop figures the reference wrote: status, ids, repeat block, kept, truncated at,
// dropped block, dropped count, audio tokens, prompt length.
void expect_stop_lines(const LogCapture &log, const std::string &kase, const char *label) {
  // Status 19 is the repetition stop and 18 the budget stop. With any other status the function
  // checks nothing, so callers can use it for every case. The label tells the single run's lines
  // from those of the batched decode.
  const int kind = stop_field(kase, 0);
  if (kind == 19) {
    EXPECT_TRUE(log.has_line(2, std::string(label) + ": output began repeating a " +
                                    std::to_string(stop_field(kase, 2)) +
                                    "-token block; decode stopped with the repeats dropped (" +
                                    std::to_string(stop_field(kase, 3)) +
                                    " tokens kept). The transcript may be incomplete."))
        << kase << "\n" << log.dump();
  }
  if (kind == 18 && std::string(label) == "moss run") {
    EXPECT_TRUE(log.has_line(2, "moss run: output truncated at " + std::to_string(stop_field(kase, 4)) + " tokens"))
        << kase << "\n" << log.dump();
  }
  if (kind == 18 && stop_field(kase, 5) > 0 && std::string(label) == "moss run") {
    // The stop is logged with the output as it stood, before its repeating tail is cut.
    const std::vector<parlivo::test::LogLine> lines = log.lines();
    // Both positions start at lines.size(), meaning not found, and keep the first match. A missing
    // truncation line therefore fails the comparison below; a missing drop line passes it, but is
    // caught by the has_line() check that follows.
    size_t trunc_at = lines.size(), drop_at = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].text.find("output truncated at") != std::string::npos && trunc_at == lines.size()) trunc_at = i;
      if (lines[i].text.find("at the budget stop") != std::string::npos && drop_at == lines.size()) drop_at = i;
    }
    EXPECT_LT(trunc_at, drop_at) << log.dump();
  }
  if (kind == 18 && stop_field(kase, 5) > 0) {
    EXPECT_TRUE(log.has_line(2, std::string(label) + ": dropped " + std::to_string(stop_field(kase, 6)) +
                                    " tokens of a repeating " + std::to_string(stop_field(kase, 5)) +
                                    "-token block at the budget stop"))
        << kase << "\n" << log.dump();
  }
}

TEST(MossIndepTest, DumpsMatchReference) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  TempDir dumps;
  DumpSwitch on(dumps.path().string());
  LogCapture log;
  // The 32-bit cache is used wherever numbers or texts are compared with the reference.
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  sonaro_status st = run(s.get(), audio("audio_a"));
  EXPECT_EQ(st, stop_field("a", 0)) << log.dump();
  expect_dumps(dumps.path().string(), "a", encoder_checks());
  expect_dumps(dumps.path().string(), "a", decoder_checks());
  // One side is a std::string, so this compares the characters. Where both sides are C strings the
  // tests use EXPECT_STREQ, because EXPECT_EQ would compare the pointers.
  EXPECT_EQ(sonaro_raw_text(s.get()), ref_text("a"));
  // The stages the dumps are described with.
  for (const auto &[name, stage] : std::vector<std::pair<std::string, std::string>>{
           {"enc.mel.in", "frontend.mel.norm"},
           {"enc.block.1.out", "enc.block.last"},
           {"dec.block.1.out", "dec.block.last"},
           {"dec.logits_raw.gen8", "dec.logits_raw.gen"}}) {
    // Each dump has a JSON file beside its data; finding the stage with its quotes rules out a
    // longer name that merely contains it.
    std::ifstream in(dumps.path() / (name + ".json"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\"" + stage + "\""), std::string::npos) << name << ": " << text.str();
  }
}

TEST(MossIndepTest, ProfileLines) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  {
    // The variable takes effect at the run, not when the session opens: the same session gives
    // three different outputs below. It is removed straight after the run, as the environment is
    // shared by the whole process.
    setenv("SONARO_PERF_DEBUG", "1", 1);
    LogCapture log;
    EXPECT_EQ(run(s.get(), audio("audio_a")), stop_field("a", 0));
    unsetenv("SONARO_PERF_DEBUG");
    EXPECT_EQ(log.count("[profile] === MOSS run: mel="), 1u) << log.dump();
    EXPECT_EQ(log.count("(decoder_use_flash=1 encoder_use_flash=1)"), 1u) << log.dump();
    EXPECT_EQ(log.count("[profile] decode: prefill="), 1u) << log.dump();
    // The 60 prompt tokens are 6 for the prefix, 36 for the suffix, 9 audio positions and 9 single
    // digits of time markers.
    EXPECT_EQ(log.count("  T_prompt=60  T_enc=9"), 1u) << log.dump();
    EXPECT_EQ(log.count("[profile] step compute total="), 1u) << log.dump();
    EXPECT_EQ(log.count("[profile] step overhead: input_set total="), 1u) << log.dump();
  }
  {
    // The node-by-node operation profile on request.
    setenv("SONARO_PERF_DEBUG", "ops", 1);
    LogCapture log;
    EXPECT_EQ(run(s.get(), audio("audio_a")), stop_field("a", 0));
    unsetenv("SONARO_PERF_DEBUG");
    EXPECT_EQ(log.count("[profile] ENCODE per-op wall (node-by-node) total="), 1u) << log.dump();
    EXPECT_EQ(log.count("[profile] DECODE per-op wall (node-by-node) total="), 1u) << log.dump();
    // Profiling node by node must not change the decoded text.
    EXPECT_EQ(sonaro_raw_text(s.get()), ref_text("a"));
  }
  {
    LogCapture log;
    EXPECT_EQ(run(s.get(), audio("audio_a")), stop_field("a", 0));
    EXPECT_EQ(log.count("[profile]"), 0u) << log.dump();
  }
}

TEST(MossIndepTest, WithoutFlashAttention) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = open_session_without_flash(l.model.get());
  TempDir dumps;
  {
    // Dumping lasts as long as this object, so the inner block ends it before the next run.
    DumpSwitch on(dumps.path().string());
    EXPECT_EQ(run(s.get(), audio("audio_a")), stop_field("a", 0));
  }
  expect_dumps(dumps.path().string(), "a", encoder_checks());
  expect_dumps(dumps.path().string(), "a", decoder_checks());
  EXPECT_EQ(sonaro_raw_text(s.get()), ref_text("a"));
  // Dumping off: the last-row prefill.
  EXPECT_EQ(run(s.get(), audio("audio_b")), stop_field("b", 0));
  EXPECT_EQ(sonaro_raw_text(s.get()), ref_text("b"));
  // The batch runs one utterance at a time, each as the single run.
  std::vector<float> a = audio("audio_a"), b = audio("audio_b");
  const float *arr[2] = {a.data(), b.data()};
  int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  // The batch call returns 0 even if utterances stop early; their own statuses carry that.
  ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  EXPECT_EQ(sonaro_batch_raw_text(s.get(), 0), ref_text("a"));
  EXPECT_EQ(sonaro_batch_raw_text(s.get(), 1), ref_text("b"));
}

struct TextCase {
  const char *kase;
  const char *pcm;
  ModelEdits edits;
  std::vector<const char *> terms;
};

// Each case pairs an edited model with the recording and hotwords the reference used under the
// same name, so names and settings here have to match the script's.
std::vector<TextCase> text_cases() {
  std::vector<TextCase> v;
  v.push_back({"a", "audio_a", {}, {}});
  v.push_back({"b", "audio_b", {}, {}});
  TextCase plain{"plain", "audio_a", {}, {}};
  plain.edits.flags[kM + "enable_time_marker"] = false;
  v.push_back(plain);
  TextCase m2{"m2", "audio_a", {}, {}};
  // m2 and m3 move the markers apart: 3 tokens a second times 2 seconds is 6 audio tokens for m2,
  // and 1 x 2 = 2 tokens for m3.
  m2.edits.f32[kM + "audio_tokens_per_second"] = 3.0f;
  m2.edits.u32[kM + "time_marker_every_seconds"] = 2;
  v.push_back(m2);
  TextCase m3{"m3", "audio_a", {}, {}};
  m3.edits.u32[kM + "time_marker_every_seconds"] = 2;
  v.push_back(m3);
  // The empty term in the middle belongs to the case: the prompt has to come out as the reference
  // built it from the same three terms.
  v.push_back({"hot", "audio_a", {}, {"ab", "", "cd"}});
  TextCase zh{"hotzh", "audio_a", {}, {"ab"}};
  // Four characters of three UTF-8 bytes each, so the instruction becomes 12 ids, all from bytes
  // of 0x80 and up. write_model() rebuilds the suffix for it.
  zh.edits.str[kM + "prompt_instruction"] = "\xE8\xBD\xAC\xE5\x86\x99\xE9\x9F\xB3\xE9\xA2\x91";
  v.push_back(zh);
  return v;
}

TEST(MossIndepTest, PromptAndTextMatchReference) {
  for (const TextCase &c : text_cases()) {
    SCOPED_TRACE(c.kase);
    Loaded l;
    load(l, c.edits);
    ASSERT_EQ(l.status, 0);
    LogCapture log;
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    sonaro_run_params p = marked_params();
    // An empty list is passed as null with a count of 0. Otherwise the pointer refers to the
    // case's own terms, which outlive the run.
    p.vocabulary = c.terms.empty() ? nullptr : c.terms.data();
    p.n_vocabulary = static_cast<int32_t>(c.terms.size());
    TempDir dumps;
    {
      DumpSwitch on(dumps.path().string());
      EXPECT_EQ(run(s.get(), audio(c.pcm), &p), stop_field(c.kase, 0)) << log.dump();
    }
    // The prompt: the embedded rows are those of its ids.
    const std::vector<float> prompt = values(std::string("ref.") + c.kase + ".prompt");
    EXPECT_EQ(static_cast<int>(prompt.size()), stop_field(c.kase, 8));
    // Embedding rows are looked up by id, so a wrong, missing or shifted prompt token shows in the
    // first dump even if the decoded text happens to agree.
    expect_dumps(dumps.path().string(), c.kase, {{"dec.token_emb", 1e-6}, {"dec.logits_raw", 1e-3}});
    EXPECT_EQ(sonaro_raw_text(s.get()), ref_text(c.kase));
    EXPECT_EQ(sonaro_full_text(s.get()), ref_full(c.kase));
    expect_segments(segments_of(s.get()), ref_segments(c.kase), c.kase);
    const bool marked = values(std::string("ref.") + c.kase + ".marked").at(0) != 0.0f;
    // Segment timestamps were asked for, yet the result reports them only if the transcript really
    // held markers.
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), marked ? SONARO_TIMESTAMPS_SEGMENT : 0);
    // Any nonzero status a reference case has is an early stop of the decode, and the session must
    // flag it as truncated.
    EXPECT_EQ(sonaro_was_truncated(s.get()), stop_field(c.kase, 0) != 0);
    expect_stop_lines(log, c.kase, "moss run");
  }
}

TEST(MossIndepTest, DefaultOptionsZeroTimesAndSpeakers) {
  // Case b's transcript carries a time and a speaker marker.
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  // Without markers in the reference there would be no times or speakers to clear, and the checks
  // below would prove nothing.
  ASSERT_NE(values("ref.b.marked").at(0), 0.0f);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  {
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.timestamps = SONARO_TIMESTAMPS_NONE;
    EXPECT_EQ(run(s.get(), audio("audio_b"), &p), stop_field("b", 0));
    std::vector<Seg> want = ref_segments("b");
    // Clearing the fields does not merge anything: the texts and the split into segments stay as
    // the markers gave them.
    for (Seg &w : want) w.t0 = w.t1 = w.speaker = 0;
    expect_segments(segments_of(s.get()), want, "timestamps none");
    EXPECT_EQ(sonaro_n_speaker_segments(s.get()), 0);
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), 0);
    EXPECT_EQ(sonaro_full_text(s.get()), ref_full("b"));
  }
  {
    // No parameters: the interface hands the run its defaults (automatic timestamps,
    // diarization as the model likes): times stay, speakers go.
    EXPECT_EQ(run(s.get(), audio("audio_b")), stop_field("b", 0));
    std::vector<Seg> want = ref_segments("b");
    for (Seg &w : want) w.speaker = 0;
    expect_segments(segments_of(s.get()), want, "null params");
    EXPECT_EQ(sonaro_n_speaker_segments(s.get()), 0);
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), SONARO_TIMESTAMPS_SEGMENT);
  }
  // Segment timestamps without diarization: times stay, speakers go.
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.timestamps = SONARO_TIMESTAMPS_SEGMENT;
  // Off is stated outright here, while the block above leaves diarization at its default; both
  // must give the same segments.
  p.diarize = SONARO_REQUEST_OFF;
  EXPECT_EQ(run(s.get(), audio("audio_b"), &p), stop_field("b", 0));
  std::vector<Seg> want = ref_segments("b");
  for (Seg &w : want) w.speaker = 0;
  expect_segments(segments_of(s.get()), want, "no diarization");
  EXPECT_EQ(sonaro_n_speaker_segments(s.get()), 0);
  EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), SONARO_TIMESTAMPS_SEGMENT);
}

TEST(MossIndepTest, ChunkedPrefill) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  // Set before the session opens and kept for all three blocks, so the single runs and the batch
  // meet the same 16-token chunk.
  setenv("SONARO_PREFILL_CHUNK", "16", 1);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  {
    LogCapture log;
    EXPECT_EQ(run(s.get(), audio("audio_a")), stop_field("a", 0));
    // 60 / 16 = 3.75, hence 4 chunks, the last one with 12 tokens. The text must equal that of an
    // undivided prefill.
    EXPECT_TRUE(log.has_line(4, "moss prefill: 60 tokens in 4 chunks of 16")) << log.dump();
    EXPECT_EQ(sonaro_raw_text(s.get()), ref_text("a"));
  }
  {
    TempDir dumps;
    LogCapture log;
    {
      DumpSwitch on(dumps.path().string());
      EXPECT_EQ(run(s.get(), audio("audio_b")), stop_field("b", 0));
    }
    EXPECT_TRUE(log.has_line(2,
                             "moss run: T_prompt=69 exceeds the 16-token prefill chunk \xE2\x80\x94 only "
                             "dec.logits_raw is dumped (per-chunk hidden states have no single-shot counterpart)"))
        << log.dump();
    expect_dumps(dumps.path().string(), "b", {{"dec.logits_raw", 1e-3}});
    // An empty read means the dump was not written. The new directory matters: a file left by
    // another run would hide that.
    EXPECT_TRUE(parlivo::test::read_dump_f32(dumps.path().string(), "dec.block.0.out").empty());
    EXPECT_EQ(sonaro_raw_text(s.get()), ref_text("b"));
  }
  {
    // A batch whose prompts exceed the chunk runs serially.
    LogCapture log;
    std::vector<float> a = audio("audio_a"), b = audio("audio_b");
    const float *arr[2] = {a.data(), b.data()};
    int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0);
    EXPECT_TRUE(log.has_line(4,
                             "moss run_batch: utterance 0 needs 60 prompt tokens (> 16) \xE2\x80\x94 running the "
                             "batch serially so prefill can chunk"))
        << log.dump();
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    EXPECT_EQ(sonaro_batch_raw_text(s.get(), 0), ref_text("a"));
    EXPECT_EQ(sonaro_batch_raw_text(s.get(), 1), ref_text("b"));
  }
  unsetenv("SONARO_PREFILL_CHUNK");
}

// ------------------------------------------------------------------ run edges

TEST(MossIndepTest, ContextCap) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  std::vector<float> a = audio("audio_a");  // 60 prompt tokens
  {
    LogCapture log;
    // 60 + 256 = 316, so a context of 315 is one position short.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 315, SONARO_KV_F32);
    EXPECT_EQ(run(s.get(), a), SONARO_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has_line(3, "moss run: input too long \xE2\x80\x94 60 prompt + 256 generation exceed the "
                                "315-token context."))
        << log.dump();
    // A refused run leaves an empty result behind, not a null text.
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
  }
  {
    // One position more: a budget of exactly 256, which this decode does not reach.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 316, SONARO_KV_F32);
    EXPECT_EQ(run(s.get(), a), stop_field("a", 0));
    EXPECT_EQ(sonaro_raw_text(s.get()), ref_text("a"));
  }
}

TEST(MossIndepTest, ChunksTheEncoderCannotTakeAreRefusedAtLoad) {
  // Every chunk is padded to the full length, so its frame count is the file's: a
  // count the encoder would refuse in every run is refused when the file loads.
  {
    // 168-sample chunks: 22 frames, 21 after the per-utterance trim.
    Loaded l;
    ModelEdits e;
    // 168 / 8 + 1 = 22 frames, less one is 21, which is both odd and above 20. The usual 160
    // samples give 20 frames, exactly twice the encoder's 10 positions.
    e.u32[kFe + "n_samples"] = 168;
    LogCapture log;
    load(l, e);
    EXPECT_EQ(l.status, SONARO_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has_line(3, "moss: a chunk of 168 samples gives 21 mel frames; the encoder needs an even count "
                                "of at most 20"))
        << log.dump();
  }
  {
    Loaded l;
    ModelEdits e;
    e.u32[kM + "encoder.max_source_positions"] = 9;
    // The table shrinks along with the key. Left at 10 rows it would not fit the key, and the load
    // could be refused for its shape instead of the frame count, 20 against 2 x 9 = 18.
    e.tensors["enc.pos_emb.weight"] = shaped({8, 9});
    LogCapture log;
    load(l, e);
    EXPECT_EQ(l.status, SONARO_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has_line(3, "moss: a chunk of 160 samples gives 20 mel frames; the encoder needs an even count "
                                "of at most 18"))
        << log.dump();
  }
}

TEST(MossIndepTest, OptionsTheInterfaceRefuses) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> a = audio("audio_a");
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  // Words are finer than the segment level the model reports as its limit.
  p.timestamps = SONARO_TIMESTAMPS_WORD;
  EXPECT_EQ(run(s.get(), a, &p), SONARO_ERR_UNSUPPORTED_TIMESTAMPS);
  sonaro_run_params t;
  sonaro_run_params_default(&t);
  t.task = SONARO_TASK_TRANSLATE;
  // A target language is given so that the task itself is what gets refused.
  t.target_language = "ro";
  EXPECT_EQ(run(s.get(), a, &t), SONARO_ERR_UNSUPPORTED_TASK);
  // A prompt text is dropped (no context prompt); the language is not read.
  sonaro_run_params q = marked_params();
  q.prompt = "ignored";
  q.language = nullptr;
  EXPECT_EQ(run(s.get(), a, &q), stop_field("a", 0));
  EXPECT_EQ(sonaro_raw_text(s.get()), ref_text("a"));
  // A control token among the hotwords.
  const char *terms[1] = {"<|im_end|>"};
  sonaro_run_params h = marked_params();
  h.vocabulary = terms;
  h.n_vocabulary = 1;
  EXPECT_EQ(run(s.get(), a, &h), SONARO_ERR_INVALID_ARGUMENT);
}

TEST(MossIndepTest, HotwordsBeyondTheBudgetAreDropped) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  // 320 positions: 320 - 256 - 60 = 4 tokens for the terms; the first one needs 8.
  SessionPtr s = parlivo::test::open_session(l.model.get(), 320, SONARO_KV_F32);
  const char *terms[2] = {"abcdefgh", "ab"};
  sonaro_run_params p = marked_params();
  p.vocabulary = terms;
  p.n_vocabulary = 2;
  LogCapture log;
  EXPECT_EQ(run(s.get(), audio("audio_a"), &p), stop_field("a", 0));
  // Both terms go, though the second has only two letters: a later, shorter term is not kept in
  // place of the one that did not fit.
  EXPECT_EQ(log.count("dropped 2 of 2 vocabulary terms"), 1u) << log.dump();
  EXPECT_EQ(log.count("(prompt budget: 4 tokens)"), 1u) << log.dump();
  // With no term left the prompt is the plain one, so the text is that of case a.
  EXPECT_EQ(sonaro_raw_text(s.get()), ref_text("a"));
}

// ------------------------------------------------------------------ scripted decodes

struct ScriptCase {
  const char *what;
  std::vector<std::string> pieces;  // followed by the end of text
  std::string raw;
  std::string full;
  std::vector<Seg> segments;  // with diarization on and segment timestamps
  int64_t duration;           // of the recording used
};

TEST(MossIndepTest, MarkedTranscripts) {
  std::vector<float> a = audio("audio_a");
  // Shorter than every nonzero time in the scripts below, so a last segment without a closing time
  // cannot simply end with the recording when it starts after it.
  const int64_t dur = static_cast<int64_t>(a.size()) * 1000 / 16000;  // 16 ms
  const std::vector<ScriptCase> cases = {
      {"two speakers",
       {"[0.00][S1]good morning", "[1.52][S2]hi there", "[2.80]"},
       "[0.00][S1]good morning[1.52][S2]hi there[2.80]",
       "good morning hi there",
       {{"good morning", 0, 1520, 1}, {"hi there", 1520, 2800, 2}},
       dur},
      {"speakers without times",
       {"[S1]hello", "[S2]bye"},
       "[S1]hello[S2]bye",
       "hello bye",
       {{"hello", 0, 0, 1}, {"bye", 0, dur, 2}},
       dur},
      {"leading text",
       {"intro [1.0][S1]text"},
       "intro [1.0][S1]text",
       "intro text",
       {{"intro", 0, 1000, 0}, {"text", 1000, 1000, 1}},
       dur},
      {"two times before a speaker",
       {"[1.0][2.0][S1]a"},
       "[1.0][2.0][S1]a",
       "[1.0] a",
       {{"[1.0]", 0, 2000, 0}, {"a", 2000, 2000, 1}},
       dur},
      {"end before start", {"[5][S1]a[3]"}, "[5][S1]a[3]", "a", {{"a", 5000, 5000, 1}}, dur},
      {"blank segment",
       {"[1][S1]   ", "[2][S2]b"},
       "[1][S1]   [2][S2]b",
       "b",
       {{"", 1000, 2000, 1}, {"b", 2000, 2000, 2}},
       dur},
      {"no markers", {"[x][S0][1.][s1]"}, "[x][S0][1.][s1]", "[x][S0][1.][s1]", {{"[x][S0][1.][s1]", 0, dur, 0}},
       dur},
  };
  for (const ScriptCase &c : cases) {
    SCOPED_TRACE(c.what);
    ModelEdits e;
    std::vector<int32_t> chain;
    // Every piece must be in the helper's list. With the end of text and the suffix's last id the
    // longest chain here has 5 tokens, within the 8 allowed.
    for (const auto &pc : c.pieces) chain.push_back(script_id(pc));
    chain.push_back(kEos);
    e.script = chain;
    Loaded l;
    load(l, e);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    sonaro_run_params p = marked_params();
    LogCapture log;
    EXPECT_EQ(run(s.get(), a, &p), 0) << log.dump();
    EXPECT_EQ(sonaro_raw_text(s.get()), c.raw);
    EXPECT_EQ(sonaro_full_text(s.get()), c.full);
    expect_segments(segments_of(s.get()), c.segments, c.what);
    // Only the case without markers gives a single segment with speaker 0, so this tells it from
    // the others.
    const bool marked = c.segments.size() != 1 || c.segments[0].speaker != 0;
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), marked ? SONARO_TIMESTAMPS_SEGMENT : 0);
    // Speaker segments: one per marked segment, without the leading text.
    size_t n_marked = 0;
    for (const Seg &sg : c.segments) n_marked += sg.speaker != 0 ? 1 : 0;
    EXPECT_EQ(sonaro_n_speaker_segments(s.get()), marked ? static_cast<int>(n_marked) : 0);
    if (marked && n_marked > 0) {
      sonaro_speaker_segment sp;
      sonaro_speaker_segment_default(&sp);
      ASSERT_EQ(sonaro_get_speaker_segment(s.get(), 0, &sp), 0);
      // Leading text can only stand at the front, so the first marked segment follows it: with 2
      // segments and 1 marked, index 2 - 1 = 1.
      const Seg &first = c.segments[c.segments.size() - n_marked];
      EXPECT_EQ(sp.t0_ms, first.t0);
      EXPECT_EQ(sp.t1_ms, first.t1);
      EXPECT_EQ(sp.speaker_id, first.speaker);
      // A speaker taken from a marker has no score, and NaN says so; EXPECT_EQ could not test
      // this, as NaN differs from itself.
      EXPECT_TRUE(std::isnan(sp.score));
    }
    EXPECT_FALSE(sonaro_was_truncated(s.get()));
  }
}

TEST(MossIndepTest, ScriptedBatchKeepsEachTranscript) {
  ModelEdits e;
  e.script = std::vector<int32_t>{script_id("[S1]hello"), script_id("[S2]bye"), kEos};
  Loaded l;
  load(l, e);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> a = audio("audio_a"), b = audio("audio_b");
  const float *arr[2] = {a.data(), b.data()};
  int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  sonaro_run_params p = marked_params();
  ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, &p), 0);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  for (int u = 0; u < 2; ++u) {
    // The script lives in the weights, so both utterances decode to the same text. Only the end of
    // the last segment depends on the recording, and it must use the utterance's own length.
    const int64_t dur = static_cast<int64_t>(ns[u]) * 1000 / 16000;
    EXPECT_EQ(sonaro_batch_status(s.get(), u), 0);
    EXPECT_STREQ(sonaro_batch_raw_text(s.get(), u), "[S1]hello[S2]bye");
    EXPECT_STREQ(sonaro_batch_full_text(s.get(), u), "hello bye");
    expect_segments(batch_segments_of(s.get(), u), {{"hello", 0, 0, 1}, {"bye", 0, dur, 2}}, "batch");
    EXPECT_EQ(sonaro_batch_n_speaker_segments(s.get(), u), 2);
    EXPECT_EQ(sonaro_batch_result_timestamp_kind(s.get(), u), SONARO_TIMESTAMPS_SEGMENT);
  }
}

TEST(MossIndepTest, FirstTokenEndOfText) {
  ModelEdits e;
  // The embedding makes the end of text follow the suffix directly, so the decode produces no text
  // token.
  e.script = std::vector<int32_t>{kEos};
  Loaded l;
  load(l, e);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> a = audio("audio_a");
  LogCapture log;
  EXPECT_EQ(run(s.get(), a), 0) << log.dump();
  EXPECT_STREQ(sonaro_full_text(s.get()), "");
  EXPECT_STREQ(sonaro_raw_text(s.get()), "");
  // An empty transcript is still a success with one segment, which covers the whole recording; a
  // refused run has none.
  ASSERT_EQ(sonaro_n_segments(s.get()), 1);
  sonaro_segment seg;
  sonaro_segment_default(&seg);
  ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), 0);
  EXPECT_STREQ(seg.text, "");
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(a.size()) * 1000 / 16000);
  EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), 0);
  EXPECT_FALSE(sonaro_was_truncated(s.get()));
}

TEST(MossIndepTest, RepetitionStop) {
  ModelEdits e;
  // With nothing after it, the piece follows itself for as long as the decode runs, and no end of
  // text comes.
  e.script = std::vector<int32_t>{script_id(" x")};
  Loaded l;
  load(l, e);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> a = audio("audio_a"), b = audio("audio_b");
  {
    LogCapture log;
    EXPECT_EQ(run(s.get(), a), SONARO_ERR_OUTPUT_REPETITION);
    EXPECT_TRUE(log.has_line(2,
                             "moss run: output began repeating a 1-token block; decode stopped with the repeats "
                             "dropped (1 tokens kept). The transcript may be incomplete."))
        << log.dump();
    // The repetition stop replaces the budget's message, yet the session still counts as
    // truncated. The text kept is returned along with the error status.
    EXPECT_EQ(log.count("output truncated"), 0u) << log.dump();
    EXPECT_STREQ(sonaro_raw_text(s.get()), " x");
    EXPECT_STREQ(sonaro_full_text(s.get()), " x");
    EXPECT_TRUE(sonaro_was_truncated(s.get()));
  }
  {
    LogCapture log;
    const float *arr[2] = {a.data(), b.data()};
    int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0);
    // Counted twice, once for each utterance.
    EXPECT_EQ(log.count("batched decode: output began repeating a 1-token block; decode stopped with the repeats "
                        "dropped (1 tokens kept). The transcript may be incomplete."),
              2u)
        << log.dump();
    for (int u = 0; u < 2; ++u) {
      EXPECT_EQ(sonaro_batch_status(s.get(), u), SONARO_ERR_OUTPUT_REPETITION);
      EXPECT_STREQ(sonaro_batch_raw_text(s.get(), u), " x");
    }
  }
}

TEST(MossIndepTest, AbortDuringDecoding) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::atomic<int> calls{0};
  // The first poll comes before any work; the second after the first decoding step.
  sonaro_set_abort_callback(
      s.get(), [](void *u) -> bool { return static_cast<std::atomic<int> *>(u)->fetch_add(1) >= 1; }, &calls);
  EXPECT_EQ(run(s.get(), audio("audio_a")), SONARO_ERR_ABORTED);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  EXPECT_STREQ(sonaro_full_text(s.get()), "");
  EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  // Exactly two calls: after the callback has asked for the abort it is not polled again.
  EXPECT_EQ(calls.load(), 2);
  // Aborted before the first utterance of a batch: no result.
  calls = 0;
  // Replaces the counting callback; this one ignores its argument, hence the null user pointer.
  sonaro_set_abort_callback(s.get(), [](void *) -> bool { return true; }, nullptr);
  std::vector<float> a = audio("audio_a");
  const float *arr[2] = {a.data(), a.data()};
  int ns[2] = {static_cast<int>(a.size()), static_cast<int>(a.size())};
  EXPECT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), SONARO_ERR_ABORTED);
  // The interface gives every utterance the aborted status.
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  EXPECT_EQ(sonaro_batch_status(s.get(), 0), SONARO_ERR_ABORTED);
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_ABORTED);
  EXPECT_STREQ(sonaro_batch_full_text(s.get(), 0), "");
}

// ------------------------------------------------------------------ batch

TEST(MossIndepTest, BatchMatchesReference) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> a = audio("audio_a"), b = audio("audio_b");
  std::vector<float> none;
  // Utterance 1 has a length but no data, and utterance 3 has no samples. Both are invalid and sit
  // among valid ones, so a result stored under the wrong index would show.
  const float *arr[4] = {a.data(), nullptr, b.data(), none.data()};
  int ns[4] = {static_cast<int>(a.size()), 100, static_cast<int>(b.size()), 0};
  sonaro_run_params p = marked_params();
  for (int pass = 0; pass < 2; ++pass) {  // the second batch reuses the batched cache
    LogCapture log;
    ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 4, &p), 0) << log.dump();
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 4);
    const char *kases[2] = {"batch_a", "batch_b"};
    for (int k = 0; k < 2; ++k) {
      // The valid utterances are 0 and 2.
      const int u = k * 2;
      EXPECT_EQ(sonaro_batch_status(s.get(), u), stop_field(kases[k], 0)) << u;
      EXPECT_EQ(sonaro_batch_raw_text(s.get(), u), ref_text(kases[k])) << u;
      EXPECT_EQ(sonaro_batch_full_text(s.get(), u), ref_full(kases[k])) << u;
      expect_segments(batch_segments_of(s.get(), u), ref_segments(kases[k]), kases[k]);
      expect_stop_lines(log, kases[k], "batched decode");
      sonaro_timings t;
      sonaro_timings_default(&t);
      ASSERT_EQ(sonaro_batch_get_timings(s.get(), u, &t), 0);
      // Utterances decoded together have no times of their own, so all three stay 0. Other tests
      // rely on this: an encode time above 0 shows that the serial path ran.
      EXPECT_EQ(t.mel_ms, 0.0f);
      EXPECT_EQ(t.encode_ms, 0.0f);
      EXPECT_EQ(t.decode_ms, 0.0f);
      EXPECT_EQ(sonaro_batch_n_words(s.get(), u), 0);
      EXPECT_EQ(sonaro_batch_n_tokens(s.get(), u), 0);
    }
    for (int u : {1, 3}) {
      // An invalid utterance gets its own status and an empty result, while the call as a whole
      // still returns 0.
      EXPECT_EQ(sonaro_batch_status(s.get(), u), SONARO_ERR_INVALID_ARGUMENT) << u;
      EXPECT_STREQ(sonaro_batch_full_text(s.get(), u), "");
      EXPECT_EQ(sonaro_batch_n_segments(s.get(), u), 0);
    }
  }
  // A single run after the batches reads as the reference.
  EXPECT_EQ(run(s.get(), a, &p), stop_field("a", 0));
  EXPECT_EQ(sonaro_raw_text(s.get()), ref_text("a"));
}

TEST(MossIndepTest, BatchEdges) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  std::vector<float> a = audio("audio_a"), b = audio("audio_b");
  {
    // Every utterance invalid: 0, one empty result each.
    SessionPtr s = parlivo::test::open_session(l.model.get());
    const float *arr[2] = {nullptr, nullptr};
    int ns[2] = {10, 10};
    EXPECT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    EXPECT_EQ(sonaro_batch_status(s.get(), 0), 1);
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), 1);
  }
  {
    // 320 positions: b's 69-token prompt leaves fewer than 256 and gets 17 silently.
    LogCapture log;
    SessionPtr s = parlivo::test::open_session(l.model.get(), 320, SONARO_KV_F32);
    // The utterance that does not fit comes first, 69 + 256 = 325 against 320, so its failure must
    // not disturb the next one, whose 316 positions fit.
    const float *arr[2] = {b.data(), a.data()};
    int ns[2] = {static_cast<int>(b.size()), static_cast<int>(a.size())};
    EXPECT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    EXPECT_EQ(sonaro_batch_status(s.get(), 0), SONARO_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(log.count("input too long"), 0u) << log.dump();
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), stop_field("a", 0));
    EXPECT_EQ(sonaro_batch_raw_text(s.get(), 1), ref_text("a"));
  }
  {
    // One utterance: the serial path gives the single run's result and timings.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    const float *arr[1] = {a.data()};
    int ns[1] = {static_cast<int>(a.size())};
    EXPECT_EQ(sonaro_run_batch(s.get(), arr, ns, 1, nullptr), 0);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 1);
    EXPECT_EQ(sonaro_batch_status(s.get(), 0), stop_field("a", 0));
    EXPECT_EQ(sonaro_batch_raw_text(s.get(), 0), ref_text("a"));
    sonaro_timings t;
    sonaro_timings_default(&t);
    ASSERT_EQ(sonaro_batch_get_timings(s.get(), 0, &t), 0);
    EXPECT_GT(t.encode_ms, 0.0f);
  }
  {
    // A budget stop in the batched decode: the repeating tail is cut as in the single run.
    Loaded m3;
    ModelEdits e;
    e.u32[kM + "time_marker_every_seconds"] = 2;
    load(m3, e);
    ASSERT_EQ(m3.status, 0);
    SessionPtr s = parlivo::test::open_session(m3.model.get(), 0, SONARO_KV_F32);
    const float *arr[2] = {a.data(), a.data()};
    int ns[2] = {static_cast<int>(a.size()), static_cast<int>(a.size())};
    LogCapture log;
    EXPECT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    for (int u = 0; u < 2; ++u) {
      // Both utterances use the same recording and must match the single run's case, cut included;
      // the log line counted below appears once for each.
      EXPECT_EQ(sonaro_batch_status(s.get(), u), stop_field("m3", 0));
      EXPECT_EQ(sonaro_batch_raw_text(s.get(), u), ref_text("m3"));
    }
    EXPECT_EQ(log.count("batched decode: dropped " + std::to_string(stop_field("m3", 6)) + " tokens of a repeating " +
                        std::to_string(stop_field("m3", 5)) + "-token block at the budget stop"),
              2u)
        << log.dump();
  }
  {
    // Hotwords in a batch: the same suffix for every utterance.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    const char *terms[3] = {"ab", "", "cd"};
    sonaro_run_params p = marked_params();
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    const float *arr[2] = {a.data(), a.data()};
    int ns[2] = {static_cast<int>(a.size()), static_cast<int>(a.size())};
    EXPECT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, &p), 0);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    for (int u = 0; u < 2; ++u) {
      // The reference case for a single run with these terms holds for the batch too.
      EXPECT_EQ(sonaro_batch_status(s.get(), u), stop_field("hot", 0));
      EXPECT_EQ(sonaro_batch_raw_text(s.get(), u), ref_text("hot"));
    }
  }
}

TEST(MossIndepTest, HotwordsThatDoNotFitTheLongestUtteranceRunTheBatchSerially) {
  // 19 terms of 10 tokens: 190 term tokens. Beside a's plain prompt there is room for
  // 512 - 256 - 24 - 36 = 196, beside b's only 187: the batch runs utterance by
  // utterance, each as its single run (which logs its own outcome).
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  // The term pointers refer to these strings, so the vector must not change or go away before the
  // last run.
  std::vector<std::string> store(19, "abcdefghij");
  std::vector<const char *> terms;
  for (const auto &t : store) terms.push_back(t.c_str());
  sonaro_run_params p = marked_params();
  p.vocabulary = terms.data();
  p.n_vocabulary = static_cast<int32_t>(terms.size());
  std::vector<float> a = audio("audio_a"), b = audio("audio_b");
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<sonaro_status> single;
  std::vector<std::string> single_text;
  {
    // A capture of its own keeps the log lines of the single runs out of the count made after the
    // batch.
    LogCapture log;
    for (const auto *pcm : {&a, &b}) {
      single.push_back(run(s.get(), *pcm, &p));
      single_text.push_back(sonaro_raw_text(s.get()));
    }
  }
  LogCapture log;
  const float *arr[2] = {a.data(), b.data()};
  int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, &p), 0);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  for (int u = 0; u < 2; ++u) {
    EXPECT_EQ(sonaro_batch_status(s.get(), u), single[static_cast<size_t>(u)]) << u;
    EXPECT_EQ(sonaro_batch_raw_text(s.get(), u), single_text[static_cast<size_t>(u)]) << u;
    sonaro_timings t;
    sonaro_timings_default(&t);
    ASSERT_EQ(sonaro_batch_get_timings(s.get(), u, &t), 0);
    // An encode time above 0 shows that each utterance was run on its own, as batched decoding
    // reports 0.
    EXPECT_GT(t.encode_ms, 0.0f) << u;
  }
  // b's single run cannot keep every term.
  EXPECT_EQ(log.count("vocabulary terms (prompt budget: 187 tokens)"), 1u) << log.dump();
}

}  // namespace
