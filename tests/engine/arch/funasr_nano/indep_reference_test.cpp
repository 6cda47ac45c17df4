// funasr_nano against the independent float64 reference (tools/reference/funasr_indep_ref.py):
// the tensors of a run (through the debug dumps), the prompt each request builds, the
// decoded text and stop of the reference's cases, the load's facts and refusals, the
// run's edges (too short, too long, abort, scripted end of text, budget stop) and the
// batch paths, with their statuses and log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "indep_model_helper.h"
#include "support/indep_test.h"
#if !defined(_WIN32)
#include "support/process.h"
#endif

namespace {

using namespace funasr_indep;
using namespace parlivo::test::indep;

// A plain function around the shared loader, so that the refusal table can be given it as a
// callback. Callers look at the status in Loaded before they use the model.
void load(Loaded &l, const ModelEdits &edits = {}) { load_edited(l, edits); }

std::vector<float> audio(const char *name = "audio") { return values(name); }

// Each request starts from the library's defaults and changes single fields, so a case differs
// from a default request in just what it names.
sonaro_run_params params() {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  return p;
}

// Static storage matters here: the run parameters hold a pointer to this array and do not own the
// words.
const char *const kHotWords[2] = {"alpha", "beta"};

// Rebuilds the whole warning with the block length and the number of kept tokens, so a test checks
// the numbers the engine reports as well as the wording. The label is a parameter because the line
// begins with the name of the path that ran.
std::string repetition_line(const char *label, int block, int kept) {
  return std::string(label) + ": output began repeating a " + std::to_string(block) +
         "-token block; decode stopped with the repeats dropped (" + std::to_string(kept) +
         " tokens kept). The transcript may be incomplete.";
}

// The escaped bytes are the UTF-8 form of the em dash in the engine's message. The hex escapes end
// at the space that follows them, so no letter of the text is taken into the last one.
std::string truncation_line(int n) {
  return "funasr_nano run: output truncated at " + std::to_string(n) +
         " tokens \xE2\x80\x94 decode reached the generation budget before end-of-stream; the transcript may be "
         "incomplete.";
}

// Declared early because the hot-word budget test uses it before the batch section defines it.
void expect_batch_result(sonaro_session *s, int i, const char *kase, int samples);

// Run on its own, this tells a missing or outdated fixture from a fault in the engine. The 263
// pieces are 256 bytes, six named pieces and one merged piece.
TEST(FunasrIndepTest, FixtureIsPresent) {
  ASSERT_FALSE(fixture().empty());
  EXPECT_TRUE(fixture().count("ref.base.enc.tp_norm.out"));
  EXPECT_EQ(vocabulary().size(), 263u);
}

// ------------------------------------------------------------------ load

TEST(FunasrIndepTest, LoadFacts) {
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  sonaro_model *m = l.model.get();
  sonaro_capabilities caps;
  // An ASSERT inside the helper leaves the helper alone. The wrapper turns that into a stop of
  // this test, so the lines below do not read capabilities that were not filled in.
  ASSERT_NO_FATAL_FAILURE(expect_model_facts(
      m, {"funasr_nano", "fun-asr-nano-2512", {SONARO_FEATURE_ITN, SONARO_FEATURE_VOCABULARY},
          {SONARO_FEATURE_PNC, SONARO_FEATURE_CONTEXT_PROMPT}},
      caps));
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(caps.timestamps, 0);
  EXPECT_EQ(caps.n_languages, 0);
  // (1024 - 304) audio tokens of 8 LFR frames of 6 frames of 10 ms.
  EXPECT_EQ(caps.max_audio_ms, 720 * 480);

  // Runs the same checks for both cache settings, because the precision may change the size of the
  // cache but not the context or the audio limit.
  for (int kv : {0, 1}) {
    SessionPtr s = parlivo::test::open_session(m, 0, kv);
    ASSERT_TRUE(s);
    sonaro_session_limits lim;
    sonaro_session_limits_default(&lim);
    ASSERT_EQ(sonaro_session_get_limits(s.get(), &lim), 0);
    EXPECT_EQ(lim.n_ctx, 1024u);
    // The reserve of 304 tokens is 48 for the prompt text and 256 for the output, which leaves 720
    // audio tokens of 480 ms each, or 345600 ms.
    EXPECT_EQ(lim.max_audio_ms, (1024 - 48 - 256) * 480);
    // Per context position the cache holds 2 key/value heads of width 8 in 2 layers, once for keys
    // and once for values, so 64 numbers. Over 1024 positions that is 262144 bytes at 4 bytes each
    // (type 1) and 131072 at 2 bytes each (type 0).
    EXPECT_EQ(lim.kv_bytes, 1024 * (2 * 8 * 2 * 2) * (kv == 1 ? 4 : 2)) << "kv_type " << kv;
  }
  // A requested context below the model's 1024 positions is taken as it is, so 300 stays 300. One
  // above is cut to the model's limit, so 4096 becomes 1024.
  for (int n_ctx : {300, 4096}) {
    SessionPtr s = parlivo::test::open_session(m, n_ctx, 1);
    ASSERT_TRUE(s);
    sonaro_session_limits lim;
    sonaro_session_limits_default(&lim);
    ASSERT_EQ(sonaro_session_get_limits(s.get(), &lim), 0);
    EXPECT_EQ(lim.n_ctx, n_ctx < 1024 ? static_cast<uint32_t>(n_ctx) : 1024u) << n_ctx;
  }
}

// The limit is (context - 304) tokens times the duration of one token. A context of 304 leaves
// nothing and gives 0, and 305 leaves one token of 480 ms. Without the low frame rate a token
// covers a single LFR frame of 6 * 10 ms, hence 720 * 60.
TEST(FunasrIndepTest, PublishedLimitsFollowTheKeys) {
  struct Case {
    const char *what;
    ModelEdits edits;
    int64_t max_audio_ms;
  };
  std::vector<Case> cases;
  {
    Case c{"low frame rate off", {}, 720 * 60};
    c.edits.flags["stt.funasr_nano.adaptor.use_low_frame_rate"] = false;
    cases.push_back(c);
  }
  {
    Case c{"context of 304", {}, 0};
    c.edits.u32["stt.funasr_nano.decoder.max_position_embeddings"] = 304;
    cases.push_back(c);
  }
  {
    Case c{"context of 305", {}, 480};
    c.edits.u32["stt.funasr_nano.decoder.max_position_embeddings"] = 305;
    cases.push_back(c);
  }
  for (const Case &c : cases) {
    Loaded l;
    load(l, c.edits);
    ASSERT_EQ(l.status, 0) << c.what;
    sonaro_capabilities caps;
    sonaro_capabilities_default(&caps);
    ASSERT_EQ(sonaro_model_get_capabilities(l.model.get(), &caps), 0);
    EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms) << c.what;
  }
}

// The accepted counterpart of LoadRefusals: each case changes one thing that the loader has to
// tolerate. Loading and the reported variant are all that is checked, no run follows.
TEST(FunasrIndepTest, FilesThatLoad) {
  struct Case {
    const char *what;
    ModelEdits edits;
    const char *variant;
  };
  std::vector<Case> cases;
  // Every case gets its own fresh set of edits, so one change cannot carry over into the next. The
  // expected variant has a default because all cases but the first end up with the same name.
  auto add = [&](const char *what, auto edit, const char *variant = "fun-asr-nano-2512") {
    Case c{what, {}, variant};
    edit(c.edits);
    cases.push_back(std::move(c));
  };
  add("variant from the file", [](ModelEdits &s) { s.str["stt.variant"] = "fun-asr-mlt-nano-2512"; },
      "fun-asr-mlt-nano-2512");
  // An empty variant string is treated like an absent one and gives the default name.
  add("empty variant", [](ModelEdits &s) { s.str["stt.variant"] = ""; });
  add("no chat template", [](ModelEdits &s) { s.chat_template.reset(); });
  add("chat template not a string", [](ModelEdits &s) { s.chat_template_mistyped = true; });
  add("swish", [](ModelEdits &s) { s.str["stt.funasr_nano.decoder.activation"] = "swish"; });
  add("no tp layers", [](ModelEdits &s) { s.u32["stt.funasr_nano.encoder.tp_blocks"] = 0; });
  add("no adaptor blocks", [](ModelEdits &s) { s.u32["stt.funasr_nano.adaptor.n_blocks"] = 0; });
  // Each of these keys may be left out. The last refusal in LoadRefusals shows the other half of
  // the rule: a key that is present with the wrong type is still refused.
  add("optional bools absent", [](ModelEdits &s) {
    for (const char *k : {"stt.funasr_nano.encoder.normalize_before", "stt.funasr_nano.decoder.tie_word_embeddings",
                          "stt.frontend.upscale_samples", "stt.frontend.snip_edges"})
      s.drop_keys.insert(k);
  });
  // Mixes F16 matrices into a file whose other weights keep their type. The gate and up matrices
  // of a layer have to change together, because the loader refuses a layer where the two types
  // differ.
  add("F16 matrices", [](ModelEdits &s) {
    for (const char *t : {"enc.encoders.0.attn.qkv.weight", "adaptor.linear1.weight", "dec.layers.0.attn.q.weight",
                          "enc.encoders0.0.attn.fsmn.weight"})
      s.types[t] = GGML_TYPE_F16;
    s.types["dec.layers.1.ffn.gate.weight"] = s.types["dec.layers.1.ffn.up.weight"] = GGML_TYPE_F16;
  });
  for (const Case &c : cases) {
    LogCapture log;
    Loaded l;
    load(l, c.edits);
    ASSERT_EQ(l.status, 0) << c.what << "\n" << log.dump();
    EXPECT_STREQ(sonaro_model_variant(l.model.get()), c.variant) << c.what;
  }
}

// Each entry pairs one edit with the message the loader must give for it. Where several checks
// could fire on the same edit, the expected text also fixes which of them comes first, so
// reordering the loader's checks can break a case here.
TEST(FunasrIndepTest, LoadRefusals) {
  const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.",
                    fe = "stt.frontend.";
  RefusalTable<ModelEdits> add;
  const std::string dash = "\xE2\x80\x94", times = "\xC3\x97";
  // One message serves the whole group of encoder checks and prints all the values, so its closing
  // words about the kernel appear even though the block count is at fault here. SmallestGraphs
  // loads two blocks, the next count up.
  add("one encoder layer", [&](ModelEdits &s) { s.u32[e + "n_blocks"] = 1; },
      "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=2 d_model=16 d_input=56 n_heads=2 d_ff=32 kernel=5 " +
          dash + " kernel must be positive and odd)");
  add("even kernel", [&](ModelEdits &s) { s.u32[e + "kernel_size"] = 4; },
      "funasr_nano: encoder hparams invalid (n_blocks=4 tp_blocks=2 d_model=16 d_input=56 n_heads=2 d_ff=32 kernel=4 " +
          dash + " kernel must be positive and odd)");
  add("encoder d_ff 0", [&](ModelEdits &s) { s.u32[e + "d_ff"] = 0; },
      "funasr_nano: encoder hparams invalid (n_blocks=4 tp_blocks=2 d_model=16 d_input=56 n_heads=2 d_ff=0 kernel=5 " +
          dash + " kernel must be positive and odd)");
  add("encoder heads", [&](ModelEdits &s) { s.u32[e + "n_heads"] = 3; },
      "funasr_nano: encoder d_model (16) not divisible by n_heads (3)");
  // The expected width is the number of mel bands times the number of stacked frames, 8 * 7 = 56.
  // The message contains the multiplication sign as UTF-8, hence the separate string.
  add("feature width", [&](ModelEdits &s) { s.u32[e + "d_input"] = 48; },
      "funasr_nano: encoder d_input (48) must equal num_mels (8) " + times + " lfr_m (7) = 56");
  add("attention type", [&](ModelEdits &s) { s.str[e + "attention_type"] = "rel_pos"; },
      "funasr_nano: unsupported encoder attention type \"rel_pos\"");
  add("adaptor head width", [&](ModelEdits &s) { s.u32[a + "d_head"] = 4; },
      "funasr_nano: adaptor llm_dim (16) != n_heads (2) * d_head (4)");
  // Zero heads are caught by the same product test as a wrong head width, since 0 * 8 is not 16.
  add("adaptor heads 0", [&](ModelEdits &s) { s.u32[a + "n_heads"] = 0; },
      "funasr_nano: adaptor llm_dim (16) != n_heads (0) * d_head (8)");
  add("adaptor activation", [&](ModelEdits &s) { s.str[a + "activation"] = "gelu"; },
      "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)");
  add("decoder intermediate 0", [&](ModelEdits &s) { s.u32[d + "intermediate_size"] = 0; },
      "funasr_nano: decoder hparams must be positive");
  add("decoder layers 0", [&](ModelEdits &s) { s.u32[d + "n_layers"] = 0; },
      "funasr_nano: decoder hparams must be positive");
  add("kv heads", [&](ModelEdits &s) { s.u32[d + "n_kv_heads"] = 3; },
      "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)");
  add("decoder activation", [&](ModelEdits &s) { s.str[d + "activation"] = "gelu"; },
      "funasr_nano: unsupported decoder activation \"gelu\"");
  add("untied head", [&](ModelEdits &s) { s.flags[d + "tie_word_embeddings"] = false; },
      "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
      "lm_head)");
  // Two keys change together so that the adaptor agrees with itself: 4 heads * 8 = 32. With the
  // width alone changed, the adaptor's own check would fail first and the comparison with the
  // decoder would not be reached.
  add("adaptor width not the decoder's", [&](ModelEdits &s) {
        s.u32[a + "llm_dim"] = 32;
        s.u32[a + "n_heads"] = 4;
      },
      "funasr_nano: adaptor.llm_dim (32) != decoder.hidden_size (16)");
  add("front-end type", [&](ModelEdits &s) { s.str[fe + "type"] = "mel"; },
      "funasr_nano: unsupported frontend type \"mel\"");
  add("window", [&](ModelEdits &s) { s.str[fe + "window"] = "hann"; },
      "funasr_nano: unsupported frontend window \"hann\"");
  add("normalize", [&](ModelEdits &s) { s.str[fe + "normalize"] = "per_feature"; },
      "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented; CMVN was dropped at "
      "convert)");
  add("fbank style", [&](ModelEdits &s) { s.str[fe + "fbank_style"] = "kaldi"; },
      "funasr_nano: unsupported fbank_style \"kaldi\"");
  // Id 259 is the piece "system". Renaming it keeps the vocabulary at 263 pieces, so the size
  // check is satisfied and the missing chat piece is what gets reported.
  add("no system piece", [](ModelEdits &s) { s.rename_piece[259] = "systems"; },
      "funasr_nano: chat-template piece \"system\" not in tokenizer");
  add("no im_end piece", [](ModelEdits &s) { s.rename_piece[kImEnd] = "<|im_stop|>"; },
      "funasr_nano: chat-template piece \"<|im_end|>\" not in tokenizer");
  add("vocabulary size", [&](ModelEdits &s) { s.u32[d + "vocab_size"] = 264; },
      "funasr_nano: tokenizer vocab (263) != decoder vocab_size (264)");
  add("no end id", [](ModelEdits &s) { s.eos_key = false; }, "funasr_nano: GGUF tokenizer has no eos_token_id");
  add("token embedding missing", [](ModelEdits &s) { s.drop_tensors.insert("dec.token_embd.weight"); },
      "funasr_nano: missing tensor \"dec.token_embd.weight\"");
  // The replacement changes one dimension at a time, so the message must name the right axis:
  // ne[0] is the embedding width and ne[1] the number of rows.
  add("token embedding width", [](ModelEdits &s) { s.tensors["dec.token_embd.weight"] = shaped({17, 263}); },
      "funasr_nano: dec.token_embd.weight ne[0]=17, expected 16");
  add("token embedding rows", [](ModelEdits &s) { s.tensors["dec.token_embd.weight"] = shaped({16, 262}); },
      "funasr_nano: dec.token_embd.weight ne[1]=262, expected 263");
  // Only the gate matrix changes its type while the up matrix keeps the one it had, which is the
  // mismatch that the F16 case in FilesThatLoad avoids.
  add("gate and up types", [](ModelEdits &s) { s.types["dec.layers.1.ffn.gate.weight"] = GGML_TYPE_F16; },
      "funasr_nano: ffn gate/up dtype mismatch at layer 1");
  add("tp norm missing", [](ModelEdits &s) { s.drop_tensors.insert("enc.tp_norm.bias"); },
      "funasr_nano: missing tensor \"enc.tp_norm.bias\"");
  add("adaptor block tensor missing", [](ModelEdits &s) { s.drop_tensors.insert("adaptor.blocks.1.ffn.fc2.bias"); },
      "funasr_nano: missing tensor \"adaptor.blocks.1.ffn.fc2.bias\"");
  add("output norm missing", [](ModelEdits &s) { s.drop_tensors.insert("dec.output_norm.weight"); },
      "funasr_nano: missing tensor \"dec.output_norm.weight\"");
  add("stored-only key missing", [&](ModelEdits &s) { s.drop_keys.insert(e + "sanm_shift"); },
      "funasr_nano: required KV \"stt.funasr_nano.encoder.sanm_shift\" missing or wrong type");
  // Writes the key as a u32 where a float belongs. For a required key the loader does not
  // distinguish absent from mistyped, so the message covers both.
  add("float key mistyped", [&](ModelEdits &s) { s.u32_in_place_of.insert(a + "layer_norm_eps"); },
      "funasr_nano: required KV \"stt.funasr_nano.adaptor.layer_norm_eps\" missing or wrong type");
  add("dither missing", [&](ModelEdits &s) { s.drop_keys.insert(fe + "dither"); },
      "funasr_nano: required KV \"stt.frontend.dither\" missing or wrong type");
  add("optional bool mistyped", [&](ModelEdits &s) { s.u32_in_place_of.insert(fe + "snip_edges"); },
      "funasr_nano: optional KV \"stt.frontend.snip_edges\" has wrong type");

  add.expect_each_refused(load);
}

// ------------------------------------------------------------------ numbers

void expect_dumps(const std::string &dir, const std::string &kase, const std::vector<DumpCheck> &checks) {
  // The check names are those of the dumps. The fixture holds the same names behind "ref.<case>.",
  // so one list of checks serves several cases.
  expect_fixture_dumps(dir, fixture(), "ref." + kase + ".", checks);
}

// The token embeddings of the prompt the reference built for the case: the dump of the
// prefill's embedding lookup must hold exactly these rows.
void expect_prompt(const std::string &dir, const std::string &kase) {
  const std::vector<float> ids = values("ref." + kase + ".prompt");
  const std::vector<float> emb = values("dec.token_embd.weight");
  std::vector<float> got = parlivo::test::read_dump_f32(dir, "dec.token_emb");
  // The size check comes first because the loops index by the reference's length. It also catches
  // a prompt with one token too many or too few, before any row is compared.
  ASSERT_EQ(got.size(), ids.size() * 16) << kase;
  // The lookup copies rows unchanged, so the comparison is exact and needs no tolerance. A token
  // id selects 16 values: id 257 starts at 257 * 16 = 4112. A wrong token shows up as the first
  // differing prompt row.
  for (size_t t = 0; t < ids.size(); ++t)
    for (size_t i = 0; i < 16; ++i)
      ASSERT_EQ(got[t * 16 + i], emb[static_cast<size_t>(ids[t]) * 16 + i]) << kase << " prompt row " << t;
}

// The input side is held to 1e-5 and the layers after it to 1e-4, since rounding adds up through
// the network. The list covers the file's default layer counts; SmallestGraphs brings its own list
// because some of these layers are gone there.
const std::vector<DumpCheck> &encoder_checks() {
  static const std::vector<DumpCheck> v = {
      {"frontend.fbank.lfr.cmvn.out", 1e-5}, {"enc.embed.out", 1e-5}, {"enc.encoders0.0.out", 1e-4},
      {"enc.encoders.0.out", 1e-4}, {"enc.encoders.1.out", 1e-4}, {"enc.encoders.2.out", 1e-4},
      {"enc.after_norm.out", 1e-4}, {"enc.tp_encoders.0.out", 1e-4}, {"enc.tp_encoders.1.out", 1e-4},
      {"enc.tp_norm.out", 1e-4}, {"adaptor.linear1.out", 1e-4}, {"adaptor.linear2.out", 1e-4},
      {"adaptor.blocks.0.out", 1e-4}, {"adaptor.out", 1e-4},
  };
  return v;
}

// The embeddings are a plain copy and get the tightest bound. The bound for the blocks and the
// logits is 2e-4, because the decoder continues from encoder output that already carries its own
// error.
const std::vector<DumpCheck> &decoder_checks() {
  static const std::vector<DumpCheck> v = {
      {"dec.token_emb", 1e-6}, {"dec.inputs_embeds.with_audio", 1e-4}, {"dec.block.0.out", 2e-4},
      {"dec.block.1.out", 2e-4}, {"dec.out_before_head", 2e-4}, {"dec.logits_raw.prefill", 2e-4},
  };
  return v;
}

// The stage a dump's description names ("" when there is none).
std::string dump_stage(const std::string &dir, const std::string &name) {
  // A missing file leaves the stream empty, so the search finds nothing and the result is "". The
  // description is searched as text and not parsed, so the key must appear with one space after
  // its colon.
  std::ifstream in(dir + "/" + name + ".json");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string j = ss.str(), key = "\"stage\": \"";
  const size_t at = j.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  // Takes what lies between the key and the next quote: from "stage": "dec.block.0" it returns
  // dec.block.0.
  return j.substr(from, j.find('"', from) - from);
}

TEST(FunasrIndepTest, DumpStages) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  TempDir dumps;
  {
    // The switch is limited to this scope, so dumping has ended before the descriptions are read.
    // The run's status is not looked at here; the test is about the labels, and
    // DumpsMatchReference checks the status.
    DumpSwitch on(dumps.path().string());
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    std::vector<float> pcm = audio();
    sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
  }
  const std::string dir = dumps.path().string();
  // Three further encoder layers: 1 is the middle one, 2 the last; of two tp layers the
  // second is the middle one and no layer is left for the last point.
  const std::vector<std::pair<const char *, const char *>> stages = {
      {"frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn"},
      {"enc.embed.out", "encoder.embed.pos_added"},
      {"enc.encoders0.0.out", "encoder.encoders0.0"},
      {"enc.encoders.0.out", "encoder.encoders.0"},
      {"enc.encoders.1.out", "encoder.encoders.mid"},
      {"enc.encoders.2.out", "encoder.encoders.last"},
      {"enc.after_norm.out", "encoder.after_norm"},
      {"enc.tp_encoders.0.out", "encoder.tp_encoders.0"},
      {"enc.tp_encoders.1.out", "encoder.tp_encoders.mid"},
      {"enc.tp_norm.out", "encoder.tp_norm"},
      {"adaptor.linear1.out", "adaptor.linear1"},
      {"adaptor.linear2.out", "adaptor.linear2"},
      {"adaptor.blocks.0.out", "adaptor.blocks.0"},
      {"adaptor.out", "adaptor.out"},
      {"dec.token_emb", "dec.token_emb"},
      {"dec.inputs_embeds.with_audio", "dec.audio_injected"},
      {"dec.block.0.out", "dec.block.0"},
      {"dec.block.1.out", "dec.block.last"},
      {"dec.out_before_head", "dec.out_before_head"},
      {"dec.logits_raw.prefill", "decoder.logits.prefill"},
      {"dec.logits_raw.gen8", "decoder.logits.gen8"},
  };
  // EXPECT lets the loop go on after a mismatch, so a shift in the naming shows all the points it
  // affects in one run.
  for (const auto &[name, stage] : stages) EXPECT_EQ(dump_stage(dir, name), stage) << name;
}

// The central numeric test: one run per case is compared at the encoder, adaptor and decoder
// stages, then by prompt, status and text. When several checks fail, the earliest stage is the
// place to look, since the later ones build on it.
TEST(FunasrIndepTest, DumpsMatchReference) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  for (const char *kase : {"base", "en"}) {
    SCOPED_TRACE(kase);
    // A new directory per case matters: the check below that a dump is absent would otherwise find
    // the file left by the case before.
    TempDir dumps;
    DumpSwitch on(dumps.path().string());
    LogCapture log;
    // The F32 cache is chosen for the 2e-4 bound. HalfPrecisionCache shows that the default cache
    // needs a far wider one.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    std::vector<float> pcm = audio();
    sonaro_run_params p = params();
    if (std::string(kase) == "en") p.language = "en";
    sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p);
    EXPECT_EQ(st, stop_field(kase, 0)) << log.dump();
    expect_dumps(dumps.path().string(), kase, encoder_checks());
    expect_dumps(dumps.path().string(), kase, decoder_checks());
    expect_prompt(dumps.path().string(), kase);
    // This dump exists only when decoding gets that far. If the reference has no such array, the
    // engine must not have written one either, so a run that goes on too long is caught as well.
    if (fixture().count(std::string("ref.") + kase + ".dec.logits_raw.gen8"))
      expect_dumps(dumps.path().string(), kase, {{"dec.logits_raw.gen8", 2e-4}});
    else
      EXPECT_TRUE(parlivo::test::read_dump_f32(dumps.path().string(), "dec.logits_raw.gen8").empty());
    EXPECT_EQ(sonaro_raw_text(s.get()), reference_text(kase));
  }
}

TEST(FunasrIndepTest, WithoutFlashAttention) {
  // The decoder's explicit attention; the encoder and adaptor keep the fused one.
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = open_session_without_flash(l.model.get());
  TempDir dumps;
  std::vector<float> pcm = audio();
  {
    DumpSwitch on(dumps.path().string());
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), stop_field("base", 0));
  }
  // The explicit attention is held to the same arrays, bounds and text as the fused one, so both
  // ways of computing it must be interchangeable.
  expect_dumps(dumps.path().string(), "base", encoder_checks());
  expect_dumps(dumps.path().string(), "base", decoder_checks());
  EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("base"));
}

// One request and the reference case it must reproduce. A null lang leaves the language unset, and
// a null variant keeps the file's default one.
struct TextCase {
  const char *kase;
  const char *lang;
  int itn;
  bool hot;
  const char *variant;
};

TEST(FunasrIndepTest, PromptsAndTextsMatchReference) {
  // Several requests lead to one reference prompt, which is what fixes the defaults. An unset
  // language, an empty one and normalisation switched off all give "base", while switching it on
  // gives "norm". The last row shows that the default depends on the full variant name: the
  // shorter name does not normalise.
  const std::vector<TextCase> cases = {
      {"base", nullptr, SONARO_REQUEST_DEFAULT, false, nullptr},
      {"base", nullptr, SONARO_REQUEST_OFF, false, nullptr},
      {"base", "", SONARO_REQUEST_DEFAULT, false, nullptr},
      {"norm", nullptr, SONARO_REQUEST_ON, false, nullptr},
      {"en", "en", SONARO_REQUEST_DEFAULT, false, nullptr},
      {"en_itn", "en", SONARO_REQUEST_ON, false, nullptr},
      {"hot", nullptr, SONARO_REQUEST_DEFAULT, true, nullptr},
      // The multilingual variant normalises unless asked not to.
      {"norm", nullptr, SONARO_REQUEST_DEFAULT, false, "fun-asr-mlt-nano-2512"},
      {"base", nullptr, SONARO_REQUEST_OFF, false, "fun-asr-mlt-nano-2512"},
      {"base", nullptr, SONARO_REQUEST_DEFAULT, false, "fun-asr-mlt-nano"},
  };
  for (const TextCase &c : cases) {
    SCOPED_TRACE(std::string(c.kase) + " itn " + std::to_string(c.itn) + " " + (c.variant ? c.variant : "-"));
    Loaded l;
    ModelEdits edits;
    if (c.variant) edits.str["stt.variant"] = c.variant;
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    LogCapture log;
    TempDir dumps;
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    std::vector<float> pcm = audio();
    sonaro_run_params p = params();
    p.language = c.lang;
    p.itn = c.itn;
    if (c.hot) {
      p.vocabulary = kHotWords;
      p.n_vocabulary = 2;
    }
    sonaro_status st;
    {
      // The first run is dumped so that its prompt can be checked. The switch ends with the scope,
      // which lets the repeated run at the end of the loop take the path without dumps.
      DumpSwitch on(dumps.path().string());
      st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p);
    }
    expect_prompt(dumps.path().string(), c.kase);
    const int kind = stop_field(c.kase, 0);
    EXPECT_EQ(st, kind) << log.dump();
    const std::string ref = reference_text(c.kase);
    EXPECT_EQ(sonaro_raw_text(s.get()), ref);
    EXPECT_EQ(sonaro_full_text(s.get()), ref);
    // The count has to be right before segment 0 is fetched, so this one stops the test on
    // failure.
    ASSERT_EQ(sonaro_n_segments(s.get()), 1);
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), 0);
    EXPECT_EQ(std::string(seg.text), ref);
    EXPECT_EQ(seg.t0_ms, 0);
    // The segment spans the whole input: 24000 samples at 16 kHz are 1500 ms.
    EXPECT_EQ(seg.t1_ms, 1500);
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), 0);
    // Any stop other than a normal end counts as truncated, whether the token budget or the
    // repetition guard caused it.
    EXPECT_EQ(sonaro_was_truncated(s.get()), kind != 0);
    // For a repetition stop the reference also records the length of the repeated block (field 1)
    // and the number of tokens kept (field 2), and the warning must state both.
    if (kind == 19) {
      EXPECT_TRUE(log.has_line(2, repetition_line("funasr_nano run", stop_field(c.kase, 1), stop_field(c.kase, 2))))
          << log.dump();
    }
    // The same request again with dumping off (last-row-only prefill, argmax step graph).
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), kind);
    EXPECT_EQ(sonaro_raw_text(s.get()), ref);
  }
}

TEST(FunasrIndepTest, OneDecoderRowPerFrameWithoutLowFrameRate) {
  Loaded l;
  ModelEdits edits;
  edits.flags["stt.funasr_nano.adaptor.use_low_frame_rate"] = false;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  TempDir dumps;
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> pcm = audio();
  {
    DumpSwitch on(dumps.path().string());
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), stop_field("nolfr", 0));
  }
  // The 1.5 s of audio give 25 LFR frames, and here each becomes a decoder row. With the low frame
  // rate on, the same audio takes 4 rows, as one row covers up to 8 frames.
  EXPECT_EQ(stop_field("nolfr", 5), 25);
  expect_prompt(dumps.path().string(), "nolfr");
  expect_dumps(dumps.path().string(), "nolfr", decoder_checks());
  EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("nolfr"));
}

TEST(FunasrIndepTest, SmallestGraphs) {
  // One further encoder layer, no tp layers (the tp-norm follows the after-norm) and no
  // adaptor blocks (the adaptor's output is linear2's).
  Loaded l;
  ModelEdits edits;
  edits.u32["stt.funasr_nano.encoder.n_blocks"] = 2;
  edits.u32["stt.funasr_nano.encoder.tp_blocks"] = 0;
  edits.u32["stt.funasr_nano.adaptor.n_blocks"] = 0;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  TempDir dumps;
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> pcm = audio();
  sonaro_status st;
  {
    DumpSwitch on(dumps.path().string());
    st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
  }
  const std::string dir = dumps.path().string();
  // The list is written out because the shared one names layers that this model lacks. It ends
  // with both linear2 and the adaptor output, which have to agree with the reference although no
  // block lies between them.
  expect_dumps(dir, "small",
               {{"enc.encoders0.0.out", 1e-4}, {"enc.encoders.0.out", 1e-4}, {"enc.after_norm.out", 1e-4},
                {"enc.tp_norm.out", 1e-4}, {"adaptor.linear2.out", 1e-4}, {"adaptor.out", 1e-4}});
  expect_dumps(dir, "small", decoder_checks());
  // An empty read means that no dump was written. This shows that the layers are really gone from
  // the graph and not merely left unchecked.
  for (const char *absent : {"enc.encoders.1.out", "enc.tp_encoders.0.out", "adaptor.blocks.0.out"})
    EXPECT_TRUE(parlivo::test::read_dump_f32(dir, absent).empty()) << absent;
  EXPECT_EQ(st, stop_field("small", 0));
  EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("small"));
}

// ------------------------------------------------------------------ run edges

TEST(FunasrIndepTest, ScriptedEndOfText) {
  for (const char *kase : {"eos0", "eos3"}) {
    SCOPED_TRACE(kase);
    Loaded l;
    ModelEdits edits;
    // The output head reuses the token embedding, so changing the end-of-text row changes that
    // token's logit as well. That is how the script makes the decoder choose the end of text at a
    // set point without touching the other weights.
    edits.eos_row = std::string("script.") + kase;
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    LogCapture log;
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    std::vector<float> pcm = audio();
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0) << log.dump();
    EXPECT_EQ(sonaro_raw_text(s.get()), reference_text(kase));
    EXPECT_EQ(sonaro_full_text(s.get()), reference_text(kase));
    EXPECT_EQ(sonaro_n_segments(s.get()), 1);
    EXPECT_FALSE(sonaro_was_truncated(s.get()));
    // A normal end must leave no warning behind. Together with the status of 0 this separates it
    // from the budget stop and from the repetition guard.
    EXPECT_EQ(log.count("output truncated"), 0u);
    EXPECT_EQ(log.count("repeating"), 0u);
  }
}

TEST(FunasrIndepTest, InputTooShort) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> pcm = audio();
  LogCapture log;
  // The front end needs a full window of 400 samples and does not pad, so 399 samples give no
  // frame. The run must stop before it makes a segment.
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), 399, nullptr), 1);
  EXPECT_TRUE(log.has_line(3, "funasr_nano run: input too short (n_samples=399 -> T_lfr=0)")) << log.dump();
  EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  // One whole frame gives one LFR frame and a transcript.
  const sonaro_status st = sonaro_run(s.get(), pcm.data(), 400, nullptr);
  // The reference has no case for this length, so any of the three ways a decode can end is
  // accepted. What matters is that a transcript exists.
  EXPECT_TRUE(st == 0 || st == 18 || st == 19) << st;
  EXPECT_EQ(sonaro_n_segments(s.get()), 1);
}

TEST(FunasrIndepTest, ContextTooSmallForThePromptAndTheOutput) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  std::vector<float> pcm = audio();
  // Field 4 is the length of the whole prompt including its audio rows, and field 5 the audio rows
  // alone. Their difference is the number of text tokens that the message reports.
  const int T_prompt = stop_field("base", 4), n_audio = stop_field("base", 5);
  {
    // One token less than the prompt plus the 256 reserved for output. Together with the second
    // block this fixes the limit exactly: 255 free tokens are refused and 256 are enough.
    SessionPtr s = parlivo::test::open_session(l.model.get(), T_prompt + 255, SONARO_KV_F32);
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_ERR_AUDIO_TOO_LONG);
    const std::string line = "funasr_nano run: input too long \xE2\x80\x94 " + std::to_string(n_audio) + " audio + " +
                             std::to_string(T_prompt - n_audio) +
                             " prompt tokens leave no room for output within the " + std::to_string(T_prompt + 255) +
                             "-token context (need " + std::to_string(T_prompt + 256) +
                             "). Shorten the audio (see sonaro_capabilities.max_audio_ms) or split it into segments.";
    EXPECT_TRUE(log.has_line(3, line)) << log.dump();
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  }
  {
    // Exactly room for the 256 output tokens.
    SessionPtr s = parlivo::test::open_session(l.model.get(), T_prompt + 256, SONARO_KV_F32);
    // Filling the context to its last position must not change the result, so it is compared with
    // the same reference as a run in the full context.
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), stop_field("base", 0));
    EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("base"));
  }
}

TEST(FunasrIndepTest, HotWordsWithinThePromptBudget) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  std::vector<float> a = audio(), b = audio("audio2");
  sonaro_run_params p = params();
  p.vocabulary = kHotWords;
  p.n_vocabulary = 2;
  {
    // 470 - 4 audio - 304 leaves 162 tokens: even "alpha" alone needs 165.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 470, SONARO_KV_F32);
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), a.data(), static_cast<int>(a.size()), &p), stop_field("hot_trim", 0));
    // With both words dropped the prompt is as long as the one of a request without hot words, so
    // no empty block or heading stays behind.
    EXPECT_EQ(stop_field("hot_trim", 4), stop_field("base", 4));
    EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("hot_trim"));
    EXPECT_TRUE(log.has_line(2, "funasr_nano run: dropped 2 of 2 vocabulary terms (prompt budget: 162 tokens)"))
        << log.dump();
    // The batch's block budget (470 - 304) keeps "alpha", which leaves the first
    // utterance no room: every utterance runs on its own, with its own budget.
    log.clear();
    // The second recording has one audio token less than the first, which is why its own budget
    // comes out as 470 - 3 - 304 = 163 further down.
    const float *arr[2] = {a.data(), b.data()};
    int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, &p), 0);
    expect_batch_result(s.get(), 0, "hot_trim", ns[0]);
    expect_batch_result(s.get(), 1, "audio2", ns[1]);
    // The batch works out its budget before it looks at any audio, so it has 166 tokens. That is
    // enough for "alpha" with its 165, and one word of two is dropped.
    EXPECT_TRUE(log.has_line(2, "funasr_nano run_batch: dropped 1 of 2 vocabulary terms (prompt budget: 166 tokens)"))
        << log.dump();
    EXPECT_TRUE(log.has_line(2, "funasr_nano run: dropped 2 of 2 vocabulary terms (prompt budget: 163 tokens)"))
        << log.dump();
    // The statuses and texts would look the same from a batched decode. The absence of its log
    // label is what shows that the utterances ran one by one.
    EXPECT_EQ(log.count("batched decode"), 0u) << log.dump();
  }
  {
    // 480 keeps the whole block (172 tokens of budget), and then the output has no room.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 480, SONARO_KV_F32);
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), a.data(), static_cast<int>(a.size()), &p), SONARO_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(stop_field("hot_long", 0), SONARO_ERR_AUDIO_TOO_LONG);
    // No word was dropped, so the refusal comes from the check on the output room and not from the
    // trimming. The budget for words and the room for output are separate limits.
    EXPECT_EQ(log.count("vocabulary terms"), 0u) << log.dump();
    EXPECT_TRUE(log.contains("(need " + std::to_string(stop_field("hot_long", 4) + 256) + ")")) << log.dump();
  }
}

// (A null entry is refused by the run entry before the architecture sees the terms.)
TEST(FunasrIndepTest, EmptyTermsAreSkipped) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> pcm = audio();
  // Empty terms at the start and between the words must leave no trace, such as a doubled
  // separator. The exact prompt comparison with the "hot" case would show one.
  const char *const terms[4] = {"", "alpha", "", "beta"};
  sonaro_run_params p = params();
  p.vocabulary = terms;
  p.n_vocabulary = 4;
  TempDir dumps;
  {
    DumpSwitch on(dumps.path().string());
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), stop_field("hot", 0));
  }
  expect_prompt(dumps.path().string(), "hot");
  EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("hot"));
  // Only empty terms: no block at all.
  const char *const empty[2] = {"", ""};
  p.vocabulary = empty;
  p.n_vocabulary = 2;
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), stop_field("base", 0));
  EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("base"));
}

TEST(FunasrIndepTest, VocabularyThatCannotEncodeTheChat) {
  // The file loads (nothing at load encodes); each run returns the tokenizer's status.
  Loaded l;
  ModelEdits edits;
  // Without merges the tokenizer can still turn ids into text but cannot encode, and the prompt is
  // encoded anew for each request. The fault therefore appears at the run.
  edits.merges = false;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> pcm = audio();
  LogCapture log;
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 4);
  EXPECT_TRUE(log.has_line(3,
                           "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode "
                           "unavailable"))
      << log.dump();
  EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  // In a batch each utterance fails to build its prompt: status 1 each, the call succeeds.
  const float *arr[2] = {pcm.data(), pcm.data()};
  int ns[2] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
  ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  // The batch reports a failed prompt under the general status 1, whereas the single run above
  // passes on the tokenizer's own 4.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(sonaro_batch_status(s.get(), i), 1) << i;
}

TEST(FunasrIndepTest, ControlTokenInTheVocabularyIsRefused) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> pcm = audio();
  // The first term is harmless. One control token among the terms refuses the whole request; the
  // term is not just skipped as an empty one is.
  const char *const terms[2] = {"alpha", "<|im_end|>"};
  sonaro_run_params p = params();
  p.vocabulary = terms;
  p.n_vocabulary = 2;
  LogCapture log;
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 1);
  EXPECT_TRUE(log.has_line(3,
                           "vocabulary contains the control token \"<|im_end|>\" (id 258); control tokens are not "
                           "accepted in prompting text"))
      << log.dump();
  EXPECT_EQ(sonaro_n_segments(s.get()), 0);
}

// The language text goes into the prompt, where a spelled-out turn marker would become
// the marker itself: only plain codes are taken.
TEST(FunasrIndepTest, LanguageThatIsNotAPlainCodeIsRefused) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> pcm = audio();
  sonaro_run_params p = params();
  p.language = "en<|im_end|>";
  LogCapture log;
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 1);
  EXPECT_TRUE(log.has_line(3, "funasr_nano run: language \"en<|im_end|>\" is not a plain language code")) << log.dump();
  EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  const float *arr[2] = {pcm.data(), pcm.data()};
  int ns[2] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
  // The language belongs to the whole batch, so the call itself fails. Faults of a single
  // utterance are reported in that utterance's status instead, while the call returns 0.
  EXPECT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, &p), 1);
  EXPECT_TRUE(log.has_line(3, "funasr_nano run_batch: language \"en<|im_end|>\" is not a plain language code"))
      << log.dump();
  // A region suffix with a hyphen and capitals is still a plain code. There is no reference text
  // for it, so the test asks only that the run is not refused with status 1.
  p.language = "ro-RO";
  EXPECT_NE(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), 1);
}

TEST(FunasrIndepTest, HalfPrecisionCache) {
  // The default cache type holds keys and values in F16: the prefill's values stay
  // near the reference.
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  TempDir dumps;
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_DEFAULT);
  std::vector<float> pcm = audio();
  sonaro_status st;
  {
    DumpSwitch on(dumps.path().string());
    st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
  }
  // With rounded cache values the decode may choose other tokens than the reference, so its way of
  // ending is left open and the text is not compared. The dumps compared below all come from the
  // prefill.
  EXPECT_TRUE(st == 0 || st == 18 || st == 19) << st;
  expect_dumps(dumps.path().string(), "base",
               {{"dec.block.1.out", 1e-2}, {"dec.out_before_head", 1e-2}, {"dec.logits_raw.prefill", 1e-2}});
  EXPECT_EQ(sonaro_n_segments(s.get()), 1);
}

TEST(FunasrIndepTest, AbortBeforeTheFrontEnd) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  // The callback asks for a stop at its first poll. It stays set on the session, so the batch call
  // further down is aborted by it as well.
  sonaro_set_abort_callback(s.get(), [](void *) -> bool { return true; }, nullptr);
  std::vector<float> pcm = audio();
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_ERR_ABORTED);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  const float *arr[2] = {pcm.data(), pcm.data()};
  int ns[2] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
  EXPECT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), SONARO_ERR_ABORTED);
}

// The budget stop needs the repetition guard off, which the engine reads once per
// process: the case runs in a child process of this program with the switch set.
TEST(FunasrIndepTest, BudgetStopWithoutTheGuardChild) {
  // In the normal test program the guard is active and the budget would not be reached, so the
  // case skips itself unless the switch is set.
  if (!std::getenv("SONARO_NO_REPETITION_GUARD")) GTEST_SKIP() << "runs in the child process only";
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  LogCapture log;
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> pcm = audio();
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_ERR_OUTPUT_TRUNCATED);
  // Checks the reference and not the engine: the recorded run must have used the full budget of
  // 256 tokens, otherwise the expected warning below would be about something else.
  EXPECT_EQ(stop_field("noguard", 2), 256);
  EXPECT_TRUE(log.has_line(2, truncation_line(256))) << log.dump();
  EXPECT_EQ(log.count("repeating"), 0u) << log.dump();
  EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("noguard"));
  EXPECT_TRUE(sonaro_was_truncated(s.get()));
  // The batched decode stops each sequence at the same budget.
  const float *arr[2] = {pcm.data(), pcm.data()};
  int ns[2] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
  // The call succeeds although both utterances are truncated. How each one ended is found in its
  // own status.
  ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sonaro_batch_status(s.get(), i), SONARO_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(sonaro_batch_raw_text(s.get(), i), reference_text("noguard"));
  }
}

// The child is started as /proc/self/exe: a Linux case.
#if !defined(_WIN32)
TEST(FunasrIndepTest, BudgetStopWithoutTheGuard) {
  // With the switch already set this process has the guard off itself, so starting a child would
  // add nothing.
  if (std::getenv("SONARO_NO_REPETITION_GUARD")) GTEST_SKIP() << "the parent of the child case";
  // The filter names the child case alone, so the new process does not come back to this test. The
  // time limit of 300 seconds keeps a hanging decode from blocking the whole run.
  parlivo::test::Finished f = parlivo::test::run_process(
      {"/proc/self/exe", "--gtest_filter=FunasrIndepTest.BudgetStopWithoutTheGuardChild"},
      {"SONARO_NO_REPETITION_GUARD=1"}, std::chrono::seconds(300));
  EXPECT_EQ(f.exit_code, 0) << f.out << f.err;
  // The exit code is not enough, since a program whose only test was skipped also ends with 0. The
  // summary line shows that the case really ran and passed.
  EXPECT_NE(f.out.find("[  PASSED  ] 1 test"), std::string::npos) << f.out;
}
#endif

// ------------------------------------------------------------------ batches

void expect_batch_result(sonaro_session *s, int i, const char *kase, int samples) {
  SCOPED_TRACE(std::string("utterance ") + std::to_string(i) + " " + kase);
  EXPECT_EQ(sonaro_batch_status(s, i), stop_field(kase, 0));
  EXPECT_EQ(sonaro_batch_raw_text(s, i), reference_text(kase));
  EXPECT_EQ(sonaro_batch_full_text(s, i), reference_text(kase));
  ASSERT_EQ(sonaro_batch_n_segments(s, i), 1);
  sonaro_segment seg;
  sonaro_segment_default(&seg);
  ASSERT_EQ(sonaro_batch_get_segment(s, i, 0, &seg), 0);
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, samples * 1000 / 16000);
}

TEST(FunasrIndepTest, BatchedDecodeMatchesTheSingleRuns) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  std::vector<float> a = audio(), b = audio("audio2");
  // The two recordings differ in length, so their prompts do too, and the batched decode has to
  // keep them apart. With hot words, both prompts also carry the same extra block.
  for (bool hot : {false, true}) {
    SCOPED_TRACE(hot ? "hot words" : "plain");
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    LogCapture log;
    const float *arr[2] = {a.data(), b.data()};
    int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    sonaro_run_params p = params();
    if (hot) {
      p.vocabulary = kHotWords;
      p.n_vocabulary = 2;
    }
    ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, &p), 0) << log.dump();
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    expect_batch_result(s.get(), 0, hot ? "hot" : "base", ns[0]);
    expect_batch_result(s.get(), 1, hot ? "hot2" : "audio2", ns[1]);
    // Both stopped by the guard of the batched decode, and the session says so.
    EXPECT_EQ(log.count("batched decode: output began repeating"), 2u) << log.dump();
    // Lines of the single run would mean that the batch had fallen back to one utterance at a
    // time. The results would still match, so only the log can show it.
    EXPECT_EQ(log.count("funasr_nano run:"), 0u) << log.dump();
    EXPECT_TRUE(sonaro_was_truncated(s.get()));
  }
}

TEST(FunasrIndepTest, BatchedDecodeWithEndsOfText) {
  // The first sequence ends at its fourth token, the second at its first (it never
  // takes part in a step).
  Loaded l;
  ModelEdits edits;
  // The edited row belongs to the model, so both utterances decode with it. They end at different
  // steps because their audio differs, which leaves the first to go on alone.
  edits.eos_row = "script.eos3";
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> a = audio(), b = audio("audio2");
  const float *arr[2] = {a.data(), b.data()};
  int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  LogCapture log;
  ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0) << log.dump();
  expect_batch_result(s.get(), 0, "eos3", ns[0]);
  expect_batch_result(s.get(), 1, "eos3_a2", ns[1]);
  EXPECT_FALSE(sonaro_was_truncated(s.get()));
  EXPECT_EQ(log.count("repeating"), 0u) << log.dump();
}

TEST(FunasrIndepTest, BatchWithAnUtteranceWithoutFrames) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> a = audio(), b = audio("audio2");
  const float *arr[3] = {a.data(), b.data(), nullptr};
  // The first entry has 100 samples, fewer than the 400 of one window, and the last has no data at
  // all. Neither may disturb the usable utterance between them, whose result must stay at index 1.
  int ns[3] = {100, static_cast<int>(b.size()), 0};
  ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 3, nullptr), 0);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
  EXPECT_EQ(sonaro_batch_status(s.get(), 0), 1);
  EXPECT_STREQ(sonaro_batch_full_text(s.get(), 0), "");
  EXPECT_EQ(sonaro_batch_n_segments(s.get(), 0), 0);
  expect_batch_result(s.get(), 1, "audio2", ns[1]);
  EXPECT_EQ(sonaro_batch_status(s.get(), 2), 1);
}

TEST(FunasrIndepTest, BatchWhoseUtterancesAllExceedTheContext) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  const int T_prompt = stop_field("base", 4), n_audio = stop_field("base", 5);
  // The same limit as for a single run, one token short. As no utterance is left to decode, the
  // batch still has to return 0 and give each its own status and log line.
  const int n_ctx = T_prompt + 255;
  SessionPtr s = parlivo::test::open_session(l.model.get(), n_ctx, SONARO_KV_F32);
  std::vector<float> a = audio();
  const float *arr[2] = {a.data(), a.data()};
  int ns[2] = {static_cast<int>(a.size()), static_cast<int>(a.size())};
  LogCapture log;
  ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0) << log.dump();
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sonaro_batch_status(s.get(), i), SONARO_ERR_AUDIO_TOO_LONG);
    const std::string line = "funasr_nano run_batch: utterance " + std::to_string(i) + " input too long \xE2\x80\x94 " +
                             std::to_string(n_audio) + " audio + " + std::to_string(T_prompt - n_audio) +
                             " prompt tokens leave no room for output within the " + std::to_string(n_ctx) +
                             "-token context (need " + std::to_string(T_prompt + 256) +
                             "). Shorten the audio (see sonaro_capabilities.max_audio_ms) or split it.";
    EXPECT_TRUE(log.has_line(3, line)) << log.dump();
  }
}

TEST(FunasrIndepTest, SerialBatchPaths) {
  // One utterance, and a session without flash attention, run the single run per
  // utterance: its log label and its results.
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  std::vector<float> a = audio(), b = audio("audio2");
  {
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    LogCapture log;
    const float *arr[1] = {a.data()};
    int ns[1] = {static_cast<int>(a.size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 1, nullptr), 0);
    expect_batch_result(s.get(), 0, "base", ns[0]);
    // The label without "batched decode" identifies the single run as the path taken.
    EXPECT_EQ(log.count("funasr_nano run: output began repeating"), 1u) << log.dump();
  }
  {
    // The session without flash attention is given two utterances, because a batch of one would
    // take the serial path anyway and prove nothing about this condition.
    SessionPtr s = open_session_without_flash(l.model.get());
    LogCapture log;
    const float *arr[2] = {a.data(), b.data()};
    int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0);
    expect_batch_result(s.get(), 0, "base", ns[0]);
    expect_batch_result(s.get(), 1, "audio2", ns[1]);
    EXPECT_EQ(log.count("funasr_nano run: output began repeating"), 2u) << log.dump();
    EXPECT_EQ(log.count("batched decode"), 0u) << log.dump();
  }
  {
    // With dumping on.
    TempDir dumps;
    // Dumping has the same effect: the session is an ordinary one and the batch has two
    // utterances, so the switch is the one reason left for running them singly.
    DumpSwitch on(dumps.path().string());
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    LogCapture log;
    const float *arr[2] = {a.data(), b.data()};
    int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0);
    expect_batch_result(s.get(), 0, "base", ns[0]);
    expect_batch_result(s.get(), 1, "audio2", ns[1]);
    EXPECT_EQ(log.count("batched decode"), 0u) << log.dump();
  }
}

// Looks for state left in the session, such as cache contents or prompt lengths. The batch has the
// longer recording second, the single run after it uses another prompt, and the second round
// starts from what that run left behind.
TEST(FunasrIndepTest, SingleRunAfterABatchReusesTheSession) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> a = audio(), b = audio("audio2");
  const float *arr[2] = {b.data(), a.data()};
  int ns[2] = {static_cast<int>(b.size()), static_cast<int>(a.size())};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), 0);
    expect_batch_result(s.get(), 0, "audio2", ns[0]);
    expect_batch_result(s.get(), 1, "base", ns[1]);
    sonaro_run_params p = params();
    p.language = "en";
    EXPECT_EQ(sonaro_run(s.get(), a.data(), static_cast<int>(a.size()), &p), stop_field("en", 0));
    EXPECT_EQ(sonaro_raw_text(s.get()), reference_text("en"));
  }
}

}  // namespace
