// voxtral_realtime against the independent float64 reference
// (tools/reference/voxtral_realtime_indep_ref.py): the stages of an offline run (through
// the debug dumps), the decoded texts of the offline run for every speculation width,
// of streams with several delays and of batches, the load's facts and refusals, the
// stream's options and their refusals, and the scripted decodes with their statuses
// and log lines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "indep_model_helper.h"
#include "support/indep_test.h"

namespace {

using namespace vxr_indep;
using namespace parlivo::test::indep;
using parlivo::test::indep::run;  // beside the run with parameters below

// Key prefixes shared by the edits below; they have to spell the same prefixes write_model uses,
// since an edit finds its key by the full name.
const std::string kKey = "stt.voxtral_realtime.";
const std::string kFe = "stt.frontend.";

// Gives load_edited the shape the refusal table calls, and lets a test that needs the unchanged
// model leave the edits out.
void load(Loaded &l, const ModelEdits &edits = {}) { load_edited(l, edits); }

std::vector<float> audio(const std::string &name = "audio") { return values(name); }

// The reference's count of audio tokens for an offline run, stored as a one-element float array.
// It covers more than the samples themselves: 2000 samples make 16 tokens of 128, while the tests
// subtract a prompt of 63 from this count.
int n_audio(const std::string &name) { return static_cast<int>(values("ref.off." + name + ".n_audio").at(0)); }

// The text of a list of ids as a run builds it: control tokens dropped, the pieces
// decoded, white space trimmed at both ends.
std::string tokens_text(const std::vector<int> &ids) {
  // Ids 3, 32, 28 and 4 give " a", nothing, "A" and " b", joined to " aA b" and trimmed to "aA b".
  std::string out;
  for (int id : ids) {
    // The last vocabulary entry is "[CTRL]", found by position because it has no constant of its
    // own.
    if (id == kBos || id == kEos || id == kPad || id == static_cast<int>(vocabulary().size()) - 1) continue;
    std::string p = vocabulary().at(static_cast<size_t>(id));
    if (p == "<0x41>") {
      out += 'A';
      continue;
    }
    // The word marker takes three bytes in UTF-8 and becomes one space. Searching again from the
    // start ends, since the space put in holds no marker.
    for (size_t pos = p.find("\u2581"); pos != std::string::npos; pos = p.find("\u2581")) p.replace(pos, 3, " ");
    out += p;
  }
  const char *ws = " \t\n\v\f\r";
  const size_t a = out.find_first_not_of(ws);
  // Text of white space alone has no first character to keep, and without this return the substr
  // below would be given npos as its start.
  if (a == std::string::npos) return "";
  return out.substr(a, out.find_last_not_of(ws) - a + 1);
}

std::vector<int> ref_tokens(const std::string &name) {
  std::vector<int> ids;
  // The ids were stored as floats, which hold such small integers exactly, so the cast loses
  // nothing.
  for (float v : values(name + ".tokens")) ids.push_back(static_cast<int>(v));
  return ids;
}

// All other fields keep the library's defaults, so a difference between two runs comes from the
// speculation width alone.
sonaro_run_params spec_params(int k) {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.speculative_tokens = k;
  return p;
}

sonaro_status run(sonaro_session *s, const std::vector<float> &pcm, const sonaro_run_params *p) {
  return sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), p);
}

// Checked by itself so that an absent fixture shows up as one clear failure beside the comparisons
// that need it. The last two checks tie kPad, a plain number in the header, to the order of the
// vocabulary.
TEST(VoxtralRealtimeIndepTest, FixtureIsPresent) {
  ASSERT_FALSE(fixture().empty());
  EXPECT_TRUE(fixture().count("ref.off.audio.proj.out"));
  EXPECT_EQ(vocabulary().size(), 48u);
  EXPECT_EQ(piece_id("[STREAMING_PAD]"), kPad);
}

// ------------------------------------------------------------------ load

TEST(VoxtralRealtimeIndepTest, LoadFacts) {
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  sonaro_model *m = l.model.get();
  sonaro_capabilities caps;
  // A fatal failure inside a helper ends that helper alone, so the macro is needed to stop this
  // test before it reads caps, which the helper was to fill.
  ASSERT_NO_FATAL_FAILURE(expect_model_facts(m, {"voxtral_realtime", "voxtral-mini-4b-realtime-2602", {}, {}}, caps));
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamps, 0);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(caps.streaming, 1);
  EXPECT_EQ(caps.max_audio_ms, 0);
  // Acceptance depends on the slot and the tag together: the same tag is refused as a run
  // extension, and the tag of another model family is refused in the stream slot.
  EXPECT_TRUE(sonaro_model_accepts_ext(m, SONARO_EXT_STREAM, SONARO_EXT_TAG_VOXTRAL_REALTIME));
  EXPECT_FALSE(sonaro_model_accepts_ext(m, SONARO_EXT_RUN, SONARO_EXT_TAG_VOXTRAL_REALTIME));
  EXPECT_FALSE(sonaro_model_accepts_ext(m, SONARO_EXT_STREAM, SONARO_EXT_TAG_MOONSHINE_STREAMING));
}

TEST(VoxtralRealtimeIndepTest, VariantText) {
  // An empty variant falls back to the built-in name, while any text given, here "tiny", is
  // reported as it stands.
  for (const auto &[given, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "voxtral-mini-4b-realtime-2602"}, {"tiny", "tiny"}}) {
    Loaded l;
    ModelEdits edits;
    edits.str["stt.variant"] = given;
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    EXPECT_STREQ(sonaro_model_variant(l.model.get()), want.c_str());
  }
}

TEST(VoxtralRealtimeIndepTest, LoadRefusals) {
  const std::string &c = kKey, &fe = kFe;
  // A row holds a label, one change to an otherwise valid model, and the log line the load has to
  // give. Since the unchanged model loads, the line shows which check caught the change.
  RefusalTable<ModelEdits> add;
  const std::string enc_pos = "voxtral_realtime: encoder hparams must be positive";
  const std::string dec_pos = "voxtral_realtime: decoder hparams must be positive";
  add("encoder layers 0", [&](ModelEdits &s) { s.u32[c + "encoder.n_layers"] = 0; }, enc_pos);
  add("encoder window 0", [&](ModelEdits &s) { s.u32[c + "encoder.sliding_window"] = 0; }, enc_pos);
  add("mel bins 0", [&](ModelEdits &s) { s.u32[c + "encoder.num_mel_bins"] = 0; }, enc_pos);
  add("encoder kv heads", [&](ModelEdits &s) { s.u32[c + "encoder.n_kv_heads"] = 1; },
      "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  // The projector takes 4 stacked encoder frames of width 16, so 64 is the one width that fits,
  // and 60 is refused before any tensor is named.
  add("projector width", [&](ModelEdits &s) { s.u32[c + "projector.input_dim"] = 60; },
      "voxtral_realtime: projector input_dim (60) != enc_d_model*downsample (64)");
  add("decoder kv heads 0", [&](ModelEdits &s) { s.u32[c + "decoder.n_kv_heads"] = 0; }, dec_pos);
  add("decoder head_dim 0", [&](ModelEdits &s) { s.u32[c + "decoder.head_dim"] = 0; }, dec_pos);
  // 3 heads cannot share 2 key/value heads evenly; the valid model has 4 over 2.
  add("decoder heads", [&](ModelEdits &s) { s.u32[c + "decoder.n_heads"] = 3; },
      "voxtral_realtime: n_heads (3) not divisible by n_kv_heads (2)");
  add("untied head", [&](ModelEdits &s) { s.flags[c + "decoder.tie_word_embeddings"] = false; },
      "voxtral_realtime: decoder expects tied lm_head");
  add("decoder act", [&](ModelEdits &s) { s.str[c + "decoder.hidden_act"] = "gelu"; },
      "voxtral_realtime: unsupported decoder hidden_act \"gelu\"");
  add("encoder act", [&](ModelEdits &s) { s.str[c + "encoder.hidden_act"] = "relu"; },
      "voxtral_realtime: unsupported encoder hidden_act \"relu\"");
  add("projector act", [&](ModelEdits &s) { s.str[c + "projector.hidden_act"] = "silu"; },
      "voxtral_realtime: unsupported projector hidden_act \"silu\"");
  add("time embed dim", [&](ModelEdits &s) { s.u32[c + "time.embed_dim"] = 12; },
      "voxtral_realtime: time_embed_dim (12) != dec_hidden (16)");
  add("front-end type", [&](ModelEdits &s) { s.str[fe + "type"] = "fbank"; },
      "voxtral_realtime: unsupported frontend type \"fbank\"");
  // The file still carries 48 pieces, so the key disagrees with the tokenizer, and that mismatch
  // is reported rather than the size of the embedding tensor.
  add("vocab size", [&](ModelEdits &s) { s.u32[c + "decoder.vocab_size"] = 40; },
      "voxtral_realtime: tokenizer vocab (48) != decoder vocab_size (40)");
  add("no eos", [](ModelEdits &s) { s.drop_keys.insert("tokenizer.ggml.eos_token_id"); },
      "voxtral_realtime: tokenizer missing bos/eos id");
  add("no bos", [](ModelEdits &s) { s.drop_keys.insert("tokenizer.ggml.bos_token_id"); },
      "voxtral_realtime: tokenizer missing bos/eos id");
  add("pad id signed", [&](ModelEdits &s) { s.wrong_type.insert(c + "streaming_pad_token_id"); },
      "voxtral_realtime: streaming_pad_token_id wrong type");
  // All bits set reads as -1 once taken as a signed 32-bit id, so the value has the right type and
  // fails the range check instead.
  add("pad id negative", [&](ModelEdits &s) { s.u32[c + "streaming_pad_token_id"] = 0xFFFFFFFFu; },
      "voxtral_realtime: invalid streaming_pad token id");
  // From here to the dither row the keys are required, and a missing key gives the same message as
  // one of the wrong type.
  add("rope theta missing", [&](ModelEdits &s) { s.drop_keys.insert(c + "encoder.rope_theta"); },
      "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.rope_theta\" missing or wrong type");
  add("layers signed", [&](ModelEdits &s) { s.wrong_type.insert(c + "encoder.n_layers"); },
      "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.n_layers\" missing or wrong type");
  add("act not a string", [&](ModelEdits &s) { s.wrong_type.insert(c + "encoder.hidden_act"); },
      "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.hidden_act\" missing or wrong type");
  add("delay missing", [&](ModelEdits &s) { s.drop_keys.insert(c + "time.default_num_delay_tokens"); },
      "voxtral_realtime: required KV \"stt.voxtral_realtime.time.default_num_delay_tokens\" missing or wrong type");
  add("log-mel max missing", [&](ModelEdits &s) { s.drop_keys.insert(fe + "global_log_mel_max"); },
      "voxtral_realtime: required KV \"stt.frontend.global_log_mel_max\" missing or wrong type");
  add("dither missing", [&](ModelEdits &s) { s.drop_keys.insert(fe + "dither"); },
      "voxtral_realtime: required KV \"stt.frontend.dither\" missing or wrong type");
  // An optional key may be left out, as the next test does, but when it is present its type has to
  // be right; a wrong type does not fall back to the default.
  add("tie not a bool", [&](ModelEdits &s) { s.wrong_type.insert(c + "decoder.tie_word_embeddings"); },
      "voxtral_realtime: optional KV \"stt.voxtral_realtime.decoder.tie_word_embeddings\" has wrong type");
  add("pad mode not a string", [&](ModelEdits &s) { s.wrong_type.insert(fe + "pad_mode"); },
      "voxtral_realtime: optional KV \"stt.frontend.pad_mode\" has wrong type");
  add("center not a bool", [&](ModelEdits &s) { s.wrong_type.insert(fe + "center"); },
      "voxtral_realtime: optional KV \"stt.frontend.center\" has wrong type");
  add("inv_freq missing", [](ModelEdits &s) { s.drop_tensors.insert("dec.time_embed.inv_freq"); },
      "voxtral_realtime: missing tensor \"dec.time_embed.inv_freq\"");
  add("encoder k missing", [](ModelEdits &s) { s.drop_tensors.insert("enc.blocks.1.attn.k.weight"); },
      "voxtral_realtime: missing tensor \"enc.blocks.1.attn.k.weight\"");
  add("ada missing", [](ModelEdits &s) { s.drop_tensors.insert("dec.blocks.2.ada.linear_2.weight"); },
      "voxtral_realtime: missing tensor \"dec.blocks.2.ada.linear_2.weight\"");
  // The time embedding of width 16 pairs a sine and a cosine per frequency, so 8 frequencies are
  // expected and 7 are refused.
  add("inv_freq length", [](ModelEdits &s) { s.tensors["dec.time_embed.inv_freq"] = shaped({7}); },
      "voxtral_realtime: tensor \"dec.time_embed.inv_freq\" shape mismatch: expected ne[0]=8, got 7");
  // Kernel size 3 and the 8 mel bins are right here, so the reported axis is the output width,
  // which has to equal the encoder's 16.
  add("conv width", [](ModelEdits &s) { s.tensors["enc.conv.0.weight"] = shaped({3, 8, 15}); },
      "voxtral_realtime: tensor \"enc.conv.0.weight\" shape mismatch: expected ne[2]=16, got 15");
  // The first axis is right and the extra second axis alone is wrong, which shows that trailing
  // dimensions are checked too.
  add("norm rank", [](ModelEdits &s) { s.tensors["enc.final_norm.weight"] = shaped({16, 2}); },
      "voxtral_realtime: tensor \"enc.final_norm.weight\" has unexpected non-1 ne[1]=2 (rank too high)");
  // One tensor of the pair is turned to F16 while the other keeps its type; it is the difference
  // that is refused.
  add("encoder gate/up types", [](ModelEdits &s) { s.types["enc.blocks.1.ffn.gate.weight"] = GGML_TYPE_F16; },
      "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 1");
  add("decoder gate/up types", [](ModelEdits &s) { s.types["dec.blocks.0.ffn.up.weight"] = GGML_TYPE_F16; },
      "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 0");
  // A 64-point transform of real samples has 33 bins, so 8 mel bands need 264 values, and 256
  // cannot fill the table.
  add("filterbank length", [](ModelEdits &s) { s.tensors["frontend.mel_filterbank"] = shaped({8 * 32}); }, "");

  add.expect_each_refused(load);
}

TEST(VoxtralRealtimeIndepTest, OptionalKeysAndFrontEndTensors) {
  // Without the streaming-pad key the id is 32 (the prompt then reads as the
  // reference's); without the tie key the head is tied; F16 gate and up together and
  // the front-end's own filterbank and window change nothing the run shows.
  std::vector<std::pair<const char *, ModelEdits>> cases;
  {
    // All the dropped keys go into one case: an absent key has to leave the text unchanged, so a
    // wrong default for any of them is able to show up in the same comparison.
    ModelEdits e;
    e.drop_keys.insert(kKey + "streaming_pad_token_id");
    e.drop_keys.insert(kKey + "decoder.tie_word_embeddings");
    e.drop_keys.insert(kFe + "pad_mode");
    e.drop_keys.insert(kFe + "mel_norm");
    e.drop_keys.insert(kFe + "center");
    cases.emplace_back("optional keys absent", e);
  }
  {
    ModelEdits e;
    // The arrays the reference used become tensors of the file, so the text has to agree whether
    // the front end takes its tables from the file or works without them.
    FixtureArray fb = fixture().at("ref.frontend.mel_filterbank");
    FixtureArray win = fixture().at("ref.frontend.window");
    e.tensors["frontend.mel_filterbank"] = fb;
    e.tensors["frontend.window"] = win;
    cases.emplace_back("front-end tensors", e);
  }
  for (auto &[what, edits] : cases) {
    SCOPED_TRACE(what);
    Loaded l;
    LogCapture log;
    load(l, edits);
    ASSERT_EQ(l.status, 0) << log.dump();
    // The cache is kept in single precision so that rounding in it cannot be the cause of a
    // different text.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    EXPECT_EQ(run(s.get(), audio()), 0) << log.dump();
    EXPECT_EQ(sonaro_full_text(s.get()), text("ref.off.audio.text"));
  }
}

TEST(VoxtralRealtimeIndepTest, MelCountOtherThanTheEncoderFailsEveryRun) {
  Loaded l;
  ModelEdits edits;
  // The front end now makes 12 bands for an encoder that takes 8. The load lets this through, and
  // the mismatch is found once features exist.
  edits.u32[kFe + "num_mels"] = 12;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  // The second round shows that a failed run leaves the session usable enough to fail in the same
  // way, with no segments left over.
  for (int i = 0; i < 2; ++i) {
    LogCapture log;
    EXPECT_EQ(run(s.get(), audio()), 4);
    EXPECT_TRUE(log.has_line(3, "voxtral_realtime run: mel bins 12 != 8")) << log.dump();
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  }
  // A stream fails at its first step.
  const std::vector<float> pcm = audio();
  // Beginning succeeds and no sample is fed, so the step that finalize makes is the first one to
  // meet the mismatch, and it leaves the stream in the failed state.
  ASSERT_EQ(sonaro_stream_begin(s.get(), nullptr, nullptr), 0);
  EXPECT_EQ(sonaro_stream_finalize(s.get(), nullptr), 4);
  EXPECT_EQ(sonaro_stream_get_state(s.get()), SONARO_STREAM_FAILED);
}

// ------------------------------------------------------------------ offline run

void expect_dumps(const std::string &dir, const std::string &prefix, const std::vector<DumpCheck> &checks) {
  expect_fixture_dumps(dir, fixture(), prefix, checks);
}

// Single precision throughout; the attention masks are half precision but hold only
// 0 and -inf.
const std::vector<DumpCheck> &offline_checks() {
  // Columns are the dump's name, the fixture's name after the prefix, and the tolerance. The
  // limits widen with depth, from 1e-5 for the mel to 2e-3 in the decoder, as rounding adds up;
  // the token embedding is a table lookup and stays at 1e-6.
  static const std::vector<DumpCheck> v = {
      {"enc.mel.in", "enc.mel.in", 1e-5},
      {"enc.embedder.out", "enc.embedder.out", 1e-4},
      {"enc.block.0.out", "enc.block.0.out", 1e-3},
      {"enc.block.1.out", "enc.block.1.out", 1e-3},
      {"enc.out", "enc.out", 1e-3},
      {"proj.out", "proj.out", 1e-3},
      {"dec.token_emb", "dec.token_emb", 1e-6},
      {"dec.audio_injected", "dec.audio_injected", 1e-3},
      {"dec.block.0.out", "dec.block.0.out", 2e-3},
      {"dec.block.1.out", "dec.block.1.out", 2e-3},
      {"dec.block.2.out", "dec.block.2.out", 2e-3},
      {"dec.out_before_head", "dec.out_before_head", 2e-3},
      {"dec.logits_raw", "dec.logits_raw", 2e-3},
      {"dec.logits_raw.gen8", "dec.logits_raw.gen8", 2e-3},
  };
  return v;
}

void expect_offline_result(sonaro_session *s, const std::string &name, int n_samples) {
  EXPECT_EQ(sonaro_full_text(s), text("ref.off." + name + ".text"));
  EXPECT_EQ(sonaro_raw_text(s), text("ref.off." + name + ".raw"));
  EXPECT_EQ(sonaro_result_timestamp_kind(s), 0);
  // Has to be an ASSERT, because segment 0 is read below and does not exist when the count is
  // wrong.
  ASSERT_EQ(sonaro_n_segments(s), 1);
  sonaro_segment seg;
  sonaro_segment_default(&seg);
  ASSERT_EQ(sonaro_get_segment(s, 0, &seg), 0);
  EXPECT_EQ(std::string(seg.text), sonaro_full_text(s));
  EXPECT_EQ(seg.t0_ms, 0);
  // One segment spans the whole recording, in whole milliseconds rounded down: 2000 samples give
  // 125. The padding added for the model does not count towards it.
  EXPECT_EQ(seg.t1_ms, n_samples * 1000 / 16000);
  EXPECT_FALSE(sonaro_was_truncated(s));
}

TEST(VoxtralRealtimeIndepTest, DumpsMatchReference) {
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash attention" : "explicit attention");
    Loaded l;
    load(l);
    ASSERT_EQ(l.status, 0);
    // The variable is set just around the opening of the session, so the test counts on the choice
    // being made there and kept for the run. Removing it at once keeps it from reaching the
    // sessions of other tests.
    if (!flash) setenv("SONARO_NO_FLASH", "1", 1);
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    unsetenv("SONARO_NO_FLASH");
    TempDir dumps;
    LogCapture log;
    {
      // The inner scope limits the dumps to this one run and ends the switch before the files are
      // read.
      DumpSwitch on(dumps.path().string());
      EXPECT_EQ(run(s.get(), audio()), 0) << log.dump();
    }
    expect_dumps(dumps.path().string(), "ref.off.audio.", offline_checks());
    expect_offline_result(s.get(), "audio", 2000);
  }
}

TEST(VoxtralRealtimeIndepTest, EverySpeculationWidthGivesTheGreedyText) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  // One session serves all recordings and widths, so a run that left tokens or cache rows behind
  // would also show up here, as a wrong text in a later run.
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  for (const char *name : {"audio", "audio_b", "audio_c"}) {
    std::vector<float> pcm = audio(name);
    {
      SCOPED_TRACE(std::string(name) + " without run parameters");
      LogCapture log;
      EXPECT_EQ(run(s.get(), pcm), 0) << log.dump();
      expect_offline_result(s.get(), name, static_cast<int>(pcm.size()));
    }
    // The width may change how many decoder steps are made but not which tokens come out. The
    // values cover the default (-1), plain decoding (0) and widths up to 20.
    for (int k : {-1, 0, 1, 2, 3, 8, 20}) {
      SCOPED_TRACE(std::string(name) + " K " + std::to_string(k));
      sonaro_run_params p = spec_params(k);
      LogCapture log;
      EXPECT_EQ(run(s.get(), pcm, &p), 0) << log.dump();
      expect_offline_result(s.get(), name, static_cast<int>(pcm.size()));
      // The line must be absent at all widths, so the text is not allowed to come out right by way
      // of a verification that moved nothing forward.
      EXPECT_EQ(log.count("no commit"), 0u) << log.dump();
    }
  }
}

TEST(VoxtralRealtimeIndepTest, HalfPrecisionCacheGivesTheSameText) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  // Half precision changes the logits slightly, so the text is compared here and no dump is. Both
  // plain and speculative decoding have to pick the same tokens.
  for (int kv : {SONARO_KV_DEFAULT, SONARO_KV_F16}) {
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, kv);
    for (int k : {0, 1}) {
      sonaro_run_params p = spec_params(k);
      EXPECT_EQ(run(s.get(), audio(), &p), 0);
      EXPECT_EQ(sonaro_full_text(s.get()), text("ref.off.audio.text")) << "kv " << kv << " K " << k;
    }
  }
}

TEST(VoxtralRealtimeIndepTest, OneTokenPerAudioTokenWithoutBudgetOrRepetitionStop) {
  // Every position prefers one piece: the output holds n_audio - 63 + 1 copies and the
  // run still succeeds (no budget, no repetition guard).
  Loaded l;
  ModelEdits edits;
  edits.forced_token = piece_id("\u2581a");
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  // The prompt takes 63 positions. Its last position gives the first output token and the audio
  // tokens after it give one each, so a count of 80 would give 80 - 63 + 1 = 18 copies.
  const int n = n_audio("audio") - 63 + 1;
  std::string want;
  for (int i = 0; i < n; ++i) want += i ? " a" : "a";
  for (int k : {0, 1, 4}) {
    LogCapture log;
    sonaro_run_params p = spec_params(k);
    EXPECT_EQ(run(s.get(), audio(), &p), 0) << log.dump();
    EXPECT_EQ(sonaro_full_text(s.get()), want) << "K " << k;
    // The piece decodes to " a" with its leading space. The raw text keeps that space and the full
    // text has it trimmed.
    EXPECT_EQ(sonaro_raw_text(s.get()), " " + want) << "K " << k;
    EXPECT_FALSE(sonaro_was_truncated(s.get()));
  }
}

TEST(VoxtralRealtimeIndepTest, FirstTokenEndOfSequence) {
  Loaded l;
  ModelEdits edits;
  edits.forced_token = kEos;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  for (int k : {0, 1}) {
    LogCapture log;
    sonaro_run_params p = spec_params(k);
    EXPECT_EQ(run(s.get(), audio(), &p), 0) << log.dump();
    // End of sequence as the first token is a successful run with an empty transcript: the raw
    // text still shows the token, and the one segment exists although it has no text.
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
    EXPECT_STREQ(sonaro_raw_text(s.get()), "</s>");
    ASSERT_EQ(sonaro_n_segments(s.get()), 1);
    EXPECT_EQ(log.count("no commit"), 0u) << log.dump();
  }
}

TEST(VoxtralRealtimeIndepTest, PositionCap) {
  // The two caps lie next to each other to pin the limit down. A clip of n audio tokens needs n +
  // 1 positions, so at a cap of 90 a count of 89 runs and 90 is refused.
  for (uint32_t cap : {89u, 90u}) {
    Loaded l;
    ModelEdits edits;
    edits.u32[kKey + "decoder.max_position_embeddings"] = cap;
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    for (const char *name : {"audio", "audio_b"}) {
      const int n = n_audio(name);
      LogCapture log;
      const sonaro_status st = run(s.get(), audio(name));
      // Equivalent to n + 1 > cap, the form in which the message puts it.
      if (n >= static_cast<int>(cap)) {
        EXPECT_EQ(st, SONARO_ERR_AUDIO_TOO_LONG) << name << " cap " << cap;
        EXPECT_TRUE(log.has_line(3, "voxtral_realtime run: clip needs " + std::to_string(n + 1) +
                                        " positions > model max " + std::to_string(cap) +
                                        " (dec_max_position, ~2.9 h). See sonaro_capabilities.max_audio_ms."))
            << log.dump();
        // A refused clip must not show the result of the recording that ran before it on the same
        // session.
        EXPECT_EQ(sonaro_n_segments(s.get()), 0);
        EXPECT_STREQ(sonaro_full_text(s.get()), "");
      } else {
        EXPECT_EQ(st, 0) << name << " cap " << cap << "\n" << log.dump();
        EXPECT_EQ(sonaro_full_text(s.get()), text(std::string("ref.off.") + name + ".text"));
      }
    }
  }
}

TEST(VoxtralRealtimeIndepTest, HopsPerTokenMustMatchTheStackedFrames) {
  // Four mel hops per audio token while the stem stacks eight frames would leave the
  // silence lead out of line with the prompt (and a padded clip shorter than it): the
  // file is refused at load.
  Loaded l;
  ModelEdits edits;
  // The valid model has 8 hops per token, twice its downsample factor of 4. With 4 the check
  // compares 4 against 8 and fails.
  edits.u32[kKey + "projector.audio_length_per_tok"] = 4;
  LogCapture log;
  load(l, edits);
  EXPECT_EQ(l.status, 4);
  EXPECT_TRUE(log.has_line(3,
                           "voxtral_realtime: audio_length_per_tok (4) != 2 x downsample_factor (4): the silence "
                           "lead would not line up with the prompt"))
      << log.dump();
}

// Counts the polls and answers true from poll number at onward: 1 stops at the first poll, 5 lets
// four pass. The session holds a pointer to this object, so it has to live until the callback is
// removed or the last run is over.
struct AbortAfter {
  int calls = 0;
  int at = 0;
  static bool cb(void *u) {
    auto *a = static_cast<AbortAfter *>(u);
    return ++a->calls >= a->at;
  }
};

TEST(VoxtralRealtimeIndepTest, AbortBeforeAndDuringTheDecode) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  for (int at : {1, 5}) {
    for (int k : {0, 1}) {
      // Each combination gets a new session, so the result checked after the abort cannot come
      // from an earlier run.
      SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
      AbortAfter a;
      a.at = at;
      sonaro_set_abort_callback(s.get(), &AbortAfter::cb, &a);
      sonaro_run_params p = spec_params(k);
      EXPECT_EQ(run(s.get(), audio(), &p), SONARO_ERR_ABORTED) << at << " K " << k;
      EXPECT_TRUE(sonaro_was_aborted(s.get()));
      // The exact count shows that the run stops at the first true answer and does not ask again
      // while it unwinds.
      EXPECT_EQ(a.calls, at);
      EXPECT_EQ(sonaro_n_segments(s.get()), 0);
      EXPECT_STREQ(sonaro_full_text(s.get()), "");
      // The next run (callback removed) reads as the reference.
      sonaro_set_abort_callback(s.get(), nullptr, nullptr);
      EXPECT_EQ(run(s.get(), audio(), &p), 0);
      EXPECT_EQ(sonaro_full_text(s.get()), text("ref.off.audio.text"));
    }
  }
}

// ------------------------------------------------------------------ streaming

sonaro_voxtral_realtime_params vrst(int delay, int step_ms) {
  // In both fields -1 asks for the default: the model's own delay, and a step per second of new
  // audio. A step of 0 makes the stream decode on every feed, which the tests use to compare texts
  // feed by feed.
  sonaro_voxtral_realtime_params p;
  sonaro_voxtral_realtime_params_default(&p);
  p.num_delay_tokens = delay;
  p.step_ms = step_ms;
  return p;
}

// Starts a stream with default run parameters and the given record as the sole change, and returns
// the status unchecked so that the refusal tests can compare it.
sonaro_status begin(sonaro_session *s, const sonaro_voxtral_realtime_params *ext) {
  sonaro_stream_params sp;
  sonaro_stream_params_default(&sp);
  sp.ext = ext;
  return sonaro_stream_begin(s, nullptr, &sp);
}

struct StreamCase {
  const char *label;
  int delay;  // as given in the record
  int delay_tokens;
};

TEST(VoxtralRealtimeIndepTest, StreamTextsMatchReference) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  const std::vector<float> pcm = audio();
  // The label picks the reference's stream. "d6" comes twice, because the default delay of this
  // model is 6 and has to give the same texts as an explicit 6.
  for (const StreamCase &c : std::vector<StreamCase>{{"d6", -1, 6}, {"d6", 6, 6}, {"d30", 30, 30}, {"d3", 3, 3}}) {
    SCOPED_TRACE(std::string(c.label) + " given " + std::to_string(c.delay));
    const std::string pre = std::string("ref.stream.") + c.label;
    sonaro_voxtral_realtime_params ext = vrst(c.delay, 0);
    LogCapture log;
    ASSERT_EQ(begin(s.get(), &ext), 0) << log.dump();
    std::string prev;
    int i = 0;
    // 2000 samples arrive as 700, 700 and 600. The piece size has to match the reference's, which
    // stored one text per feed under the index i.
    for (size_t off = 0; off < pcm.size(); off += 700, ++i) {
      const int n = static_cast<int>(std::min<size_t>(700, pcm.size() - off));
      sonaro_stream_update u;
      sonaro_stream_update_default(&u);
      ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + off, n, &u), 0) << log.dump();
      const std::string want = text(pre + ".feed." + std::to_string(i));
      EXPECT_EQ(sonaro_full_text(s.get()), want) << "feed " << i;
      // The first step stores a result where there was none, which the interface
      // reports as a change whatever the text.
      const bool changed = i == 0 || (want.size() == prev.size() ? (!want.empty() && want != prev) : true);
      // After the first feed the expected flag comes down to want != prev: texts of different
      // length count as a change, and two empty ones do not.
      EXPECT_EQ(u.changed != 0, changed) << "feed " << i;
      prev = want;
    }
    sonaro_stream_update u;
    sonaro_stream_update_default(&u);
    ASSERT_EQ(sonaro_stream_finalize(s.get(), &u), 0) << log.dump();
    EXPECT_EQ(u.changed, 1);
    EXPECT_EQ(sonaro_full_text(s.get()), text(pre + ".text"));
    ASSERT_EQ(sonaro_n_segments(s.get()), 1);
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), 0);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 2000 * 1000 / 16000);
    EXPECT_FALSE(sonaro_was_truncated(s.get()));
    EXPECT_EQ(log.count("output truncated"), 0u);
    // Ends the stream so that the next case can begin one on the same session.
    sonaro_stream_reset(s.get());
  }
}

TEST(VoxtralRealtimeIndepTest, StreamWithAWideDecoderWindowReadsAsTheOfflineRun) {
  // A decoder window wider than the session's cache: the stream makes a cache of that
  // many positions, every position attends to all earlier ones, and with the offline
  // run's delay of 30 the stream's text is the offline run's.
  Loaded l;
  ModelEdits edits;
  // The default window is 16; 3000 is above the 2048 positions of the decoder cache that the long
  // recordings below run into.
  edits.u32[kKey + "decoder.sliding_window"] = 3000;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  const std::vector<float> pcm = audio();
  // At 0 the audio is decoded as it arrives. At -1 the 125 ms stay below the one-second interval
  // and all decoding falls to finalize. Both have to end in the same text.
  for (int step_ms : {0, -1}) {
    sonaro_voxtral_realtime_params ext = vrst(30, step_ms);
    ASSERT_EQ(begin(s.get(), &ext), 0);
    for (size_t off = 0; off < pcm.size(); off += 700) {
      const int n = static_cast<int>(std::min<size_t>(700, pcm.size() - off));
      ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + off, n, nullptr), 0);
    }
    ASSERT_EQ(sonaro_stream_finalize(s.get(), nullptr), 0);
    EXPECT_EQ(sonaro_full_text(s.get()), text("ref.off.audio.text")) << step_ms;
    sonaro_stream_reset(s.get());
  }
}

TEST(VoxtralRealtimeIndepTest, StreamWaitsForItsStepInterval) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  const std::vector<float> pcm = audio();
  // Without a record: the model's delay and a step per second of new audio.
  for (bool with_record : {false, true}) {
    sonaro_voxtral_realtime_params ext = vrst(-1, -1);
    if (with_record) {
      ASSERT_EQ(begin(s.get(), &ext), 0);
    } else {
      ASSERT_EQ(sonaro_stream_begin(s.get(), nullptr, nullptr), 0);
    }
    for (size_t off = 0; off < pcm.size(); off += 500) {
      sonaro_stream_update u;
      sonaro_stream_update_default(&u);
      // The piece size is passed as a constant, which works because 2000 is a multiple of 500; a
      // recording of another length would need the shorter last piece computed as in the other
      // tests.
      ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + off, 500, &u), 0);
      // No step has run, so not even the change that a first step reports may appear.
      EXPECT_EQ(u.changed, 0);
      EXPECT_STREQ(sonaro_full_text(s.get()), "");
    }
    sonaro_stream_update u;
    sonaro_stream_update_default(&u);
    ASSERT_EQ(sonaro_stream_finalize(s.get(), &u), 0);
    // 125 ms is far below the interval, so finalize makes the first step and has to decode the
    // whole recording.
    EXPECT_EQ(u.changed, 1);
    EXPECT_EQ(sonaro_full_text(s.get()), text("ref.stream.d6.text"));
    sonaro_stream_reset(s.get());
  }
}

TEST(VoxtralRealtimeIndepTest, StreamRecordRefusals) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  struct Case {
    int delay, step;
    sonaro_status want;
  };
  // Together the rows pin the accepted delays to 1 to 15 and 30, by testing both sides of each
  // edge, and the step to -1 or more. Status 1 is the invalid-argument refusal, 0 acceptance.
  for (const Case &c : std::vector<Case>{{0, -1, 1},
                                         {16, -1, 1},
                                         {29, -1, 1},
                                         {31, -1, 1},
                                         {-2, -1, 1},
                                         {6, -2, 1},
                                         {1, -1, 0},
                                         {15, 0, 0},
                                         {30, 5000, 0}}) {
    sonaro_voxtral_realtime_params ext = vrst(c.delay, c.step);
    EXPECT_EQ(begin(s.get(), &ext), c.want) << c.delay << " " << c.step;
    // Needed after an accepted begin so that the next row can start a stream; after a refused one
    // it is called all the same.
    sonaro_stream_reset(s.get());
  }
  sonaro_voxtral_realtime_params ext = vrst(-1, -1);
  // A record of the wrong size has a status of its own, apart from the 1 given for a wrong tag
  // below.
  ext.header.struct_size = 20;
  EXPECT_EQ(begin(s.get(), &ext), SONARO_ERR_STRUCT_SIZE);
  sonaro_stream_reset(s.get());
  // The record is made afresh so that its size is right again and the tag is the one thing wrong
  // with it.
  ext = vrst(-1, -1);
  ext.header.tag = SONARO_EXT_TAG_MOONSHINE_STREAMING;
  EXPECT_EQ(begin(s.get(), &ext), 1);
  sonaro_stream_reset(s.get());
  // A model default outside the accepted set is taken as it is.
  Loaded d;
  ModelEdits edits;
  // 20 lies between 16 and 29, which are both refused above when given in a record.
  edits.u32[kKey + "time.default_num_delay_tokens"] = 20;
  load(d, edits);
  ASSERT_EQ(d.status, 0);
  SessionPtr s2 = parlivo::test::open_session(d.model.get(), 0, SONARO_KV_F32);
  ext = vrst(-1, -1);
  EXPECT_EQ(begin(s2.get(), &ext), 0);
}

TEST(VoxtralRealtimeIndepTest, StreamStopsAtThePositionCap) {
  // A cap of 60 is passed at finalize, one of 44 during the feeds (47 audio tokens after
  // the third): decoding stops at the cap, the warning comes once, the status stays 0.
  for (int cap : {60, 44}) {
    SCOPED_TRACE(cap);
    Loaded l;
    ModelEdits edits;
    edits.u32[kKey + "decoder.max_position_embeddings"] = static_cast<uint32_t>(cap);
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    const std::vector<float> pcm = audio();
    sonaro_voxtral_realtime_params ext = vrst(-1, 0);
    LogCapture log;
    ASSERT_EQ(begin(s.get(), &ext), 0);
    for (size_t off = 0; off < pcm.size(); off += 700) {
      const int n = static_cast<int>(std::min<size_t>(700, pcm.size() - off));
      ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + off, n, nullptr), 0);
    }
    // Checked between the last feed and finalize: 47 audio tokens have passed a cap of 44 but not
    // one of 60, so just the lower cap has cut the output yet.
    EXPECT_EQ(sonaro_was_truncated(s.get()), cap == 44);
    ASSERT_EQ(sonaro_stream_finalize(s.get(), nullptr), 0) << log.dump();
    EXPECT_TRUE(sonaro_was_truncated(s.get()));
    // With the cap of 44, finalize steps again after the feeds have already hit the limit, and
    // that must not log the warning a second time.
    EXPECT_EQ(log.count("output truncated"), 1u) << log.dump();
    EXPECT_TRUE(log.has_line(2, "voxtral_realtime: output truncated at the " + std::to_string(cap) +
                                    "-token context cap before end-of-stream; transcript may be incomplete."))
        << log.dump();
    // Positions 39 .. cap hold tokens: the first cap - 38 of the reference's.
    std::vector<int> ids = ref_tokens("ref.stream.d6");
    // The guard has to come before the resize, which would otherwise lengthen a short list with
    // zeros, that is with "<unk>".
    ASSERT_GE(ids.size(), static_cast<size_t>(cap - 38));
    // A cap of 60 keeps 22 ids and a cap of 44 keeps 6. The text is then built from the ids,
    // because the fixture has no text for a stream cut short.
    ids.resize(static_cast<size_t>(cap - 38));
    EXPECT_EQ(sonaro_full_text(s.get()), tokens_text(ids));
  }
}

TEST(VoxtralRealtimeIndepTest, StreamResetThenBeginRepeatsTheTranscript) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  const std::vector<float> pcm = audio();
  sonaro_voxtral_realtime_params ext = vrst(-1, 0);
  ASSERT_EQ(begin(s.get(), &ext), 0);
  // 1400 of the 2000 samples are decoded and then dropped by the reset without a finalize, so
  // caches and tokens of an unfinished stream are what the second one must not see.
  ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data(), 1400, nullptr), 0);
  sonaro_stream_reset(s.get());
  // An offline run between two streams does not change the second.
  EXPECT_EQ(run(s.get(), pcm), 0);
  ASSERT_EQ(begin(s.get(), &ext), 0);
  // The whole recording goes in as one feed, yet the text has to equal that of the stream fed in
  // pieces of 700, since the split into feeds is not part of the result.
  ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
  ASSERT_EQ(sonaro_stream_finalize(s.get(), nullptr), 0);
  EXPECT_EQ(sonaro_full_text(s.get()), text("ref.stream.d6.text"));
  EXPECT_EQ(sonaro_stream_get_state(s.get()), SONARO_STREAM_FINALIZED);
}

TEST(VoxtralRealtimeIndepTest, LongStreamSlidesTheEncoderCache) {
  // 4 s: over 2000 encoder frames, several 512-frame chunks, the encoder cache
  // compacted more than once.
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  const std::vector<float> pcm = audio("audio_long");
  ASSERT_EQ(sonaro_stream_begin(s.get(), nullptr, nullptr), 0);
  // Pieces of 16000 samples are one second each, equal to the default step interval. The 64000
  // samples are 500 audio tokens or 2000 encoder frames before any padding.
  for (size_t off = 0; off < pcm.size(); off += 16000) {
    const int n = static_cast<int>(std::min<size_t>(16000, pcm.size() - off));
    sonaro_stream_update u;
    sonaro_stream_update_default(&u);
    ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + off, n, &u), 0);
    // The audio received so far, also once the samples no longer needed are dropped.
    EXPECT_EQ(u.received_ms, static_cast<int64_t>(off + static_cast<size_t>(n)) * 1000 / 16000);
    // Nothing counts as committed while the stream is open; finalize then commits the full 4000 ms
    // at once.
    EXPECT_EQ(u.committed_ms, 0);
  }
  LogCapture log;
  sonaro_stream_update u;
  sonaro_stream_update_default(&u);
  ASSERT_EQ(sonaro_stream_finalize(s.get(), &u), 0) << log.dump();
  EXPECT_EQ(sonaro_full_text(s.get()), text("ref.stream.long.text"));
  EXPECT_EQ(u.received_ms, 4000);
  EXPECT_EQ(u.committed_ms, 4000);
}

TEST(VoxtralRealtimeIndepTest, OfflineRunPastTheFirstDecoderCache) {
  // 2125 audio tokens: the 2048-position cache is made again with 4096, and the last
  // verifications address rows above the recording's end.
  const std::vector<float> pcm = formula_recording(kRingSamples, kRingSeed);
  Loaded l;
  ModelEdits edits;
  // The default cap of 1024 would refuse this recording: 262600 samples are already 2052 audio
  // tokens before the padding.
  edits.u32[kKey + "decoder.max_position_embeddings"] = 4096;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  // The width of 8 runs on the session that the first run has left, so the larger cache is met
  // both while it is made and afterwards.
  for (int k : {1, 8}) {
    LogCapture log;
    sonaro_run_params p = spec_params(k);
    ASSERT_EQ(run(s.get(), pcm, &p), 0) << log.dump();
    EXPECT_EQ(sonaro_full_text(s.get()), text("ref.off.ring.text")) << "K " << k;
  }
}

TEST(VoxtralRealtimeIndepTest, StreamLongerThanTheDecoderCacheWrapsItsRing) {
  // Over 2100 positions on the 2048-position decoder cache: rows are reused by position
  // modulo the cache size, each step attending to the last 16 positions.
  const std::vector<float> pcm = formula_recording(kRingSamples, kRingSeed);
  const std::vector<float> head = values("ref.ring.head");
  // The recording is computed here and not stored, so its first samples are compared exactly with
  // the script's. A generator that had drifted would otherwise show up much later, as an
  // unexplained difference in the text.
  for (size_t i = 0; i < head.size(); ++i) ASSERT_EQ(pcm[i], head[i]) << i;
  Loaded l;
  ModelEdits edits;
  edits.u32[kKey + "decoder.max_position_embeddings"] = 4096;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  ASSERT_EQ(sonaro_stream_begin(s.get(), nullptr, nullptr), 0);
  // Eight pieces of 32000 samples and a last one of 6600. Each full piece is two seconds, more
  // than the default step interval.
  for (size_t off = 0; off < pcm.size(); off += 32000) {
    const int n = static_cast<int>(std::min<size_t>(32000, pcm.size() - off));
    ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + off, n, nullptr), 0);
  }
  LogCapture log;
  ASSERT_EQ(sonaro_stream_finalize(s.get(), nullptr), 0) << log.dump();
  // Position 2048 takes row 0 again, which is free by then because the window of 16 no longer
  // reaches position 0. A wrong row or mask after the wrap would change the end of this text.
  EXPECT_EQ(sonaro_full_text(s.get()), text("ref.stream.ring.text"));
  EXPECT_FALSE(sonaro_was_truncated(s.get()));
}

TEST(VoxtralRealtimeIndepTest, EncoderWindowTooWideForTheBoundedCache) {
  // The encoder cache holds the window and one 512-frame chunk; a window above 1024
  // frames is refused at load rather than failing a stream once it compacts.
  Loaded l;
  ModelEdits edits;
  edits.u32[kKey + "encoder.sliding_window"] = 1025;
  LogCapture log;
  load(l, edits);
  EXPECT_EQ(l.status, 4);
  EXPECT_TRUE(log.has_line(3, "voxtral_realtime: encoder sliding_window (1025) above 1024")) << log.dump();
  Loaded ok;
  // The limit itself is accepted, so the pair of loads fixes the bound at exactly 1024.
  edits.u32[kKey + "encoder.sliding_window"] = 1024;
  load(ok, edits);
  EXPECT_EQ(ok.status, 0);
}

TEST(VoxtralRealtimeIndepTest, StreamDumps) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  const std::vector<float> pcm = audio();
  TempDir dumps;
  {
    // The switch covers the feeds and finalize, since the stages of one stream are spread over
    // several steps; the files are read after it has ended.
    DumpSwitch on(dumps.path().string());
    sonaro_voxtral_realtime_params ext = vrst(-1, 0);
    ASSERT_EQ(begin(s.get(), &ext), 0);
    for (size_t off = 0; off < pcm.size(); off += 700) {
      const int n = static_cast<int>(std::min<size_t>(700, pcm.size() - off));
      ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + off, n, nullptr), 0);
    }
    ASSERT_EQ(sonaro_stream_finalize(s.get(), nullptr), 0);
  }
  // The stream's logits have a "stream." prefix in the dumps but not in the fixture, which is why
  // the two name columns differ here.
  expect_dumps(dumps.path().string(), "ref.stream.d6.",
               {{"proj.out", "proj.out", 1e-3},
                {"stream.logits_raw", "logits_raw", 2e-3},
                {"stream.logits_raw.gen8", "logits_raw.gen8", 2e-3}});
  EXPECT_EQ(sonaro_full_text(s.get()), text("ref.stream.d6.text"));
}

TEST(VoxtralRealtimeIndepTest, StreamAbortAndEndOfSequence) {
  {
    Loaded l;
    load(l);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    const std::vector<float> pcm = audio();
    sonaro_voxtral_realtime_params ext = vrst(-1, 0);
    ASSERT_EQ(begin(s.get(), &ext), 0);
    // The callback answers true at once, and with a step of 0 the first feed already decodes, so
    // the abort surfaces from the feed itself. The stream is then failed rather than still open.
    sonaro_set_abort_callback(s.get(), [](void *) -> bool { return true; }, nullptr);
    EXPECT_EQ(sonaro_stream_feed(s.get(), pcm.data(), 700, nullptr), SONARO_ERR_ABORTED);
    EXPECT_TRUE(sonaro_was_aborted(s.get()));
    EXPECT_EQ(sonaro_stream_get_state(s.get()), SONARO_STREAM_FAILED);
  }
  {
    Loaded l;
    ModelEdits edits;
    edits.forced_token = kEos;
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    const std::vector<float> pcm = audio();
    sonaro_voxtral_realtime_params ext = vrst(-1, 0);
    ASSERT_EQ(begin(s.get(), &ext), 0);
    // After the forced end of sequence more audio keeps arriving: the feeds have to succeed, and
    // neither the text nor the change flag may move again after the first one.
    for (size_t off = 0; off < pcm.size(); off += 700) {
      const int n = static_cast<int>(std::min<size_t>(700, pcm.size() - off));
      sonaro_stream_update u;
      sonaro_stream_update_default(&u);
      ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + off, n, &u), 0);
      EXPECT_STREQ(sonaro_full_text(s.get()), "");
      EXPECT_EQ(u.changed, off == 0 ? 1 : 0) << off;  // the first step stores the (empty) result
    }
    sonaro_stream_update u;
    sonaro_stream_update_default(&u);
    ASSERT_EQ(sonaro_stream_finalize(s.get(), &u), 0);
    // Finalize reports a change even though the text was empty and stays so, and the result still
    // has its one empty segment.
    EXPECT_EQ(u.changed, 1);
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
    ASSERT_EQ(sonaro_n_segments(s.get()), 1);
  }
}

// ------------------------------------------------------------------ batch

void expect_batch_result(sonaro_session *s, int i, const std::string &name, int n_samples) {
  // The batch's counterpart of expect_offline_result: the same reference texts are expected, so
  // batching must not alter a transcript. The segment ends at the recording's own length, not at
  // that of the longest one in the batch.
  EXPECT_EQ(sonaro_batch_status(s, i), 0) << i;
  EXPECT_EQ(sonaro_batch_full_text(s, i), text("ref.off." + name + ".text")) << i;
  EXPECT_EQ(sonaro_batch_raw_text(s, i), text("ref.off." + name + ".raw")) << i;
  ASSERT_EQ(sonaro_batch_n_segments(s, i), 1) << i;
  sonaro_segment seg;
  sonaro_segment_default(&seg);
  ASSERT_EQ(sonaro_batch_get_segment(s, i, 0, &seg), 0);
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, n_samples * 1000 / 16000) << i;
}

TEST(VoxtralRealtimeIndepTest, BatchMatchesTheOfflineRun) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "default attention" : "no flash attention");
    if (!flash) setenv("SONARO_NO_FLASH", "1", 1);
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    unsetenv("SONARO_NO_FLASH");
    std::vector<float> a = audio("audio"), b = audio("audio_b"), c = audio("audio_c");
    // The null entry with zero samples sits between valid ones to show that it gets status 1 and
    // an empty text in its own place, while the call succeeds and its neighbours keep their
    // indices.
    const float *arr[4] = {a.data(), nullptr, b.data(), c.data()};
    int ns[4] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size()), static_cast<int>(c.size())};
    // The second round runs the same batch on whatever the first one left in the session and has
    // to give equal results.
    for (int round = 0; round < 2; ++round) {
      LogCapture log;
      ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 4, nullptr), 0) << log.dump();
      ASSERT_EQ(sonaro_batch_n_results(s.get()), 4);
      expect_batch_result(s.get(), 0, "audio", ns[0]);
      EXPECT_EQ(sonaro_batch_status(s.get(), 1), 1);
      EXPECT_STREQ(sonaro_batch_full_text(s.get(), 1), "");
      expect_batch_result(s.get(), 2, "audio_b", ns[2]);
      expect_batch_result(s.get(), 3, "audio_c", ns[3]);
    }
    // A batch of one.
    LogCapture log;
    // The arrays are passed from their third entry on, so "audio_b" is now result 0.
    ASSERT_EQ(sonaro_run_batch(s.get(), arr + 2, ns + 2, 1, nullptr), 0) << log.dump();
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 1);
    expect_batch_result(s.get(), 0, "audio_b", ns[2]);
  }
}

TEST(VoxtralRealtimeIndepTest, BatchPositionCapDropsOneRecording) {
  Loaded l;
  ModelEdits edits;
  // At 90 "audio" and "audio_c" still fit and "audio_b" does not, which puts the refused recording
  // between two that must come out unharmed.
  edits.u32[kKey + "decoder.max_position_embeddings"] = 90;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  std::vector<float> a = audio("audio"), b = audio("audio_b"), c = audio("audio_c");
  const float *arr[3] = {a.data(), b.data(), c.data()};
  int ns[3] = {static_cast<int>(a.size()), static_cast<int>(b.size()), static_cast<int>(c.size())};
  LogCapture log;
  // The call itself returns 0; the recording that is too long carries the failure in its own
  // status.
  ASSERT_EQ(sonaro_run_batch(s.get(), arr, ns, 3, nullptr), 0) << log.dump();
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
  expect_batch_result(s.get(), 0, "audio", ns[0]);
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_AUDIO_TOO_LONG);
  EXPECT_STREQ(sonaro_batch_full_text(s.get(), 1), "");
  expect_batch_result(s.get(), 2, "audio_c", ns[2]);
  const int n = n_audio("audio_b");
  // The escaped bytes are a long dash in UTF-8. The space after them matters, since a hex digit in
  // that place would be read as part of the last escape.
  const std::string batched =
      "voxtral_realtime run_batch: utterance 1 input too long \xE2\x80\x94 " + std::to_string(n) +
      " audio tokens exceed the model's 90-token absolute position cap (dec_max_position, ~2.9 h). Shorten the "
      "audio. See sonaro_capabilities.max_audio_ms.";
  const std::string serial = "voxtral_realtime run: clip needs " + std::to_string(n + 1) +
                             " positions > model max 90 (dec_max_position, ~2.9 h). See "
                             "sonaro_capabilities.max_audio_ms.";
  // Either wording is accepted, because the batch may be run together or one by one. They count
  // differently: the batched line names n audio tokens, the serial one n + 1 positions.
  EXPECT_TRUE(log.has_line(3, batched) || log.has_line(3, serial)) << log.dump();
}

TEST(VoxtralRealtimeIndepTest, BatchAbort) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  sonaro_set_abort_callback(s.get(), [](void *) -> bool { return true; }, nullptr);
  std::vector<float> a = audio("audio"), b = audio("audio_b");
  const float *arr[2] = {a.data(), b.data()};
  int ns[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  // An abort ends the whole batch and is returned by the call, unlike a recording that is too
  // long, which is reported for that recording alone.
  EXPECT_EQ(sonaro_run_batch(s.get(), arr, ns, 2, nullptr), SONARO_ERR_ABORTED);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
}

}  // namespace
