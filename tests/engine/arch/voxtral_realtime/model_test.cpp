// voxtral_realtime model files: what a good file loads as, and every refusal (status 4
// with its message) of a file that would otherwise divide by zero, reach a ggml
// assertion or misalign the prompt with the audio.

#include <gtest/gtest.h>

#include <functional>

#include "arch/voxtral_realtime/model.h"
#include "core/handles.h"
#include "model_writer/voxtral_rt_file.h"
#include "support/log_capture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

using tools::FileDesc;

// Builds a small model file from a description, loads it, and checks either the loaded model's
// fields or the refusal. The first test sends unedited and slightly changed descriptions through
// load and reads the result through as_model. The second takes one good description per case,
// breaks it with that case's edit and looks for the message in the captured log. A refused file is
// judged by its status and log alone, so as_model is used just after a load that returned
// SONARO_OK.
sonaro_status load(const TempDir &dir, const FileDesc &f, ModelPtr &out) {
  const auto path = dir.fresh("voxtral_rt.gguf");
  f.write(path);
  return load_model_file(path, out);
}

// The cast is unchecked, so the pointer must hold a loaded voxtral_realtime model. The reference
// is valid only as long as that model lives.
const sonaro::voxtral_realtime::Model &as_model(const ModelPtr &m) {
  return *static_cast<const sonaro::voxtral_realtime::Model *>(m.get());
}

// Each load gets its own ModelPtr, so v, which refers into m, stays valid while the later files
// are loaded.
TEST(VoxtralRtModel, TinyFileLoadsWithItsIdsLimitsAndFusedGateUp) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, tools::build_voxtral_rt({}), m), SONARO_OK);
  const auto &v = as_model(m);
  EXPECT_EQ(v.variant, "voxtral-mini-4b-realtime-2602");
  EXPECT_EQ(v.bos_id, 1);
  EXPECT_EQ(v.eos_id, 2);
  EXPECT_EQ(v.streaming_pad_id, tools::kVoxtralRtPadId);
  EXPECT_EQ(v.n_left_pad_tokens, 32);
  EXPECT_TRUE(v.caps.streaming);
  EXPECT_TRUE(v.features & (1ull << 3));
  // ASSERT rather than EXPECT ends the test at the first decoder layer without the fused tensor.
  for (const auto &l : v.weights.dec) ASSERT_NE(l.gate_up, nullptr);
  // No advertised limit, whatever the position cap.
  EXPECT_EQ(v.caps.max_audio_ms, 0);
  // A cap of 64 positions still has to load: a short cap is no reason for refusal, and it must not
  // turn into an audio limit in the capabilities.
  tools::VoxtralRtDesc tiny_cap;
  tiny_cap.max_pos = 64;
  ModelPtr s;
  ASSERT_EQ(load(dir, tools::build_voxtral_rt(tiny_cap), s), SONARO_OK);
  EXPECT_EQ(s->caps.max_audio_ms, 0);

  // Without the pad key the id is 32; an empty variant text takes the release's name.
  FileDesc f = tools::build_voxtral_rt({});
  // Erasing the key differs from storing a bad value: absence falls back to a default, while a
  // wrong type or an id out of range is refused in the test below.
  f.erase_key("stt.voxtral_realtime.streaming_pad_token_id");
  f.set("stt.variant", std::string(""));
  ModelPtr d;
  ASSERT_EQ(load(dir, f, d), SONARO_OK);
  EXPECT_EQ(as_model(d).streaming_pad_id, 32);
  EXPECT_EQ(d->variant, "voxtral-mini-4b-realtime-2602");
  // The refusals must leave room for very small shapes, so this description goes through the same
  // checks and has to pass them.
  ModelPtr smallest;
  EXPECT_EQ(load(dir, tools::build_voxtral_rt(tools::voxtral_rt_smallest_desc(1)), smallest), SONARO_OK);
}

// An edit should break one rule only, since the message has to come from the check under test and
// not from another that happens to fail first.
TEST(VoxtralRtModel, BadFilesAreRefusedWithTheirMessage) {
  using Edit = std::function<void(FileDesc &)>;
  const std::string p = "stt.voxtral_realtime.";
  // Name and value are captured by copy because the returned Edit runs long after this call has
  // ended. The value's C++ type matters as well: 32u and int32_t(32) are the same number, but the
  // signed one is refused as a wrong type.
  auto key = [](std::string name, tools::KeyValue v) { return Edit([=](FileDesc &f) { f.set(name, v); }); };
  // The message is a fragment searched for in the log, so it may leave out the start or end of the
  // full text. The name only labels a failure.
  struct Case {
    const char *name;
    Edit edit;
    const char *message;
  };
  // Numbers in the messages show both sides of a check. With a downsample factor of 4 the file
  // needs 2 x 4 = 8 hops per token, so 4 is refused; the projector needs a width of 64, so 63 is.
  const Case cases[] = {
      {"no encoder window", key(p + "encoder.sliding_window", 0u), "encoder hparams must be positive"},
      {"grouped encoder heads", key(p + "encoder.n_kv_heads", 1u), "encoder expects full MHA"},
      {"no downsampling",
       [&](FileDesc &f) {
         // Both values go to zero together. The width rule compares input_dim with the encoder
         // width times the factor, and 0 equals anything times 0, so that rule holds and only the
         // check for a positive factor can refuse the file.
         f.set(p + "projector.downsample_factor", 0u);
         f.set(p + "projector.input_dim", 0u);
       },
       "downsample_factor must be positive"},
      {"projector width", key(p + "projector.input_dim", 63u), "projector input_dim (63) != enc_d_model*downsample (64)"},
      {"no hops per token", key(p + "projector.audio_length_per_tok", 0u), "audio_length_per_tok (0) != 2 x"},
      {"hops per token not twice the stacking", key(p + "projector.audio_length_per_tok", 4u),
       "audio_length_per_tok (4) != 2 x downsample_factor (4)"},
      {"decoder heads", key(p + "decoder.n_kv_heads", 3u), "n_heads (4) not divisible by n_kv_heads (3)"},
      {"untied head", key(p + "decoder.tie_word_embeddings", false), "decoder expects tied lm_head"},
      {"decoder act", key(p + "decoder.hidden_act", std::string("gelu")), "unsupported decoder hidden_act \"gelu\""},
      {"encoder act", key(p + "encoder.hidden_act", std::string("relu")), "unsupported encoder hidden_act \"relu\""},
      {"projector act", key(p + "projector.hidden_act", std::string("silu")), "unsupported projector hidden_act"},
      {"time width", key(p + "time.embed_dim", 16u), "time_embed_dim (16) != dec_hidden (32)"},
      {"front-end kind", key("stt.frontend.type", std::string("fbank")), "unsupported frontend type \"fbank\""},
      {"vocabulary size", key(p + "decoder.vocab_size", 7u), "!= decoder vocab_size (7)"},
      {"pad as a signed value", key(p + "streaming_pad_token_id", int32_t(32)), "streaming_pad_token_id wrong type"},
      {"pad beyond the vocabulary", key(p + "streaming_pad_token_id", 100000u), "invalid streaming_pad token id 100000"},
      {"pad above 2^31 - 1", key(p + "streaming_pad_token_id", 0x80000000u), "invalid streaming_pad token id"},
      {"a u32 above 2^31 - 1", key(p + "decoder.n_layers", 0x80000000u), "voxtral_realtime: decoder hparams must be positive"},
      {"no bos", [](FileDesc &f) { f.erase_key("tokenizer.ggml.bos_token_id"); }, "tokenizer missing bos/eos id"},
      {"no front-end mels", key("stt.frontend.num_mels", 0u), "frontend sizes must be positive"},
      {"encoder window past the stream cache", key(p + "encoder.sliding_window", 1025u),
       "encoder sliding_window (1025) above 1024"},
      {"no decoder window", key(p + "decoder.sliding_window", 0u), "decoder sliding_window must be positive"},
      {"odd head width",
       [&](FileDesc &f) {
         f.set(p + "encoder.head_dim", 7u);
       },
       "head_dim must be even"},
      {"too many layers", key(p + "decoder.n_layers", 100000u), "exceed the graphs' capacity"},
      {"encoder gate and up of different types",
       [](FileDesc &f) { f.tensor("enc.blocks.1.ffn.up.weight")->type = GGML_TYPE_F16; },
       "enc ffn gate/up dtype mismatch at layer 1"},
      {"decoder gate and up of different types",
       [](FileDesc &f) { f.tensor("dec.blocks.0.ffn.gate.weight")->type = GGML_TYPE_F16; },
       "dec ffn gate/up dtype mismatch at layer 0"},
      {"time frequencies of another length",
       [](FileDesc &f) { f.tensor("dec.time_embed.inv_freq")->shape = {15}; }, "dec.time_embed.inv_freq"},
      {"missing ada tensor", [](FileDesc &f) { f.erase_tensor("dec.blocks.1.ada.linear_2.weight"); },
       "dec.blocks.1.ada.linear_2.weight"},
      {"conv kernel of another shape", [](FileDesc &f) { f.tensor("enc.conv.1.weight")->shape = {3, 16, 8}; },
       "enc.conv.1.weight"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The description is rebuilt for each case, so one case's edit cannot leak into the next.
    FileDesc f = tools::build_voxtral_rt({});
    c.edit(f);
    // The capture has to exist before the load that logs the refusal. Being local to the
    // iteration, it also keeps an earlier case's message from satisfying this one.
    LogCapture log;
    ModelPtr m;
    // EXPECT lets the remaining cases run after a failure, and SCOPED_TRACE tells which case it
    // was.
    EXPECT_EQ(load(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

}  // namespace
}  // namespace parlivo::test
