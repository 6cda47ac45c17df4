// granite_speech against the independent float64 reference
// (tools/reference/granite_speech_indep_ref.py): the tensors of a run through the debug
// dumps, the decoded text and stop of the reference's cases, the prompt of every task
// (read back from the gathered embedding rows), the load's facts and refusals, scripted
// decodes (word timestamps, speaker turns, end of text first, repetition, budget stop,
// transcript prefix) and the batch paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "indep_model_helper.h"
#include "support/indep_test.h"

namespace {

using namespace granite_indep;
using namespace parlivo::test::indep;
using parlivo::test::indep::run;  // beside the run with parameters below

// UTF-8 bytes of the em dash that the library's messages contain. The log checks compare complete
// lines, so a plain hyphen in its place would not match.
const std::string kDash = "\xE2\x80\x94";

// Leaves the outcome in l.status instead of asserting on it, so the same function serves the tests
// that need a working model and the refusal table, which expects the load to fail. With the
// default argument the model is the unedited fixture.
void load(Loaded &l, const ModelEdits &edits = {}) { load_edited(l, edits); }

std::vector<float> audio(const char *name = "audio") { return values(name); }

// Reads one number of a reference case's stop record. Field 0 is the status the run must return
// and field 1 the length of the repeating block, used when that status is 19. The values are
// stored as floats, hence the cast; at() throws on a record that is too short instead of reading
// past it.
int stop_field(const std::string &kase, int i) { return static_cast<int>(values("ref." + kase + ".stop").at(i)); }

// Parameters as the library's own initialiser leaves them. A test changes just the fields it is
// about, so a new field in the struct needs no change here.
sonaro_run_params defaults() {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  return p;
}

// Overload for runs with explicit parameters; the two-argument run of the test support stays
// visible through the using declaration above. The samples are borrowed for the duration of the
// call, and the length is narrowed to the int the interface takes.
sonaro_status run(sonaro_session *s, const std::vector<float> &pcm, const sonaro_run_params *p) {
  return sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), p);
}

// Builds the full text of the repetition warning. who is "granite run" for a single or serial
// decode and "batched decode" for the batched one; block is the length of the repeating block in
// tokens, and kept the number of tokens left after the repeats are cut.
std::string repetition_line(const char *who, int block, int kept) {
  return std::string(who) + ": output began repeating a " + std::to_string(block) +
         "-token block; decode stopped with the repeats dropped (" + std::to_string(kept) +
         " tokens kept). The transcript may be incomplete.";
}

// Guards the other tests against a missing or mismatched fixture. The embedding table has one row
// per token, counted by ne[1], so it must agree with the vocabulary; reading prompt ids back from
// embedding rows depends on that pairing.
TEST(GraniteIndepTest, FixtureIsPresent) {
  ASSERT_FALSE(fixture().empty());
  EXPECT_TRUE(fixture().count("ref.main.enc.out"));
  EXPECT_EQ(static_cast<int64_t>(vocabulary().size()), fixture().at("dec.token_embd.weight").ne[1]);
}

// ------------------------------------------------------------------ load

TEST(GraniteIndepTest, LoadFacts) {
  // Declared before the load so that the messages of the load itself are captured and can be
  // printed when the status is wrong.
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  sonaro_model *m = l.model.get();
  sonaro_capabilities caps;
  // A fatal assertion inside a helper returns from the helper alone. The wrapper stops this test
  // as well, since the checks below read the caps that the helper fills in.
  ASSERT_NO_FATAL_FAILURE(expect_model_facts(
      m, {"granite_speech", "granite-speech",
          {SONARO_FEATURE_DIARIZATION, SONARO_FEATURE_VOCABULARY, SONARO_FEATURE_TRANSCRIPT_PREFIX},
          {SONARO_FEATURE_INSTRUCT}},
      caps));
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamps, SONARO_TIMESTAMPS_WORD);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.streaming, 0);
  // ((768 - 320) / 3) windows of 6 encoder frames of 2 hops of 32 samples.
  EXPECT_EQ(caps.max_audio_ms, (448 / 3) * 6 * 32 * 2000 / 16000);

  // kv 0 and kv 1 differ in the cache element: 2 bytes for 0, 4 bytes for 1. A requested context
  // of 0 positions gives the model's own maximum, 768.
  for (int kv : {0, 1}) {
    SessionPtr s = parlivo::test::open_session(m, 0, kv);
    ASSERT_TRUE(s);
    sonaro_session_limits lim;
    sonaro_session_limits_default(&lim);
    ASSERT_EQ(sonaro_session_get_limits(s.get(), &lim), 0);
    EXPECT_EQ(lim.n_ctx, 768u);
    // 8 ms of audio per audio token: (6 / 3) x 2 x 32 x 1000 / 16000.
    EXPECT_EQ(lim.max_audio_ms, (768 - 64 - 256) * 8);
    // Cache size is positions times values per position times bytes per value. 2 x 2 x 2 x 18 =
    // 144 values, where 18 is the head width (72 / 4 heads), so 768 positions take 442368 bytes at
    // 4 bytes each and 221184 at 2.
    EXPECT_EQ(lim.kv_bytes, 768 * (2 * 2 * 2 * 18) * (kv == 1 ? 4 : 2)) << "kv_type " << kv;
  }
  // A context below the maximum is taken as requested, and the audio limit shrinks with it: (600 -
  // 64 - 256) x 8 = 2240 ms, against 3584 ms for 768 positions. The session limit counts single
  // audio tokens, so it can exceed the model's 3576 ms, which is rounded down to whole windows.
  SessionPtr s = parlivo::test::open_session(m, 600, 1);
  ASSERT_TRUE(s);
  sonaro_session_limits lim;
  sonaro_session_limits_default(&lim);
  ASSERT_EQ(sonaro_session_get_limits(s.get(), &lim), 0);
  EXPECT_EQ(lim.n_ctx, 600u);
  EXPECT_EQ(lim.max_audio_ms, (600 - 64 - 256) * 8);
}

// Models that differ from the fixture in one respect and must still load. Each row states the
// facts expected to follow from its edit, and the loop at the end opens a session too, so the
// context length is checked where it takes effect.
TEST(GraniteIndepTest, LoadVariants) {
  const std::string g = "stt.granite.";
  struct Case {
    const char *what;
    ModelEdits edits;
    const char *variant;
    int timestamps;
    int64_t max_audio_ms;
    uint32_t limits_ctx;
  };
  std::vector<Case> cases;
  // Builds the row with empty edits first and lets the callback change them in place, so a row
  // names just its difference from the fixture.
  auto add = [&](const char *what, auto edit, const char *variant, int ts, int64_t max_ms, uint32_t ctx) {
    Case c{what, {}, variant, ts, max_ms, ctx};
    edit(c.edits);
    cases.push_back(std::move(c));
  };
  // The fixture's limit: 448 / 3 = 149 whole windows, and 149 x 6 x 32 x 2000 / 16000 = 3576 ms.
  // The integer division has to come first, because a partly filled context window adds no audio.
  const int64_t full = (448 / 3) * 6 * 32 * 2000 / 16000;
  add("variant key", [](ModelEdits &e) { e.str["stt.variant"] = "tiny"; }, "tiny", 3, full, 768u);
  // False and absent must give the same result: the model loads and reports timestamp kind 0. A
  // capability that is not declared is taken as not present.
  add("no word timestamps", [](ModelEdits &e) { e.flags["stt.capability.word_timestamps"] = false; },
      "granite-speech", 0, full, 768u);
  add("no word-timestamps key", [](ModelEdits &e) { e.drop_keys.insert("stt.capability.word_timestamps"); },
      "granite-speech", 0, full, 768u);
  // 320 positions are used up by the reserve of 64 for the prompt and 256 for the output. The
  // window count becomes (320 - 320) / 3 = 0, so the limit is 0 ms, yet the model loads and its
  // sessions report 320 positions.
  add("context of 320", [&](ModelEdits &e) { e.u32[g + "decoder.max_position_embeddings"] = 320; },
      "granite-speech", 3, 0, 320u);
  // The role pieces are optional, unlike the pad and audio pieces, whose absence is a refusal.
  // PromptsOfTheTasks covers the prompt form used without them.
  add("no role pieces", [](ModelEdits &e) {
        e.drop_pieces = {"<|start_of_role|>", "<|end_of_role|>"};
      },
      "granite-speech", 3, full, 768u);
  add("tied embeddings", [](ModelEdits &e) { e.tied = true; }, "granite-speech", 3, full, 768u);
  // With no concatenated layers the encoder output is 16 x (1 + 0) = 16 wide instead of 32. The
  // header value and the cross-attention key and value matrices of both projector blocks have to
  // be narrowed together, or the load would be refused for a width or shape mismatch.
  add("empty concatenation list", [](ModelEdits &e) {
        e.drop_keys.insert("stt.granite.encoder.cat_hidden_layers");
        e.u32["stt.granite.projector.encoder_hidden_size"] = 16;
        e.tensors["proj.qformer.blocks.0.cross_attn.k.weight"] = shaped({16, 16});
        e.tensors["proj.qformer.blocks.0.cross_attn.v.weight"] = shaped({16, 16});
        e.tensors["proj.qformer.blocks.1.cross_attn.k.weight"] = shaped({16, 16});
        e.tensors["proj.qformer.blocks.1.cross_attn.v.weight"] = shaped({16, 16});
      },
      "granite-speech", 3, full, 768u);
  // The feed-forward gate and up matrices may be F16 as long as both are. The refusal table
  // changes just one of them and expects the mismatch message.
  add("gate and up both F16", [](ModelEdits &e) {
        for (const char *t : {"dec.blocks.1.ffn.gate.weight", "dec.blocks.1.ffn.up.weight"}) e.types[t] = GGML_TYPE_F16;
      },
      "granite-speech", 3, full, 768u);
  // A new model and log per row, so no edit carries over into the next. The row's name is added to
  // the failure messages because the assertions share the same lines.
  for (const Case &c : cases) {
    LogCapture log;
    Loaded l;
    load(l, c.edits);
    ASSERT_EQ(l.status, 0) << c.what << "\n" << log.dump();
    EXPECT_STREQ(sonaro_model_variant(l.model.get()), c.variant) << c.what;
    sonaro_capabilities caps;
    sonaro_capabilities_default(&caps);
    ASSERT_EQ(sonaro_model_get_capabilities(l.model.get(), &caps), 0);
    EXPECT_EQ(caps.timestamps, c.timestamps) << c.what;
    EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms) << c.what;
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, 1);
    ASSERT_TRUE(s) << c.what;
    sonaro_session_limits lim;
    sonaro_session_limits_default(&lim);
    ASSERT_EQ(sonaro_session_get_limits(s.get(), &lim), 0);
    EXPECT_EQ(lim.n_ctx, c.limits_ctx) << c.what;
  }
}

// Each row breaks one thing and gives the complete message the load must end with. The numbers
// inside the messages come from the fixture, so a change to the fixture's sizes has to be carried
// into these strings.
TEST(GraniteIndepTest, LoadRefusals) {
  const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.",
                    fe = "stt.frontend.";
  // Calling add stores a row and loads nothing yet; the loads happen in expect_each_refused at the
  // end of the test.
  RefusalTable<ModelEdits> add;
  add("no pad piece", [](ModelEdits &s) { s.drop_pieces = {"<|pad|>"}; },
      "granite: tokenizer missing required piece \"<|pad|>\"");
  add("no audio piece", [](ModelEdits &s) { s.drop_pieces = {"<|audio|>"}; },
      "granite: tokenizer missing required piece \"<|audio|>\"");
  // Changes the header value alone. The tokenizer still has 280 pieces, so the two counts
  // disagree, and this is found from the header without reaching the tensor shapes.
  add("vocab size", [&](ModelEdits &s) { s.u32[d + "vocab_size"] = 300; },
      "granite: tokenizer vocab (280) != decoder vocab_size (300)");
  add("no eos", [](ModelEdits &s) { s.eos_key = false; }, "granite: tokenizer has no eos_token_id");
  add("encoder layers 0", [&](ModelEdits &s) { s.u32[e + "n_layers"] = 0; },
      "granite: encoder hparams must be positive");
  add("encoder context 0", [&](ModelEdits &s) { s.u32[e + "context_size"] = 0; },
      "granite: encoder hparams must be positive");
  // Head count times head width must equal the hidden width: 4 x 8 = 32, not 16. The fixture's
  // head width of 8 therefore fits with 2 heads.
  add("encoder heads", [&](ModelEdits &s) { s.u32[e + "n_heads"] = 4; },
      "granite: encoder n_heads * head_dim (4 * 8) != hidden (16)");
  // The attention context may equal the number of relative positions, 8, but not exceed it; 9 is
  // the first value over the bound.
  add("context above positions", [&](ModelEdits &s) { s.u32[e + "context_size"] = 9; },
      "granite: context_size (9) > max_pos_emb (8)");
  // The projector must expect the final encoder output plus one copy per concatenated layer: 16 x
  // (1 + 1) = 32. Leaving the list in place and halving the width breaks that relation.
  add("concatenated width", [&](ModelEdits &s) { s.u32[p + "encoder_hidden_size"] = 16; },
      "granite: prj.encoder_hidden_size (16) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 1) = 32");
  // Layer numbers count from 0 and the encoder has 4 layers, so 3 is the highest valid entry and 4
  // the first one out of range.
  add("concatenation entry", [&](ModelEdits &s) { s.str[e + "cat_hidden_layers"] = "4"; },
      "granite: cat_hidden_layers entry 4 out of range [0, 4)");
  // Stores the list as a u32. A list that is missing means no concatenation and loads, as
  // LoadVariants shows, but one of the wrong type is refused and not treated as missing.
  add("concatenation list type", [&](ModelEdits &s) { s.u32_in_place_of.insert(e + "cat_hidden_layers"); },
      "granite: stt.granite.encoder.cat_hidden_layers has wrong type");
  add("projector layers 0", [&](ModelEdits &s) { s.u32[p + "n_layers"] = 0; },
      "granite: projector hparams must be positive");
  add("projector heads", [&](ModelEdits &s) { s.u32[p + "n_heads"] = 3; },
      "granite: projector hidden (16) not divisible by n_heads (3)");
  add("projector activation", [&](ModelEdits &s) { s.str[p + "hidden_act"] = "relu"; },
      "granite: unsupported projector hidden_act \"relu\" (only gelu)");
  add("projector positions", [&](ModelEdits &s) { s.str[p + "position_embedding_type"] = "rotary"; },
      "granite: unsupported projector position_embedding_type \"rotary\" (only absolute)");
  add("decoder layers 0", [&](ModelEdits &s) { s.u32[d + "n_layers"] = 0; },
      "granite: decoder hparams must be positive");
  add("decoder kv heads", [&](ModelEdits &s) { s.u32[d + "n_kv_heads"] = 3; },
      "granite: dec n_heads (4) not divisible by n_kv_heads (3)");
  // 4 heads of 16 make 64 while the decoder is 72 wide; the fixture's head width is 18.
  add("decoder width", [&](ModelEdits &s) { s.u32[d + "head_dim"] = 16; },
      "granite: dec n_heads * head_dim (4 * 16) != hidden (72)");
  add("decoder activation", [&](ModelEdits &s) { s.str[d + "hidden_act"] = "gelu"; },
      "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)");
  // Zero is the boundary of the check, which requires multipliers strictly above 0. The message
  // prints all four values, so three of them are the fixture's own.
  add("multiplier", [&](ModelEdits &s) { s.f32[d + "attention_multiplier"] = 0.0f; },
      "granite: decoder multipliers must be > 0 (emb=1.5, logits=2, attn=0, residual=0.6)");
  add("front-end type", [&](ModelEdits &s) { s.str[fe + "type"] = "fbank"; },
      "granite: unsupported frontend type \"fbank\"");
  add("normalisation", [&](ModelEdits &s) { s.str[fe + "normalize"] = "per_feature"; },
      "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")");
  add("mel norm", [&](ModelEdits &s) { s.str[fe + "mel_norm"] = "slaney"; },
      "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")");
  add("required key", [&](ModelEdits &s) { s.drop_keys.insert("stt.granite.window_size"); },
      "granite: required KV \"stt.granite.window_size\" missing or wrong type");
  // For a required key, missing and wrong type share one message. Optional keys, in the next rows,
  // have their own: absence is accepted there and just the wrong type is refused.
  add("required float", [&](ModelEdits &s) { s.u32_in_place_of.insert(d + "rope_theta"); },
      "granite: required KV \"stt.granite.decoder.rope_theta\" missing or wrong type");
  add("optional bool", [&](ModelEdits &s) { s.u32_in_place_of.insert(d + "tie_word_embeddings"); },
      "granite: optional KV \"stt.granite.decoder.tie_word_embeddings\" has wrong type");
  add("optional string", [&](ModelEdits &s) { s.u32_in_place_of.insert(fe + "pad_mode"); },
      "granite: optional KV \"stt.frontend.pad_mode\" has wrong type");
  add("capability bool", [](ModelEdits &s) { s.u32_in_place_of.insert("stt.capability.vocabulary"); },
      "granite: optional KV \"stt.capability.vocabulary\" has wrong type");
  // ne[1] of the query tensor is the number of audio tokens per window, which is window size over
  // downsampling: 6 / 2 = 3.
  add("query count", [](ModelEdits &s) { s.tensors["proj.query"] = shaped({16, 4, 1}); },
      "granite: tensor \"proj.query\" shape mismatch: expected ne[1]=3, got 4");
  add("missing tensor", [](ModelEdits &s) { s.drop_tensors.insert("enc.blocks.2.conv.bn.running_var"); },
      "granite: missing tensor \"enc.blocks.2.conv.bn.running_var\"");
  // The fixture does not tie its embeddings, so the output matrix is required. The tied variant
  // above loads with the embedding table in that role.
  add("untied head missing", [](ModelEdits &s) { s.drop_tensors.insert("dec.output.weight"); },
      "granite: missing tensor \"dec.output.weight\"");
  add("norm in F16", [](ModelEdits &s) { s.types["dec.output_norm.weight"] = GGML_TYPE_F16; },
      "granite: tensor \"dec.output_norm.weight\" type mismatch: expected one of {f32}, got f16");
  // F16 is accepted for this matrix in itself; the refusal comes from its gate partner in the same
  // layer keeping another type.
  add("gate and up types", [](ModelEdits &s) { s.types["dec.blocks.1.ffn.up.weight"] = GGML_TYPE_F16; },
      "granite: ffn gate/up dtype mismatch at dec layer 1");
  // No projector can run on a window of 0 frames or a downsampling of 0: such files are
  // refused here rather than at their first run.
  add("downsample 0", [](ModelEdits &s) { s.u32["stt.granite.downsample_rate"] = 0; },
      "granite: downsample_rate (0) and window_size (6) must be at least 1");
  add("window 0", [](ModelEdits &s) { s.u32["stt.granite.window_size"] = 0; },
      "granite: downsample_rate (2) and window_size (0) must be at least 1");
  add("embedding rows", [](ModelEdits &s) { s.tensors["dec.token_embd.weight"] = shaped({72, 279}); },
      "granite: tensor \"dec.token_embd.weight\" shape mismatch: expected ne[1]=280, got 279");
  // The filter bank is checked by its number of elements: 32 x 8 = 256 against 264, which with 8
  // in the second dimension needs 33 in the first.
  add("filter bank size", [](ModelEdits &s) { s.tensors["frontend.mel_filterbank"] = shaped({32, 8}); },
      "granite: tensor \"frontend.mel_filterbank\" has 256 elements, expected 264");

  // Passes the function itself, so the table makes a load per row with that row's edits.
  add.expect_each_refused(load);
}

// ------------------------------------------------------------------ numbers

void expect_dumps(const std::string &dir, const std::string &kase, const std::vector<DumpCheck> &checks) {
  // Fixture names are built from three parts, for example "ref." + "main" + "." + "enc.out". The
  // dumps carry just the last part, which lets one list of checks serve several reference cases.
  expect_fixture_dumps(dir, fixture(), "ref." + kase + ".", checks);
}

// Tensors from the audio side, in the order the data passes them, each with its tolerance. The mel
// input and first projection are held to 1e-5 and the later stages to 1e-4. When several fail, the
// first in this order is the best place to start looking.
const std::vector<DumpCheck> &audio_checks() {
  static const std::vector<DumpCheck> v = {
      {"enc.mel.in", 1e-5},        {"enc.input_linear.out", 1e-5}, {"enc.block.0.out", 1e-4},
      {"enc.block.2.out", 1e-4},   {"enc.block.3.out", 1e-4},      {"enc.out", 1e-4},
      {"proj.qformer.out", 1e-4},  {"proj.out", 1e-4},
  };
  return v;
}

// The same for the decoder. Token embeddings have the tightest bound, 1e-6. The entry after them
// is the same sequence with the audio put in, so a failure that starts there points at the audio
// side or the injection, not at the prompt.
const std::vector<DumpCheck> &decoder_checks() {
  static const std::vector<DumpCheck> v = {
      {"dec.token_emb", 1e-6},   {"dec.audio_injected", 1e-4},  {"dec.block.0.out", 1e-4},
      {"dec.block.1.out", 1e-4}, {"dec.out_before_head", 1e-4}, {"dec.logits_raw", 1e-4},
  };
  return v;
}

// Checks one finished run against a reference case: status, both texts, and the single segment
// holding the whole text. Raw and full text must be equal because these runs ask for neither word
// times nor speakers, so nothing is stripped. The segment's end is left to the caller, as it
// depends on the recording. The log must cover just this run.
void expect_reference_text(sonaro_session *s, sonaro_status st, const std::string &kase, const LogCapture &log) {
  EXPECT_EQ(st, stop_field(kase, 0)) << log.dump();
  const std::string ref = reference_text(kase);
  EXPECT_EQ(sonaro_raw_text(s), ref);
  EXPECT_EQ(sonaro_full_text(s), ref);
  ASSERT_EQ(sonaro_n_segments(s), 1);
  sonaro_segment seg;
  sonaro_segment_default(&seg);
  ASSERT_EQ(sonaro_get_segment(s, 0, &seg), 0);
  EXPECT_EQ(std::string(seg.text), ref);
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(sonaro_result_timestamp_kind(s), 0);
  // Status 19 is the repetition stop, which must also leave its warning at level 2. The number of
  // tokens kept is the length of the reference's token list, since that list already has the
  // repeats removed.
  if (stop_field(kase, 0) == 19) {
    EXPECT_TRUE(log.has_line(2, repetition_line("granite run", stop_field(kase, 1),
                                                static_cast<int>(values("ref." + kase + ".tokens").size()))))
        << log.dump();
  }
}

// Runs the reference case with and without the flash attention switch. Both settings must give the
// same tensors within the tolerances and exactly the same text.
TEST(GraniteIndepTest, DumpsMatchReference) {
  for (const char *flash : {"default", "SONARO_NO_FLASH"}) {
    SCOPED_TRACE(flash);
    Loaded l;
    load(l);
    ASSERT_EQ(l.status, 0);
    // The variable is set just while the session is opened, so this relies on the session taking
    // the setting in at that point. Clearing it right afterwards keeps it from the sessions opened
    // later in the same process.
    if (std::string(flash) != "default") setenv(flash, "1", 1);
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    unsetenv("SONARO_NO_FLASH");
    TempDir dumps;
    LogCapture log;
    sonaro_status st;
    {
      // Dumping is on for the lifetime of this object. The inner scope ends it before the files
      // are compared and before the second run, which would otherwise dump as well.
      DumpSwitch on(dumps.path().string());
      st = run(s.get(), audio());
    }
    expect_dumps(dumps.path().string(), "main", audio_checks());
    expect_dumps(dumps.path().string(), "main", decoder_checks());
    expect_reference_text(s.get(), st, "main", log);
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), 0);
    // 975 samples at 16 kHz are 60.9 ms; the integer division gives 60, the rounding the segment
    // end must show.
    EXPECT_EQ(seg.t1_ms, 975 * 1000 / 16000);
    // Dumping off: the same text.
    LogCapture log_again;
    st = run(s.get(), audio());
    expect_reference_text(s.get(), st, "main", log_again);
  }
}

// A different recording on the same model, once per cache type. The text must match the float64
// reference with the F16 cache as well, so its lower precision must not change which token is
// picked.
TEST(GraniteIndepTest, SecondRecordingAndF16Cache) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  for (int kv : {SONARO_KV_F32, SONARO_KV_F16}) {
    SCOPED_TRACE(kv);
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, kv);
    LogCapture log;
    sonaro_status st = run(s.get(), audio("audio2"));
    expect_reference_text(s.get(), st, "second", log);
  }
}

// With tied embeddings the logits come from the embedding table, so they differ from the main case
// and have a reference of their own. Nothing before the head is compared here, and the run's
// status and text are ignored because the dump holds what is being tested.
TEST(GraniteIndepTest, TiedHeadIsTheEmbeddingTable) {
  Loaded l;
  ModelEdits edits;
  edits.tied = true;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  TempDir dumps;
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  {
    DumpSwitch on(dumps.path().string());
    run(s.get(), audio());
  }
  expect_dumps(dumps.path().string(), "tied", {{"dec.logits_raw", 1e-4}});
}

// ------------------------------------------------------------------ prompts

struct PromptCase {
  // Names the expected prompt in the fixture. Several rows may share a name, which states that
  // their settings must lead to the same prompt.
  const char *kase;
  // Null keeps the fixture's own variant; otherwise the name is written to the model before it is
  // loaded, because the choice of prompt follows the loaded variant.
  const char *variant;
  int task;
  const char *target;
  int timestamps;
  int diarize;
  std::vector<const char *> terms;
  const char *prefix;
  // Replaces the chat template with one that has no role markup, which selects the plain prompt
  // form.
  bool plain_form;
  // Level 2 line that the run must log. An empty string means the log is not checked, not that it
  // has to be silent.
  std::string warning;
  bool no_role_pieces = false;  // the tokenizer lacks <|start_of_role|> and <|end_of_role|>
};

// Checks the prompt the decoder really received. The dump of its input embeddings is matched row
// by row against the embedding table to recover the token ids, which are then compared with the
// reference ids of the case.
TEST(GraniteIndepTest, PromptsOfTheTasks) {
  const std::string plain_only = "granite: vocabulary applies to plain transcription only (not word timestamps or "
                                 "speaker attribution); ignoring 2 term(s)";
  // Held in a named string because the last row keeps a pointer into it for the whole loop. At 450
  // characters it does not fit the budget of 439 tokens, so its one term is dropped.
  const std::string long_term(450, 'x');
  // Rows that share an expected prompt carry the rules. A variant name with a suffix after "plus"
  // gets the generic prompt, so names are matched whole. An empty prefix equals none. Missing role
  // pieces give the plain form, as the replaced template does, and a prefix leaves that form's
  // prompt unchanged. Vocabulary goes into a translation prompt for the 2b variant, while the
  // generic one ignores it with a warning.
  const std::vector<PromptCase> cases = {
      {"plain_other", nullptr, 0, nullptr, SONARO_TIMESTAMPS_AUTO, 0, {}, nullptr, false, ""},
      {"plain_other", "granite-speech-4.1-2b-plus-x", 0, nullptr, SONARO_TIMESTAMPS_AUTO, 0, {}, nullptr, false, ""},
      {"plain_plus", "granite-speech-4.1-2b-plus", 0, nullptr, SONARO_TIMESTAMPS_AUTO, 0, {}, nullptr, false, ""},
      {"plain_2b", "granite-speech-4.1-2b", 0, nullptr, SONARO_TIMESTAMPS_AUTO, 0, {}, nullptr, false, ""},
      {"kw_plus", "granite-speech-4.1-2b-plus", 0, nullptr, SONARO_TIMESTAMPS_AUTO, 0, {"a", "b"}, nullptr, false, ""},
      {"kw_2b", "granite-speech-4.1-2b", 0, nullptr, SONARO_TIMESTAMPS_AUTO, 0, {"a", "b"}, nullptr, false, ""},
      {"kw_other", nullptr, 0, nullptr, SONARO_TIMESTAMPS_AUTO, 0, {"a", "", "b"}, nullptr, false, ""},
      {"tr_de_2b_kw", "granite-speech-4.1-2b", 1, "DE", SONARO_TIMESTAMPS_AUTO, 0, {"a", "b"}, nullptr, false, ""},
      {"tr_zh_other_kw", nullptr, 1, "zh-CN", SONARO_TIMESTAMPS_AUTO, 0, {"a", "b"}, nullptr, false,
       "granite: vocabulary is not supported with translation on this variant; ignoring 2 term(s)"},
      {"ts_kw", nullptr, 0, nullptr, SONARO_TIMESTAMPS_WORD, 0, {"a", "b"}, nullptr, false, plain_only},
      {"spk", nullptr, 0, nullptr, SONARO_TIMESTAMPS_AUTO, SONARO_REQUEST_ON, {}, nullptr, false, ""},
      {"plain_form", nullptr, 0, nullptr, SONARO_TIMESTAMPS_AUTO, 0, {}, nullptr, true, ""},
      {"plain_form", nullptr, 0, nullptr, SONARO_TIMESTAMPS_AUTO, 0, {}, "ok then", true, ""},
      {"plain_form", nullptr, 0, nullptr, SONARO_TIMESTAMPS_AUTO, 0, {}, nullptr, false, "", true},
      {"prefix", nullptr, 0, nullptr, SONARO_TIMESTAMPS_AUTO, 0, {}, "ok then", false, ""},
      {"plain_other", nullptr, 0, nullptr, SONARO_TIMESTAMPS_AUTO, 0, {}, "", false, ""},
      {"kw_budget", "granite-speech-4.1-2b-plus", 0, nullptr, SONARO_TIMESTAMPS_AUTO, 0, {long_term.c_str()}, nullptr,
       false, "granite: dropped 1 of 1 vocabulary terms (prompt budget: 439 tokens)"},
  };
  for (const PromptCase &c : cases) {
    SCOPED_TRACE(std::string(c.kase) + " " + (c.variant ? c.variant : "-"));
    Loaded l;
    ModelEdits edits;
    // The model is loaded anew for each row, since variant, template and pieces are properties of
    // the file and not of a run.
    if (c.variant) edits.str["stt.variant"] = c.variant;
    if (c.plain_form) edits.str["tokenizer.chat_template"] = "{{ messages }}";
    if (c.no_role_pieces) edits.drop_pieces = {"<|start_of_role|>", "<|end_of_role|>"};
    // A scripted head that ends every decode at once (the prompt is what is looked at).
    edits.script = {{end_of_role_id(), eos_id()}, {piece_id("n"), eos_id()}, {piece_id(":"), eos_id()}};
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    sonaro_run_params p = defaults();
    p.task = c.task;
    p.target_language = c.target;
    p.timestamps = c.timestamps;
    p.diarize = c.diarize;
    // Null together with a count of 0 stands for no vocabulary. The array belongs to the row,
    // which outlives the run.
    p.vocabulary = c.terms.empty() ? nullptr : c.terms.data();
    p.n_vocabulary = static_cast<int32_t>(c.terms.size());
    p.transcript_prefix = c.prefix;
    TempDir dumps;
    LogCapture log;
    sonaro_status st;
    {
      DumpSwitch on(dumps.path().string());
      st = run(s.get(), audio(), &p);
    }
    // Just the prompt matters here, so either of two endings is accepted. Another status would
    // suggest that the run failed before or during the prompt, and the dump could not be relied
    // on.
    EXPECT_TRUE(st == 0 || st == 18) << st << "\n" << log.dump();
    std::vector<int32_t> got = ids_from_embedding_rows(parlivo::test::read_dump_f32(dumps.path().string(), "dec.token_emb"));
    // The scripted rows of the end-of-role piece and of "n" and ":" are one-hot; the
    // helper recognises them only in the unedited table, so compare those slots by id.
    std::vector<int32_t> want = prompt_ids(c.kase);
    // Fatal, because the loop below indexes both lists with the same position.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // An id of -1 means no table row matched. It is excused just where the expected token is one
      // of the three with a scripted row; at another position it fails like a wrong id.
      if (got[i] == -1 && (want[i] == end_of_role_id() || want[i] == piece_id("n") || want[i] == piece_id(":")))
        continue;
      EXPECT_EQ(got[i], want[i]) << "position " << i;
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.has_line(2, c.warning)) << log.dump();
    }
  }
}

// All rows run on one session, one after another, so a refused run must also leave the session
// able to take the next. The rows cover translation targets, transcript prefixes, and speaker
// requests that clash with another mode.
TEST(GraniteIndepTest, PromptRefusals) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  const std::string prefix_only = "granite: a transcript prefix is supported in plain transcription only (not word "
                                  "timestamps or speaker attribution)";
  struct Case {
    const char *what;
    sonaro_run_params p;
    sonaro_status status;
    std::string message;  // level 3, or empty for none of the run's own
    bool in_run = true;   // refused by the run itself (the previous result is cleared first)
  };
  std::vector<Case> cases;
  // Starts from the default parameters and applies the row's change. The rows passing false at the
  // end are those turned down before the run begins, and the result count is not checked for them.
  auto add = [&](const char *what, auto edit, sonaro_status st, std::string msg, bool in_run = true) {
    Case c{what, defaults(), st, std::move(msg), in_run};
    edit(c.p);
    cases.push_back(std::move(c));
  };
  add("translate without target", [](sonaro_run_params &p) { p.task = 1; }, 1,
      "granite: translate task requires --target-language");
  add("translate to an empty target", [](sonaro_run_params &p) { p.task = 1; p.target_language = ""; }, 1,
      "granite: translate task requires --target-language");
  // The target must be one of the advertised codes as given. Full names, region suffixes and
  // surrounding spaces are not reduced to a code here, although upper-case "DE" is used as a
  // target in the prompt test.
  add("target not in the table", [](sonaro_run_params &p) { p.task = 1; p.target_language = "Deutsch"; }, 1,
      "granite: target_language 'Deutsch' is not advertised");
  add("target with a region", [](sonaro_run_params &p) { p.task = 1; p.target_language = "de-DE"; }, 1,
      "granite: target_language 'de-DE' is not advertised");
  add("target with a space", [](sonaro_run_params &p) { p.task = 1; p.target_language = " de"; }, 1,
      "granite: target_language ' de' is not advertised");
  // Refused by the parameter check before the run: the previous result stays.
  add("prefix with translation", [](sonaro_run_params &p) {
        p.task = 1;
        p.target_language = "de";
        p.transcript_prefix = "x";
      },
      1, prefix_only);
  add("prefix with word timestamps", [](sonaro_run_params &p) { p.transcript_prefix = "x"; p.timestamps = 3; }, 1,
      prefix_only, false);
  add("prefix with speakers", [](sonaro_run_params &p) { p.transcript_prefix = "x"; p.diarize = 2; }, 1, prefix_only,
      false);
  add("speakers with translation", [](sonaro_run_params &p) { p.diarize = 2; p.task = 1; p.target_language = "de"; },
      1, "", false);
  // Speakers together with timestamps give status 12, not the 1 of the neighbouring rows. This
  // holds for the word kind (3) and the segment kind (2).
  add("speakers with word timestamps", [](sonaro_run_params &p) { p.diarize = 2; p.timestamps = 3; }, 12, "", false);
  add("speakers with segment timestamps", [](sonaro_run_params &p) { p.diarize = 2; p.timestamps = 2; }, 12, "",
      false);
  for (Case &c : cases) {
    LogCapture log;
    EXPECT_EQ(run(s.get(), audio(), &c.p), c.status) << c.what << "\n" << log.dump();
    if (!c.message.empty()) {
      EXPECT_TRUE(log.has_line(3, c.message)) << c.what << "\n" << log.dump();
    } else {
      // These refusals come from the common interface and not from this model's code, so no line
      // mentioning the model may appear.
      EXPECT_EQ(log.count("granite"), 0u) << c.what << "\n" << log.dump();
    }
    if (c.in_run) {
      EXPECT_EQ(sonaro_n_segments(s.get()), 0) << c.what;
    }
  }
  {
    // The interface takes an empty transcript prefix for none: speaker attribution runs.
    sonaro_run_params e = defaults();
    // The same combination as the refused row "prefix with speakers", apart from the prefix being
    // empty.
    e.transcript_prefix = "";
    e.diarize = 2;
    LogCapture log;
    // The check is that the run is not refused. How the decode ends is left open, because the
    // unscripted model's output for this prompt has no reference.
    EXPECT_NE(run(s.get(), audio(), &e), 1) << log.dump();
    EXPECT_EQ(log.count("transcript prefix"), 0u) << log.dump();
  }
  // A control piece in the transcript prefix.
  sonaro_run_params p = defaults();
  // Inside the prefix this text would become the real audio token, which marks where audio
  // embeddings go. The run must refuse it instead of building a prompt with an extra audio
  // position.
  p.transcript_prefix = "so <|audio|> then";
  LogCapture log;
  EXPECT_EQ(run(s.get(), audio(), &p), 1);
  EXPECT_TRUE(log.contains("contains the control token \"<|audio|>\" (id 257)")) << log.dump();
}

// ------------------------------------------------------------------ scripted decodes

ModelEdits chain(const std::vector<std::string> &pieces, int32_t start = -1) {
  // Makes the model's output a fixed sequence. Each entry says which token follows a given one, so
  // chain({"a", "<eos>"}) gives end-of-role to "a" and "a" to end of text. A negative start stands
  // for the end-of-role piece, the last token of the default prompt. Entries are keyed by the
  // previous token alone, so a piece should not occur twice with different successors.
  ModelEdits e;
  int32_t from = start < 0 ? end_of_role_id() : start;
  for (const std::string &pc : pieces) {
    const int32_t to = pc == "<eos>" ? eos_id() : piece_id(pc);
    // A piece missing from the vocabulary is reported by name. The check is not fatal because this
    // function returns a value, so the script is still completed with the bad id.
    EXPECT_GE(to, 0) << pc;
    e.script.push_back({from, to});
    from = to;
  }
  return e;
}

// Marker for a leading space in the byte-level vocabulary: the piece G + "world" decodes to "
// world".
const std::string G = "\xC4\xA0";

// Covers the parsing of time tags in word mode: ordinary words, a placeholder, a clock that wraps,
// a bracket that is not a tag, and text after the last tag.
TEST(GraniteIndepTest, WordTimestampsFromTimeTags) {
  Loaded l;
  load(l, chain({"hello", G + "[T:45]", G + "world", G + "[T:82]", G + "_", G + "[T:990]", G + "next",
                 G + "[T:10]", G + "[x]", G + "tail", "<eos>"}));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  sonaro_run_params p = defaults();
  p.timestamps = SONARO_TIMESTAMPS_WORD;
  LogCapture log;
  ASSERT_EQ(run(s.get(), audio(), &p), 0) << log.dump();
  // The raw text keeps what the model wrote, tags and placeholder included. The full text loses
  // both, while "[x]" stays because it is not a time tag.
  EXPECT_STREQ(sonaro_raw_text(s.get()), "hello [T:45] world [T:82] _ [T:990] next [T:10] [x] tail");
  EXPECT_STREQ(sonaro_full_text(s.get()), "hello world next [x] tail");
  EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), SONARO_TIMESTAMPS_WORD);
  struct W {
    const char *text;
    int64_t t0, t1;
  };
  // Tags count hundredths of a second and close the word before them: 45 gives 450 ms, and "world"
  // runs from there to 820. The "_" yields no word but moves the clock to 9900. The following 10
  // is lower than 990, so the count has wrapped at 1000: 1010 hundredths, 10100 ms. Text after the
  // last tag becomes one word of zero length at that time.
  const std::vector<W> want = {{"hello", 0, 450}, {"world", 450, 820}, {"next", 9900, 10100}, {"[x] tail", 10100, 10100}};
  ASSERT_EQ(sonaro_n_words(s.get()), static_cast<int32_t>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    sonaro_word w;
    sonaro_word_default(&w);
    ASSERT_EQ(sonaro_get_word(s.get(), static_cast<int32_t>(i), &w), 0);
    EXPECT_STREQ(w.text, want[i].text);
    EXPECT_EQ(w.t0_ms, want[i].t0);
    EXPECT_EQ(w.t1_ms, want[i].t1);
  }
  ASSERT_EQ(sonaro_n_segments(s.get()), 1);
  sonaro_segment seg;
  sonaro_segment_default(&seg);
  ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), 0);
  EXPECT_STREQ(seg.text, "hello world next [x] tail");
  EXPECT_EQ(seg.t0_ms, 0);
  // The segment ends with its last word and not with the audio, which is just 60 ms long; tag
  // times are not clamped to the recording.
  EXPECT_EQ(seg.t1_ms, 10100);
  EXPECT_EQ(seg.n_words, 4);

  // Without word-timestamp mode the tags stay in the text.
  ASSERT_EQ(run(s.get(), audio()), 0);
  EXPECT_STREQ(sonaro_full_text(s.get()), "hello [T:45] world [T:82] _ [T:990] next [T:10] [x] tail");
  EXPECT_EQ(sonaro_n_words(s.get()), 0);
  EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), 0);
}

// Word times are requested but the output has no time tag. The run must still succeed, report kind
// 0 and give one segment over the whole recording, 975 samples or 60 ms.
TEST(GraniteIndepTest, WordTimestampsWithoutTagsFallBack) {
  Loaded l;
  load(l, chain({"hello", G + "[x]", "<eos>"}));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  sonaro_run_params p = defaults();
  p.timestamps = SONARO_TIMESTAMPS_WORD;
  ASSERT_EQ(run(s.get(), audio(), &p), 0);
  EXPECT_STREQ(sonaro_full_text(s.get()), "hello [x]");
  EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), 0);
  ASSERT_EQ(sonaro_n_segments(s.get()), 1);
  sonaro_segment seg;
  sonaro_segment_default(&seg);
  ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), 0);
  EXPECT_EQ(seg.t1_ms, 60);
}

// Covers the splitting of text at speaker tags. A tag is a single vocabulary piece with a space
// inside it, so the script names it as one entry.
TEST(GraniteIndepTest, SpeakerTurnsFromSpeakerTags) {
  Loaded l;
  load(l, chain({"lead", G + "[Speaker" + G + "1]:", G + "one", G + "two", G + "[Speaker" + G + "0]", G + "x",
                 G + "[Speaker" + G + "2]:", G + "three", "<eos>"}));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  sonaro_run_params p = defaults();
  p.diarize = SONARO_REQUEST_ON;
  LogCapture log;
  ASSERT_EQ(run(s.get(), audio(), &p), 0) << log.dump();
  EXPECT_STREQ(sonaro_raw_text(s.get()), "lead [Speaker 1]: one two [Speaker 0] x [Speaker 2]: three");
  // The two recognised tags are removed. "[Speaker 0]", which has no colon after it, stays as
  // ordinary text and opens no turn.
  EXPECT_STREQ(sonaro_full_text(s.get()), "lead one two [Speaker 0] x three");
  EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), 0);
  struct Sg {
    const char *text;
    int32_t speaker;
  };
  // Text before the first tag gets speaker 0. The next segment belongs to speaker 1 and includes
  // the bracketed text that was not taken for a tag.
  const std::vector<Sg> want = {{"lead", 0}, {"one two [Speaker 0] x", 1}, {"three", 2}};
  ASSERT_EQ(sonaro_n_segments(s.get()), 3);
  for (size_t i = 0; i < want.size(); ++i) {
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    ASSERT_EQ(sonaro_get_segment(s.get(), static_cast<int32_t>(i), &seg), 0);
    EXPECT_STREQ(seg.text, want[i].text);
    EXPECT_EQ(seg.speaker_id, want[i].speaker);
    // The tags carry no times, so start and end both stay 0 instead of being guessed from the
    // text.
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 0);
  }
  // Three text segments but two speaker segments: the opening text with speaker 0 has no entry
  // here, so the entries start at speaker 1.
  ASSERT_EQ(sonaro_n_speaker_segments(s.get()), 2);
  for (int i = 0; i < 2; ++i) {
    sonaro_speaker_segment sp;
    sonaro_speaker_segment_default(&sp);
    ASSERT_EQ(sonaro_get_speaker_segment(s.get(), i, &sp), 0);
    EXPECT_EQ(sp.speaker_id, i + 1);
    // A model that writes speakers as text has no confidence to give, and the score is NaN. NaN
    // compares unequal to itself, so an equality check would fail.
    EXPECT_TRUE(std::isnan(sp.score));
  }
  // Without the request the tags are plain text.
  ASSERT_EQ(run(s.get(), audio()), 0);
  EXPECT_EQ(sonaro_n_segments(s.get()), 1);
  EXPECT_EQ(sonaro_n_speaker_segments(s.get()), 0);
  // On a model without diarization the request is plain transcription.
  Loaded l2;
  ModelEdits e2 = chain({"lead", G + "[Speaker" + G + "1]:", G + "one", "<eos>"});
  // Declares the capability as absent while the script still produces a speaker tag. The request
  // in p stays on and must neither fail nor split the text.
  e2.flags["stt.capability.speaker_diarization"] = false;
  load(l2, e2);
  ASSERT_EQ(l2.status, 0);
  SessionPtr s2 = parlivo::test::open_session(l2.model.get(), 0, SONARO_KV_F32);
  LogCapture log_plain;
  EXPECT_EQ(run(s2.get(), audio(), &p), 0) << log_plain.dump();
  EXPECT_STREQ(sonaro_full_text(s2.get()), "lead [Speaker 1]: one");
  EXPECT_EQ(sonaro_n_speaker_segments(s2.get()), 0);
}

// An empty transcript is a valid result: status 0, not truncated, and still one segment with empty
// text covering the 60 ms of audio.
TEST(GraniteIndepTest, EndOfTextFirst) {
  Loaded l;
  load(l, chain({"<eos>"}));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  LogCapture log;
  ASSERT_EQ(run(s.get(), audio()), 0) << log.dump();
  EXPECT_STREQ(sonaro_full_text(s.get()), "");
  EXPECT_FALSE(sonaro_was_truncated(s.get()));
  ASSERT_EQ(sonaro_n_segments(s.get()), 1);
  sonaro_segment seg;
  sonaro_segment_default(&seg);
  ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), 0);
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, 60);
}

TEST(GraniteIndepTest, RepetitionStops) {
  Loaded l;
  ModelEdits e = chain({"a", "b"});
  // Closes the chain into a loop, "a" to "b" and back to "a", so the end of text is not reached
  // and the repetition guard has to stop the decode.
  e.script.push_back({piece_id("b"), piece_id("a")});
  load(l, e);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  LogCapture log;
  EXPECT_EQ(run(s.get(), audio()), SONARO_ERR_OUTPUT_REPETITION);
  // One copy of the two-token block survives: block length 2, 2 tokens kept, text "ab". The result
  // stays readable although the status is an error, and it is marked as truncated.
  EXPECT_STREQ(sonaro_full_text(s.get()), "ab");
  EXPECT_TRUE(sonaro_was_truncated(s.get()));
  EXPECT_TRUE(log.has_line(2, repetition_line("granite run", 2, 2))) << log.dump();
}

// 26 + 26 + 10 + 3 = 65 one-character pieces, all different, so the sequence has no period shorter
// than 65 and each piece has a single successor.
std::vector<std::string> cycle65() {
  std::vector<std::string> c;
  for (char ch = 'A'; ch <= 'Z'; ++ch) c.push_back(std::string(1, ch));
  for (char ch = 'a'; ch <= 'z'; ++ch) c.push_back(std::string(1, ch));
  for (char ch = '0'; ch <= '9'; ++ch) c.push_back(std::string(1, ch));
  for (const char *x : {"!", "#", "%"}) c.push_back(x);
  return c;
}

TEST(GraniteIndepTest, BudgetStopTrimsTheRepeatingTail) {
  // A cycle of 65 tokens is too long for the running guard within 256 tokens; at the
  // budget stop the tail is cut to one copy.
  std::vector<std::string> c = cycle65();
  Loaded l;
  ModelEdits e = chain(c);
  // Leads from the last piece back to the first, which turns the chain into an endless cycle.
  e.script.push_back({piece_id(c.back()), piece_id(c.front())});
  load(l, e);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  LogCapture log;
  // The status is truncation and not repetition, because the budget ended the decode; the repeats
  // were found afterwards, in the finished list.
  EXPECT_EQ(run(s.get(), audio()), SONARO_ERR_OUTPUT_TRUNCATED) << log.dump();
  std::string all;
  // 256 tokens are 61 followed by three copies of a 65-token block. Dropping two copies removes
  // 130 and leaves 61 + 65 = 126, which is one full cycle and the first 61 pieces again.
  for (int i = 0; i < 126; ++i) all += c[i % 65];
  EXPECT_EQ(sonaro_full_text(s.get()), all);
  EXPECT_TRUE(sonaro_was_truncated(s.get()));
  EXPECT_TRUE(log.has_line(2, "granite run: output truncated at 256 tokens " + kDash +
                                  " decode reached the generation budget before end-of-stream; the transcript may "
                                  "be incomplete."))
      << log.dump();
  EXPECT_TRUE(log.has_line(2, "granite run: dropped 130 tokens of a repeating 65-token block at the budget stop"))
      << log.dump();
}

TEST(GraniteIndepTest, TranscriptPrefixIsContinued) {
  Loaded l;
  // The script starts from "k" because the prompt now ends with the prefix "ok" and not with the
  // end-of-role piece. The model continues from the last token of the prefix.
  load(l, chain({G + "world", "<eos>"}, piece_id("k")));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  sonaro_run_params p = defaults();
  p.transcript_prefix = "ok";
  LogCapture log;
  ASSERT_EQ(run(s.get(), audio(), &p), 0) << log.dump();
  // The full text holds just the newly decoded part, without its leading space, so a caller can
  // append it to the prefix. The raw text has both.
  EXPECT_STREQ(sonaro_full_text(s.get()), "world");
  EXPECT_STREQ(sonaro_raw_text(s.get()), "ok world");
}

// ------------------------------------------------------------------ run edges

TEST(GraniteIndepTest, ShortAndLongInputs) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  const std::vector<float> full = audio();
  {
    // 33 samples: two mel frames, one kept: nothing to stack.
    LogCapture log;
    std::vector<float> pcm(full.begin(), full.begin() + 33);
    EXPECT_EQ(run(s.get(), pcm), 1);
    // Checked without the rest of the line, since the message goes on in brackets with a value
    // that this test does not fix.
    EXPECT_TRUE(log.contains("granite run: mel/stack failed (")) << log.dump();
  }
  {
    // 96 samples: three mel frames kept, the odd one dropped: one encoder frame.
    LogCapture log;
    std::vector<float> pcm(full.begin(), full.begin() + 96);
    sonaro_status st = run(s.get(), pcm);
    // The input is long enough to be decoded, and that is what is tested. There is no reference
    // for so short a recording, so a normal end and the two early stops are all accepted.
    EXPECT_TRUE(st == 0 || st == 18 || st == 19) << st << "\n" << log.dump();
  }
  // The context: 9 audio + 171 prompt tokens need 436 positions.
  // With 260 positions even the audio tokens alone leave no room; the message is the same.
  for (int n_ctx : {436, 435, 260}) {
    SCOPED_TRACE(n_ctx);
    SessionPtr c = parlivo::test::open_session(l.model.get(), n_ctx, SONARO_KV_F32);
    LogCapture log;
    sonaro_status st = run(c.get(), audio());
    // 975 samples keep 30 mel frames, which pair into 15 encoder frames and fill 3 windows of 6,
    // the last one partly; at 3 tokens a window that is 9. With 171 prompt tokens and the output
    // budget of 256 the need is 436. That context is exactly enough and must give the full
    // reference result, while 435 is refused.
    if (n_ctx == 436) {
      expect_reference_text(c.get(), st, "main", log);
    } else {
      EXPECT_EQ(st, SONARO_ERR_AUDIO_TOO_LONG);
      EXPECT_TRUE(log.has_line(3, "granite run: input too long " + kDash +
                                      " 9 audio + 171 prompt tokens leave no room for output within the " +
                                      std::to_string(n_ctx) +
                                      "-token context (need 436). Shorten the audio (see "
                                      "sonaro_capabilities.max_audio_ms), split it into segments, or shorten the "
                                      "transcript prefix."))
          << log.dump();
    }
  }
  // A context at or above the model's maximum is the maximum.
  SessionPtr big = parlivo::test::open_session(l.model.get(), 5000, SONARO_KV_F32);
  // The oversized request must not be an error, and the result has to equal the one with the
  // default context.
  LogCapture log;
  expect_reference_text(big.get(), run(big.get(), audio()), "main", log);
}

// Null samples with a positive length and valid samples with length 0 are both refused with status
// 1. The null parameters are not the cause, since the batch tests pass null as well and succeed.
TEST(GraniteIndepTest, NullSamplesAreRefused) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  EXPECT_EQ(sonaro_run(s.get(), nullptr, 100, nullptr), 1);
  std::vector<float> pcm = audio();
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), 0, nullptr), 1);
}

// ------------------------------------------------------------------ batch

void expect_batch_result(sonaro_session *s, int i, const std::string &kase) {
  // Checks one entry of a batch against the same reference data as the single runs, which is what
  // ties the batch to them.
  SCOPED_TRACE(kase);
  EXPECT_EQ(sonaro_batch_status(s, i), stop_field(kase, 0));
  EXPECT_EQ(std::string(sonaro_batch_full_text(s, i)), reference_text(kase));
  EXPECT_EQ(std::string(sonaro_batch_raw_text(s, i)), reference_text(kase));
  ASSERT_EQ(sonaro_batch_n_segments(s, i), 1);
}

// Runs one batch on both batch paths, with a null recording as third entry.
TEST(GraniteIndepTest, BatchMatchesSingleRuns) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  std::vector<float> a = audio(), b = audio("audio2");
  const float *arr[3] = {a.data(), b.data(), nullptr};
  // The null entry claims 100 samples, so it is the pointer and not the length that makes it fail.
  int ns[3] = {static_cast<int>(a.size()), static_cast<int>(b.size()), 100};
  for (const char *path : {"batched", "serial"}) {
    SCOPED_TRACE(path);
    // Without flash attention the utterances are decoded one after another. The setting is taken
    // in when the session is opened, as in DumpsMatchReference.
    if (std::string(path) == "serial") setenv("SONARO_NO_FLASH", "1", 1);
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    unsetenv("SONARO_NO_FLASH");
    LogCapture log;
    // The batch itself reports 0 although one entry failed and another stopped early; those
    // outcomes are found in the status of each entry.
    ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 3, nullptr), 0) << log.dump();
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
    expect_batch_result(s.get(), 0, "main");
    expect_batch_result(s.get(), 1, "second");
    EXPECT_EQ(sonaro_batch_status(s.get(), 2), 1);
    EXPECT_EQ(sonaro_batch_n_segments(s.get(), 2), 0);
    EXPECT_TRUE(sonaro_was_truncated(s.get()));
    // The name in the warning shows which path ran: the serial path reuses the single run and logs
    // under its name. If the switch had no effect, this check would fail while the texts still
    // agreed.
    const char *who = std::string(path) == "serial" ? "granite run" : "batched decode";
    EXPECT_TRUE(log.has_line(2, repetition_line(who, stop_field("main", 1),
                                                static_cast<int>(values("ref.main.tokens").size()))))
        << log.dump();
    // A smaller second batch re-makes the batched cache.
    ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0);
    expect_batch_result(s.get(), 0, "main");
    expect_batch_result(s.get(), 1, "second");
  }
}

TEST(GraniteIndepTest, BatchEdges) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  std::vector<float> a = audio();
  // Repeats the recording to fill 1975 samples. That keeps 60 mel frames, or 30 encoder frames,
  // which is 5 windows of 6 and 15 audio tokens.
  std::vector<float> longer(1975, 0.0f);
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = a[i % a.size()];
  {
    // 15 audio + 171 prompt tokens need 442 positions: the long utterance alone fails.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 436, SONARO_KV_F32);
    const float *arr[2] = {a.data(), longer.data()};
    int ns[2] = {static_cast<int>(a.size()), static_cast<int>(longer.size())};
    LogCapture log;
    // The context of 436 is just enough for the first utterance, and the second needs 15 + 171 +
    // 256 = 442. One that is too long must not take the others with it.
    ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0) << log.dump();
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    expect_batch_result(s.get(), 0, "main");
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has_line(3, "granite run_batch: utterance 1 input too long " + kDash +
                                    " 15 audio + 171 prompt tokens leave no room for output within the 436-token "
                                    "context (need 442). Shorten the audio (see sonaro_capabilities.max_audio_ms) "
                                    "or split it."))
        << log.dump();
  }
  {
    // Every utterance failing before decoding: empty results, status 0.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    const float *arr[2] = {nullptr, nullptr};
    int ns[2] = {100, 100};
    // With both entries failing there is nothing left to decode. The call must still produce an
    // entry for each, so that callers can index results by utterance.
    ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    EXPECT_EQ(sonaro_batch_status(s.get(), 0), 1);
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), 1);
  }
  {
    // One utterance: the serial path.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    const float *arr[1] = {a.data()};
    int ns[1] = {static_cast<int>(a.size())};
    LogCapture log;
    ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 1, nullptr), 0);
    expect_batch_result(s.get(), 0, "main");
    // The warning carries the single run's name, which is how the test sees that a batch of one
    // did not use the batched decoder.
    EXPECT_TRUE(log.has_line(2, repetition_line("granite run", stop_field("main", 1),
                                                static_cast<int>(values("ref.main.tokens").size()))))
        << log.dump();
  }
}

TEST(GraniteIndepTest, BatchedScriptedStops) {
  // End of text first and the budget stop, in one batch.
  std::vector<std::string> c = cycle65();
  Loaded l;
  ModelEdits e = chain(c);
  // The same endless 65-token cycle as in the single-run test, now decoded for two utterances at
  // once.
  e.script.push_back({piece_id(c.back()), piece_id(c.front())});
  load(l, e);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> a = audio(), b = audio("audio2");
  const float *arr[2] = {a.data(), b.data()};
  int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  LogCapture log;
  ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0) << log.dump();
  std::string all;
  for (int i = 0; i < 126; ++i) all += c[i % 65];
  // The script depends on the previous token and not on the audio, so both recordings yield the
  // same tokens, meet the budget at the same step and are trimmed to the same 126.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sonaro_batch_status(s.get(), i), SONARO_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), i)), all);
  }
  EXPECT_TRUE(sonaro_was_truncated(s.get()));
  // Counted instead of just searched for: each utterance must log its own trimming.
  EXPECT_EQ(log.count("batched decode: dropped 130 tokens of a repeating 65-token block at the budget stop"), 2u)
      << log.dump();
}

TEST(GraniteIndepTest, AbortIsPolledByTheBatchOnly) {
  Loaded l;
  load(l, chain({"<eos>"}));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  int calls = 0;
  sonaro_set_abort_callback(
      s.get(),
      [](void *ud) {
        // Counts the calls and asks for an abort each time, so the count shows where the library
        // polls as well as that it obeys.
        ++*static_cast<int *>(ud);
        return true;
      },
      &calls);
  // The single run never asks.
  EXPECT_EQ(run(s.get(), audio()), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(sonaro_was_aborted(s.get()));
  // The batch asks before its first encode and stops.
  std::vector<float> a = audio(), b = audio("audio2");
  const float *arr[2] = {a.data(), b.data()};
  int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  EXPECT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), SONARO_ERR_ABORTED);
  // Exactly one call: the first request is honoured and no further work or polling follows.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  // The interface gives every utterance an entry carrying 13.
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  EXPECT_EQ(sonaro_batch_status(s.get(), 0), SONARO_ERR_ABORTED);
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_ABORTED);
}

TEST(GraniteIndepTest, BatchedEndOfTextFirstAndPerfLine) {
  Loaded l;
  load(l, chain({"<eos>"}));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> a = audio(), b = audio("audio2");
  const float *arr[2] = {a.data(), b.data()};
  int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  setenv("SONARO_PERF_DEBUG", "1", 1);
  LogCapture log;
  sonaro_status st = sonaro_run_batch(s.get(), arr, ns, 2, nullptr);
  // Cleared before the first assertion, which could leave the test early and keep the variable set
  // for the tests that follow. The status is held in st for that reason.
  unsetenv("SONARO_PERF_DEBUG");
  ASSERT_EQ(st, 0) << log.dump();
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  // Each segment must end with its own recording, 975 samples giving 60 ms and 700 giving 43, both
  // rounded down. Two different lengths would reveal the first one's duration being used for the
  // whole batch.
  const int64_t durations[2] = {975 * 1000 / 16000, 700 * 1000 / 16000};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sonaro_batch_status(s.get(), i), 0);
    EXPECT_STREQ(sonaro_batch_full_text(s.get(), i), "");
    ASSERT_EQ(sonaro_batch_n_segments(s.get(), i), 1);
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    ASSERT_EQ(sonaro_batch_get_segment(s.get(), i, 0, &seg), 0);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, durations[i]);
  }
  EXPECT_FALSE(sonaro_was_truncated(s.get()));
  // The cache: 1024 positions limited to the 768 of the context; the longest list holds
  // the end of text alone.
  EXPECT_TRUE(log.contains("granite run_batch: n=2 max_n_kv=768 steps=1 max_T_prompt=180 n_audio_max=9\n  mel="))
      << log.dump();
}

// A script of `n` distinct tokens (bytes 1..255, then the longer pieces) and then the
// end of text: the text those tokens decode to.
ModelEdits distinct_script(int n, std::string &text) {
  // Unlike chain, this fills text as a second result: what the tokens within the budget should
  // decode to. No token repeats, so neither the repetition guard nor the trimming at the budget
  // stop can act.
  ModelEdits e;
  e.spread_script = true;
  int32_t from = end_of_role_id();
  text.clear();
  for (int i = 0; i < n; ++i) {
    // Token id i + 1 stands for the byte of the same value, which covers 1 to 255 for i up to 254.
    // From i = 255 on the ids run upwards from "QZ", so the fixture's pieces after it have to be
    // consecutive: n = 257 uses "QZ" and the one behind it.
    const int32_t to = i < 255 ? i + 1 : piece_id("QZ") + (i - 255);
    e.script.push_back({from, to});
    from = to;
  }
  e.script.push_back({from, eos_id()});
  // Capped at 256, the output budget. A script of 257 tokens therefore expects the same text as
  // one of 256: the bytes 1 to 255 and then "QZ".
  for (int i = 0; i < std::min(n, 256); ++i) {
    if (i < 255) {
      text.push_back(static_cast<char>(i + 1));
    } else {
      text += "QZ";
    }
  }
  return e;
}

TEST(GraniteIndepTest, BudgetUsedUpAndTheNextTokenEndsTheText) {
  // 256 tokens fill the budget; the token after them is the end of text: not truncated.
  std::string text;
  Loaded l;
  // The tokens number exactly 256 and the script then leads to the end of text. To tell this from
  // a truncated output, the decoder has to look at the token after the last one it may keep.
  load(l, distinct_script(256, text));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  LogCapture log;
  EXPECT_EQ(run(s.get(), audio()), 0) << log.dump();
  // Compared as a string because the text contains control bytes and single bytes above 127. It
  // starts at byte 1, so no zero byte can cut it short.
  EXPECT_EQ(std::string(sonaro_full_text(s.get())), text);
  EXPECT_FALSE(sonaro_was_truncated(s.get()));
  EXPECT_EQ(log.count("output truncated"), 0u) << log.dump();
}

TEST(GraniteIndepTest, BudgetStopWithoutRepeats) {
  std::string text;
  Loaded l;
  // One token more than the test above: the token after the budget is text and not the end, so the
  // same 256 tokens now count as truncated.
  load(l, distinct_script(257, text));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  LogCapture log;
  EXPECT_EQ(run(s.get(), audio()), SONARO_ERR_OUTPUT_TRUNCATED) << log.dump();
  EXPECT_EQ(std::string(sonaro_full_text(s.get())), text);
  EXPECT_TRUE(sonaro_was_truncated(s.get()));
  EXPECT_TRUE(log.has_line(2, "granite run: output truncated at 256 tokens " + kDash +
                                  " decode reached the generation budget before end-of-stream; the transcript may "
                                  "be incomplete."))
      << log.dump();
  // The trimming message must be absent. With 256 different tokens there is no repeating tail, and
  // the full budget is kept.
  EXPECT_EQ(log.count("at the budget stop"), 0u) << log.dump();
}

}  // namespace
