// granite_speech5_ctc against the independent float64 reference
// (tools/reference/granite5_ctc_indep_ref.py): the tensors of single and batched runs
// (through the debug dumps), the emitted tokens and texts, the load's facts, options
// and refusals, the short-input and abort outcomes, scripted read-outs of the CTC
// head, and the batch's fallbacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "indep_model_helper.h"
#include "support/indep_test.h"

namespace {

using namespace granite5_indep;
using namespace parlivo::test::indep;
using parlivo::test::indep::run;  // beside the run with parameters below

// Edits are looked up by the whole key name, so these prefixes must stay equal to the ones
// write_model uses.
const std::string kEnc = "stt.granite5_ctc.encoder.";
const std::string kFe = "stt.frontend.";

// Checks nothing itself: the outcome stays in l.status, so that the refusal tests can use it as
// well.
void load(Loaded &l, const ModelEdits &edits = {}) { load_edited(l, edits); }

// Splits at any run of whitespace, so no empty names come out; an empty text gives an empty list.
std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Returns a copy, which an edit can own and change without touching the shared fixture. An unknown
// name throws from at().
FixtureArray array(const std::string &name) { return fixture().at(name); }

sonaro_status run(sonaro_session *s, const std::vector<float> &pcm, const sonaro_run_params *p) {
  return sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), p);
}

// The result of a single run (or one utterance of a batch) against the reference's
// tokens, probabilities and texts under `pre` ("ref.a.", "ref.batch.b1.", ...).
void expect_result(const sonaro_session *s, int utt, const std::string &pre) {
  const std::vector<float> ids = values(pre + "tokens");
  const std::vector<float> probs = values(pre + "probs");
  const std::string raw = text(pre + "raw");
  const std::string txt = text(pre + "text");
  const int64_t end_ms = static_cast<int64_t>(values(pre + "end_ms").at(0));
  // A negative utt, -1 in the callers, means a single run; from 0 on it is the index in the batch.
  // The flag picks the matching accessor of each pair below.
  const bool batch = utt >= 0;
  const std::string got_raw = batch ? sonaro_batch_raw_text(s, utt) : sonaro_raw_text(s);
  const std::string got_txt = batch ? sonaro_batch_full_text(s, utt) : sonaro_full_text(s);
  EXPECT_EQ(got_raw, raw) << pre;
  EXPECT_EQ(got_txt, txt) << pre;
  const std::vector<sonaro_token> tokens = tokens_of(s, utt);
  // The loop indexes ids and probs by token number, so a different count has to stop here. ASSERT
  // leaves this function only; the calling test goes on.
  ASSERT_EQ(tokens.size(), ids.size()) << pre;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const sonaro_token &t = tokens[i];
    EXPECT_EQ(t.id, static_cast<int>(ids[i])) << pre << " token " << i;
    EXPECT_NEAR(t.score, probs[i], 2e-4) << pre << " token " << i;
    // Tokens carry no times of their own: both ends stay 0, and with no words built the word index
    // stays -1.
    EXPECT_EQ(t.t0_ms, 0);
    EXPECT_EQ(t.t1_ms, 0);
    EXPECT_EQ(t.seg_index, 0);
    EXPECT_EQ(t.word_index, -1);
    std::string piece = vocabulary()[static_cast<size_t>(ids[i])];
    if (piece.rfind("\u2581", 0) == 0) piece = " " + piece.substr(3);
    // The byte piece has to come out as the character it encodes, 0x41 being "A", not as its
    // written form.
    if (piece == "<0x41>") piece = "A";
    EXPECT_EQ(std::string(t.text), piece) << pre << " token " << i;
  }
  EXPECT_EQ(batch ? sonaro_batch_n_words(s, utt) : sonaro_n_words(s), 0);
  EXPECT_EQ(batch ? sonaro_batch_result_timestamp_kind(s, utt) : sonaro_result_timestamp_kind(s), 0);
  EXPECT_STREQ(batch ? sonaro_batch_detected_language(s, utt) : sonaro_detected_language(s), "");
  const std::vector<sonaro_segment> segments = segments_of(s, utt);
  // Without tokens there is no segment at all, not an empty one, so the checks of segments[0]
  // below must not be reached.
  if (ids.empty()) {
    EXPECT_EQ(segments.size(), 0u) << pre;
    return;
  }
  ASSERT_EQ(segments.size(), 1u) << pre;
  const sonaro_segment &seg = segments[0];
  EXPECT_EQ(std::string(seg.text), txt);
  EXPECT_EQ(seg.t0_ms, 0);
  // The end comes from the reference's end_ms, the one time in the result that is not fixed at 0.
  EXPECT_EQ(seg.t1_ms, end_ms);
  EXPECT_EQ(seg.first_word, 0);
  EXPECT_EQ(seg.n_words, 0);
  EXPECT_EQ(seg.first_token, 0);
  EXPECT_EQ(seg.n_tokens, static_cast<int>(ids.size()));
  EXPECT_EQ(seg.speaker_id, 0);
}

// Every dump of `names` against the reference's arrays under `pre` (those it kept).
void expect_dumps(const std::string &dir, const std::string &pre, const std::vector<std::string> &names,
                  double tol) {
  for (const std::string &n : names) {
    auto it = fixture().find(pre + n);
    if (it == fixture().end()) continue;
    std::vector<float> got = parlivo::test::read_dump_f32(dir, n);
    // The element counts are compared first, as an error between arrays of different length would
    // mean nothing.
    ASSERT_EQ(got.size(), it->second.v.size()) << n;
    EXPECT_LT(parlivo::test::rel_error(got, it->second), tol) << n;
  }
}

TEST(Granite5IndepTest, FixtureIsPresent) {
  ASSERT_FALSE(fixture().empty());
  // One array is asked for by name because expect_dumps passes over names that the fixture does
  // not hold.
  EXPECT_TRUE(fixture().count("ref.a.enc.ctc_logits"));
}

// ------------------------------------------------------------------ load

TEST(Granite5IndepTest, LoadFacts) {
  LogCapture log;
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0) << log.dump();
  sonaro_model *m = l.model.get();
  sonaro_capabilities caps;
  // The helper's own ASSERTs only leave the helper, so this wrapper is what ends the test. It also
  // fills caps, which the checks below read.
  ASSERT_NO_FATAL_FAILURE(expect_model_facts(
      m, {"granite_speech5_ctc", "granite-speech-5.0-470m-turboctc", {}, {}}, caps));
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(caps.streaming, 0);
  EXPECT_EQ(caps.max_audio_ms, 0);
  EXPECT_EQ(caps.timestamps, 0);
  ASSERT_EQ(caps.n_languages, 2);
  // Languages are expected in the order write_model lists them.
  EXPECT_STREQ(caps.languages[0], "en");
  EXPECT_STREQ(caps.languages[1], "ro");
  // Walks the feature constants as consecutive numbers, both ends included; a feature added
  // between the two is covered without a change here.
  for (uint32_t f = SONARO_FEATURE_PNC; f <= SONARO_FEATURE_TRANSCRIPT_PREFIX; ++f)
    EXPECT_FALSE(sonaro_model_supports(m, f)) << f;
}

TEST(Granite5IndepTest, VariantAndCapabilityKeys) {
  Loaded l;
  ModelEdits edits;
  edits.str["stt.variant"] = "tiny";
  // LoadFacts sees translate at 0 for a file without this edit, so the 1 expected below can only
  // come from the flag in the file.
  edits.flags["stt.capability.translate"] = true;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  EXPECT_STREQ(sonaro_model_variant(l.model.get()), "tiny");
  sonaro_capabilities caps;
  sonaro_capabilities_default(&caps);
  ASSERT_EQ(sonaro_model_get_capabilities(l.model.get(), &caps), 0);
  EXPECT_EQ(caps.translate, 1);
}

// One file variation that must still load; the text is printed when it does not.
struct Option {
  const char *what;
  ModelEdits edits;
};

TEST(Granite5IndepTest, OptionsThatLoad) {
  std::vector<Option> cases;
  // Each case starts from default edits and changes only what its lambda touches, so cases do not
  // build on one another.
  auto add = [&](const char *what, auto edit) {
    Option o{what, {}};
    edit(o.edits);
    cases.push_back(std::move(o));
  };
  add("no subsampling list", [](ModelEdits &s) { s.subsample.reset(); });
  // Differs from the case above: here the key is present with no entries, there it is absent. Both
  // mean no subsampling.
  add("empty subsampling list", [](ModelEdits &s) { s.subsample = std::vector<int32_t>{}; });
  // 0 turns self-conditioning off; other values count blocks, so kLayers in the next case is the
  // highest that loads.
  add("self-conditioning off", [](ModelEdits &s) { s.u32[kEnc + "self_cond_layer"] = 0; });
  add("self-conditioning after the last block", [](ModelEdits &s) { s.u32[kEnc + "self_cond_layer"] = kLayers; });
  add("no blocks", [](ModelEdits &s) {
    // The defaults would not fit a model of 0 blocks: self-conditioning at 2 is outside [0, 0],
    // and the list {2, 0} names blocks that do not exist. Both have to change with the block
    // count.
    s.layers = 0;
    s.u32[kEnc + "self_cond_layer"] = 0;
    s.subsample.reset();
  });
  add("no deltas", [](ModelEdits &s) {
    // Without deltas the front end yields 8 mel x 1 x 2 stacked = 16 features instead of 32. The
    // key and the input matrix must shrink together, and the matrix comes from the fixture's
    // "alt." arrays, which write_model does not add by itself.
    s.flags[kFe + "deltas"] = false;
    s.u32[kEnc + "input_dim"] = 2 * kMels;
    s.tensors["enc.input_linear.weight"] = array("alt.nodelta.enc.input_linear.weight");
  });
  // The base file loads with 32 inputs, which already needs deltas, so writing the flag as true
  // must change nothing.
  add("deltas written as true", [](ModelEdits &s) { s.flags[kFe + "deltas"] = true; });
  add("any padding mode", [](ModelEdits &s) { s.str[kFe + "pad_mode"] = "constant"; });
  // This is the one spelling accepted; LoadRefusals tries another.
  add("mel_norm written", [](ModelEdits &s) { s.str[kFe + "mel_norm"] = "htk"; });
  add("any front-end type", [](ModelEdits &s) { s.str[kFe + "type"] = "whatever"; });
  add("F16 depthwise kernels", [](ModelEdits &s) {
    for (int i = 0; i < kLayers; ++i)
      s.types["enc.blocks." + std::to_string(i) + ".conv.depthwise.weight"] = GGML_TYPE_F16;
  });
  add("F16 and Q8_0 matrices", [](ModelEdits &s) {
    // Q8_0 packs values in blocks of 32, which is just the row length of the input matrix (4 *
    // kMels). The CTC matrix has rows of 16, too short for that, so it is tried in F16.
    s.types["enc.ctc_proj.weight"] = GGML_TYPE_F16;
    s.types["enc.input_linear.weight"] = GGML_TYPE_Q8_0;
  });
  for (const Option &o : cases) {
    LogCapture log;
    Loaded l;
    load(l, o.edits);
    // EXPECT rather than ASSERT, so one failing option does not hide the ones after it.
    EXPECT_EQ(l.status, 0) << o.what << "\n" << log.dump();
  }
}

// One file variation that must be refused, with the log line it has to produce. Status 4 is the
// default for the cases below.
struct Refusal {
  const char *what;
  ModelEdits edits;
  std::string message;  // empty: none expected that names the failing item
  sonaro_status status = 4;
};

TEST(Granite5IndepTest, LoadRefusals) {
  std::vector<Refusal> cases;
  // Most cases change a single item of a file that otherwise loads, so the refusal can be tied to
  // that item.
  auto add = [&](const char *what, auto edit, std::string msg) {
    Refusal r{what, {}, std::move(msg)};
    edit(r.edits);
    cases.push_back(std::move(r));
  };
  add("normalize", [](ModelEdits &s) { s.str[kFe + "normalize"] = "per_feature"; },
      "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")");
  add("window", [](ModelEdits &s) { s.str[kFe + "window"] = "hann"; },
      "granite5_ctc: unsupported frontend window \"hann\" (only \"hann_periodic\")");
  add("mel_norm", [](ModelEdits &s) { s.str[kFe + "mel_norm"] = "slaney"; },
      "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")");
  add("stack factor", [](ModelEdits &s) { s.u32[kFe + "stack_factor"] = 3; },
      "granite5_ctc: unsupported frontend stack_factor 3 (only 2)");
  add("delta window", [](ModelEdits &s) { s.u32[kFe + "delta_win_length"] = 5; },
      "granite5_ctc: unsupported frontend delta_win_length 5 (only 3; the host delta kernel is the win_length=3 special case)");
  // Only the encoder's key moves, so the front end still gives 8 x 2 x 2 = 32. The next case is
  // the reverse: the front end drops to 16 while the key stays at 32.
  add("input width with deltas", [](ModelEdits &s) { s.u32[kEnc + "input_dim"] = 16; },
      "granite5_ctc: frontend produces 32 features (8 mel x 2 delta x 2 stack) but encoder.input_dim is 16");
  add("input width without deltas", [](ModelEdits &s) { s.flags[kFe + "deltas"] = false; },
      "granite5_ctc: frontend produces 16 features (8 mel x 1 delta x 2 stack) but encoder.input_dim is 32");
  add("even kernel", [](ModelEdits &s) { s.u32[kEnc + "conv_kernel_size"] = 4; },
      "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel");
  add("context 0", [](ModelEdits &s) { s.u32[kEnc + "context_size"] = 0; },
      "granite5_ctc: context_size must be positive, got 0");
  // One past the highest value that loads: OptionsThatLoad accepts kLayers itself.
  add("self-conditioning past the blocks", [](ModelEdits &s) { s.u32[kEnc + "self_cond_layer"] = kLayers + 1; },
      "granite5_ctc: self_cond_layer 6 out of range [0, 5]");
  // Entries here are block indexes, so 5 is already outside, unlike self_cond_layer, where 5 means
  // after the last block. The bad entry stands before a good one here and after one in the next
  // case.
  add("subsampling entry past the blocks", [](ModelEdits &s) { s.subsample = std::vector<int32_t>{5, 1}; },
      "granite5_ctc: subsample_layers entry 5 out of range [0, 5)");
  add("negative subsampling entry", [](ModelEdits &s) { s.subsample = std::vector<int32_t>{1, -1}; },
      "granite5_ctc: subsample_layers entry -1 out of range [0, 5)");
  // The key is written as a plain number under the list's name. The list may be missing, but when
  // present it must have the right type.
  add("subsampling list of another type", [](ModelEdits &s) { s.u32_in_place_of.insert(kEnc + "subsample_layers"); },
      "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type");
  add("blank id missing", [](ModelEdits &s) { s.drop_keys.insert("stt.granite5_ctc.blank_id"); },
      "granite5_ctc: required KV \"stt.granite5_ctc.blank_id\" missing or wrong type");
  add("max_pos_emb missing", [](ModelEdits &s) { s.drop_keys.insert(kEnc + "max_pos_emb"); },
      "granite5_ctc: required KV \"stt.granite5_ctc.encoder.max_pos_emb\" missing or wrong type");
  add("front-end type missing", [](ModelEdits &s) { s.drop_keys.insert(kFe + "type"); },
      "granite5_ctc: required KV \"stt.frontend.type\" missing or wrong type");
  add("dither missing", [](ModelEdits &s) { s.drop_keys.insert(kFe + "dither"); },
      "granite5_ctc: required KV \"stt.frontend.dither\" missing or wrong type");
  add("log-mel floor missing", [](ModelEdits &s) { s.drop_keys.insert(kFe + "logmel_floor_db"); },
      "granite5_ctc: required KV \"stt.frontend.logmel_floor_db\" missing or wrong type");
  // For a required key the message is the same whether it is missing or of another type, as in the
  // "dither missing" case above.
  add("dither of another type", [](ModelEdits &s) { s.u32_in_place_of.insert(kFe + "dither"); },
      "granite5_ctc: required KV \"stt.frontend.dither\" missing or wrong type");
  add("window text of another type", [](ModelEdits &s) { s.u32_in_place_of.insert(kFe + "window"); },
      "granite5_ctc: required KV \"stt.frontend.window\" missing or wrong type");
  // Optional keys get a message of their own: leaving them out is allowed, as the base file shows,
  // but a wrong type is not ignored.
  add("pad mode of another type", [](ModelEdits &s) { s.u32_in_place_of.insert(kFe + "pad_mode"); },
      "granite5_ctc: optional KV \"stt.frontend.pad_mode\" has wrong type");
  add("mel_norm of another type", [](ModelEdits &s) { s.u32_in_place_of.insert(kFe + "mel_norm"); },
      "granite5_ctc: optional KV \"stt.frontend.mel_norm\" has wrong type");
  add("deltas of another type", [](ModelEdits &s) { s.u32_in_place_of.insert(kFe + "deltas"); },
      "granite5_ctc: optional KV \"stt.frontend.deltas\" has wrong type");
  // The two cases without a message are still held to the status and to the absence of a model;
  // the loop also expects the log not to name a front-end tensor.
  add("window table missing", [](ModelEdits &s) { s.drop_tensors.insert("frontend.window"); }, "");
  add("filterbank missing", [](ModelEdits &s) { s.drop_tensors.insert("frontend.mel_filterbank"); }, "");
  // An n_fft of 128 gives 128 / 2 + 1 = 65 bins, times 8 mels = 520. With 64 bins the table has
  // 512.
  add("filterbank size", [](ModelEdits &s) { s.tensors["frontend.mel_filterbank"] = shaped({64, 8}, 0.1f); },
      "granite5_ctc: tensor \"frontend.mel_filterbank\" has 512 elements, expected 520");
  add("window table type", [](ModelEdits &s) { s.types["frontend.window"] = GGML_TYPE_F16; },
      "granite5_ctc: tensor \"frontend.window\" has type 1, expected F32 (0)");
  add("block tensor missing", [](ModelEdits &s) { s.drop_tensors.insert("enc.blocks.3.conv.bn.running_var"); },
      "granite5_ctc: missing tensor \"enc.blocks.3.conv.bn.running_var\"");
  add("bypass missing", [](ModelEdits &s) { s.drop_tensors.insert("enc.ctc_bypass.bias"); },
      "granite5_ctc: missing tensor \"enc.ctc_bypass.bias\"");
  // The table needs a row for each offset from -5 to 5, so 2 * max_pos_emb + 1 = 11; the 10 given
  // here is one short.
  add("position table rows", [](ModelEdits &s) {
        s.tensors["enc.blocks.0.attn.rel_pos_emb.weight"] = shaped({4, 10}, 0.1f);
      },
      "granite5_ctc: tensor \"enc.blocks.0.attn.rel_pos_emb.weight\" shape mismatch: expected ne[1]=11, got 10");
  // Keys and values share one matrix: 2 heads x 4 x 2 = 16 rows. The 8 given here would hold only
  // one of them.
  add("kv width", [](ModelEdits &s) { s.tensors["enc.blocks.1.attn.kv.weight"] = shaped({16, 8}, 0.1f); },
      "granite5_ctc: tensor \"enc.blocks.1.attn.kv.weight\" shape mismatch: expected ne[1]=16, got 8");
  // The matrix of the same head loads in F16 in OptionsThatLoad; its bias vector must stay F32.
  add("vector in F16", [](ModelEdits &s) { s.types["enc.ctc_proj.bias"] = GGML_TYPE_F16; },
      "granite5_ctc: tensor \"enc.ctc_proj.bias\" type mismatch: expected one of {f32}, got f16");
  // Only the key grows. ScriptedReadOuts enlarges the tensors along with it, and that file loads.
  add("CTC head wider than output_dim", [](ModelEdits &s) { s.u32[kEnc + "output_dim"] = 13; },
      "granite5_ctc: tensor \"enc.ctc_proj.weight\" shape mismatch: expected ne[1]=13, got 12");
  // This edit changes the key alone. The tensors written follow edits.layers, which still stands
  // at 5, so blocks 0 to 4 are in the file and block 5 is the first one missed.
  add("a block more than the file has", [](ModelEdits &s) { s.u32[kEnc + "n_layers"] = kLayers + 1; },
      "granite5_ctc: missing tensor \"enc.blocks.5.norm_ff1.weight\"");

  for (const Refusal &r : cases) {
    // A new capture for each case, so that a line logged by an earlier refusal cannot satisfy this
    // one.
    LogCapture log;
    Loaded l;
    load(l, r.edits);
    EXPECT_EQ(l.status, r.status) << r.what;
    EXPECT_FALSE(l.model) << r.what;
    if (!r.message.empty()) {
      EXPECT_TRUE(log.has_line(3, r.message)) << r.what << "\n" << log.dump();
    } else {
      EXPECT_EQ(log.count("frontend."), 0u) << r.what << "\n" << log.dump();
    }
  }
}

// ------------------------------------------------------------------ numbers

struct DumpRun {
  TempDir dumps;
  sonaro_status status = -1;
};

// Tolerances: the front-end is double precision up to the single-precision power
// spectrum; the encoder is single precision throughout.
constexpr double kTol = 2e-4;

// Checks one run at two depths: the tensors inside the graph and then the decoded result. A
// failure in the first but not the second points to a numeric drift too small to change the text.
TEST(Granite5IndepTest, SingleRunDumpsMatchReference) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  for (const char *kase : {"a", "b"}) {
    SCOPED_TRACE(kase);
    LogCapture log;
    TempDir dumps;
    SessionPtr s = parlivo::test::open_session(l.model.get());
    std::vector<float> pcm = values(std::string("audio_") + kase);
    {
      // The switch lives only for the run, and the files are looked at after its scope has ended.
      DumpSwitch on(dumps.path().string());
      ASSERT_EQ(run(s.get(), pcm), 0) << log.dump();
    }
    const std::string pre = std::string("ref.") + kase + ".";
    std::vector<std::string> names = split(text(pre + "names"));
    // Every named tensor of the graph is dumped, and only those.
    for (const std::string &n : names)
      EXPECT_TRUE(std::filesystem::exists(dumps.path() / (n + ".f32"))) << n;
    // Block 4 is the last of the five; the stages inside it must leave no files.
    for (const char *absent : {"enc.block.4.post_ff1", "enc.block.4.post_attn", "enc.block.4.post_conv",
                               "enc.block.4.post_ff2"})
      EXPECT_FALSE(std::filesystem::exists(dumps.path() / (std::string(absent) + ".f32"))) << absent;
    // The decoder's logits are not a graph tensor in the reference's list, so they join only after
    // the existence check and are compared if the fixture holds them.
    names.push_back("dec.ctc_logits");
    expect_dumps(dumps.path().string(), pre, names, kTol);
    expect_result(s.get(), -1, pre);
  }
}

struct VariantCase {
  // The name doubles as part of the fixture prefix: "sc0" reads the arrays under "ref.sc0.".
  const char *kase;
  std::function<void(ModelEdits &)> edit;
};

// OptionsThatLoad shows that such files are accepted; this test shows that the options change the
// numbers the way the reference says. The clip is the same each time, so only the file differs.
TEST(Granite5IndepTest, FileOptionsMatchReference) {
  const std::vector<VariantCase> cases = {
      {"nosub", [](ModelEdits &s) { s.subsample.reset(); }},
      {"sc0", [](ModelEdits &s) { s.u32[kEnc + "self_cond_layer"] = 0; }},
      {"sclast", [](ModelEdits &s) { s.u32[kEnc + "self_cond_layer"] = kLayers; }},
      {"nodelta",
       [](ModelEdits &s) {
         s.flags[kFe + "deltas"] = false;
         // Has to go with the flag and the matrix, as in the "no deltas" case of OptionsThatLoad.
         s.u32[kEnc + "input_dim"] = 2 * kMels;
         s.tensors["enc.input_linear.weight"] = array("alt.nodelta.enc.input_linear.weight");
       }},
  };
  for (const VariantCase &c : cases) {
    SCOPED_TRACE(c.kase);
    Loaded l;
    ModelEdits edits;
    c.edit(edits);
    load(l, edits);
    ASSERT_EQ(l.status, 0);
    LogCapture log;
    TempDir dumps;
    SessionPtr s = parlivo::test::open_session(l.model.get());
    std::vector<float> pcm = values("audio_b");
    {
      DumpSwitch on(dumps.path().string());
      ASSERT_EQ(run(s.get(), pcm), 0) << log.dump();
    }
    const std::string pre = std::string("ref.") + c.kase + ".";
    std::vector<std::string> names = split(text(pre + "names"));
    for (const std::string &n : names)
      EXPECT_TRUE(std::filesystem::exists(dumps.path() / (n + ".f32"))) << n;
    // The reference's name list decides whether the middle logits must exist, so the file has to
    // be absent when the list lacks it, not only present when it has it.
    const bool has_mid = std::find(names.begin(), names.end(), "enc.ctc.mid_logits") != names.end();
    EXPECT_EQ(std::filesystem::exists(dumps.path() / "enc.ctc.mid_logits.f32"), has_mid);
    // Even with no subsampling list, block 0 dumps its inner stages while block 1 does not.
    if (std::string(c.kase) == "nosub") {
      EXPECT_TRUE(std::filesystem::exists(dumps.path() / "enc.block.0.post_ff1.f32"));
      EXPECT_FALSE(std::filesystem::exists(dumps.path() / "enc.block.1.post_ff1.f32"));
    }
    names.push_back("dec.ctc_logits");
    expect_dumps(dumps.path().string(), pre, names, kTol);
    expect_result(s.get(), -1, pre);
  }
}

TEST(Granite5IndepTest, ReducedPrecisionWeightsStayClose) {
  Loaded l;
  ModelEdits edits;
  // Only the depthwise kernels are stored in F16; the other weights keep their precision, so the
  // deviation measured below comes from these kernels.
  for (int i = 0; i < kLayers; ++i)
    edits.types["enc.blocks." + std::to_string(i) + ".conv.depthwise.weight"] = GGML_TYPE_F16;
  load(l, edits);
  ASSERT_EQ(l.status, 0);
  TempDir dumps;
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> pcm = values("audio_b");
  {
    DumpSwitch on(dumps.path().string());
    ASSERT_EQ(run(s.get(), pcm), 0);
  }
  // Compared with the arrays of the full-precision run, hence a limit 25 times kTol to leave room
  // for F16 rounding. The tokens and texts are not compared here.
  expect_dumps(dumps.path().string(), "ref.b.", {"enc.block.0.post_conv", "enc.out", "enc.ctc_logits"}, 5e-3);
}

TEST(Granite5IndepTest, RunParametersAreNotConsulted) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> pcm = values("audio_b");
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  // Each of these differs from a plain request, yet the result must equal the one
  // SingleRunDumpsMatchReference gets for the same clip without parameters.
  p.language = "ro";
  p.timestamps = SONARO_TIMESTAMPS_NONE;
  p.keep_special_tokens = 1;
  ASSERT_EQ(run(s.get(), pcm, &p), 0);
  expect_result(s.get(), -1, "ref.b.");
}

// ------------------------------------------------------------------ run edges

struct ShortCase {
  int samples;
  sonaro_status status;
  std::string message;
};

TEST(Granite5IndepTest, ShortInputs) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> full = values("audio_b");
  // The frame count rounds down at the hop, up at the stacking and down at each subsampling block.
  // For 200 samples: 200 / 64 = 3 hops, 2 stacked frames, 1 after block 0, and 0 at block 2.
  const std::vector<ShortCase> cases = {
      // Fewer samples than one hop: no frame at all.
      {63, 1, "granite5_ctc run: frontend failed on 63 samples (0.00 s) \xE2\x80\x94 the clip is too short to produce an encoder frame."},
      {1, 1, "granite5_ctc run: frontend failed on 1 samples (0.00 s) \xE2\x80\x94 the clip is too short to produce an encoder frame."},
      // One hop: one stacked frame, which the first subsampling block cannot halve. Too
      // short an input is an invalid argument, as it is for the front-end.
      {64, 1, "granite5_ctc encoder: audio too short \xE2\x80\x94 the sequence collapses to 0 frames at subsampling block 0 (T_enc=1)"},
      // Three hops: two stacked frames, one after block 0, none at block 2.
      {200, 1, "granite5_ctc encoder: audio too short \xE2\x80\x94 the sequence collapses to 0 frames at subsampling block 2 (T_enc=2)"},
  };
  for (const ShortCase &c : cases) {
    SCOPED_TRACE(c.samples);
    // A good run first: the failure must leave no result behind.
    ASSERT_EQ(run(s.get(), full), 0);
    // Opened after the good run, so that only the short run's lines are searched.
    LogCapture log;
    std::vector<float> pcm(full.begin(), full.begin() + c.samples);
    EXPECT_EQ(run(s.get(), pcm), c.status);
    EXPECT_TRUE(log.has_line(3, c.message)) << log.dump();
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
    EXPECT_EQ(sonaro_n_tokens(s.get()), 0);
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
  }
  // Eight hops: four stacked frames, two after block 0, one after block 2.
  std::vector<float> pcm(full.begin(), full.begin() + 8 * kHop);
  EXPECT_EQ(run(s.get(), pcm), 0);
}

// State of the abort callback below. The session is given its address, so it must outlive the runs
// that poll it.
struct Countdown {
  int calls = 0;
  int true_from = 0;  // the first call (counting from 1) that asks to abort
};

bool countdown(void *p) {
  auto *c = static_cast<Countdown *>(p);
  // Counts first and then compares: with true_from = 2 the answers are false, true, true. It stays
  // true once reached, so a later poll cannot take the abort back.
  return ++c->calls >= c->true_from;
}

TEST(Granite5IndepTest, AbortBeforeTheWork) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> pcm = values("audio_b");
  // A finished run comes first, so that the empty result checked after the abort shows the old one
  // was cleared.
  ASSERT_EQ(run(s.get(), pcm), 0);
  Countdown c{0, 1};
  sonaro_set_abort_callback(s.get(), countdown, &c);
  EXPECT_EQ(run(s.get(), pcm), 13);
  // Exactly one poll: the run stops at the first request and does not ask again.
  EXPECT_EQ(c.calls, 1);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  // With the callback removed, the same session must work again; the next run also resets the
  // aborted flag.
  sonaro_set_abort_callback(s.get(), nullptr, nullptr);
  EXPECT_EQ(run(s.get(), pcm), 0);
  EXPECT_FALSE(sonaro_was_aborted(s.get()));
  expect_result(s.get(), -1, "ref.b.");
}

// A CTC head made of its bias alone: every frame has the same logits.
ModelEdits bias_only(std::vector<float> bias, uint32_t blank = 0) {
  ModelEdits edits;
  // Zero weights cancel whatever the encoder produces, so the logits equal the bias and the
  // outcome can be worked out by hand.
  edits.tensors["enc.ctc_proj.weight"] = shaped({16, kVocab}, 0.0f);
  FixtureArray b;
  b.ne = {kVocab};
  b.v = std::move(bias);
  edits.tensors["enc.ctc_proj.bias"] = b;
  // The blank id is always written, because one of the scripts moves it away from 0.
  edits.u32["stt.granite5_ctc.blank_id"] = blank;
  return edits;
}

TEST(Granite5IndepTest, ScriptedReadOuts) {
  std::vector<float> pcm = values("audio_b");
  {
    // Blank wins every frame: an empty result, status 0.
    std::vector<float> bias(kVocab, 0.0f);
    bias[0] = 2.0f;
    Loaded l;
    load(l, bias_only(bias));
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    EXPECT_EQ(run(s.get(), pcm), 0);
    // The run succeeds and yields nothing, which is different from the short inputs, where the
    // status itself reports a failure.
    EXPECT_EQ(sonaro_n_tokens(s.get()), 0);
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
    EXPECT_STREQ(sonaro_raw_text(s.get()), "");
  }
  {
    // Ids 3 and 4 tie above the rest: the lower id, once (a repeat across frames).
    std::vector<float> bias(kVocab, 0.0f);
    bias[3] = bias[4] = 1.0f;
    Loaded l;
    load(l, bias_only(bias));
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    EXPECT_EQ(run(s.get(), pcm), 0);
    // The clip has many frames with the same winner; they collapse to one token because no blank
    // separates them.
    ASSERT_EQ(sonaro_n_tokens(s.get()), 1);
    sonaro_token t;
    sonaro_token_default(&t);
    ASSERT_EQ(sonaro_get_token(s.get(), 0, &t), 0);
    EXPECT_EQ(t.id, 3);
    // The softmax of the tie: two classes at 1 and ten at 0 give e / (2e + 10) = 1 / (2 + 10 / e),
    // about 0.176. All frames agree, so the score is the same whichever frame it is read from.
    EXPECT_NEAR(t.score, 1.0 / (2.0 + 10.0 * std::exp(-1.0)), 1e-5);
    EXPECT_STREQ(sonaro_raw_text(s.get()), "n");
    EXPECT_STREQ(sonaro_full_text(s.get()), "n");
  }
  {
    // A head of more classes than the tokenizer has pieces loads; a label without a
    // piece is emitted with no text.
    ModelEdits edits = bias_only({}, 0);
    edits.u32["stt.granite5_ctc.encoder.output_dim"] = kVocab + 1;
    edits.tensors["enc.ctc_proj.weight"] = shaped({16, kVocab + 1}, 0.0f);
    FixtureArray b = shaped({kVocab + 1}, 0.0f);
    // The extra class, id 12, wins each frame; the vocabulary's last piece is id 11.
    b.v[kVocab] = 3.0f;
    edits.tensors["enc.ctc_proj.bias"] = b;
    // The bypass leads from the classes back to the 16 hidden values, so its first dimension has
    // to grow with the head.
    edits.tensors["enc.ctc_bypass.weight"] = shaped({kVocab + 1, 16}, 0.01f);
    LogCapture log;
    Loaded l;
    load(l, edits);
    ASSERT_EQ(l.status, 0) << log.dump();
    SessionPtr s = parlivo::test::open_session(l.model.get());
    EXPECT_EQ(run(s.get(), pcm), 0);
    ASSERT_EQ(sonaro_n_tokens(s.get()), 1);
    sonaro_token t;
    sonaro_token_default(&t);
    ASSERT_EQ(sonaro_get_token(s.get(), 0, &t), 0);
    EXPECT_EQ(t.id, kVocab);
    EXPECT_STREQ(t.text, "");
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
  }
  {
    // The blank is the file's id: with blank 3 winning every frame, nothing is emitted.
    std::vector<float> bias(kVocab, 0.0f);
    // With the blank still at 0 this bias would emit token 3. Id 4 comes second and must not be
    // taken in place of the blank.
    bias[3] = 2.0f;
    bias[4] = 1.0f;
    Loaded l;
    load(l, bias_only(bias, 3));
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    EXPECT_EQ(run(s.get(), pcm), 0);
    EXPECT_EQ(sonaro_n_tokens(s.get()), 0);
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
  }
}

// ------------------------------------------------------------------ batch

std::vector<const float *> pointers(const std::vector<std::vector<float>> &pcms) {
  std::vector<const float *> p;
  // An empty clip becomes a null pointer, which is how these tests mark a missing utterance. The
  // pointers refer to the caller's vectors, which must stay alive during the run.
  for (const auto &x : pcms) p.push_back(x.empty() ? nullptr : x.data());
  return p;
}

std::vector<int> counts(const std::vector<std::vector<float>> &pcms) {
  std::vector<int> n;
  // Keeps the order of pointers(), with 0 for a missing utterance, so the two arrays line up by
  // index.
  for (const auto &x : pcms) n.push_back(static_cast<int>(x.size()));
  return n;
}

// Returns the status of the batch as a whole. An utterance can fail on its own while this stays 0,
// so tests also read sonaro_batch_status.
sonaro_status run_batch(sonaro_session *s, const std::vector<std::vector<float>> &pcms) {
  std::vector<const float *> p = pointers(pcms);
  std::vector<int> n = counts(pcms);
  return sonaro_run_batch(s, p.data(), n.data(), static_cast<int>(pcms.size()), nullptr);
}

TEST(Granite5IndepTest, BatchDumpsMatchReference) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  LogCapture log;
  TempDir dumps;
  SessionPtr s = parlivo::test::open_session(l.model.get());
  {
    DumpSwitch on(dumps.path().string());
    ASSERT_EQ(run_batch(s.get(), {values("audio_a"), values("audio_b")}), 0) << log.dump();
  }
  // The two clips pass through one graph, so the name list of a single run serves for the batch.
  // Only the decoder's logits are split, one file per utterance.
  std::vector<std::string> names = split(text("ref.a.names"));
  names.push_back("dec.ctc_logits.b0");
  names.push_back("dec.ctc_logits.b1");
  expect_dumps(dumps.path().string(), "ref.batch.", names, kTol);
  // The name without a suffix belongs to single runs; finding it would mean the batch had fallen
  // back to them.
  EXPECT_FALSE(std::filesystem::exists(dumps.path() / "dec.ctc_logits.f32"));
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  for (int u = 0; u < 2; ++u) {
    EXPECT_EQ(sonaro_batch_status(s.get(), u), 0);
    expect_result(s.get(), u, "ref.batch.b" + std::to_string(u) + ".");
  }
  // The padded batch gives each utterance its single run's text.
  EXPECT_EQ(text("ref.batch.b0.raw"), text("ref.a.raw"));
  EXPECT_EQ(text("ref.batch.b1.raw"), text("ref.b.raw"));
  // Front-end and encoder times are the batch's totals shared evenly.
  sonaro_timings t0, t1;
  sonaro_timings_default(&t0);
  sonaro_timings_default(&t1);
  ASSERT_EQ(sonaro_batch_get_timings(s.get(), 0, &t0), 0);
  ASSERT_EQ(sonaro_batch_get_timings(s.get(), 1, &t1), 0);
  // Exact equality is meant: both are the same share of one total, not two measurements.
  EXPECT_EQ(t0.mel_ms, t1.mel_ms);
  EXPECT_EQ(t0.encode_ms, t1.encode_ms);
}

TEST(Granite5IndepTest, BatchOfEqualLengths) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session_with_threads(l.model.get(), 8);
  std::vector<float> b = values("audio_b");
  // The reversed clip has the same length and other content, so neither utterance is padded, and
  // swapped results would show.
  std::vector<float> r(b.rbegin(), b.rend());
  ASSERT_EQ(run_batch(s.get(), {b, r}), 0);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  expect_result(s.get(), 0, "ref.same.b0.");
  expect_result(s.get(), 1, "ref.same.b1.");
}

TEST(Granite5IndepTest, BatchFallsBackToSingleRuns) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> a = values("audio_a"), b = values("audio_b");
  {
    // A missing utterance among three.
    LogCapture log;
    // The batch succeeds as a whole although the middle entry fails. Its neighbours are held to
    // the single-run references, not to the "ref.batch." ones.
    ASSERT_EQ(run_batch(s.get(), {a, {}, b}), 0) << log.dump();
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
    EXPECT_EQ(sonaro_batch_status(s.get(), 0), 0);
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), 1);
    EXPECT_EQ(sonaro_batch_status(s.get(), 2), 0);
    EXPECT_STREQ(sonaro_batch_full_text(s.get(), 1), "");
    EXPECT_EQ(sonaro_batch_n_segments(s.get(), 1), 0);
    expect_result(s.get(), 0, "ref.a.");
    expect_result(s.get(), 2, "ref.b.");
  }
  {
    // An utterance shorter than one hop: its front-end status, the others transcribed.
    LogCapture log;
    // 40 samples are fewer than one hop of 64, so the front end gives no frame.
    std::vector<float> tiny(b.begin(), b.begin() + 40);
    ASSERT_EQ(run_batch(s.get(), {b, tiny}), 0) << log.dump();
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    EXPECT_EQ(sonaro_batch_status(s.get(), 0), 0);
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), 1);
    expect_result(s.get(), 0, "ref.b.");
    EXPECT_TRUE(log.has_line(3, "granite5_ctc run: frontend failed on 40 samples (0.00 s) \xE2\x80\x94 the clip is too short to produce an encoder frame.")) << log.dump();
  }
  {
    // One hop: one stacked frame passes the front-end step, so the batch is encoded
    // together; that utterance's output length halves to 0 and it decodes nothing.
    LogCapture log;
    std::vector<float> hop(b.begin(), b.begin() + kHop);
    ASSERT_EQ(run_batch(s.get(), {b, hop}), 0) << log.dump();
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    EXPECT_EQ(sonaro_batch_status(s.get(), 0), 0);
    // The same 64 samples fail with status 1 when run alone, as ShortInputs shows. Here the longer
    // clip keeps the shared sequence from collapsing, so the entry succeeds and is empty.
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), 0);
    expect_result(s.get(), 0, "ref.b.");
    EXPECT_EQ(sonaro_batch_n_tokens(s.get(), 1), 0);
    EXPECT_STREQ(sonaro_batch_full_text(s.get(), 1), "");
    // Ties the empty result to the batched path: a single run of this clip would have logged the
    // line.
    EXPECT_EQ(log.count("audio too short"), 0u) << log.dump();
  }
}

TEST(Granite5IndepTest, BatchRefusals) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  std::vector<float> b = values("audio_b");
  const float *p[1] = {b.data()};
  int n[1] = {static_cast<int>(b.size())};
  // Each call spoils one argument: the count, the pointers, then the lengths. Only a status other
  // than 0 is asked for, not a certain one.
  EXPECT_NE(sonaro_run_batch(s.get(), p, n, 0, nullptr), 0);
  EXPECT_NE(sonaro_run_batch(s.get(), nullptr, n, 1, nullptr), 0);
  EXPECT_NE(sonaro_run_batch(s.get(), p, nullptr, 1, nullptr), 0);
  // Refused calls must not leave entries behind, not even empty ones.
  EXPECT_EQ(sonaro_batch_n_results(s.get()), 0);
}

TEST(Granite5IndepTest, BatchAbort) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  std::vector<float> a = values("audio_a"), b = values("audio_b");
  struct Case {
    const char *what;
    std::vector<std::vector<float>> pcms;
    // Number of the poll that first asks to abort, counted over the whole batch.
    int true_from;
    // How many leading entries the loop below passes over; these are checked by name after it
    // where needed.
    int results;
  };
  // With true_from = 2, the second poll falls before utterance 1 in the batched case, so utterance
  // 0 is complete. In the serial case it falls inside utterance 0, which is then aborted too.
  const std::vector<Case> cases = {
      // Batched: the driver polls before each utterance.
      {"batched, from the start", {a, b}, 1, 0},
      {"batched, before the second", {a, b}, 2, 1},
      // Serial (a missing utterance): a poll per utterance, and one inside each single run.
      {"serial, from the start", {a, b, {}}, 1, 0},
      {"serial, inside the first run", {a, b, {}}, 2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    // Session and counter are new for each case, as a count carried over would move the poll that
    // aborts.
    Countdown cd{0, c.true_from};
    sonaro_set_abort_callback(s.get(), countdown, &cd);
    EXPECT_EQ(run_batch(s.get(), c.pcms), 13);
    EXPECT_TRUE(sonaro_was_aborted(s.get()));
    // The results made before the abort, then an empty aborted entry for each utterance
    // left.
    ASSERT_EQ(sonaro_batch_n_results(s.get()), static_cast<int>(c.pcms.size()));
    for (int u = c.results; u < static_cast<int>(c.pcms.size()); ++u) {
      EXPECT_EQ(sonaro_batch_status(s.get(), u), 13) << u;
      EXPECT_EQ(sonaro_batch_n_tokens(s.get(), u), 0) << u;
    }
    // The first utterance was encoded together with the second, so it is held to the batch
    // reference although the second was never decoded.
    if (std::string(c.what) == "batched, before the second") {
      EXPECT_EQ(sonaro_batch_status(s.get(), 0), 0);
      expect_result(s.get(), 0, "ref.batch.b0.");
    }
    // Entry 0 was started, so the loop skips it, but the abort hit it midway: it must be marked as
    // aborted and hold no tokens.
    if (std::string(c.what) == "serial, inside the first run") {
      EXPECT_EQ(sonaro_batch_status(s.get(), 0), 13);
      EXPECT_EQ(sonaro_batch_n_tokens(s.get(), 0), 0);
    }
  }
}

}  // namespace
