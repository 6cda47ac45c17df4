// Whisper files in the older binary format: the reader's rules and messages, the
// values derived from the header, the loader's refusals, and a scripted model that
// gives the same results as its GGUF twin.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

#include "arch/whisper/legacy.h"
#include "arch/whisper/model.h"
#include "ggml-backend.h"
#include "support/log_capture.h"
#include "whisper_helper.h"

namespace parlivo::test {
namespace {

namespace fs = std::filesystem;
using sonaro::whisper::WhisperModel;
using tools::LegacyTensor;
using tools::LegacyWhisperFile;

const LegacyWhisperFile &base_file() {
  static const LegacyWhisperFile f = tools::build_whisper_legacy(legacy_desc(51865));
  return f;
}

const WhisperModel &whisper(const ModelPtr &m) { return *static_cast<const WhisperModel *>(m.get()); }

TEST(WhisperLegacy, DerivedValuesOfEachVocabulary) {
  struct Case {
    int32_t n_vocab;
    const char *variant;
    size_t n_languages;
    const char *last_language;
    int32_t eot, sot, translate, transcribe, notimestamps;
    size_t suppress_base;
  };
  const Case cases[] = {
      {51864, "whisper.en", 1, "en", 50256, 50257, -1, -1, 50362, 84},
      {51865, "whisper", 99, "su", 50257, 50258, 50358, 50359, 50363, 82},
      {51866, "whisper", 100, "yue", 50257, 50258, 50359, 50360, 50364, 82},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n_vocab);
    ModelPtr model;
    ASSERT_EQ(load_whisper_legacy(dir, tools::build_whisper_legacy(legacy_desc(c.n_vocab)), model), SONARO_OK);
    const WhisperModel &m = whisper(model);
    const auto &h = m.hparams;
    EXPECT_EQ(m.variant, c.variant);
    ASSERT_EQ(m.language_codes.size(), c.n_languages);
    EXPECT_EQ(m.language_codes.back(), c.last_language);
    EXPECT_EQ(m.languages.size(), c.n_languages);
    const bool multilingual = c.n_vocab != 51864;
    EXPECT_EQ(m.caps.lang_detect != 0, multilingual);
    EXPECT_EQ(m.caps.translate != 0, multilingual);
    if (multilingual) {
      EXPECT_EQ(m.language_token_ids.front(), 50259);  // "en"
      EXPECT_EQ(m.tok.piece_to_id("<|en|>"), 50259);
    } else {
      EXPECT_TRUE(m.language_token_ids.empty());
      EXPECT_EQ(m.tok.piece_to_id("<|translate|>"), -1);
    }
    EXPECT_EQ(m.eot_id, c.eot);
    EXPECT_EQ(h.decoder_start_id, c.sot);
    EXPECT_EQ(h.sot_id, c.sot);
    EXPECT_EQ(h.task_translate, c.translate);
    EXPECT_EQ(h.task_transcribe, c.transcribe);
    EXPECT_EQ(h.no_timestamps_id, c.notimestamps);
    EXPECT_EQ(h.prev_sot_id, c.notimestamps - 2);
    EXPECT_EQ(m.startofprev_id, c.notimestamps - 2);
    EXPECT_EQ(m.tok.piece_to_id("<|startofprev|>"), c.notimestamps - 2);
    EXPECT_EQ(m.tok.piece_to_id("<|nospeech|>"), c.notimestamps - 1);
    EXPECT_EQ(m.tok.piece_to_id("<|endoftext|>"), c.eot);
    EXPECT_EQ(m.tok.piece_to_id("<|startoftranscript|>"), c.sot);
    // 1501 timestamps from 0.00 s to 30.00 s, the last at n_vocab - 1.
    EXPECT_EQ(m.tok.piece_to_id("<|0.00|>"), c.notimestamps + 1);
    EXPECT_EQ(m.tok.piece_to_id("<|0.02|>"), c.notimestamps + 2);
    EXPECT_EQ(m.tok.piece_to_id("<|30.00|>"), c.n_vocab - 1);
    // The base list and six special ids.
    ASSERT_EQ(h.suppress_tokens.size(), c.suppress_base + 6);
    EXPECT_EQ(h.suppress_tokens[c.suppress_base - 1], multilingual ? 50254 : 49146);
    const std::vector<int32_t> six(h.suppress_tokens.end() - 6, h.suppress_tokens.end());
    const int32_t t = multilingual ? c.n_vocab - 1507 : 50357;
    EXPECT_EQ(six, (std::vector<int32_t>{c.sot, t, t + 1, t + 2, t + 3, t + 4}));
    EXPECT_EQ(h.begin_suppress_tokens, (std::vector<int32_t>{220, c.eot}));
    EXPECT_EQ(h.enc_ffn_dim, 32);
    EXPECT_EQ(h.n_samples, 480000);
    EXPECT_EQ(h.nb_max_frames, 3000);
    // A two-dimensional convolution bias becomes the catalogue's one dimension.
    ASSERT_NE(m.tensors.conv1_b, nullptr);
    EXPECT_EQ(ggml_n_dims(m.tensors.conv1_b), 1);
    EXPECT_EQ(m.tensors.conv1_b->ne[0], 8);
    EXPECT_EQ(m.tokenizer()->kind, sonaro::kTokenizerRawBytes);
    EXPECT_TRUE(m.frontend.has_value());
    EXPECT_EQ(m.metadata.at("general.architecture"), "whisper");
  }
}

TEST(WhisperLegacy, VariantNames) {
  struct Case {
    int32_t audio_layers, text_layers, mels;
    bool multilingual;
    const char *name;
  };
  const Case cases[] = {
      {4, 4, 80, true, "whisper-tiny"},           {6, 6, 80, false, "whisper-base.en"},
      {12, 12, 80, true, "whisper-small"},        {24, 24, 80, false, "whisper-medium.en"},
      {32, 4, 128, true, "whisper-large-v3-turbo"}, {32, 32, 128, true, "whisper-large-v3"},
      {32, 32, 80, true, "whisper-large"},        {5, 5, 80, true, "whisper"},
  };
  for (const Case &c : cases) {
    sonaro::whisper::BinHParams h;
    h.n_audio_layer = c.audio_layers;
    h.n_text_layer = c.text_layers;
    h.n_mels = c.mels;
    EXPECT_EQ(sonaro::whisper::bin_variant(h, c.multilingual), c.name);
  }
}

// Every ggml type the reader lists is parsed (its payload size is right, or the next
// record would not parse); the extra tensors then fail the load as unconsumed.
TEST(WhisperLegacy, ReaderAcceptsEveryListedType) {
  LegacyWhisperFile f = base_file();
  const int32_t types[] = {0, 1, 2, 3, 6, 7, 8, 10, 11, 12, 13, 14, 15, 30};
  for (int32_t t : types) f.tensors.push_back({"extra." + std::to_string(t), t, {256, 2}, nullptr});
  TempDir dir;
  LogCapture log;
  ModelPtr model;
  EXPECT_EQ(load_whisper_legacy(dir, f, model), SONARO_ERR_GGUF_LOAD);
  for (const LogLine &l : log.matching("unconsumed .bin tensor")) EXPECT_EQ(l.level, SONARO_LOG_ERROR);
  EXPECT_EQ(log.count("unconsumed .bin tensor"), std::size(types)) << log.dump();
  sonaro::whisper::BinModel bin;
  ASSERT_EQ(sonaro::whisper::read_whisper_bin((dir / "whisper.bin").string().c_str(), bin), 0);
  ASSERT_EQ(bin.tensors.size(), f.tensors.size());
  EXPECT_EQ(bin.tensors.back().nbytes, 512u * 2);  // BF16
  EXPECT_EQ(bin.vocabulary.size(), 50257u);
}

struct Refusal {
  const char *what;
  std::function<void(LegacyWhisperFile &)> edit;
  // Bytes to cut from the end of the written file (after the edit).
  uint64_t cut;
  int status;
  const char *message;
};

LegacyTensor &tensor(LegacyWhisperFile &f, const char *name) {
  LegacyTensor *t = f.tensor(name);
  if (t == nullptr) throw std::invalid_argument(name);
  return *t;
}

TEST(WhisperLegacy, RefusesEveryBrokenRule) {
  using F = LegacyWhisperFile;
  auto field = [](int index, int32_t value) { return [=](F &f) { f.header[index] = value; }; };
  const Refusal cases[] = {
      // Header fields one past their bounds.
      {"n_vocab above", field(tools::kLegacyVocab, 51867), 0, 5, "known Whisper geometry"},
      {"n_vocab below", field(tools::kLegacyVocab, 51863), 0, 5, "known Whisper geometry"},
      {"audio positions", field(tools::kLegacyAudioPositions, 4097), 0, 5, "known Whisper geometry"},
      {"no audio positions", field(tools::kLegacyAudioPositions, 0), 0, 5, "known Whisper geometry"},
      {"audio width 0", field(tools::kLegacyAudioWidth, 0), 0, 5, "known Whisper geometry"},
      {"audio width above the bound",
       [](F &f) { f.header[tools::kLegacyAudioWidth] = f.header[tools::kLegacyTextWidth] = 16386; }, 0, 5,
       "known Whisper geometry"},
      {"audio heads 0", field(tools::kLegacyAudioHeads, 0), 0, 5, "known Whisper geometry"},
      {"audio width not divisible by heads", field(tools::kLegacyAudioHeads, 3), 0, 5, "known Whisper geometry"},
      {"audio layers", field(tools::kLegacyAudioLayers, 65), 0, 5, "known Whisper geometry"},
      {"no audio layers", field(tools::kLegacyAudioLayers, 0), 0, 5, "known Whisper geometry"},
      {"text positions", field(tools::kLegacyTextPositions, 4097), 0, 5, "known Whisper geometry"},
      {"text heads 0", field(tools::kLegacyTextHeads, 0), 0, 5, "known Whisper geometry"},
      {"text width not divisible", field(tools::kLegacyTextHeads, 3), 0, 5, "known Whisper geometry"},
      {"text layers", field(tools::kLegacyTextLayers, 65), 0, 5, "known Whisper geometry"},
      {"n_mels", field(tools::kLegacyMels, 81), 0, 5, "known Whisper geometry"},
      {"weight type", field(tools::kLegacyWeightType, 31), 0, 5, "known Whisper geometry"},
      {"weight type 1031", field(tools::kLegacyWeightType, 1031), 0, 5, "known Whisper geometry"},
      {"negative weight type", field(tools::kLegacyWeightType, -1), 0, 5, "known Whisper geometry"},
      {"text width unlike the audio width", field(tools::kLegacyTextWidth, 16), 0, 5, "differs from text width"},
      // The filterbank.
      {"n_mel unlike n_mels", [](F &f) { f.n_mel = 128; }, 0, 4, "disagrees with hparams"},
      {"filter n_fft 200", [](F &f) { f.filter_n_fft = 200; }, 0, 4, "is not 201"},
      {"filter n_fft 257", [](F &f) { f.filter_n_fft = 257; }, 0, 4, "is not 201"},
      {"filterbank cut short",
       [](F &f) {
         f.vocabulary.clear();
         f.tensors.clear();
         f.filterbank.resize(f.filterbank.size() - 1);
       },
       4, 4, "short read on mel filterbank"},
      // The vocabulary.
      {"no tokens", [](F &f) { f.vocabulary.clear(); }, 0, 4, "implausible vocab count 0"},
      {"n_vocab + 65 tokens", [](F &f) { f.vocabulary.resize(51865 + 65); }, 0, 4, "implausible vocab count"},
      {"a 1025-byte token", [](F &f) { f.vocabulary[7] = std::string(1025, 'a'); }, 0, 4, "claims absurd length 1025"},
      {"a token body cut short",
       [](F &f) {
         f.tensors.clear();
         f.vocabulary.resize(3);
         f.vocabulary[2] = "abcdef";
       },
       2, 4, "short read on vocab token 2 body"},
      // Tensor records.
      {"no tensors", [](F &f) { f.tensors.clear(); }, 0, 4, "file declares no tensors"},
      {"n_dims 0", [](F &f) { f.tensors[3].dims.clear(); }, 0, 4, "n_dims=0 out of range"},
      {"n_dims 5", [](F &f) { f.tensors[3].dims = {1, 1, 1, 1, 8}; }, 0, 4, "n_dims=5 out of range"},
      {"name_len 0", [](F &f) { f.tensors[3].name.clear(); }, 0, 4, "name_len=0 out of range"},
      {"name_len 257", [](F &f) { f.tensors[3].name = std::string(257, 'x'); }, 0, 4, "name_len=257 out of range"},
      {"an unknown ttype", [](F &f) { f.tensors[3].ttype = 4; }, 0, 4, "unknown ttype 4"},
      {"a zero dimension", [](F &f) { f.tensors[3].dims = {8, 0}; }, 0, 4, "ne[1]=0 non-positive"},
      {"not whole blocks", [](F &f) { f.tensors[3] = {"x", 8, {16}, nullptr}; }, 0, 4, "has 0 nbytes"},
      {"a duplicate tensor", [](F &f) { f.tensors.push_back(f.tensors[2]); }, 0, 4, "duplicate tensor"},
      {"an unconsumed tensor", [](F &f) { f.tensors.push_back({"decoder.extra", 0, {4}, nullptr}); }, 0, 4,
       "unconsumed .bin tensor \"decoder.extra\""},
      {"a missing tensor", [](F &f) { f.tensors.erase(f.tensors.begin() + 5); }, 0, 4, "missing tensor"},
      {"a record cut in its header", [](F &f) { f.tensors.push_back({"tail", 0, {4}, nullptr}); }, 30, 4,
       "truncated tensor header (after"},
      {"a payload cut short", [](F &) {}, 1, 4, "payload runs past end of file"},
      // Sizes a header can claim that the file does not hold.
      {"dimensions whose product overflows",
       [](F &f) { f.tensors.push_back({"huge", 0, {2147483647, 2147483647, 2147483647, 2147483647}, nullptr, false}); }, 0, 4,
       "payload runs past end of file"},
      {"gigabytes claimed by a small file",
       [](F &f) { f.tensors.insert(f.tensors.begin(), {"huge", 0, {65536, 65536}, nullptr, false}); }, 0, 4,
       "payload runs past end of file"},
      // Binding.
      {"a tensor of the wrong type", [](F &f) { tensor(f, "encoder.ln_post.weight").ttype = 1; }, 0, 4,
       "enc.final_norm.weight"},
      {"a tensor of the wrong shape", [](F &f) { tensor(f, "decoder.ln.bias").dims = {9}; }, 0, 4, "dec.final_norm.bias"},
      {"rows that are not whole blocks",
       [](F &f) {
         LegacyTensor &t = tensor(f, "decoder.blocks.0.mlp.0.weight");
         t.ttype = 8;
         t.dims = {16, 16};
       },
       0, 4, "not whole"},
  };
  TempDir dir;
  int n = 0;
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.what);
    LegacyWhisperFile f = base_file();
    c.edit(f);
    const fs::path path = dir / ("case" + std::to_string(n++) + ".bin");
    f.write(path);
    if (c.cut > 0) fs::resize_file(path, fs::file_size(path) - c.cut);
    LogCapture log;
    ModelPtr model;
    EXPECT_EQ(load_model_file(path, model), c.status) << log.dump();
    EXPECT_EQ(model.get(), nullptr);
    bool found = false;
    for (const LogLine &l : log.matching(c.message)) found = found || l.level == SONARO_LOG_ERROR;
    EXPECT_TRUE(found) << "wanted: " << c.message << "\n" << log.dump();
    fs::remove(path);
  }
}

TEST(WhisperLegacy, ShortFilesAndArguments) {
  TempDir dir;
  const fs::path magic = dir / "magic.bin";
  {
    std::FILE *f = std::fopen(magic.string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite("lmgg", 1, 4, f);
    std::fclose(f);
  }
  LogCapture log;
  ModelPtr model;
  EXPECT_EQ(load_model_file(magic, model), SONARO_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.contains("whisper-bin: short read on hparams")) << log.dump();
  sonaro::whisper::BinModel bin;
  EXPECT_EQ(sonaro::whisper::read_whisper_bin(nullptr, bin), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro::whisper::read_whisper_bin((dir / "absent.bin").string().c_str(), bin), SONARO_ERR_FILE_NOT_FOUND);
  // A GGUF file is no legacy file.
  const fs::path other = dir / "other.bin";
  tools::build_whisper(small_desc()).write(other);
  EXPECT_EQ(sonaro::whisper::read_whisper_bin(other.string().c_str(), bin), SONARO_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.contains("bad magic")) << log.dump();
  // The model-load fuzz target's legacy seed (the smallest shapes) loads.
  ModelPtr seed;
  EXPECT_EQ(load_model_file(fs::path(PARLIVO_SOURCE_DIR) / "tests/fuzz/corpus/model_load/whisper_legacy.bin", seed),
            SONARO_OK)
      << log.dump();
  sonaro_model_load_params params;
  sonaro_model_load_params_default(&params);
  sonaro_model *out = nullptr;
  EXPECT_EQ(sonaro::whisper::load_whisper_bin(nullptr, params, &out), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro::whisper::load_whisper_bin(magic.string().c_str(), params, nullptr), SONARO_ERR_INVALID_ARGUMENT);
}

// The scripted model and its legacy twin: the same texts, raw texts, segments and
// detected language (the chains' pieces decode to the same bytes in both tokenizers).
// The payloads are read straight into the weights by several readers at once: every
// tensor must hold exactly its twin's bytes (an offset, a length or a tensor mixed up
// between readers shows here).
TEST(WhisperLegacy, EveryWeightHoldsItsTwinsBytes) {
  TempDir dir;
  for (const int32_t n_vocab : {51864, 51866}) {
    SCOPED_TRACE(n_vocab);
    const tools::WhisperDesc d = legacy_desc(n_vocab);
    ModelPtr gguf, legacy;
    ASSERT_EQ(load_whisper(dir, tools::build_whisper(d), gguf, "seeded.gguf"), SONARO_OK);
    ASSERT_EQ(load_whisper_legacy(dir, tools::build_whisper_legacy(d), legacy, "seeded.bin"), SONARO_OK);
    ggml_context *want_ctx = whisper(gguf).weight_ctx, *got_ctx = whisper(legacy).weight_ctx;
    for (ggml_tensor *t = ggml_get_first_tensor(got_ctx); t != nullptr; t = ggml_get_next_tensor(got_ctx, t)) {
      if (std::strncmp(t->name, "frontend.", 9) == 0) continue;
      SCOPED_TRACE(t->name);
      ggml_tensor *w = ggml_get_tensor(want_ctx, t->name);
      ASSERT_NE(w, nullptr);
      ASSERT_EQ(ggml_nbytes(t), ggml_nbytes(w));
      std::vector<uint8_t> a(ggml_nbytes(t)), b(ggml_nbytes(w));
      ggml_backend_tensor_get(t, a.data(), 0, a.size());
      ggml_backend_tensor_get(w, b.data(), 0, b.size());
      EXPECT_TRUE(a == b);
    }
  }
}

TEST(WhisperLegacy, ScriptedTwinGivesTheGgufResults) {
  TempDir dir;
  const tools::WhisperDesc d = scripted_full_desc();
  ModelPtr gguf, legacy;
  ASSERT_EQ(load_whisper(dir, tools::build_whisper(d), gguf, "twin.gguf"), SONARO_OK);
  ASSERT_EQ(load_whisper_legacy(dir, tools::build_whisper_legacy(d), legacy, "twin.bin"), SONARO_OK);
  SessionPtr a = open_session(gguf.get()), b = open_session(legacy.get());
  const std::vector<float> audio = test_audio(2.0);
  struct Case {
    int32_t timestamps, task;
    const char *language;
    const char *text;
  };
  const Case cases[] = {
      {SONARO_TIMESTAMPS_NONE, SONARO_TASK_TRANSCRIBE, "en", "hello world"},
      {SONARO_TIMESTAMPS_SEGMENT, SONARO_TASK_TRANSCRIBE, nullptr, "one two three four"},
      // An open segment at 10 s: three windows of a 2-s recording.
      {SONARO_TIMESTAMPS_AUTO, SONARO_TASK_TRANSLATE, "en",
       "five six seven eight five six seven eight five six seven eight"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.timestamps = c.timestamps;
    p.task = c.task;
    p.language = c.language;
    const RunOutcome want = run_whisper(a.get(), audio, &p), got = run_whisper(b.get(), audio, &p);
    ASSERT_EQ(want.status, SONARO_OK);
    EXPECT_EQ(got.status, SONARO_OK);
    EXPECT_EQ(want.text, c.text);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.raw_text, want.raw_text);
    EXPECT_EQ(got.segments, want.segments);
    EXPECT_EQ(got.language, want.language);
    EXPECT_EQ(got.infos.size(), want.infos.size());
  }
}

}  // namespace
}  // namespace parlivo::test
