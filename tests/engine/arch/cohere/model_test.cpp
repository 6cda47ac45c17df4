// Loading cohere_asr model files: the records the load fills, the query bias fused into
// the position biases, and the files it refuses.

#include <gtest/gtest.h>

#include <functional>

#include "arch/cohere/model.h"
#include "cohere_helper.h"
#include "ggml-backend.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using tools::FileDesc;

// Each call builds a fresh description from the default CohereDesc, so a test can edit its copy
// without affecting another test or case.
FileDesc tiny() { return tools::build_cohere(tools::CohereDesc{}); }

// Reads through the backend API, so the tensor's data need not be in host memory. The byte count
// assumes four bytes per element, so t must be F32; a narrower type would make the read run past
// the end of the tensor.
std::vector<float> values_of(const ggml_tensor *t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// Sets the encoder and decoder length limits to known values, then follows them through the public
// capabilities, the internal limits record and the limits of an open session.
TEST(CohereLoad, FillsCapabilitiesLimitsAndFeatures) {
  TempDir dir;
  FileDesc f = tiny();
  f.set("stt.cohere.encoder.pos_emb_max_len", 5000u);
  f.set("stt.cohere.decoder.max_seq_len", 1024u);
  // The position table holds one row of width 32 per decoder position, so its second extent has to
  // change together with max_seq_len.
  f.tensor("dec.embed.pos_enc")->shape = {32, 1024};
  ModelPtr m;
  ASSERT_EQ(load_cohere(dir, f, m), SONARO_OK);
  EXPECT_STREQ(sonaro_model_variant(m.get()), "cohere-asr");
  sonaro_capabilities caps;
  sonaro_capabilities_default(&caps);
  ASSERT_EQ(sonaro_model_get_capabilities(m.get(), &caps), SONARO_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  // 5000 encoder positions at 80 ms per frame give 400000 ms.
  EXPECT_EQ(caps.max_audio_ms, 400000);
  EXPECT_FALSE(caps.translate);
  EXPECT_FALSE(sonaro_model_supports(m.get(), SONARO_FEATURE_PNC));
  EXPECT_FALSE(sonaro_model_supports(m.get(), SONARO_FEATURE_TRANSCRIPT_PREFIX));
  EXPECT_TRUE(sonaro_model_supports(m.get(), 3));
  // The downcast is unchecked and relies on the model having come from load_cohere.
  const auto &cm = *static_cast<const sonaro::cohere::CohereModel *>(m.get());
  EXPECT_DOUBLE_EQ(cm.limits.frame_ms, 80.0);
  EXPECT_EQ(cm.limits.prompt_tokens_reserved, 10);
  // Keys and values, for 2 decoder layers of width 32: 128 cache elements per token.
  EXPECT_EQ(cm.limits.kv_elements_per_token, 2 * 2 * 32);
  EXPECT_EQ(cm.hparams.eos_id, tools::kCohereEndOfTextId);
  EXPECT_EQ(cm.hparams.vocab_size, static_cast<int32_t>(f.pieces.size()));
  EXPECT_TRUE(cm.hparams.log_softmax);
  SessionPtr s = open_session(m.get());
  ASSERT_NE(s, nullptr);
  sonaro_session_limits lim;
  sonaro_session_limits_default(&lim);
  ASSERT_EQ(sonaro_session_get_limits(s.get(), &lim), SONARO_OK);
  EXPECT_EQ(lim.n_ctx, 1024u);
  // The encoder's limit, not one derived from the reserved prompt positions.
  EXPECT_EQ(lim.max_audio_ms, 400000);
  // 1024 positions times 128 elements is 131072 elements, and at two bytes each, the size of an
  // F16 cache, that is 262144 bytes.
  EXPECT_EQ(lim.kv_bytes, 1024ll * 2 * 2 * 32 * 2);
  // A file that names its variant and advertises translation keeps both.
  f.set("stt.variant", std::string("cohere-transcribe"));
  f.set("stt.capability.translate", true);
  // A second holder, so that the model session s was opened on is not replaced while s still
  // exists.
  ModelPtr named;
  ASSERT_EQ(load_cohere(dir, f, named), SONARO_OK);
  EXPECT_STREQ(sonaro_model_variant(named.get()), "cohere-transcribe");
  EXPECT_TRUE(static_cast<const sonaro::cohere::CohereModel *>(named.get())->caps.translate);
}

// Relative-position attention adds pos_u to the query for the content score and pos_v for the
// position score. The query bias is added in both places too, so u + q and v + q can stand in for
// the three separate tensors without changing the result.
TEST(CohereLoad, QueryBiasIsFusedIntoThePositionBiases) {
  TempDir dir;
  // The capture has to exist before the load, which is when the fusion message is logged.
  LogCapture log;
  ModelPtr m;
  ASSERT_EQ(load_cohere(dir, tiny(), m), SONARO_OK);
  EXPECT_TRUE(log.contains("cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks")) << log.dump();
  const auto &cm = *static_cast<const sonaro::cohere::CohereModel *>(m.get());
  // Without a fixed count, an empty block list would let the loop below pass with nothing
  // compared.
  ASSERT_EQ(cm.weights.blocks.size(), 2u);
  for (size_t i = 0; i < cm.weights.blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    const auto &b = cm.weights.blocks[i];
    // The graph leaves out the query bias when this pointer is null. Were it still set, the bias
    // would count twice, once here and once inside the fused tensors.
    EXPECT_EQ(b.linear_q_b, nullptr);
    // The file's tensors stay in the weight context under their names.
    const std::string p = "enc.blocks." + std::to_string(i) + ".attn.";
    // The lookup by name gives the unfused originals, while b.pos_bias_u and b.pos_bias_v point to
    // the fused results. A fusion written over the originals would make the sums below fail for
    // any nonzero bias.
    const std::vector<float> q = values_of(ggml_get_tensor(cm.weight_ctx, (p + "linear_q.bias").c_str()));
    const std::vector<float> u = values_of(ggml_get_tensor(cm.weight_ctx, (p + "pos_bias_u").c_str()));
    const std::vector<float> v = values_of(ggml_get_tensor(cm.weight_ctx, (p + "pos_bias_v").c_str()));
    const std::vector<float> fu = values_of(b.pos_bias_u), fv = values_of(b.pos_bias_v);
    ASSERT_EQ(fu.size(), q.size());
    ASSERT_EQ(fv.size(), q.size());
    // A flat index is enough because the query bias is laid out head after head: with 8 values per
    // head, j = 13 is entry 5 of head 1 in all the tensors.
    for (size_t j = 0; j < q.size(); ++j) {
      EXPECT_FLOAT_EQ(fu[j], u[j] + q[j]);
      EXPECT_FLOAT_EQ(fv[j], v[j] + q[j]);
    }
    // The fused bias keeps the split shape of 8 values for each of 4 heads, 32 in total, matching
    // the flat query bias.
    EXPECT_EQ(b.pos_bias_u->ne[0], 8);
    EXPECT_EQ(b.pos_bias_u->ne[1], 4);
  }
}

// Each case makes one kind of change to a loadable file. All refusals share one status code, so
// the logged message is what shows that the load failed for the intended reason.
TEST(CohereLoad, RefusesFilesThatWouldBreakTheGraphs) {
  TempDir dir;
  struct Case {
    const char *what;
    std::function<void(FileDesc &)> edit;
    // Matched as a substring, so a case may give only the stable part of the message.
    const char *message;
  };
  // Taken from the built file rather than written out, so the shape edits below stay relative to
  // the actual number of tokenizer pieces.
  const int64_t V = static_cast<int64_t>(tiny().pieces.size());
  const Case cases[] = {
      {"tokenizer without an eos id", [](FileDesc &f) { f.erase_key("tokenizer.ggml.eos_token_id"); },
       "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
      {"window longer than the frame", [](FileDesc &f) { f.set("stt.frontend.win_length", 1024u); },
       "cohere: frontend win_length (1024) > n_fft (512)"},
      {"empty mel band", [](FileDesc &f) { f.set("stt.frontend.f_min", 8000.0f); }, "cohere: frontend mel band invalid"},
      {"zero hop", [](FileDesc &f) { f.set("stt.frontend.hop_length", 0u); }, "frontend dimensions must be positive"},
      {"sample rate other than 16000", [](FileDesc &f) { f.set("stt.frontend.sample_rate", 8000u); },
       "cohere: frontend sample_rate 8000 is not supported (only 16000)"},
      {"even convolution kernel", [](FileDesc &f) { f.set("stt.cohere.encoder.conv_kernel", 8u); },
       "cohere: encoder conv_kernel (8) must be odd"},
      {"periodic window", [](FileDesc &f) { f.set("stt.frontend.window", std::string("hann_periodic")); },
       "(only \"hann\" is implemented)"},
      {"unknown activation", [](FileDesc &f) { f.set("stt.cohere.decoder.activation", std::string("gelu")); },
       "unsupported decoder activation"},
      {"heads that do not divide the decoder", [](FileDesc &f) { f.set("stt.cohere.decoder.n_heads", 5u); },
       "cohere: decoder hidden (32) not divisible by n_heads (5)"},
      {"decoder start id missing", [](FileDesc &f) { f.erase_key("stt.cohere.decoder_start_token_id"); },
       "required KV \"stt.cohere.decoder_start_token_id\""},
      {"projection missing", [](FileDesc &f) { f.erase_tensor("enc_dec_proj.weight"); },
       "missing tensor \"enc_dec_proj.weight\""},
      {"encoder layer count far beyond the file's blocks",
       [](FileDesc &f) { f.set("stt.cohere.encoder.n_layers", 2000000000u); }, "missing tensor \"enc.blocks."},
      {"decoder layer count far beyond the file's blocks",
       [](FileDesc &f) { f.set("stt.cohere.decoder.n_layers", 2000000000u); }, "missing tensor \"dec.blocks."},
      {"filterbank of two billion weights", [](FileDesc &f) { f.set("stt.frontend.num_mels", 2000000000u); },
       "weights exceeds"},
      {"embedding of the wrong width", [V](FileDesc &f) { f.tensor("dec.embed.token.weight")->shape = {16, V}; },
       "cohere: dec.embed.token.weight ne[0]=16, expected 32"},
      {"embedding rows fewer than the tokenizer's pieces",
       [V](FileDesc &f) {
         f.tensor("dec.embed.token.weight")->shape = {32, V - 3};
         // The head bias shrinks with the embedding, so the two agree with each other and only the
         // tokenizer's count is left to disagree.
         f.tensor("head.bias")->shape = {V - 3};
       },
       "rows but the tokenizer has"},
      {"embedding with a third extent",
       [V](FileDesc &f) { f.tensor("dec.embed.token.weight")->shape = {32, V, 2}; }, "must be a 2-D matrix"},
      {"head bias of the wrong size", [V](FileDesc &f) { f.tensor("head.bias")->shape = {V - 1}; },
       "tensor \"head.bias\" shape mismatch"},
      {"missing decoder block tensor", [](FileDesc &f) { f.erase_tensor("dec.blocks.1.ff.dense_out.bias"); },
       "missing tensor \"dec.blocks.1.ff.dense_out.bias\""},
      {"missing encoder block tensor", [](FileDesc &f) { f.erase_tensor("enc.blocks.0.attn.linear_q.bias"); },
       "missing tensor"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FileDesc f = tiny();
    c.edit(f);
    // A new capture per case, so a message logged by an earlier case cannot satisfy this one.
    LogCapture log;
    ModelPtr m;
    // EXPECT rather than ASSERT, so one failing case does not keep the rest of the table from
    // running.
    EXPECT_EQ(load_cohere(dir, f, m), SONARO_ERR_GGUF_LOAD);
    // A refused load must not hand the caller a partly built model.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

}  // namespace
}  // namespace parlivo::test
