// Loading moonshine_streaming files: the keys with their defaults, the refusals of
// damaged or unusable files (each with its message and status 4, never a ggml abort),
// the tensor catalogue, the capabilities, and session creation.

#include <gtest/gtest.h>

#include <functional>

#include "arch/moonshine_streaming/model.h"
#include "arch/moonshine_streaming/session.h"
#include "model_writer/moonshine_file.h"
#include "moonshine_streaming_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

namespace ms = sonaro::moonshine_streaming;

// Prefix of the keys that belong to this architecture. Shared keys such as stt.frontend.type or
// general.languages lie outside it and are written out in full.
const std::string kKey = "stt.moonshine_streaming.";

using Edit = std::function<void(tools::FileDesc &)>;

// Builds an edit to be applied later. The key and value are captured by copy, so a row of the case
// table stays valid after the temporaries it was written with are gone.
Edit set(const std::string &key, tools::KeyValue v) {
  return [key, v](tools::FileDesc &f) { f.set(key, v); };
}
// The same for a key given without the architecture prefix: "encoder.head_dim" becomes
// "stt.moonshine_streaming.encoder.head_dim".
Edit set_m(const std::string &key, tools::KeyValue v) { return set(kKey + key, std::move(v)); }

// The cast is unchecked, so the pointer must hold a model that was loaded successfully from a file
// of this architecture. The reference lives only as long as the model.
const ms::MoonshineStreamingModel &streaming(const ModelPtr &m) {
  return *static_cast<const ms::MoonshineStreamingModel *>(m.get());
}

// Each case damages one aspect of a file that otherwise loads, so the message found in the log
// shows which check refused it. A check that moves ahead of another in the loader can change the
// message a row sees.
TEST(MoonshineStreamingLoad, RefusesDamagedFilesWithAMessage) {
  // Taken from the default file so that the out-of-range ids follow its size. The expected
  // messages still spell out the numbers for V = 64: V gives 64, V + 5 gives 69 and V + 1 gives
  // 65. A different default vocabulary means editing those texts too.
  const int32_t V = static_cast<int32_t>(tools::build_moonshine_streaming({}).pieces.size());
  struct Case {
    const char *what;
    Edit edit;
    // Searched for as a part of the log, so a row may leave out the prefix or the end of the full
    // message.
    const char *message;
  };
  // The values are picked against the default file: width 48, 4 heads of 12, three encoder layers,
  // 64 positions and 16 samples per frame. An encoder head width of 13 needs 4 * 13 = 52, more
  // than 48. A rotary factor of 0.1 gives 12 * 0.1 = 1.2, cut to 1, which leaves no pair. Padding
  // to a multiple of 32 turns 12 into 32, above twice 12. The cache row has 0x1800000 positions of
  // 96 values, 2415919104 in all, above the signed limit of 2147483647.
  const Case cases[] = {
      {"encoder layers", set_m("encoder.n_layers", 0u), "moonshine_streaming: encoder hparams must be positive"},
      {"encoder head width", set_m("encoder.head_dim", 0u), "encoder hparams must be positive"},
      {"encoder heads too wide", set_m("encoder.head_dim", 13u), "encoder d_model (48) < n_heads (4) * head_dim (13)"},
      {"vocabulary", set_m("decoder.vocab_size", 0u), "decoder hparams must be positive"},
      {"position cap", set_m("decoder.max_position_embeddings", 0u), "decoder hparams must be positive"},
      {"decoder heads", set_m("decoder.head_dim", 10u), "decoder d_model (48) != n_heads (4) * head_dim (10)"},
      {"encoder activation", set_m("encoder.activation", std::string("relu")), "only \"gelu\" encoder activation"},
      {"decoder activation", set_m("decoder.activation", std::string("gelu")), "only \"silu\" decoder activation"},
      {"tied head", set_m("decoder.tie_word_embeddings", true), "tie_word_embeddings=true is not supported"},
      {"attention bias", set_m("attention_bias", true), "attention_bias=true is not supported"},
      {"rotary 0", set_m("partial_rotary_factor", 0.0f), "invalid partial_rotary_factor=0"},
      {"rotary 1.5", set_m("partial_rotary_factor", 1.5f), "invalid partial_rotary_factor=1.5"},
      {"front-end", set("stt.frontend.type", std::string("mel")), "unsupported frontend type \"mel\""},
      {"sample rate", set("stt.frontend.sample_rate", 8000u), "unsupported sample_rate=8000"},
      {"frame length", set_m("encoder.frame_len", 0u), "invalid encoder frame_len=0"},
      {"window list length", set_m("encoder.sliding_windows", std::vector<int32_t>{3, 2, 2, 0, 4}),
       "encoder.sliding_windows length 5 != 2 * n_layers (3)"},
      {"hidden size", set_m("encoder_hidden_size", 40u), "encoder_hidden_size (40) disagrees with encoder.d_model (48)"},
      {"negative id", set_m("eos_token_id", 0xffffffffu), "moonshine_streaming: special token IDs must be set"},
      {"missing id", [](tools::FileDesc &f) { f.erase_key(kKey + "pad_token_id"); }, "pad_token_id"},
      {"missing windows", [](tools::FileDesc &f) { f.erase_key(kKey + "encoder.sliding_windows"); },
       "missing required KV stt.moonshine_streaming.encoder.sliding_windows"},
      {"window list type", set_m("encoder.sliding_windows", 3u), "encoder.sliding_windows is not an array"},
      {"window element type", set_m("encoder.sliding_windows", std::vector<float>{3, 2, 2, 0, 4, 3}),
       "array element type is not u32/i32 (got 6)"},
      {"kv heads type", set_m("encoder.n_kv_heads", 2.0f), "KV stt.moonshine_streaming.encoder.n_kv_heads has wrong type"},
      {"rotary type", set_m("partial_rotary_factor", 1u), "KV stt.moonshine_streaming.partial_rotary_factor has wrong type"},
      // Beyond the file's own rules.
      {"eos past the vocabulary", set_m("eos_token_id", static_cast<uint32_t>(V)), "eos_token_id=64 is outside the vocabulary of 64"},
      {"start past the vocabulary", set_m("decoder_start_token_id", static_cast<uint32_t>(V + 5)),
       "decoder_start_token_id=69 is outside"},
      {"left window 0", set_m("encoder.sliding_windows", std::vector<int32_t>{3, 2, 0, 0, 4, 3}),
       "encoder layer 1 has sliding window (0, 0)"},
      {"right window -1", set_m("encoder.sliding_windows", std::vector<int32_t>{3, 2, 2, 0, 4, -1}),
       "encoder layer 2 has sliding window (4, -1)"},
      {"windows past the bound", set_m("encoder.sliding_windows", std::vector<int32_t>{0x7fffffff, 2, 0x7fffffff, 0, 4, 3}),
       "above the bound of 1048576"},
      {"no rotated pair", set_m("partial_rotary_factor", 0.1f), "rotates no pair of a 12-wide head"},
      {"padding", set_m("pad_head_dim_to_multiple_of", 32u), "more than doubles the 12-wide heads"},
      {"decoder d_model", set_m("decoder.d_model", 64u), "decoder d_model (64) != n_heads (4) * head_dim (12)"},
      {"widths without projection",
       [](tools::FileDesc &f) {
         // Both keys change together: 4 heads * 8 = 32 satisfies the decoder head check, so
         // loading gets as far as comparing the encoder width with the decoder width. Changing the
         // width alone would stop at the earlier message.
         f.set(kKey + "decoder.d_model", 32u);
         f.set(kKey + "decoder.head_dim", 8u);
       },
       "encoder width 48 differs from decoder width 32 and the file has no adapter projection"},
      {"samples past 32 bits", set_m("encoder.frame_len", 0x1000000u), "go beyond 32 bits"},
      {"cache past 32 bits", set_m("decoder.max_position_embeddings", 0x1800000u), "key/value cache of 2415919104 values"},
      {"tokenizer size", set_m("decoder.vocab_size", static_cast<uint32_t>(V + 1)), "tokenizer vocab (64) != decoder.vocab_size (65)"},
      // Tensors.
      {"missing tensor", [](tools::FileDesc &f) { f.erase_tensor("enc.blocks.2.ffn.fc2.bias"); },
       "missing tensor \"enc.blocks.2.ffn.fc2.bias\""},
      {"missing head", [](tools::FileDesc &f) { f.erase_tensor("dec.lm_head.weight"); },
       "missing tensor \"dec.lm_head.weight\""},
      {"projection missing", set_m("adapter_has_proj", true), "missing tensor \"adapter.proj.weight\""},
      {"attention shape", [](tools::FileDesc &f) { f.tensor("enc.blocks.0.attn.q.weight")->shape = {48, 40}; },
       "\"enc.blocks.0.attn.q.weight\" shape mismatch"},
      {"position table shape", set_m("decoder.max_position_embeddings", 65u), "\"adapter.pos_emb.weight\" shape mismatch"},
      {"linear shape", set_m("encoder.frame_len", 20u), "\"enc.embedder.linear.weight\" shape mismatch"},
      {"scale type", [](tools::FileDesc &f) { f.tensor("enc.embedder.comp.log_k")->type = GGML_TYPE_F16; },
       "\"enc.embedder.comp.log_k\" type mismatch"},
      {"kernel type", [](tools::FileDesc &f) { f.tensor("enc.embedder.conv1.weight")->type = GGML_TYPE_BF16; },
       "\"enc.embedder.conv1.weight\" type mismatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so that one row's damage doesn't carry over into the next.
    tools::FileDesc f = tools::build_moonshine_streaming({});
    // The edit comes after the build, so changing a key leaves the tensors and the token list as
    // they were. The shape rows rely on this: 65 positions are declared while the position table
    // still has 64, and frame_len 20 meets a linear weight made for 16.
    c.edit(f);
    TempDir dir;
    ModelPtr m;
    // Must exist before the load, since the refusal is logged during that call.
    LogCapture log;
    EXPECT_EQ(load_moonshine_streaming(dir, f, m), SONARO_ERR_GGUF_LOAD);
    // A refused load must leave the caller without a model, not with a partly filled one.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(MoonshineStreamingLoad, KeysDefaultsAndCapabilities) {
  {
    // Every optional key absent: the defaults, and the widest file the loader names.
    tools::FileDesc f = tools::build_moonshine_streaming({});
    // Only optional keys are listed. The sliding windows and the special token ids have no
    // default, and erasing one of them is a refusal in the test above.
    for (const char *k : {"encoder.n_kv_heads", "decoder.n_kv_heads", "partial_rotary_factor", "rope_theta",
                          "attention_bias", "pad_head_dim_to_multiple_of", "cmvn_eps", "encoder_hidden_size",
                          "adapter_has_proj", "decoder.tie_word_embeddings"})
      f.erase_key(kKey + k);
    // Also optional, but outside the architecture prefix, so it is erased by its full name.
    // Without it the language count below is 0.
    f.erase_key("general.languages");
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load_moonshine_streaming(dir, f, m), SONARO_OK);
    const ms::MoonshineStreamingHParams &hp = streaming(m).hparams;
    // An absent key/value head count falls back to the head count of the same stack, here 4 for
    // both encoder and decoder.
    EXPECT_EQ(hp.enc_n_kv_heads, 4);
    EXPECT_EQ(hp.dec_n_kv_heads, 4);
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.8f);
    EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(hp.cmvn_eps, 1e-6f);
    // Falls back to encoder.d_model, so the check that the two widths agree passes when the key is
    // absent.
    EXPECT_EQ(hp.encoder_hidden_size, 48);
    EXPECT_EQ(hp.pad_head_dim_to_multiple_of, 0);
    EXPECT_FALSE(hp.adapter_has_proj);
    EXPECT_EQ(streaming(m).weights.adapter_proj, nullptr);
    EXPECT_EQ(ms::rotary_dims(hp), 8);  // 12 x 0.8 = 9.6 -> 9 -> 8
    // A multiple of 0 means no padding: the 12-wide head stays 12.
    EXPECT_EQ(ms::padded_head_dim(hp, 12), 12);
    // Windows (3, 2), (2, 0), (4, 3).
    EXPECT_EQ(ms::left_context(hp), 2 + 1 + 3);
    // Each layer adds its window less one, but never below zero: right windows 2, 0 and 3 add 1, 0
    // and 2. The layer with 0 must not subtract from the sum.
    EXPECT_EQ(ms::right_context(hp), 1 + 0 + 2);
    EXPECT_EQ(streaming(m).variant, "moonshine-streaming");
    sonaro_capabilities caps{};
    // The caller states the size of its struct before asking for the capabilities; the other
    // fields start at zero.
    caps.struct_size = sizeof caps;
    ASSERT_EQ(sonaro_model_get_capabilities(m.get(), &caps), SONARO_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.streaming, 1);  // no capability key: streaming stays on
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(caps.n_languages, 0);
    EXPECT_EQ(caps.max_audio_ms, 64 * 16 / 4);  // min(250 P, P frame_len / 4)
  }
  struct Case {
    const char *what;
    tools::MoonshineStreamingDesc desc;
    // The smaller of 250 P and P * frame_len / 4. With the default 64 positions and 16 samples
    // that is min(16000, 256) = 256; with 448 and 80 it is min(112000, 8960) = 8960.
    int64_t max_audio_ms;
  };
  tools::MoonshineStreamingDesc proj;
  // Differs from the 48-wide encoder, which is allowed only because the file also carries a
  // projection.
  proj.dec_d = 32;
  proj.dec_heads = 2;
  proj.adapter_proj = true;
  tools::MoonshineStreamingDesc release_shape;  // P 448 and frame_len 80, at tiny widths
  release_shape.max_positions = 448;
  release_shape.frame_len = 80;
  tools::MoonshineStreamingDesc short_frames;  // 250 P is the smaller term
  // 64 * 2000 / 4 = 32000 is above 250 * 64 = 16000, so the other term decides the limit.
  short_frames.frame_len = 2000;
  tools::MoonshineStreamingDesc wide;  // encoder wider than its heads, F16 kernels
  // The four 12-wide heads fill 48 of the 56. The encoder may be wider than its heads together,
  // unlike the decoder, whose width must match exactly. Since 56 also differs from the decoder's
  // 48, this case needs the projection too.
  wide.enc_d = 56;
  // F16 is accepted for the convolution kernels, while BF16 is refused in the test above.
  wide.conv_type = GGML_TYPE_F16;
  wide.adapter_proj = true;
  const Case cases[] = {
      {"adapter projection to a narrower decoder", proj, 256},
      {"release positions and frames", release_shape, 8960},
      {"long frames", short_frames, 250 * 64},
      {"encoder wider than its heads", wide, 256},
      {"smallest", tools::moonshine_streaming_smallest_desc(), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load_moonshine_streaming(dir, tools::build_moonshine_streaming(c.desc), m), SONARO_OK);
    EXPECT_EQ(m->caps.max_audio_ms, c.max_audio_ms);
    // The tensor pointer doubles as the sign that a projection exists: it is null exactly when the
    // description asked for none.
    EXPECT_EQ(streaming(m).weights.adapter_proj != nullptr, c.desc.adapter_proj);
    // Compares the loaded list with the writer's own, so that a wrong order or a lost entry shows
    // up for every layer count used here.
    EXPECT_EQ(streaming(m).hparams.sliding_windows, tools::moonshine_streaming_windows(c.desc));
  }
  {
    // Capability keys of the file are honoured, streaming can be switched off.
    tools::FileDesc f = tools::build_moonshine_streaming({});
    // Only an explicit false turns streaming off; the first block shows that an absent key leaves
    // it on.
    f.set("stt.capability.streaming", false);
    f.set("stt.variant", std::string("tiny-stream"));
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load_moonshine_streaming(dir, f, m), SONARO_OK);
    EXPECT_EQ(m->caps.streaming, 0);
    EXPECT_EQ(streaming(m).variant, "tiny-stream");
  }
}

TEST(MoonshineStreamingLoad, SessionsAndExtensions) {
  TempDir dir;
  ModelPtr other;
  // The lambda runs at once, so the file is on disk before the loader gets its path. Its name
  // differs from the one the streaming helper uses, so the later load into the same folder doesn't
  // overwrite it.
  ASSERT_EQ(load_model_file([&] {
              tools::build_moonshine({}).write(dir / "m.gguf");
              return dir / "m.gguf";
            }(),
                            other),
            SONARO_OK);
  sonaro_session_params p;
  sonaro_session_params_default(&p);
  sonaro_session *s = nullptr;
  // A model of another architecture must be turned down with a status before it is used as a
  // streaming model, and the session pointer stays null, so there is nothing to free.
  EXPECT_EQ(ms::init_context(other.get(), &p, &s), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);

  ModelPtr m;
  ASSERT_EQ(load_moonshine_streaming(dir, tools::build_moonshine_streaming({}), m), SONARO_OK);
  // Both the number and the tag have to match: the right tag with 0 is refused, and so is a
  // foreign tag with 1.
  EXPECT_TRUE(ms::accepts_ext(m.get(), 1, SONARO_EXT_TAG_MOONSHINE_STREAMING));
  EXPECT_FALSE(ms::accepts_ext(m.get(), 0, SONARO_EXT_TAG_MOONSHINE_STREAMING));
  EXPECT_FALSE(ms::accepts_ext(m.get(), 1, 0x12345678u));
  // Declared after the model, so it is destroyed first and never outlives the model it was opened
  // on.
  SessionPtr session = open_session(m.get());
  ASSERT_NE(session, nullptr);
  // A constant input (every raw frame normalised to zeros) still runs to a status of
  // a finished decode.
  std::vector<float> pcm(640, 0.1f);
  // 640 samples are 40 raw frames of 16. The decoder here has no script, so where it stops isn't
  // fixed: end of text, the position cap and the repetition guard all count as finished, and any
  // other status fails the test.
  const sonaro_status st = sonaro_run(session.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
  EXPECT_TRUE(st == SONARO_OK || st == SONARO_ERR_OUTPUT_TRUNCATED || st == SONARO_ERR_OUTPUT_REPETITION) << st;
}

}  // namespace
}  // namespace parlivo::test
