// voxtral model files: what a good file loads as (limits in whole windows, the separate
// output head, the fused gate/up), and every refusal (status 4 with its message) of a
// file that would otherwise reach a ggml assertion or fail every run.

#include <gtest/gtest.h>

#include <functional>

#include "arch/voxtral/model.h"
#include "core/handles.h"
#include "model_writer/voxtral_file.h"
#include "support/log_capture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

using tools::FileDesc;

// Goes through a real file on disk rather than an in-memory shortcut, so each test covers the same
// path from file to model. The loader's status is returned untouched, which lets callers check for
// a refusal as well as for success.
sonaro_status load(const TempDir &dir, const FileDesc &f, ModelPtr &out) {
  const auto path = dir.fresh("voxtral.gguf");
  f.write(path);
  return load_model_file(path, out);
}

// The cast is unchecked, so call this only after a load that returned SONARO_OK for a voxtral
// file; a null holder would be dereferenced. The reference lasts only as long as the model that m
// owns.
const sonaro::voxtral::VoxtralModel &voxtral(const ModelPtr &m) {
  return *static_cast<const sonaro::voxtral::VoxtralModel *>(m.get());
}

TEST(VoxtralModel, TinyFileLoadsWithItsWindowLimitsAndHead) {
  TempDir dir;
  ModelPtr m;
  // ASSERT rather than EXPECT, because everything below dereferences the model.
  ASSERT_EQ(load(dir, tools::build_voxtral({}), m), SONARO_OK);
  const auto &v = voxtral(m);
  EXPECT_EQ(v.variant, "voxtral-mini-3b-2507");
  EXPECT_TRUE(v.features & (1ull << SONARO_FEATURE_INSTRUCT));
  EXPECT_EQ(v.caps.translate, 1);
  // The file stores the feed-forward gate and up weights as separate tensors and the loader joins
  // them per layer. That is why the refusal test below has a case where the two differ in type.
  for (const auto &l : v.weights.decoder.layers) ASSERT_NE(l.gate_up, nullptr);
  ASSERT_NE(v.weights.decoder.output, nullptr);
  EXPECT_NE(v.weights.decoder.output, v.weights.decoder.token_embd);
  // Attention width 4 x 16 = 64 differs from the hidden width 48.
  EXPECT_EQ(v.hparams.hidden_size, 48);
  EXPECT_EQ(v.hparams.n_heads * v.hparams.head_dim, 64);
  // The window follows from the file's keys: 40 frames x a hop of 160 = 6400 samples, 40 frames
  // are twice the 20 encoder positions, and 20 positions / a downsample of 4 = 5 tokens.
  const auto w = sonaro::voxtral::window_geometry(v.hparams);
  EXPECT_EQ(w.samples, 6400);
  EXPECT_EQ(w.frames, 40);
  EXPECT_EQ(w.tokens, 5);
  // 400 ms windows of 5 tokens: 80 ms a token; (4352 - 464) / 5 = 777.6, so 777 windows.
  EXPECT_DOUBLE_EQ(v.limits.frame_ms, 80.0);
  EXPECT_EQ(v.caps.max_audio_ms, 777 * 400);
  EXPECT_EQ(v.limits.kv_elements_per_token, 2 * 2 * 16 * 2);
  // A session's limit is whole windows too: (1000 - 464) / 5 = 107.2 windows.
  for (const auto &[n_ctx, ms] : {std::pair<int32_t, int64_t>{1000, 107 * 400}, {0, 777 * 400}, {464, 0}}) {
    // A context of 0 gives the model's own limit of 777 windows. A context of 464 leaves 0 tokens
    // for audio, yet the session still opens and reports a limit of 0 ms.
    SCOPED_TRACE(n_ctx);
    SessionPtr s = open_session(m.get(), n_ctx);
    ASSERT_NE(s, nullptr);
    sonaro_session_limits l{};
    l.struct_size = sizeof l;
    ASSERT_EQ(sonaro_session_get_limits(s.get(), &l), SONARO_OK);
    EXPECT_EQ(l.max_audio_ms, ms);
  }
  // Without nb_max_frames there are no limits, though runs still derive the window.
  FileDesc f = tools::build_voxtral({});
  // The file still loads without this key, so a max_audio_ms of 0 here goes with
  // has_decoder_context being false and does not mean that no audio fits.
  f.erase_key("stt.frontend.nb_max_frames");
  ModelPtr x;
  ASSERT_EQ(load(dir, f, x), SONARO_OK);
  EXPECT_EQ(voxtral(x).caps.max_audio_ms, 0);
  EXPECT_FALSE(voxtral(x).limits.has_decoder_context);
  // The smallest shapes (the model-loading fuzz seed) load too.
  ModelPtr small;
  EXPECT_EQ(load_model_file(std::filesystem::path(PARLIVO_SOURCE_DIR) / "tests/fuzz/corpus/model_load/voxtral.gguf",
                            small),
            SONARO_OK);
}

TEST(VoxtralModel, BadFilesAreRefusedWithTheirMessage) {
  const std::string q = "stt.voxtral.";
  using Edit = std::function<void(FileDesc &)>;
  // Captures by value because the edits run later, in the loop, when the arguments given here are
  // gone. The C++ type of the value decides the type of the stored key, hence the u suffixes and
  // the explicit std::string.
  auto key = [](const std::string &k, tools::KeyValue v) { return Edit([=](FileDesc &f) { f.set(k, v); }); };
  struct Case {
    const char *name;
    Edit edit;
    // A fragment looked for in the captured log, so it need not be the whole message. Since all
    // cases share one status, this text is what shows that the intended check refused the file.
    const char *message;
  };
  const Case cases[] = {
      {"audio id beyond the vocabulary", key(q + "audio_token_id", 100000u), "audio_token_id 100000 is outside"},
      {"front-end mels differ from the encoder's bins", key("stt.frontend.num_mels", 20u),
       "frontend num_mels (20) != encoder num_mel_bins (16)"},
      {"window frames not twice the positions", key("stt.frontend.nb_max_frames", 42u),
       "frames_per_window (42) != 2 * max_source_positions (20)"},
      {"window samples not frames x hop", key("stt.frontend.n_samples", 6560u),
       "window_samples (6560) != frames_per_window (40) * hop_length (160)"},
      {"window from a chunk length of other frames",
       [](FileDesc &f) {
         // With both window keys gone the chunk length decides: 1 s at 16 kHz is 16000 samples,
         // and 16000 / 160 = 100 frames.
         f.erase_key("stt.frontend.n_samples");
         f.erase_key("stt.frontend.nb_max_frames");
         f.set("stt.frontend.chunk_length", 1u);
       },
       "frames_per_window (100) != 2 * max_source_positions (20)"},
      {"chunk length beyond 32 bits",
       [](FileDesc &f) {
         // 200000 s x 16000 samples = 3.2e9, above the signed 32-bit maximum of 2147483647.
         f.erase_key("stt.frontend.n_samples");
         f.set("stt.frontend.chunk_length", 200000u);
       },
       "exceeds a 32-bit sample count"},
      {"chunk length as a string", key("stt.frontend.chunk_length", std::string("30")),
       "voxtral: \"stt.frontend.chunk_length\" has wrong type"},
      {"an optional u32 above 2^31 - 1", key("stt.frontend.n_samples", 0x80000000u), "does not fit a signed 32-bit"},
      {"a u32 above 2^31 - 1", key(q + "decoder.n_layers", 0x80000000u), "voxtral: decoder hparams must be positive"},
      {"too many decoder layers", key(q + "decoder.n_layers", 100000u), "exceed the graphs' capacity"},
      {"too many encoder layers", key(q + "encoder.n_layers", 300u), "exceed the graphs' capacity"},
      {"encoder head width", key(q + "encoder.head_dim", 4u), "encoder head_dim (4) != d_model/n_heads (8)"},
      {"encoder heads do not divide", key(q + "encoder.n_heads", 3u), "not divisible by n_heads (3)"},
      {"projector input of hidden x downsample", key(q + "projector.input_dim", 192u),
       "projector input_dim (192) != enc_d_model*downsample (64)"},
      {"positions not a multiple of the downsample",
       [&](FileDesc &f) {
         // The input width has to move along with the factor, 16 x 3 = 48, or the file would also
         // break the projector width rule. What remains wrong is 20 positions / 3, which leaves 2
         // over.
         f.set(q + "projector.downsample_factor", 3u);
         f.set(q + "projector.input_dim", 48u);
       },
       "max_source_positions (20) not divisible by downsample (3)"},
      {"downsample 0", key(q + "projector.downsample_factor", 0u), "projector hparams must be positive"},
      {"no positions", key(q + "encoder.max_source_positions", 0u), "encoder hparams must be positive"},
      {"kv heads do not divide", key(q + "decoder.n_kv_heads", 3u), "not divisible by n_kv_heads"},
      {"decoder gelu", key(q + "decoder.hidden_act", std::string("gelu")), "unsupported decoder hidden_act \"gelu\""},
      {"encoder relu", key(q + "encoder.activation", std::string("relu")), "unsupported encoder activation"},
      {"projector silu", key(q + "projector.hidden_act", std::string("silu")), "unsupported projector hidden_act"},
      {"front end of another type", key("stt.frontend.type", std::string("fbank")), "unsupported frontend type"},
      {"vocabulary size differs", key(q + "decoder.vocab_size", 100000u), "tokenizer vocab"},
      {"tied head without its own tensor",
       [&](FileDesc &f) {
         // Declaring the head tied does not excuse a missing output tensor; the refusal names it.
         f.set(q + "decoder.tie_word_embeddings", true);
         f.erase_tensor("dec.output.weight");
       },
       "dec.output.weight"},
      {"no [TRANSCRIBE]",
       [](FileDesc &f) {
         // Works on a copy of the token list and writes it back. Renaming the piece instead of
         // removing it keeps the vocabulary size and all token ids as they were, so only the
         // lookup by text fails.
         auto pieces = std::get<std::vector<std::string>>(f.key("tokenizer.ggml.tokens")->value);
         for (auto &p : pieces)
           if (p == "[TRANSCRIBE]") p = "[TRANSCRIBE_]";
         f.set("tokenizer.ggml.tokens", pieces);
       },
       "control token \"[TRANSCRIBE]\" not in tokenizer"},
      {"no bos", [](FileDesc &f) { f.erase_key("tokenizer.ggml.bos_token_id"); }, "missing bos/eos"},
      {"gate and up of different types",
       [](FileDesc &f) { f.tensor("dec.blocks.1.ffn.up.weight")->type = GGML_TYPE_F16; },
       "ffn gate/up dtype mismatch at layer 1"},
      {"position table too short", [](FileDesc &f) { f.tensor("enc.pos_emb.weight")->shape[1] = 19; },
       "enc.pos_emb.weight"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new good description, so no edit carries over into the next.
    FileDesc f = tools::build_voxtral({});
    c.edit(f);
    // Must exist before the load to catch its message, and is made anew per case so that an
    // earlier refusal's text cannot satisfy a later check.
    LogCapture log;
    ModelPtr m;
    // EXPECT lets the remaining cases run after one fails.
    EXPECT_EQ(load(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
  // Accepted: "swish", a variant of the file's own.
  FileDesc f = tools::build_voxtral({});
  // The counterpart of the "gelu" case above: the activation check accepts this name. The variant
  // string is taken from the file as given, in place of the "voxtral-mini-3b-2507" that the
  // unedited file loads with.
  f.set(q + "decoder.hidden_act", std::string("swish"));
  f.set("stt.variant", std::string("voxtral-small-24b-2507"));
  ModelPtr m;
  ASSERT_EQ(load(dir, f, m), SONARO_OK);
  EXPECT_EQ(voxtral(m).variant, "voxtral-small-24b-2507");
}

}  // namespace
}  // namespace parlivo::test
