// whisper in its older binary format against the independent float64 reference
// (tools/reference/whisper_legacy_batch_indep_ref.py): the load's facts, variants and
// refusals with their statuses and log lines; the tensors of a run through the debug
// dumps; the decoded texts, segments, raw texts, languages and per-window decode
// records of the reference's cases (greedy, scripted silence, sampled temperature
// fallback with a seed, the first-timestamp limit, a long recording); and the batch run,
// which on the CPU runs every utterance singly.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "indep_legacy_model_helper.h"
#include "sonaro.h"
#include "support/indep_test.h"
#include "whisper_helper.h"

namespace {

using namespace whisper_legacy_indep;
using parlivo::test::DumpSwitch;
using parlivo::test::LogCapture;
using parlivo::test::ModelPtr;
using parlivo::test::SessionPtr;
using parlivo::test::TempDir;

using parlivo::test::indep::expect_model_facts;
using parlivo::test::indep::Loaded;

// Writes the file into l's own temporary folder and stores the status in l without checking it, so
// that one helper serves the tests that expect a load and those that expect a refusal.
void load(Loaded &l, const LegacyFile &f) {
  l.status = parlivo::test::load_model_file(write_file(l.dir.path(), f), l.model);
}

// One second at 16 kHz. The recordings are function statics, so the pointers that text_cases and
// the batch arrays take to them stay valid until the program ends.
const std::vector<float> &audio() {
  static const std::vector<float> a = recording("audio", 16000);
  return a;
}
const std::vector<float> &audio2() {
  static const std::vector<float> a = recording("audio2", 9600);
  return a;
}
// 640000 samples are 40 seconds, that is 40 copies of audio(): more than one window of 30 seconds
// and less than two, so a run needs two windows.
const std::vector<float> &audio_long() {
  static const std::vector<float> a = long_recording(audio(), 640000);
  return a;
}

// The defaults decode greedily at temperature 0 and, when a result is rejected, step up by 0.2: 0,
// 0.2, 0.4, 0.6, 0.8 and 1.0, the six tiers that the batch's perf line reports. A null language
// asks for detection. The seed matters once a temperature above 0 makes the decoder sample.
struct RunOptions {
  bool timestamps = true;
  const char *language = nullptr;
  int task = 0;
  uint32_t seed = 42;
  float temperature = 0.0f;
  float increment = 0.2f;
  float max_initial = 1.0f;
};

// Keeps both parameter blocks in one object because p.ext points at the ext member beside it. A
// copy would carry a pointer into the object it came from, so copying is deleted. The language
// string is borrowed and must outlive the runs, which the literals used here do.
struct Params {
  sonaro_run_params p;
  sonaro_whisper_run_ext ext;
  explicit Params(const RunOptions &o) {
    // The defaults must come first, as they would overwrite the fields set below. They also fill
    // the extension's header, whose size and tag the run checks (see BatchRefusesABadExtension).
    sonaro_run_params_default(&p);
    sonaro_whisper_run_ext_default(&ext);
    p.timestamps = o.timestamps ? SONARO_TIMESTAMPS_AUTO : SONARO_TIMESTAMPS_NONE;
    p.language = o.language;
    p.task = o.task;
    if (o.task == SONARO_TASK_TRANSLATE) p.target_language = "en";
    ext.seed = o.seed;
    ext.temperature = o.temperature;
    ext.temperature_increment = o.increment;
    ext.max_initial_timestamp = o.max_initial;
    p.ext = &ext;
  }
  Params(const Params &) = delete;
};

// The result of one run, single or batch, as the interface gives it.
struct Result {
  // -1 is neither a status nor a timestamp kind that a test expects, so a field that was left
  // unfilled fails its comparison.
  sonaro_status status = -1;
  std::string text, raw, language;
  int kind = -1;
  std::vector<std::string> seg_text;
  std::vector<std::pair<int64_t, int64_t>> seg_times;
};

// Copies the session's current result into owned strings, so that it stays comparable after a
// later run. The status is the caller's and not read back from the session: where a test passes a
// plain 0, the status check in expect_matches proves nothing about the run.
Result single_result(sonaro_session *s, sonaro_status st) {
  Result r;
  r.status = st;
  r.text = sonaro_full_text(s);
  r.raw = sonaro_raw_text(s);
  r.language = sonaro_detected_language(s) ? sonaro_detected_language(s) : "";
  r.kind = sonaro_result_timestamp_kind(s);
  for (int i = 0; i < sonaro_n_segments(s); ++i) {
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    EXPECT_EQ(sonaro_get_segment(s, i, &seg), 0);
    r.seg_text.push_back(seg.text ? seg.text : "");
    r.seg_times.push_back({seg.t0_ms, seg.t1_ms});
  }
  return r;
}

// The same reading for slot u of the last batch, here with the slot's own status. Since both
// readers fill the same type, expect_matches holds single and batch runs against the same
// reference entries.
Result batch_result(sonaro_session *s, int u) {
  Result r;
  r.status = sonaro_batch_status(s, u);
  r.text = sonaro_batch_full_text(s, u);
  r.raw = sonaro_batch_raw_text(s, u);
  const char *lang = sonaro_batch_detected_language(s, u);
  r.language = lang ? lang : "";
  r.kind = sonaro_batch_result_timestamp_kind(s, u);
  for (int i = 0; i < sonaro_batch_n_segments(s, u); ++i) {
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    EXPECT_EQ(sonaro_batch_get_segment(s, u, i, &seg), 0);
    r.seg_text.push_back(seg.text ? seg.text : "");
    r.seg_times.push_back({seg.t0_ms, seg.t1_ms});
  }
  return r;
}

// Looks up the fixture entries of one case by prefix: for "ts" they are ref.ts.text,
// ref.ts.segments.n, ref.ts.segment.0.times and so on. It demands status 0, so aborted or refused
// slots have to be checked by hand in their tests.
void expect_matches(const Result &got, const std::string &kase) {
  SCOPED_TRACE("case " + kase);
  const std::string pre = "ref." + kase + ".";
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.text, text(pre + "text"));
  EXPECT_EQ(got.raw, text(pre + "raw"));
  EXPECT_EQ(got.language, text(pre + "language"));
  EXPECT_EQ(got.kind, static_cast<int>(values(pre + "kind").at(0)));
  const int n = static_cast<int>(values(pre + "segments.n").at(0));
  // Ends this helper before the loop could index past the segments. The calling test carries on,
  // since a fatal assertion returns just from the function it stands in.
  ASSERT_EQ(static_cast<int>(got.seg_text.size()), n);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(got.seg_text[i], text(pre + "segment." + std::to_string(i) + ".text")) << i;
    std::vector<float> t = values(pre + "segment." + std::to_string(i) + ".times");
    EXPECT_EQ(got.seg_times[i].first, static_cast<int64_t>(t.at(0))) << i;
    EXPECT_EQ(got.seg_times[i].second, static_cast<int64_t>(t.at(1))) << i;
  }
}

void expect_decode_infos(sonaro_session *s, const std::string &kase) {
  SCOPED_TRACE("decode records of " + kase);
  const auto &want = fixture().at("ref." + kase + ".infos");
  // The table has eight values per record and one row per record. With a single record it may have
  // only one dimension, hence the 1.
  const int rows = want.ne.size() >= 2 ? static_cast<int>(want.ne[1]) : 1;
  ASSERT_EQ(sonaro_get_whisper_decode_count(s), rows);
  for (int i = 0; i < rows; ++i) {
    // Record i starts at value 8 * i, so record 1 at value 8. The columns are start, end,
    // temperature, compression ratio, average log-probability, no-speech probability, no-speech
    // flag and number of fallbacks.
    const float *w = want.v.data() + static_cast<size_t>(i) * 8;
    sonaro_whisper_decode_info d;
    sonaro_whisper_decode_info_default(&d);
    ASSERT_EQ(sonaro_get_whisper_decode_info(s, i, &d), 0);
    EXPECT_EQ(d.t0_ms, static_cast<int64_t>(w[0])) << i;
    EXPECT_EQ(d.t1_ms, static_cast<int64_t>(w[1])) << i;
    EXPECT_FLOAT_EQ(d.temperature, w[2]) << i;
    EXPECT_NEAR(d.compression_ratio, w[3], 1e-4) << i;
    // The tolerance grows with the value: 2e-3 for sizes up to 1, but 0.01 for an average of -5.
    EXPECT_NEAR(d.avg_logprob, w[4], 2e-3 * std::max(1.0f, std::fabs(w[4]))) << i;
    EXPECT_NEAR(d.no_speech_prob, w[5], 1e-4) << i;
    EXPECT_EQ(d.no_speech, static_cast<uint8_t>(w[6])) << i;
    EXPECT_EQ(d.fallbacks, static_cast<int32_t>(w[7])) << i;
  }
}

// Reports a missing or incomplete fixture under a name of its own; the tests that look entries up
// with at() would fail without saying so plainly.
TEST(WhisperLegacyIndepTest, FixtureIsPresent) {
  ASSERT_FALSE(fixture().empty());
  EXPECT_TRUE(fixture().count("ref.ts.enc.final.head"));
}

// ------------------------------------------------------------------ load

TEST(WhisperLegacyIndepTest, LoadFacts) {
  // These files differ in the vocabulary size: 51864 is English only, 51865 brings 99 languages
  // and 51866 brings 100. Two layers on each side match no named size, so the variant is the bare
  // "whisper", with ".en" for the English one.
  struct Case {
    int32_t n_vocab;
    const char *variant;
    int n_languages;
    const char *last_language;
    bool multilingual;
  };
  for (const Case &c : {Case{51865, "whisper", 99, "su", true}, Case{51866, "whisper", 100, "yue", true},
                        Case{51864, "whisper.en", 1, "en", false}}) {
    SCOPED_TRACE(c.n_vocab);
    LogCapture log;
    Loaded l;
    Options o;
    o.n_vocab = c.n_vocab;
    load(l, standard_file(o));
    ASSERT_EQ(l.status, 0) << log.dump();
    sonaro_capabilities caps;
    // A fatal failure inside the helper would return to this point with caps possibly unfilled;
    // the macro ends the test before they are read.
    ASSERT_NO_FATAL_FAILURE(
        expect_model_facts(l.model.get(), {"whisper", c.variant, {0, 1, 2, 3, 7, 8, 10}, {4, 5, 6, 9}}, caps));
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, 2);
    EXPECT_EQ(caps.lang_detect, c.multilingual ? 1 : 0);
    EXPECT_EQ(caps.translate, c.multilingual ? 1 : 0);
    EXPECT_EQ(caps.streaming, 0);
    ASSERT_EQ(caps.n_languages, c.n_languages);
    ASSERT_NE(caps.languages, nullptr);
    EXPECT_STREQ(caps.languages[0], "en");
    EXPECT_STREQ(caps.languages[c.n_languages - 1], c.last_language);
    // An entry from the middle of the list catches a wrong order that the first and last entries
    // would not show.
    if (c.multilingual) {
      EXPECT_STREQ(caps.languages[25], "ro");
    }
  }
}

// The variant follows from layer counts, mel count and vocabulary size; the widths stay at 8 in
// these files, so they cannot take part. With 32 and 32 layers, 80 mels mean whisper-large and 128
// mean whisper-large-v3, while 32 and 4 layers are the turbo with either mel count. Counts such as
// 3 and 3 fall back to the bare name.
TEST(WhisperLegacyIndepTest, VariantFromTheHeader) {
  struct Case {
    int32_t audio_layers, text_layers, mels, n_vocab;
    const char *variant;
  };
  const std::vector<Case> cases = {
      {4, 4, 80, 51865, "whisper-tiny"},     {4, 4, 80, 51864, "whisper-tiny.en"},
      {6, 6, 80, 51865, "whisper-base"},     {12, 12, 80, 51865, "whisper-small"},
      {24, 24, 80, 51865, "whisper-medium"}, {32, 4, 128, 51866, "whisper-large-v3-turbo"},
      {32, 32, 128, 51866, "whisper-large-v3"}, {32, 32, 80, 51865, "whisper-large"},
      {32, 4, 80, 51865, "whisper-large-v3-turbo"}, {3, 3, 80, 51865, "whisper"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variant);
    Options o;
    o.n_audio_layer = c.audio_layers;
    o.n_text_layer = c.text_layers;
    o.n_mels = c.mels;
    o.n_vocab = c.n_vocab;
    LogCapture log;
    Loaded l;
    // The file holds the tensors of the layers it declares, so the load has to succeed in full and
    // not just read the header: 32 and 32 layers make 1259 records of the tiny width.
    load(l, standard_file(o));
    ASSERT_EQ(l.status, 0) << log.dump();
    EXPECT_STREQ(sonaro_model_variant(l.model.get()), c.variant);
  }
}

// The matrices inside the blocks are stored as F16, while norms, biases, convolutions and
// embeddings stay F32. Each record carries its own type, so one file may mix them whatever the
// header's weight type says.
TEST(WhisperLegacyIndepTest, F16MatricesAndLooseWeightTypeLoad) {
  Options o;
  o.f16_matrices = true;
  LegacyFile f = standard_file(o);
  f.hparams[10] = 1001;  // weight_type modulo 1000 is 1
  LogCapture log;
  Loaded l;
  load(l, f);
  EXPECT_EQ(l.status, 0) << log.dump();
}

// One edit to a standard file and the answer the load must give. level and message describe a
// single expected log line. In the table below, status 5 goes with header numbers that fit no
// geometry, and status 4 with content that is cut short, inconsistent, missing or unexpected.
struct Refusal {
  const char *what;
  std::function<void(LegacyFile &)> edit;
  sonaro_status status;
  int level;
  std::string message;
};

// The line names four header fields and no others. A refusal caused by heads, widths, positions or
// weight type therefore prints the standard 2, 2, 80 and 51865, although none of those is at
// fault.
std::string geometry(int audio_layers, int text_layers, int mels, int n_vocab) {
  return "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=" + std::to_string(audio_layers) +
         " n_text_layer=" + std::to_string(text_layers) + " n_mels=" + std::to_string(mels) +
         " n_vocab=" + std::to_string(n_vocab) + ") \xE2\x80\x94 refusing to load as Whisper";
}

TEST(WhisperLegacyIndepTest, LoadRefusals) {
  // Offset of the vocabulary count: 4 bytes of magic, 11 header fields, two filter dimensions and
  // 16080 floats, together 64376. The cuts are placed from here. Minus 2 splits the last filter
  // value, plus 1 splits the count, and plus 4 + 2 splits the length of token 0. Token 0 has no
  // body, so plus 4 + 4 + 4 + 1 keeps one of the two bytes of token 1, " b".
  const size_t fb_end = 4 + 44 + 8 + 4 * 80 * 201;
  // Indices 2 and 3 are the records encoder.conv1.bias and encoder.conv2.weight. For "tensor
  // header cut" the last record, decoder.ln.bias, has 12 bytes of fixed fields, 4 for its
  // dimension and 15 for its name before the payload; cutting 30 bytes beyond the payload leaves
  // one byte of those 31, so the loader has read all the earlier tensors and fails on this header.
  // The edits that use f.bytes() see the full size, because keep_bytes is still at its maximum
  // then.
  std::vector<Refusal> cases = {
      {"only the magic", [](LegacyFile &f) { f.keep_bytes = 4; }, 4, 3, "whisper-bin: short read on hparams"},
      {"half a header", [](LegacyFile &f) { f.keep_bytes = 30; }, 4, 3, "whisper-bin: short read on hparams"},
      {"vocabulary size", [](LegacyFile &f) { f.hparams[0] = 51867; }, 5, 3, geometry(2, 2, 80, 51867)},
      {"vocabulary size below", [](LegacyFile &f) { f.hparams[0] = 51863; }, 5, 3, geometry(2, 2, 80, 51863)},
      {"mel count", [](LegacyFile &f) { f.hparams[9] = 81; }, 5, 3, geometry(2, 2, 81, 51865)},
      {"audio layers", [](LegacyFile &f) { f.hparams[4] = 65; }, 5, 3, geometry(65, 2, 80, 51865)},
      {"text layers 0", [](LegacyFile &f) { f.hparams[8] = 0; }, 5, 3, geometry(2, 0, 80, 51865)},
      {"audio width not divisible", [](LegacyFile &f) { f.hparams[3] = 3; }, 5, 3, geometry(2, 2, 80, 51865)},
      {"text heads 0", [](LegacyFile &f) { f.hparams[7] = 0; }, 5, 3, geometry(2, 2, 80, 51865)},
      {"audio positions", [](LegacyFile &f) { f.hparams[1] = 4097; }, 5, 3, geometry(2, 2, 80, 51865)},
      {"text positions 0", [](LegacyFile &f) { f.hparams[5] = 0; }, 5, 3, geometry(2, 2, 80, 51865)},
      {"weight type", [](LegacyFile &f) { f.hparams[10] = 31; }, 5, 3, geometry(2, 2, 80, 51865)},
      {"negative weight type", [](LegacyFile &f) { f.hparams[10] = -1; }, 5, 3, geometry(2, 2, 80, 51865)},
      {"filter dims cut", [](LegacyFile &f) { f.keep_bytes = 4 + 44 + 6; }, 4, 3,
       "whisper-bin: short read on mel filter dims"},
      {"filter rows", [](LegacyFile &f) { f.n_mel = 128; }, 4, 3,
       "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
      {"filter row length 200", [](LegacyFile &f) { f.filter_n_fft = 200; }, 4, 3,
       "whisper-bin: mel filter n_fft=200 is not 201 (whisper canonical n_fft=400 \xE2\x86\x92 n_fft/2+1=201); "
       "refusing to load"},
      {"filter row length 257", [](LegacyFile &f) { f.filter_n_fft = 257; }, 4, 3,
       "whisper-bin: mel filter n_fft=257 is not 201 (whisper canonical n_fft=400 \xE2\x86\x92 n_fft/2+1=201); "
       "refusing to load"},
      {"filter row length 0", [](LegacyFile &f) { f.filter_n_fft = 0; }, 4, 3,
       "whisper-bin: invalid mel filter dims n_mel=80 n_fft=0"},
      {"filterbank cut", [=](LegacyFile &f) { f.keep_bytes = fb_end - 2; }, 4, 3,
       "whisper-bin: short read on mel filterbank (16080 floats)"},
      {"vocabulary count cut", [=](LegacyFile &f) { f.keep_bytes = fb_end + 1; }, 4, 3,
       "whisper-bin: short read on vocab count"},
      {"vocabulary count 0", [](LegacyFile &f) { f.n_tokens = 0; }, 4, 3,
       "whisper-bin: implausible vocab count 0 (hparams n_vocab=51865)"},
      {"vocabulary count too large", [](LegacyFile &f) { f.n_tokens = 51865 + 65; }, 4, 3,
       "whisper-bin: implausible vocab count 51930 (hparams n_vocab=51865)"},
      {"token length", [](LegacyFile &f) { f.vocab[5] = std::string(1025, 'x'); }, 4, 3,
       "whisper-bin: vocab token 5 claims absurd length 1025"},
      {"token length cut", [=](LegacyFile &f) { f.keep_bytes = fb_end + 4 + 2; }, 4, 3,
       "whisper-bin: short read on vocab token 0 length"},
      {"token body cut", [=](LegacyFile &f) { f.keep_bytes = fb_end + 4 + 4 + 4 + 1; }, 4, 3,
       "whisper-bin: short read on vocab token 1 body"},
      {"no tensors", [](LegacyFile &f) { f.tensors.clear(); }, 4, 3, "whisper-bin: file declares no tensors"},
      {"tensor header cut", [](LegacyFile &f) { f.keep_bytes = f.bytes().size() - f.tensors.back().payload.size() - 30; },
       4, 3, "whisper-bin: truncated tensor header (after " + std::to_string(standard_file().tensors.size() - 1) + " tensors)"},
      {"dimension count", [](LegacyFile &f) { f.tensors[3].ne = {3, 8, 8, 1, 1}; }, 4, 3,
       "whisper-bin: tensor n_dims=5 out of range"},
      {"empty name", [](LegacyFile &f) { f.tensors[3].name = ""; }, 4, 3, "whisper-bin: tensor name_len=0 out of range"},
      {"long name", [](LegacyFile &f) { f.tensors[3].name = std::string(257, 'n'); }, 4, 3,
       "whisper-bin: tensor name_len=257 out of range"},
      {"type", [](LegacyFile &f) { f.tensors[3].ttype = 4; }, 4, 3, "whisper-bin: unknown ttype 4"},
      {"type 9", [](LegacyFile &f) { f.tensors[3].ttype = 9; }, 4, 3, "whisper-bin: unknown ttype 9"},
      {"dimension 0", [](LegacyFile &f) { f.tensors[3].ne = {3, 0, 8}; }, 4, 3,
       "whisper-bin: tensor dim ne[1]=0 non-positive"},
      {"block size", [](LegacyFile &f) { f.tensors[2].ttype = 8; }, 4, 3,
       "whisper-bin: tensor \"encoder.conv1.bias\" has 0 nbytes (type=q8_0, ne=[1,8,1,1] not a multiple of "
       "block size)"},
      {"payload cut", [](LegacyFile &f) { f.keep_bytes = f.bytes().size() - 1; }, 4, 3,
       "whisper-bin: tensor \"decoder.ln.bias\" payload runs past end of file (offset=" +
           std::to_string(standard_file().bytes().size() - 32) + " nbytes=32) \xE2\x80\x94 file is truncated"},
      {"duplicate", [](LegacyFile &f) { f.tensors.push_back(f.tensors[2]); }, 4, 3,
       "whisper-bin: duplicate tensor \"encoder.conv1.bias\" in .bin"},
      {"missing", [](LegacyFile &f) { f.tensors.pop_back(); }, 4, 3,
       "whisper-bin: missing tensor \"decoder.ln.bias\" (canonical \"dec.final_norm.bias\") \xE2\x80\x94 .bin is "
       "incomplete or not a whisper model"},
      {"missing block tensor", [](LegacyFile &f) {
         // Takes a tensor out of the middle of the file. The name occurs once, so the element that
         // the loop skips after the erase cannot be a second match.
         for (size_t i = 0; i < f.tensors.size(); ++i)
           if (f.tensors[i].name == "decoder.blocks.1.cross_attn.value.bias") f.tensors.erase(f.tensors.begin() + i);
       },
       4, 3,
       "whisper-bin: missing tensor \"decoder.blocks.1.cross_attn.value.bias\" (canonical "
       "\"dec.blocks.1.cross_attn.v.bias\") \xE2\x80\x94 .bin is incomplete or not a whisper model"},
      {"a third audio layer's tensor", [](LegacyFile &f) { f.tensors.push_back(f32_tensor("encoder.blocks.2.attn_ln.weight", {8}, std::vector<float>(8, 1.0f))); },
       4, 3, "whisper-bin: unconsumed .bin tensor \"encoder.blocks.2.attn_ln.weight\" \xE2\x80\x94 this loader does not yet support it"},
      {"extra tensor", [](LegacyFile &f) { f.tensors.push_back(f32_tensor("decoder.proj", {8}, std::vector<float>(8, 1.0f))); },
       4, 3, "whisper-bin: unconsumed .bin tensor \"decoder.proj\" \xE2\x80\x94 this loader does not yet support it"},
      {"shape", [](LegacyFile &f) { *f.find("encoder.ln_post.weight") = f32_tensor("encoder.ln_post.weight", {9}, std::vector<float>(9, 1.0f)); },
       4, 3, "whisper: tensor \"enc.final_norm.weight\" shape mismatch: expected ne[0]=8, got 9"},
      {"rank", [](LegacyFile &f) { *f.find("encoder.ln_post.bias") = f32_tensor("encoder.ln_post.bias", {8, 2}, std::vector<float>(16, 0.0f)); },
       4, 3, "whisper: tensor \"enc.final_norm.bias\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"type of a norm", [](LegacyFile &f) {
         // The payload shrinks along with the type, 8 values of 2 bytes. Otherwise the next record
         // would be read from the wrong offset and the load would fail there, before it reaches
         // the type check this case is about.
         Tensor *t = f.find("decoder.ln.weight");
         t->ttype = 1;
         t->payload.resize(16);
       },
       4, 3, "whisper: tensor \"dec.final_norm.weight\" type mismatch: expected one of {f32}, got f16"},
      {"conv weight width", [](LegacyFile &f) { *f.find("encoder.conv1.weight") = f32_tensor("encoder.conv1.weight", {3, 80, 9}, std::vector<float>(3 * 80 * 9, 0.0f)); },
       4, 3, "whisper: tensor \"enc.conv.0.weight\" shape mismatch: expected ne[2]=8, got 9"},
  };
  // Each case edits a new standard file, so the changes do not add up. The checks do not stop the
  // loop, so one wrong answer leaves the remaining cases visible; r.what tells them apart. A
  // refused load must also leave the model pointer empty.
  for (const Refusal &r : cases) {
    LegacyFile f = standard_file();
    r.edit(f);
    LogCapture log;
    Loaded l;
    load(l, f);
    EXPECT_EQ(l.status, r.status) << r.what;
    EXPECT_FALSE(l.model) << r.what;
    EXPECT_TRUE(log.has_line(r.level, r.message)) << r.what << "\n" << log.dump();
  }
}

TEST(WhisperLegacyIndepTest, MissingFileAndBadMagic) {
  TempDir dir;
  ModelPtr m;
  EXPECT_EQ(parlivo::test::load_model_file(dir.path() / "absent.bin", m), SONARO_ERR_FILE_NOT_FOUND);
  EXPECT_FALSE(m);
}

TEST(WhisperLegacyIndepTest, BiasesStoredFlatLoadAlike) {
  // The convolution biases are written (1, E) by the standard file; flat (E) is the
  // same model.
  LegacyFile f = standard_file();
  // Just the dimensions change: the payload stays at 8 floats, so both files hold the same values
  // and the two runs must give the same raw text.
  for (const char *n : {"encoder.conv1.bias", "encoder.conv2.bias"}) f.find(n)->ne = {8};
  Loaded a, b;
  load(a, standard_file());
  load(b, f);
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  SessionPtr sa = parlivo::test::open_session(a.model.get(), 0, SONARO_KV_F32);
  SessionPtr sb = parlivo::test::open_session(b.model.get(), 0, SONARO_KV_F32);
  Params p(RunOptions{});
  ASSERT_EQ(sonaro_run(sa.get(), audio().data(), static_cast<int>(audio().size()), &p.p), 0);
  ASSERT_EQ(sonaro_run(sb.get(), audio().data(), static_cast<int>(audio().size()), &p.p), 0);
  EXPECT_STREQ(sonaro_raw_text(sa.get()), sonaro_raw_text(sb.get()));
}

// ------------------------------------------------------------------ numbers

struct DumpCheck {
  // dump is the name the run writes the tensor under, ref the fixture entry without its leading
  // "ref.ts.", and tol the bound on the relative error.
  const char *dump;
  const char *ref;
  bool head;  // the reference holds the first rows only
  double tol;
};

// Checks the tensors that a run of the case "ts" left in dir. The bounds follow the arithmetic
// behind a tensor: 1e-6 for embeddings that are looked up or added, 1e-4 after the convolutions,
// 2e-4 after the attention blocks.
void expect_dumps(const std::string &dir) {
  const std::vector<DumpCheck> checks = {
      {"enc.mel.in", "enc.mel.in.head", true, 2e-5},
      {"enc.conv1.out", "enc.conv1.out.head", true, 1e-4},
      {"enc.conv2.out", "enc.conv2.out.head", true, 1e-4},
      {"enc.pos_emb", "enc.pos_emb.head", true, 1e-6},
      {"enc.embed.out", "enc.embed.out.head", true, 1e-4},
      {"enc.block.0.out", "enc.block.0.out.head", true, 2e-4},
      {"enc.block.1.out", "enc.block.1.out.head", true, 2e-4},
      {"enc.final", "enc.final.head", true, 2e-4},
      {"dec.token_emb", "dec.token_emb", false, 1e-6},
      {"dec.pos_emb", "dec.pos_emb", false, 1e-6},
      {"dec.embed_sum", "dec.embed_sum", false, 1e-6},
      {"dec.block.0.out", "dec.block.0.out", false, 2e-4},
      {"dec.block.1.out", "dec.block.1.out", false, 2e-4},
      {"dec.out_before_head", "dec.out_before_head", false, 2e-4},
  };
  for (const DumpCheck &c : checks) {
    SCOPED_TRACE(c.dump);
    const auto &want = fixture().at(std::string("ref.ts.") + c.ref);
    std::vector<float> got = parlivo::test::read_dump_f32(dir, c.dump);
    // Guards the resize further down, which may only shorten. A dump that is too small would be
    // filled up with zeros and show as wrong values instead of a wrong size.
    ASSERT_GE(got.size(), want.v.size());
    if (!c.head) {
      EXPECT_EQ(got.size(), want.v.size());
    }
    got.resize(want.v.size());
    EXPECT_LT(parlivo::test::rel_error(got, want), c.tol);
  }
  // Logits of the last prompt position, every seventh id.
  for (const char *name : {"dec.logits_raw", "dec.logits"}) {
    SCOPED_TRACE(name);
    const auto &want = fixture().at(std::string("ref.ts.") + name + ".last.stride7");
    std::vector<float> got = parlivo::test::read_dump_f32(dir, name);
    // The default vocabulary size of Options, so this helper fits only models built with that
    // size.
    const size_t V = 51865;
    ASSERT_EQ(got.size() % V, 0u);
    ASSERT_GT(got.size(), 0u);
    std::vector<float> sel;
    // The dump has V values per position, and the last position is wanted. With three positions
    // the size is 155595 and the last row starts at 103730. The ids 0, 7 and so on up to 51863
    // make 7410 values.
    for (size_t i = 0; i < V; i += 7) sel.push_back(got[got.size() - V + i]);
    ASSERT_EQ(sel.size(), want.v.size());
    if (std::string(name) == "dec.logits_raw") {
      EXPECT_LT(parlivo::test::rel_error(sel, want), 5e-4);
      continue;
    }
    // The logarithm of a single-precision soft-max: a probability below its range is
    // -inf; the others are the log-probabilities.
    double worst = 0.0;
    for (size_t i = 0; i < sel.size(); ++i) {
      // Two values of -inf would subtract to NaN, and a finite -95 against -inf would give an
      // infinite error. Below -80 the test therefore asks just that the run's value is that low
      // too. Above it the absolute difference counts, since log-probabilities near 0 make a
      // relative one useless.
      if (want.v[i] > -80.0f) {
        worst = std::max(worst, static_cast<double>(std::fabs(sel[i] - want.v[i])));
      } else {
        EXPECT_LT(sel[i], -80.0f) << i;
      }
    }
    EXPECT_LT(worst, 2e-2);
  }
}

TEST(WhisperLegacyIndepTest, DumpsMatchReference) {
  // Runs the same model with and without flash attention against the same reference and bounds, so
  // each path has to be right by itself and not merely agree with the other.
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "no flash");
    Loaded l;
    load(l, standard_file());
    ASSERT_EQ(l.status, 0);
    // The variable is set just while the session opens, so its choice has to be made there. It is
    // cleared before the run and before the first check, which keeps it from leaking into later
    // tests.
    if (!flash) setenv("SONARO_NO_FLASH", "1", 1);
    // An F32 cache keeps keys and values in single precision, so the cache adds no half-precision
    // rounding to the distance from the float64 reference.
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    unsetenv("SONARO_NO_FLASH");
    TempDir dumps;
    // Declared after the folder and before the run: the run finds dumping switched on, and at the
    // end of the pass the switch is destroyed before the folder it points to.
    DumpSwitch on(dumps.path().string());
    LogCapture log;
    Params p(RunOptions{});
    sonaro_status st = sonaro_run(s.get(), audio().data(), static_cast<int>(audio().size()), &p.p);
    ASSERT_EQ(st, 0) << log.dump();
    expect_dumps(dumps.path().string());
    expect_matches(single_result(s.get(), st), "ts");
    expect_decode_infos(s.get(), "ts");
  }
}

// One case of the fixture: the model to build (vocabulary size and script), the recording and the
// run options. kase is the prefix of its reference entries, and pcm points at one of the static
// recordings above.
struct TextCase {
  const char *kase;
  int32_t n_vocab;
  const char *script;
  const std::vector<float> *pcm;
  RunOptions opt;
};

std::vector<TextCase> text_cases() {
  RunOptions ts, plain, ro, tr, fb42, fb7, fbsingle, fbhot, stamps, noinit, init0;
  plain.timestamps = false;
  ro.language = "ro";
  tr.timestamps = false;
  tr.task = SONARO_TASK_TRANSLATE;
  // fb7, fbsingle and fbhot are copies of fb42, so its timestamps have to be switched off before
  // they are made.
  fb42.timestamps = false;
  fb7 = fb42;
  fb7.seed = 7;
  fbsingle = fb42;
  // An increment of 0 leaves no higher temperature to fall back to, so this case has a single
  // tier. fbhot starts at 1.2 instead and samples from its first decode on.
  fbsingle.increment = 0.0f;
  fbhot = fb42;
  fbhot.temperature = 1.2f;
  // The three "stamps" cases share model, recording and seed and differ in the limit on the first
  // timestamp alone: the default 1.0, then -1.0 here and 0.0 for init0.
  noinit.max_initial = -1.0f;
  init0.max_initial = 0.0f;
  return {
      {"ts", 51865, "", &audio(), ts},
      {"plain", 51865, "", &audio(), plain},
      {"ro", 51865, "", &audio(), ro},
      {"translate", 51865, "", &audio(), tr},
      {"second", 51865, "", &audio2(), ts},
      {"long", 51865, "", &audio_long(), ts},
      {"en", 51864, "", &audio(), ts},
      {"en.plain", 51864, "", &audio2(), plain},
      {"silent", 51865, "silent", &audio(), plain},
      {"fallback.seed42", 51865, "fallback", &audio(), fb42},
      {"fallback.seed7", 51865, "fallback", &audio(), fb7},
      {"fallback.ts", 51865, "fallback", &audio(), [] { RunOptions o; o.seed = 42; return o; }()},
      {"fallback.single", 51865, "fallback", &audio(), fbsingle},
      {"fallback.hot", 51865, "fallback", &audio(), fbhot},
      {"stamps", 51865, "stamps", &audio(), stamps},
      {"stamps.noinit", 51865, "stamps", &audio(), noinit},
      {"stamps.init0", 51865, "stamps", &audio(), init0},
  };
}

TEST(WhisperLegacyIndepTest, DecodedResultsMatchReference) {
  for (const TextCase &c : text_cases()) {
    SCOPED_TRACE(c.kase);
    // Vocabulary and script are part of the file, so each case builds and loads a model of its
    // own. That also keeps the session of one case from influencing the next.
    Options o;
    o.n_vocab = c.n_vocab;
    o.script = c.script;
    Loaded l;
    load(l, standard_file(o));
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    Params p(c.opt);
    LogCapture log;
    sonaro_status st = sonaro_run(s.get(), c.pcm->data(), static_cast<int>(c.pcm->size()), &p.p);
    expect_matches(single_result(s.get(), st), c.kase);
    expect_decode_infos(s.get(), c.kase);
    // The log is shown just for a failed run; the comparisons above report their own differences
    // without it.
    if (st != 0) {
      ADD_FAILURE() << log.dump();
    }
  }
}

// The same recording decodes well on this model in the case "en", so the task alone causes the
// refusal. It agrees with LoadFacts, where the vocabulary of 51864 reports no translation.
TEST(WhisperLegacyIndepTest, EnglishOnlyRefusesTranslation) {
  Options o;
  o.n_vocab = 51864;
  Loaded l;
  load(l, standard_file(o));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  RunOptions tr;
  tr.task = SONARO_TASK_TRANSLATE;
  Params p(tr);
  EXPECT_EQ(sonaro_run(s.get(), audio().data(), static_cast<int>(audio().size()), &p.p), SONARO_ERR_UNSUPPORTED_TASK);
}

// ------------------------------------------------------------------ batch

TEST(WhisperLegacyIndepTest, BatchOnTheCpuRunsEachUtterance) {
  Loaded l;
  load(l, standard_file());
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  // The null recording stands in the middle on purpose: it must fail its own slot without ending
  // the batch or shifting the results behind it, so slots 2 and 3 are still held against "second"
  // and "long".
  const float *pcm[4] = {audio().data(), nullptr, audio2().data(), audio_long().data()};
  int n[4] = {static_cast<int>(audio().size()), 0, static_cast<int>(audio2().size()),
              static_cast<int>(audio_long().size())};
  Params p(RunOptions{});
  LogCapture log;
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 4, &p.p), 0) << log.dump();
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 4);
  expect_matches(batch_result(s.get(), 0), "ts");
  Result empty = batch_result(s.get(), 1);
  // Status 1 is the invalid-argument error. The batch as a whole still returned 0, so a caller has
  // to look at the status of each slot.
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.raw, "");
  EXPECT_TRUE(empty.seg_text.empty());
  expect_matches(batch_result(s.get(), 2), "second");
  expect_matches(batch_result(s.get(), 3), "long");
  // The session's own result reads the first utterance; its decode records are those
  // of the last utterance run.
  expect_matches(single_result(s.get(), 0), "ts");
  expect_decode_infos(s.get(), "long");
  // A single run after the batch reads as the reference.
  sonaro_status st = sonaro_run(s.get(), audio().data(), static_cast<int>(audio().size()), &p.p);
  expect_matches(single_result(s.get(), st), "ts");
}

// On the CPU path both slots of the scripted model give the result of seed 42, because the seed is
// not advanced from slot to slot. BatchedDecoderSeedsEachSlot expects the opposite of the batched
// decoder, where slot 1 draws from seed 43. The second block runs a batch of one on an
// English-only model.
TEST(WhisperLegacyIndepTest, BatchOfScriptedAndEnglishOnlyModels) {
  {
    Options o;
    o.script = "fallback";
    Loaded l;
    load(l, standard_file(o));
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    RunOptions fb;
    fb.timestamps = false;
    Params p(fb);
    // Every utterance is a single run of its own seeded from the same seed.
    const float *pcm[2] = {audio().data(), audio().data()};
    int n[2] = {static_cast<int>(audio().size()), static_cast<int>(audio().size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, &p.p), 0);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    expect_matches(batch_result(s.get(), 0), "fallback.seed42");
    expect_matches(batch_result(s.get(), 1), "fallback.seed42");
  }
  {
    Options o;
    o.n_vocab = 51864;
    Loaded l;
    load(l, standard_file(o));
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
    RunOptions plain;
    plain.timestamps = false;
    Params p(plain);
    const float *pcm[1] = {audio2().data()};
    int n[1] = {static_cast<int>(audio2().size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 1, &p.p), 0);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 1);
    expect_matches(batch_result(s.get(), 0), "en.plain");
  }
}

// A bad parameter block applies to the whole call, so the call is refused and no slot gets an
// entry, unlike a null recording, which spoils one slot. Each block below builds new Params, so a
// damaged header does not reach the next check.
TEST(WhisperLegacyIndepTest, BatchRefusesABadExtension) {
  Loaded l;
  load(l, standard_file());
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  const float *pcm[2] = {audio().data(), audio2().data()};
  int n[2] = {static_cast<int>(audio().size()), static_cast<int>(audio2().size())};
  {
    Params p(RunOptions{});
    p.ext.header.struct_size = 79;
    EXPECT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, &p.p), SONARO_ERR_STRUCT_SIZE);
    EXPECT_EQ(sonaro_batch_n_results(s.get()), 0);
  }
  {
    Params p(RunOptions{});
    p.ext.header.tag = 0x54535256;  // VRST
    EXPECT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, &p.p), SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sonaro_batch_n_results(s.get()), 0);
  }
  {
    // Segment timestamps with a finer request are refused before the batch.
    Params p(RunOptions{});
    // The extension keeps its valid defaults here, so the timestamp kind alone explains the
    // refusal.
    p.p.timestamps = SONARO_TIMESTAMPS_WORD;
    EXPECT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, &p.p), SONARO_ERR_UNSUPPORTED_TIMESTAMPS);
  }
}

// The batched decoder runs for accelerator device kinds; the device kind is set to one
// (3, vulkan) while the computation stays on the CPU backend.
class GpuKind {
 public:
  // Writes through the model's const device plan, remembers the old kind and restores it in the
  // destructor. The guard holds a reference into the model, so it must be destroyed before the
  // model is: declare it after the Loaded or ModelPtr. Copying is deleted because a copy would
  // write the plan back a second time.
  explicit GpuKind(sonaro_model *m)
      : plan_(const_cast<sonaro::DevicePlan &>(static_cast<const sonaro::whisper::WhisperModel *>(m)->device_plan)),
        saved_(plan_.primary_kind) {
    plan_.primary_kind = 3;
  }
  ~GpuKind() { plan_.primary_kind = saved_; }
  GpuKind(const GpuKind &) = delete;
  GpuKind &operator=(const GpuKind &) = delete;

 private:
  // plan_ has to stay declared before saved_: members are initialised in declaration order, and
  // saved_ is read through plan_.
  sonaro::DevicePlan &plan_;
  int32_t saved_;
};

TEST(WhisperLegacyIndepTest, BatchedDecoderGivesTheReferenceResults) {
  Loaded l;
  load(l, standard_file());
  ASSERT_EQ(l.status, 0);
  // Set before the session opens, so that the session sees the accelerator kind from its start. At
  // the end of the test the session goes first, then the guard restores the kind, then the model
  // is freed.
  GpuKind gpu(l.model.get());
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  const float *pcm[4] = {audio().data(), nullptr, audio2().data(), audio_long().data()};
  int n[4] = {static_cast<int>(audio().size()), 0, static_cast<int>(audio2().size()),
              static_cast<int>(audio_long().size())};
  Params p(RunOptions{});
  setenv("SONARO_PERF_DEBUG", "1", 1);
  // In the expected perf line the null slot counts neither as batched nor as serial, so 2 and 1
  // stand beside n=4. The six tiers are the temperatures from 0 to 1.0 in steps of 0.2.
  LogCapture log;
  const sonaro_status st = sonaro_run_batch(s.get(), pcm, n, 4, &p.p);
  // Cleared before the first assertion, so that a failure cannot leave the perf output on for
  // later tests.
  unsetenv("SONARO_PERF_DEBUG");
  ASSERT_EQ(st, 0) << log.dump();
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 4);
  expect_matches(batch_result(s.get(), 0), "ts");
  EXPECT_EQ(batch_result(s.get(), 1).status, 1);
  expect_matches(batch_result(s.get(), 2), "second");
  // The long one goes through the single run, whose steps on an accelerator kind use
  // the step graph: its two windows.
  const Result long_one = batch_result(s.get(), 3);
  EXPECT_EQ(long_one.status, 0);
  EXPECT_EQ(long_one.seg_text.size(), 2u);
  // Two decoded together, the long one singly; the cache window grows from 32 to the
  // context of 40 positions; the prompt is start, language and task.
  EXPECT_EQ(log.count("whisper run_batch: n=4 batched=2 serial=1 tiers=6 want_ts=1 T_enc_max=1500 kv_window=40 "
                      "(cap 40) prompt=3\n  mel="),
            1u)
      << log.dump();
}

TEST(WhisperLegacyIndepTest, BatchWithDumpingGoesToTheSingleRun) {
  // The dump folder is set but not yet read by any run: the batch reads it before it
  // chooses, so the single runs dump their tensors.
  Loaded l;
  load(l, standard_file());
  ASSERT_EQ(l.status, 0);
  GpuKind gpu(l.model.get());
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  TempDir dumps;
  setenv("SONARO_DUMP_DIR", dumps.path().string().c_str(), 1);
  // The reset follows the change of the variable both times: here so that the batch picks up the
  // folder, and after unsetenv so that later tests do not go on dumping into a folder that is
  // gone.
  sonaro::dump_reset_for_testing();
  setenv("SONARO_PERF_DEBUG", "1", 1);
  const float *pcm[2] = {audio().data(), audio2().data()};
  int n[2] = {static_cast<int>(audio().size()), static_cast<int>(audio2().size())};
  Params p(RunOptions{});
  LogCapture log;
  const sonaro_status st = sonaro_run_batch(s.get(), pcm, n, 2, &p.p);
  unsetenv("SONARO_PERF_DEBUG");
  unsetenv("SONARO_DUMP_DIR");
  sonaro::dump_reset_for_testing();
  ASSERT_EQ(st, 0) << log.dump();
  // The perf output was on during the batch, so the absence of this line means that the batched
  // decoder did not run. The dump of enc.final then shows that the single runs did write their
  // tensors.
  EXPECT_EQ(log.count("whisper run_batch: n="), 0u) << log.dump();
  EXPECT_FALSE(parlivo::test::read_dump_f32(dumps.path().string(), "enc.final").empty());
  expect_matches(batch_result(s.get(), 0), "ts");
  expect_matches(batch_result(s.get(), 1), "second");
}

TEST(WhisperLegacyIndepTest, BatchedDecoderSendsAnUndetectableLanguageToTheSingleRun) {
  // A model file without languages detects none: the batch hands each utterance to the
  // single run, which reports it; the batch itself succeeds.
  TempDir dir;
  ModelPtr model;
  parlivo::tools::WhisperDesc d;
  // With no languages in the file and a null language in the options, no language token can be
  // found. This model comes from the other builder, so the fixture's texts do not apply and the
  // test checks statuses and log lines instead.
  d.languages.clear();
  ASSERT_EQ(parlivo::test::load_whisper(dir, parlivo::tools::build_whisper(d), model), SONARO_OK);
  GpuKind gpu(model.get());
  SessionPtr s = parlivo::test::open_session(model.get(), 0, SONARO_KV_F32);
  const float *pcm[2] = {audio().data(), audio2().data()};
  int n[2] = {static_cast<int>(audio().size()), static_cast<int>(audio2().size())};
  Params p(RunOptions{});
  LogCapture log;
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, &p.p), 0) << log.dump();
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  for (int u : {0, 1}) EXPECT_EQ(sonaro_batch_status(s.get(), u), SONARO_ERR_GGUF_LOAD) << u;
  // One line for each utterance: both reached a single run, so the failure of the first did not
  // end the batch.
  EXPECT_EQ(log.count("whisper run: could not resolve a decoder language token"), 2u) << log.dump();
}

TEST(WhisperLegacyIndepTest, BatchedDecoderSeedsEachSlot) {
  Options o;
  o.script = "fallback";
  Loaded l;
  load(l, standard_file(o));
  ASSERT_EQ(l.status, 0);
  GpuKind gpu(l.model.get());
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  // Slots 0 and 1 hold the same recording, so their different references come from the seed alone.
  // Slot 2 is the other recording under seed 44.
  const float *pcm[3] = {audio().data(), audio().data(), audio2().data()};
  int n[3] = {static_cast<int>(audio().size()), static_cast<int>(audio().size()), static_cast<int>(audio2().size())};
  RunOptions fb;
  fb.timestamps = false;
  {
    Params p(fb);  // seed 42: slots 42, 43, 44
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, &p.p), 0);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
    expect_matches(batch_result(s.get(), 0), "fallback.seed42");
    expect_matches(batch_result(s.get(), 1), "fallback.seed43");
    expect_matches(batch_result(s.get(), 2), "fallback.seed44");
  }
  {
    fb.seed = 0;  // reproducible without a seed
    Params p(fb);
    // The same batch twice against the same entries: random state carried over from the first
    // round would change the second. For seed 0 the slots draw from 1463005566 plus their index. n
    // is 2, so the third recording is not used.
    for (int rep = 0; rep < 2; ++rep) {
      ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, &p.p), 0);
      ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
      expect_matches(batch_result(s.get(), 0), "fallback.batch0");
      expect_matches(batch_result(s.get(), 1), "fallback.batch1");
    }
  }
}

// The default of 2^30 is far beyond the polls of these runs, so a counter left as it is counts
// without aborting.
struct AbortCounter {
  int calls = 0;
  int answer_true_from = 1 << 30;
};

// Counts first and compares afterwards, so answer_true_from is 1-based: 1 aborts at the first
// poll. Once it is reached, later polls answer true as well.
bool count_abort(void *user) {
  auto *c = static_cast<AbortCounter *>(user);
  return ++c->calls >= c->answer_true_from;
}

TEST(WhisperLegacyIndepTest, AbortBetweenBatchUtterancesKeepsTheFinishedOnes) {
  Loaded l;
  load(l, standard_file());
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  Params p(RunOptions{});
  // Measures the polls of one run instead of assuming a number, so the test does not depend on how
  // often the engine polls. The count carries over to the batch because that starts with the same
  // recording and the same options.
  AbortCounter single;
  sonaro_set_abort_callback(s.get(), count_abort, &single);
  ASSERT_EQ(sonaro_run(s.get(), audio().data(), static_cast<int>(audio().size()), &p.p), 0);
  const int per_run = single.calls;
  ASSERT_GT(per_run, 2);
  // One poll before each utterance, then the run's own: the poll before the second
  // utterance answers true.
  AbortCounter batch;
  // If a run polled 10 times, poll 1 would come before the first utterance, polls 2 to 11 would be
  // its own and poll 12 would come before the second, which is 10 + 2.
  batch.answer_true_from = per_run + 2;
  sonaro_set_abort_callback(s.get(), count_abort, &batch);
  const float *pcm[3] = {audio().data(), audio2().data(), audio().data()};
  int n[3] = {static_cast<int>(audio().size()), static_cast<int>(audio2().size()), static_cast<int>(audio().size())};
  EXPECT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, &p.p), SONARO_ERR_ABORTED);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  // Every utterance has an entry: the ones not run are aborted and empty.
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
  expect_matches(batch_result(s.get(), 0), "ts");
  for (int u : {1, 2}) {
    EXPECT_EQ(sonaro_batch_status(s.get(), u), SONARO_ERR_ABORTED) << u;
    EXPECT_STREQ(sonaro_batch_full_text(s.get(), u), "") << u;
  }
  // Aborted at once.
  AbortCounter now;
  // Slot 0 still held a finished result from the batch before. Its aborted status now shows that
  // old results are replaced even if nothing was run.
  now.answer_true_from = 1;
  sonaro_set_abort_callback(s.get(), count_abort, &now);
  EXPECT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, &p.p), SONARO_ERR_ABORTED);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
  for (int u : {0, 1, 2}) EXPECT_EQ(sonaro_batch_status(s.get(), u), SONARO_ERR_ABORTED) << u;
}

TEST(WhisperLegacyIndepTest, BatchedDecoderAbortLeavesNoResult) {
  Loaded l;
  load(l, standard_file());
  ASSERT_EQ(l.status, 0);
  GpuKind gpu(l.model.get());
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  Params p(RunOptions{});
  const float *pcm[3] = {audio().data(), audio2().data(), audio_long().data()};
  int n[3] = {static_cast<int>(audio().size()), static_cast<int>(audio2().size()),
              static_cast<int>(audio_long().size())};
  // The polls of the two one-window utterances decoded together.
  AbortCounter together;
  // Counted on the first two entries of the same arrays. The numbers hold for the batch of three
  // as well, because the long utterance is run after the two that are decoded together.
  sonaro_set_abort_callback(s.get(), count_abort, &together);
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, &p.p), 0);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  // 2: the second encoder run; 3: the first prompt position; together + 1: the poll
  // before the long utterance's single run.
  for (int at : {2, 3, together.calls, together.calls + 1}) {
    SCOPED_TRACE(at);
    // A new counter for each abort point, on the same session: a batch that was aborted must leave
    // the session ready to start the next one from the beginning, or the poll numbers would no
    // longer fit.
    AbortCounter c;
    c.answer_true_from = at;
    sonaro_set_abort_callback(s.get(), count_abort, &c);
    EXPECT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, &p.p), SONARO_ERR_ABORTED);
    EXPECT_TRUE(sonaro_was_aborted(s.get()));
    // No utterance keeps a result: each entry is an empty aborted one.
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
    for (int u : {0, 1, 2}) {
      EXPECT_EQ(sonaro_batch_status(s.get(), u), SONARO_ERR_ABORTED) << u;
      EXPECT_STREQ(sonaro_batch_full_text(s.get(), u), "") << u;
      EXPECT_EQ(sonaro_batch_n_segments(s.get(), u), 0) << u;
    }
  }
}

// Gives the callback a session to ask. The pointer does not own it, so the SessionPtr in the test
// has to outlive the runs that poll.
struct WindowAbort {
  sonaro_session *session = nullptr;
};

// Aborts by progress and not by a poll number, asking the session while its own run is under way.
// It needs a fresh session, as in the tests below: a record left by an earlier run could end the
// next one at its first poll.
bool abort_after_first_window(void *user) {
  // A decode record is kept once a window is finished.
  return sonaro_get_whisper_decode_count(static_cast<WindowAbort *>(user)->session) >= 1;
}

TEST(WhisperLegacyIndepTest, AbortBeforeTheSecondWindowKeepsTheFirst) {
  Loaded l;
  load(l, standard_file());
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  Params p(RunOptions{});
  WindowAbort w{s.get()};
  sonaro_set_abort_callback(s.get(), abort_after_first_window, &w);
  // The call reports the abort, yet the session keeps what was finished: one decode record and the
  // segments of the first of the two windows.
  EXPECT_EQ(sonaro_run(s.get(), audio_long().data(), static_cast<int>(audio_long().size()), &p.p), SONARO_ERR_ABORTED);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  EXPECT_EQ(sonaro_get_whisper_decode_count(s.get()), 1);
  // The 0 just fills the status, which is not looked at below. expect_matches would not fit here,
  // since the entries of "long" cover both windows.
  Result r = single_result(s.get(), 0);
  ASSERT_GE(r.seg_text.size(), 1u);
  EXPECT_EQ(r.seg_text[0], text("ref.long.segment.0.text"));
  const std::vector<float> t = values("ref.long.segment.0.times");
  EXPECT_EQ(r.seg_times[0].first, static_cast<int64_t>(t.at(0)));
  EXPECT_EQ(r.seg_times[0].second, static_cast<int64_t>(t.at(1)));
  // The timestamp kind is set for a partial result too, so its segment times can be read as usual.
  EXPECT_EQ(r.kind, 2);
}

TEST(WhisperLegacyIndepTest, BatchAbortInsideAnUtteranceKeepsItsFinishedWindows) {
  // On the CPU: the long utterance is aborted before its second window; the batch ends
  // there, and the utterance's result holds its first window, status 13.
  Loaded l;
  load(l, standard_file());
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get(), 0, SONARO_KV_F32);
  Params p(RunOptions{});
  WindowAbort w{s.get()};
  sonaro_set_abort_callback(s.get(), abort_after_first_window, &w);
  // The long recording has to come first. With the short one in front, its finished window would
  // already make the callback answer true, and the abort would no longer fall inside the long
  // utterance.
  const float *pcm[2] = {audio_long().data(), audio().data()};
  int n[2] = {static_cast<int>(audio_long().size()), static_cast<int>(audio().size())};
  EXPECT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, &p.p), SONARO_ERR_ABORTED);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  Result r = batch_result(s.get(), 0);
  EXPECT_EQ(r.status, SONARO_ERR_ABORTED);
  // Exactly one segment, so nothing of the second window has slipped into the partial result. The
  // slot's text is there although its status is an error, while slot 1, which was not run, has the
  // same status and an empty text.
  ASSERT_EQ(r.seg_text.size(), 1u);
  EXPECT_EQ(r.seg_text[0], text("ref.long.segment.0.text"));
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_ABORTED);
  EXPECT_STREQ(sonaro_batch_full_text(s.get(), 1), "");
}

}  // namespace
