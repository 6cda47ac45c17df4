// granite_speech_nar against the independent float64 reference
// (tools/reference/granite_nar_indep_ref.py): the three graphs' tensors through the debug
// dumps, the texts of the reference's cases with and without dumps and flash attention,
// the published limits, the load's refusals and the run's edges.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "indep_model_helper.h"
#include "support/indep_test.h"

namespace {

using namespace granite_nar_indep;
using namespace parlivo::test::indep;

// The default edits give the unchanged model. The same function is handed to the refusal table, so
// refused and accepted models take one path.
void load(Loaded &l, const ModelEdits &edits = {}) { load_edited(l, edits); }

// The segment's end: samples × 1000 ÷ 16000, truncated.
int64_t end_ms(size_t n) { return static_cast<int64_t>(n) * 1000 / 16000; }

// Checks that the run gave a single segment spanning the whole recording from 0. A failed ASSERT
// here leaves only this helper; the calling test records the failure and carries on with its next
// statement.
void expect_one_segment(sonaro_session *s, const std::string &text, size_t n) {
  ASSERT_EQ(sonaro_n_segments(s), 1);
  sonaro_segment seg;
  sonaro_segment_default(&seg);
  ASSERT_EQ(sonaro_get_segment(s, 0, &seg), 0);
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, end_ms(n));
  // A null text counts as empty, which also keeps std::string from being built from a null
  // pointer.
  EXPECT_EQ(std::string(seg.text ? seg.text : ""), text);
}

// Names an absent or incomplete fixture plainly, before the comparisons below look up their arrays
// with at().
TEST(GraniteNarIndepTest, FixtureIsPresent) { ASSERT_TRUE(fixture().count("ref.long.dec.text_logits")); }

// Checks the published facts against numbers worked out by hand from the keys in write_model,
// first for the model and then for sessions of several context sizes.
TEST(GraniteNarIndepTest, LoadFactsAndLimits) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  sonaro_capabilities caps;
  // expect_model_facts also fills caps. Without the macro a fatal failure inside it would return
  // only from the helper, and the checks below would read caps that may be unset.
  ASSERT_NO_FATAL_FAILURE(
      expect_model_facts(l.model.get(), {"granite_speech_nar", "granite-speech-nar", {}, {}}, caps));
  // ⌊(512 − 256) ÷ 2⌋ × 6 × 16 × 2000 ÷ 16000
  EXPECT_EQ(caps.max_audio_ms, 1536);
  EXPECT_EQ(caps.sample_rate, 16000);
  struct Ctx {
    int32_t n_ctx;
    uint32_t want_ctx;
    int64_t want_ms;
  };
  // 6 ms of audio per audio token; 256 positions stay for the text; 32 elements per position.
  for (const Ctx &c : {Ctx{0, 512, 1536}, Ctx{300, 300, 264}, Ctx{512, 512, 1536}, Ctx{4096, 512, 1536}}) {
    SessionPtr s = parlivo::test::open_session(l.model.get(), c.n_ctx);
    ASSERT_TRUE(s);
    sonaro_session_limits lim;
    sonaro_session_limits_default(&lim);
    ASSERT_EQ(sonaro_session_get_limits(s.get(), &lim), 0);
    EXPECT_EQ(lim.n_ctx, c.want_ctx) << c.n_ctx;
    EXPECT_EQ(lim.max_audio_ms, c.want_ms) << c.n_ctx;
    // The 32 elements are 2 layers × keys and values × 2 KV heads of width 4, at 2 bytes each: 512
    // positions take 32768 bytes.
    EXPECT_EQ(lim.kv_bytes, static_cast<int64_t>(c.want_ctx) * 32 * 2) << c.n_ctx;
  }
  {
    ModelEdits edits;
    // write_model stores this key only when it is edited. Without it the model reports
    // "granite-speech-nar", as checked above.
    edits.str["stt.variant"] = "tiny";
    Loaded v;
    load(v, edits);
    ASSERT_EQ(v.status, 0);
    EXPECT_STREQ(sonaro_model_variant(v.model.get()), "tiny");
  }
  {
    // max_position_embeddings 256: no longest audio, though the limits are published.
    ModelEdits edits;
    // All 256 positions are set aside for the text, so ⌊(256 − 256) ÷ 2⌋ leaves no room for audio.
    edits.u32["stt.granite_nar.text.max_position_embeddings"] = 256;
    Loaded v;
    load(v, edits);
    ASSERT_EQ(v.status, 0);
    sonaro_capabilities_default(&caps);
    ASSERT_EQ(sonaro_model_get_capabilities(v.model.get(), &caps), 0);
    EXPECT_EQ(caps.max_audio_ms, 0);
    SessionPtr s = parlivo::test::open_session(v.model.get());
    sonaro_session_limits lim;
    sonaro_session_limits_default(&lim);
    ASSERT_EQ(sonaro_session_get_limits(s.get(), &lim), 0);
    EXPECT_EQ(lim.n_ctx, 256u);
  }
}

// Each row holds a name, one change to a model that otherwise loads, and the message expected for
// it. The numbers in the messages come from write_model's keys, so changing a size there changes
// the texts here.
TEST(GraniteNarIndepTest, LoadRefusals) {
  const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", t = "stt.granite_nar.text.";
  RefusalTable<ModelEdits> add;
  // The written list {2, -1} has two entries, so a count of 3 contradicts it.
  add("layer list against the projector's count", [&](ModelEdits &s) { s.u32[p + "num_encoder_layers"] = 3; },
      "granite_nar: prj_num_encoder_layers (3) != len(enc_layer_indices) (2)");
  // The reader's default list has one entry while the projector still asks for 2. LenientReads
  // lowers the projector's count as well, and then the load succeeds.
  add("no layer list: one capture", [&](ModelEdits &s) { s.write_layer_indices = false; },
      "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)");
  add("decoder width against the projector's", [&](ModelEdits &s) { s.u32[p + "llm_dim"] = 8; },
      "granite_nar: dec_hidden (16) != prj_llm_dim (8)");
  // The key is not among the model's integers, so write_model adds it as an unsigned integer at
  // the end. An optional key may be absent, but one of the wrong type is refused.
  add("bool stored as an integer", [&](ModelEdits &s) { s.u32[p + "attn_bias"] = 1; },
      "granite_nar: optional KV \"stt.granite_nar.projector.attn_bias\" has wrong type");
  // Needed in the file even though the tokenizer's begin id is the one used.
  add("begin id missing", [&](ModelEdits &s) { s.drop_keys.insert(t + "bos_id"); },
      "granite_nar: required KV \"stt.granite_nar.text.bos_id\" missing or wrong type");
  // The value is the usual 4 and only the stored type differs, so the refusal comes from the type
  // alone.
  add("signed layer count", [&](ModelEdits &s) { s.i32[e + "n_layers"] = 4; },
      "granite_nar: required KV \"stt.granite_nar.encoder.n_layers\" missing or wrong type");
  add("float key missing", [&](ModelEdits &s) { s.drop_keys.insert(t + "logits_scaling"); },
      "granite_nar: required KV \"stt.granite_nar.text.logits_scaling\" missing or wrong type");
  add("activation text missing", [&](ModelEdits &s) { s.drop_keys.insert(t + "hidden_act"); },
      "granite_nar: required KV \"stt.granite_nar.text.hidden_act\" missing or wrong type");
  add("no end id", [&](ModelEdits &s) { s.drop_keys.insert("tokenizer.ggml.eos_token_id"); },
      "granite_nar: tokenizer has no eos_token_id");
  // Only the last piece goes. The type list shrinks with it, which leaves the count against the
  // decoder's 20 as the sole mismatch.
  add("vocabulary size", [&](ModelEdits &s) { s.vocab_cut = 19; }, "granite_nar: tokenizer vocab (19) != dec_vocab_size (20)");
  add("missing tensor", [&](ModelEdits &s) { s.drop_tensors.insert("prj.blocks.1.ffn_fc2.bias"); },
      "granite_nar: missing tensor \"prj.blocks.1.ffn_fc2.bias\"");
  // bpe_output_dim is still 21 here, so the head is required. EmptyHypotheses sets it to 0 and may
  // then leave both tensors out.
  add("missing BPE head", [&](ModelEdits &s) { s.drop_tensors.insert("enc.ctc_bpe.weight"); },
      "granite_nar: missing tensor \"enc.ctc_bpe.weight\"");
  add("window of the wrong size", [&](ModelEdits &s) { s.tensors["frontend.window"] = FixtureArray{{31}, std::vector<float>(31, 1.0f)}; },
      "granite_nar: tensor \"frontend.window\" has 31 elements, expected 32");
  // A blank inside the classes leaves 20 emitted ids for the 20 tokens only when the head
  // has 20 classes besides it (the blank in the last class does: the blank20 case).
  add("BPE classes beyond the vocabulary", [&](ModelEdits &s) { s.u32[e + "bpe_blank_id"] = 5; },
      "granite_nar: encoder.bpe_output_dim 21 has classes beyond the 20-token vocabulary");
  // The rows are tried only now: this is the one place where the table receives the load function.
  add.expect_each_refused(load);
}

// The counterpart of LoadRefusals: departures from the usual file that must still load.
TEST(GraniteNarIndepTest, LenientReads) {
  {
    // No BPE blank id: the required-key message, and the load goes on with 0.
    ModelEdits s;
    s.drop_keys.insert("stt.granite_nar.encoder.bpe_blank_id");
    // Has to exist before the load, since the message is logged while the file is read.
    LogCapture log;
    Loaded l;
    load(l, s);
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(log.count("granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"), 1u)
        << log.dump();
    SessionPtr ss = parlivo::test::open_session(l.model.get());
    std::vector<float> pcm = values("audio");
    ASSERT_EQ(sonaro_run(ss.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
    // The fallback 0 equals the blank id that write_model normally stores, so the reference text
    // of the unedited model still holds.
    EXPECT_EQ(sonaro_full_text(ss.get()), fixture_text("ref.long.text"));
  }
  {
    // No layer list and one capture: the list {-1}, one layer-norm pair.
    ModelEdits s;
    s.write_layer_indices = false;
    s.u32["stt.granite_nar.projector.num_encoder_layers"] = 1;
    s.drop_tensors.insert("prj.layer_norms.1.weight");
    s.drop_tensors.insert("prj.layer_norms.1.bias");
    const FixtureArray &lp = fixture().at("prj.layer_projector.weight");
    // A single capture is one encoder width of 16, so the projector's input has to narrow to that.
    // The loop keeps the first 16 values of each row of ne[0], starting at r × ne[0]; the second
    // layer-norm pair goes for the same reason.
    FixtureArray half{{16, lp.ne[1]}, {}};
    for (int64_t r = 0; r < lp.ne[1]; ++r)
      for (int64_t c = 0; c < 16; ++c) half.v.push_back(lp.v[static_cast<size_t>(r * lp.ne[0] + c)]);
    s.tensors["prj.layer_projector.weight"] = half;
    Loaded l;
    load(l, s);
    EXPECT_EQ(l.status, 0);
  }
  {
    // A stored window of the right size loads.
    ModelEdits s;
    s.tensors["frontend.window"] = FixtureArray{{32}, std::vector<float>(32, 1.0f)};
    Loaded l;
    load(l, s);
    EXPECT_EQ(l.status, 0);
  }
}

// Each name serves twice, as the dump's name and as the end of the fixture key
// "ref.<case>.<name>". The number is the largest relative error allowed, tighter for the mel
// input, the projector and the decoder than for the encoder blocks.
const std::vector<std::pair<std::string, double>> &dump_names() {
  static const std::vector<std::pair<std::string, double>> v = {
      {"enc.mel.in", 1e-5},           {"enc.input_linear.out", 1e-4}, {"enc.block.0.post_ff1", 3e-4},
      {"enc.block.0.post_attn", 3e-4}, {"enc.block.0.post_conv", 3e-4}, {"enc.block.0.post_ff2", 3e-4},
      {"enc.block.0.out", 3e-4},       {"enc.block.1.out", 3e-4},       {"enc.block.2.out", 3e-4},
      {"enc.block.3.out", 3e-4},       {"enc.ctc_logits", 3e-4},        {"proj.qformer.out", 5e-5},
      {"proj.out", 5e-5},              {"dec.flat_embeds", 5e-5},       {"dec.text_logits", 5e-5},
  };
  return v;
}

// Runs each case once with dumps and then twice without them, so the text is checked both when the
// tensors are written out and when they are not.
TEST(GraniteNarIndepTest, DumpsAndTextsMatchReference) {
  struct Case {
    const char *kase;
    const char *pcm;
    ModelEdits edits;
  };
  // kase is part of the fixture key and pcm names the recording. The edits below address cases by
  // position: index 2 is "forced" and index 4 is "blank20", so a new case belongs at the end.
  std::vector<Case> cases = {{"long", "audio", {}},  {"short", "audio2", {}},  {"forced", "audio", {}},
                             {"even", "audio3", {}}, {"blank20", "audio", {}}};
  cases[2].edits.bpe_bias[6] = 1000.0f;
  // Classes 0 to 19 then stand for the 20 tokens and the last of the 21 is the blank, instead of
  // the first.
  cases[4].edits.u32["stt.granite_nar.encoder.bpe_blank_id"] = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kase);
    Loaded l;
    load(l, c.edits);
    ASSERT_EQ(l.status, 0);
    const std::string pre = std::string("ref.") + c.kase + ".";
    std::vector<float> pcm = values(c.pcm);
    {
      TempDir dumps;
      // Switched on before the session opens and off at the end of this block, so the runs further
      // down write no dumps. Objects go in reverse order: the session first, then the switch, and
      // the folder last.
      DumpSwitch on(dumps.path().string());
      SessionPtr s = parlivo::test::open_session(l.model.get());
      LogCapture log;
      ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0) << log.dump();
      for (const auto &[name, tol] : dump_names()) {
        const FixtureArray &want = fixture().at(pre + name);
        std::vector<float> got = parlivo::test::read_dump_f32(dumps.path().string(), name);
        // The sizes must agree before the values are compared; ASSERT stops at the first tensor of
        // another shape.
        ASSERT_EQ(got.size(), want.v.size()) << name;
        EXPECT_LT(parlivo::test::rel_error(got, want), tol) << name;
      }
      // The capture concatenation (two captures, so under its own name).
      std::vector<float> cat = parlivo::test::read_dump_f32(dumps.path().string(), "enc.cat_out");
      // This name is compared only if a dump was read; an empty result is passed over, unlike the
      // names in dump_names.
      if (!cat.empty()) {
        EXPECT_LT(parlivo::test::rel_error(cat, fixture().at(pre + "enc.cat_out")), 3e-4);
      }
      EXPECT_EQ(sonaro_full_text(s.get()), fixture_text(pre + "text"));
      EXPECT_EQ(sonaro_raw_text(s.get()), fixture_text(pre + "text"));
      expect_one_segment(s.get(), fixture_text(pre + "text"), pcm.size());
      // The run reports text and a segment but no tokens.
      EXPECT_EQ(sonaro_n_tokens(s.get()), 0);
    }
    // Without dumps the argmax is taken in the graph: the same text, flash and not.
    for (bool no_flash : {false, true}) {
      SCOPED_TRACE(no_flash ? "no flash" : "flash");
      // The variable surrounds only the opening, so the choice has to be made while the session is
      // created. Clearing it at once keeps it from reaching later sessions and tests in this
      // process.
      if (no_flash) setenv("SONARO_NO_FLASH", "1", 1);
      SessionPtr s = parlivo::test::open_session(l.model.get());
      if (no_flash) unsetenv("SONARO_NO_FLASH");
      ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
      EXPECT_EQ(sonaro_full_text(s.get()), fixture_text(pre + "text"));
      expect_one_segment(s.get(), fixture_text(pre + "text"), pcm.size());
    }
  }
}

TEST(GraniteNarIndepTest, BatchRunsTheUtterancesOneByOne) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> a = values("audio"), b = values("audio2");
  // The batch call gets bare pointers into a and b, so both vectors have to stay alive and
  // unresized until it returns.
  const float *ptrs[2] = {a.data(), b.data()};
  int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  ASSERT_EQ(sonaro_run_batch(s.get(), ptrs, ns, 2, nullptr), 0);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  // Results stand in input order, and each must equal the text its recording gives in a run of its
  // own.
  EXPECT_EQ(sonaro_batch_full_text(s.get(), 0), fixture_text("ref.long.text"));
  EXPECT_EQ(sonaro_batch_full_text(s.get(), 1), fixture_text("ref.short.text"));
}

// Tests both sides of the exact limit: 33 audio and 31 text tokens need 64 positions, so 63 is
// refused and 64 is enough.
TEST(GraniteNarIndepTest, ContextLimit) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  std::vector<float> pcm = values("audio");
  const int n_audio = static_cast<int>(values("ref.long.n_audio")[0]);
  const int n_text = static_cast<int>(values("ref.long.slots").size());
  // The two counts are pinned because the expected log line and the context sizes below are
  // written out as literals.
  ASSERT_EQ(n_audio, 33);
  ASSERT_EQ(n_text, 31);
  {
    SessionPtr s = parlivo::test::open_session(l.model.get(), 63);
    LogCapture log;
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has_line(3,
                             "granite_nar run: input too long \xE2\x80\x94 33 audio + 31 text tokens exceed the "
                             "63-token context. Shorten audio or see sonaro_capabilities.max_audio_ms."))
        << log.dump();
    // Compares characters; EXPECT_EQ on two char pointers would compare addresses. A refused run
    // leaves neither text nor segment.
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  }
  {
    // The run counts the tokens it really has. It does not set aside the 256 text positions of the
    // published limit, or a context of 64 would have no room for audio.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 64);
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
    EXPECT_EQ(sonaro_full_text(s.get()), fixture_text("ref.long.text"));
  }
}

// Three ways to end up without a hypothesis. Each is a success with an empty text, and the one
// segment still covers the whole recording.
TEST(GraniteNarIndepTest, EmptyHypotheses) {
  std::vector<float> pcm = values("audio");
  {
    // Every window the blank: no hypothesis, an empty text and one segment; the
    // projector and decoder do not run.
    ModelEdits edits;
    // Class 0 is the blank in the unedited model, and 1000 outweighs the other classes in every
    // window.
    edits.bpe_bias[0] = 1000.0f;
    Loaded l;
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
    expect_one_segment(s.get(), "", pcm.size());
  }
  {
    // The character head certain of its blank everywhere: every window's mass is 0, so
    // every window counts as blank whatever its id.
    ModelEdits edits;
    // A copy, because the fixture is shared by all the tests; the edit then replaces the whole
    // tensor in the file.
    FixtureArray bias = fixture().at("enc.ctc_proj.bias");
    bias.v[0] += 1000.0f;
    edits.tensors["enc.ctc_proj.bias"] = bias;
    Loaded l;
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
    expect_one_segment(s.get(), "", pcm.size());
  }
  {
    // No BPE head at all.
    ModelEdits edits;
    // The size and both tensors go together: with the size left at 21 the missing weight is a load
    // refusal.
    edits.u32["stt.granite_nar.encoder.bpe_output_dim"] = 0;
    edits.drop_tensors.insert("enc.ctc_bpe.weight");
    edits.drop_tensors.insert("enc.ctc_bpe.bias");
    Loaded l;
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
    expect_one_segment(s.get(), "", pcm.size());
  }
}

TEST(GraniteNarIndepTest, RunEdges) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  {
    // 16 samples: too few for reflect padding (n_fft / 2 + 1 = 17).
    std::vector<float> tiny(16, 0.1f);
    LogCapture log;
    // The refusal leaves the session usable: the same one completes a full run in the last block.
    EXPECT_EQ(sonaro_run(s.get(), tiny.data(), 16, nullptr), 1);
    EXPECT_TRUE(log.has_line(3, std::string("granite_nar run: mel/stack failed (") + sonaro_status_string(1) + ")"))
        << log.dump();
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  }
  {
    // 40 samples: 3 frames, 2 after the global normalisation, one encoder frame: shorter
    // than one projector query. With a hypothesis this is refused as the caller's input
    // (status 1 and its own line, not the model-file status the decoder's refusal of
    // n_audio 0 would give); without one the run is empty and succeeds.
    std::vector<float> pcm = values("audio");
    pcm.resize(40);
    // The value only selects the case: 1000 favours class 6 and so gives a hypothesis, while 0
    // favours class 0, the blank. Line by line the amount added is 1000 both times.
    for (float bias : {1000.0f, 0.0f}) {
      ModelEdits edits;
      edits.bpe_bias[bias > 0 ? 6 : 0] = 1000.0f;
      Loaded f;
      load(f, edits);
      ASSERT_EQ(f.status, 0);
      SessionPtr fs = parlivo::test::open_session(f.model.get());
      LogCapture log;
      if (bias > 0) {
        EXPECT_EQ(sonaro_run(fs.get(), pcm.data(), 40, nullptr), 1);
        // The 3 needed frames equal the projector's downsample_rate in write_model.
        EXPECT_TRUE(log.has_line(3, "granite_nar run: audio too short \xE2\x80\x94 1 encoder frames make no audio "
                                    "token (3 needed)"))
            << log.dump();
        EXPECT_EQ(sonaro_n_segments(fs.get()), 0);
      } else {
        EXPECT_EQ(sonaro_run(fs.get(), pcm.data(), 40, nullptr), 0);
        // The segment ends at 40 × 1000 ÷ 16000 = 2.5, truncated to 2 ms.
        expect_one_segment(fs.get(), "", 40);
      }
    }
  }
  {
    // The abort callback is never polled.
    sonaro_set_abort_callback(s.get(), [](void *) -> bool { return true; }, nullptr);
    std::vector<float> pcm = values("audio");
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
    EXPECT_FALSE(sonaro_was_aborted(s.get()));
    EXPECT_EQ(sonaro_full_text(s.get()), fixture_text("ref.long.text"));
  }
}

}  // namespace
