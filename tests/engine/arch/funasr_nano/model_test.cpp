// funasr_nano model files: what a good file loads as (variant, capabilities, limits,
// chat pieces, fused gate/up) and every refusal (status 4 with its message) of a file
// that would otherwise reach a ggml assertion or a wrong result.

#include <gtest/gtest.h>

#include <functional>

#include "arch/funasr_nano/model.h"
#include "arch/funasr_nano/session.h"
#include "core/handles.h"
#include "model_writer/funasr_file.h"
#include "support/log_capture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

using tools::FileDesc;
using sonaro::funasr_nano::FunAsrNanoModel;

// Each call takes its path from dir.fresh, so a loop over many cases can share one TempDir. The
// loader's status goes back unjudged, because callers use this both for files that must load and
// for files that must be refused.
sonaro_status load(const TempDir &dir, const FileDesc &f, ModelPtr &out) {
  const auto path = dir.fresh("funasr.gguf");
  f.write(path);
  return load_model_file(path, out);
}

TEST(FunAsrModel, TinyFilesLoadWithTheirLimits) {
  TempDir dir;
  // edit changes a default description, and the two numbers are what the loaded model must then
  // report. For 2048 positions: (2048 - 304) x 8 x 6 x 160 samples at 16 kHz is 1744 x 480 ms =
  // 837120 ms.
  struct Case {
    const char *name;
    std::function<void(tools::FunAsrDesc &)> edit;
    int64_t max_audio_ms;
    double ms_per_token;
  };
  // (max_pos - 304) x 8 x lfr_n x hop x 1000 / 16000 with the low frame rate, x 1 without.
  const Case cases[] = {
      {"defaults", [](tools::FunAsrDesc &) {}, int64_t(4096 - 304) * 8 * 6 * 160 * 1000 / 16000, 480.0},
      {"2048 positions", [](tools::FunAsrDesc &d) { d.max_pos = 2048; }, 837120, 480.0},
      {"low frame rate off",
       [](tools::FunAsrDesc &d) {
         // With the low frame rate off a token stands for one frame instead of eight, so at the
         // same 2048 positions both numbers fall to an eighth: 837120 / 8 = 104640 and 480 / 8 =
         // 60.
         d.max_pos = 2048;
         d.low_frame_rate = false;
       },
       104640, 60.0},
      {"no adaptor blocks", [](tools::FunAsrDesc &d) { d.adaptor_blocks = 0; }, 1820160, 480.0},
      {"304 positions", [](tools::FunAsrDesc &d) { d.max_pos = 304; }, 0, 480.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new description for each case, so no edit carries over into the next.
    tools::FunAsrDesc d;
    c.edit(d);
    ModelPtr m;
    // The pointer is dereferenced right below, so a failed load has to end the test here.
    ASSERT_EQ(load(dir, tools::build_funasr(d), m), SONARO_OK);
    auto *f = static_cast<FunAsrNanoModel *>(m.get());
    EXPECT_EQ(f->variant, "fun-asr-nano-2512");
    EXPECT_EQ(f->features, 0xa8u);
    EXPECT_EQ(f->caps.max_audio_ms, c.max_audio_ms);
    EXPECT_DOUBLE_EQ(f->limits.frame_ms, c.ms_per_token);
    EXPECT_EQ(f->limits.max_n_ctx, d.max_pos);
    // 64 elements: a key and a value for each of two layers, two KV heads and eight values per
    // head. No case above edits those, so one constant serves them all.
    EXPECT_EQ(f->limits.kv_elements_per_token, 2 * 2 * 2 * 8);
    EXPECT_GE(f->chat.assistant, 0);
    // Follows the edited description, so the case without adaptor blocks expects an empty list
    // here.
    EXPECT_EQ(f->weights.adaptor.size(), size_t(d.adaptor_blocks));
    // The file stores gate and up as separate tensors; a non-null gate_up shows that the loader
    // has joined them for the layer.
    for (const auto &l : f->weights.layers) EXPECT_NE(l.gate_up, nullptr);
    ASSERT_TRUE(f->frontend);
    EXPECT_FALSE(f->chat_template.empty());
  }
  // The smallest shapes (the fuzz seed) and a file's own variant.
  tools::FunAsrDesc small = tools::funasr_smallest_desc(3);
  // Differs from the name expected in the loop above, so a loader that reported a fixed variant
  // would fail here.
  small.variant = "fun-asr-mlt-nano-2512";
  ModelPtr m;
  ASSERT_EQ(load(dir, tools::build_funasr(small), m), SONARO_OK);
  EXPECT_EQ(m->variant, "fun-asr-mlt-nano-2512");
  // No template: loads, the text is empty.
  FileDesc f = tools::build_funasr({});
  // The key is erased from the finished description, which leaves the other keys and the tensors
  // as they were built.
  f.erase_key("tokenizer.chat_template");
  ModelPtr n;
  ASSERT_EQ(load(dir, f, n), SONARO_OK);
  EXPECT_TRUE(static_cast<FunAsrNanoModel *>(n.get())->chat_template.empty());
}

// Each case makes a small change to a file that otherwise loads. The expected message names the
// check that must catch it; the changes that touch several entries keep those entries consistent,
// so that an earlier check does not answer first.
TEST(FunAsrModel, BadFilesAreRefusedWithTheirMessage) {
  using Edit = std::function<void(FileDesc &)>;
  const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.";
  // The inner lambda captures by value: name and v are parameters of this call and are gone by the
  // time the stored edit runs.
  auto key = [](std::string name, tools::KeyValue v) { return Edit([=](FileDesc &f) { f.set(name, v); }); };
  // message needs to be only a part of the log text, so a case can quote just the piece that tells
  // its refusal from the others.
  struct Case {
    const char *name;
    Edit edit;
    const char *message;
  };
  const Case cases[] = {
      // The loader's own checks, in their order.
      {"one encoder block", key(e + "n_blocks", 1u), "encoder hparams invalid (n_blocks=1"},
      {"even kernel", key(e + "kernel_size", 10u), "kernel=10 — kernel must be positive and odd"},
      {"heads do not divide", key(e + "n_heads", 3u), "encoder d_model (16) not divisible by n_heads (3)"},
      {"d_input not mels x lfr_m", key(e + "d_input", 50u), "encoder d_input (50) must equal num_mels (8) × lfr_m (7) = 56"},
      {"attention type", key(e + "attention_type", std::string("SANM")), "unsupported encoder attention type \"SANM\""},
      {"adaptor heads x d_head", key(a + "d_head", 8u), "adaptor llm_dim (32) != n_heads (2) * d_head (8)"},
      {"adaptor activation", key(a + "activation", std::string("gelu")), "unsupported adaptor activation \"gelu\""},
      {"no decoder layers", key(d + "n_layers", 0u), "decoder hparams must be positive"},
      {"kv heads do not divide", key(d + "n_kv_heads", 3u), "dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"gelu decoder", key(d + "activation", std::string("gelu")), "unsupported decoder activation \"gelu\""},
      {"untied head", key(d + "tie_word_embeddings", false), "tie_word_embeddings=false is not supported"},
      {"llm_dim differs from hidden",
       [&](FileDesc &f) {
         // Both keys move together: 2 heads x 32 = 64 satisfies the adaptor's own head check,
         // which leaves the comparison with the decoder's hidden size of 32 to refuse the file.
         f.set(a + "llm_dim", 64u);
         f.set(a + "d_head", 32u);
       },
       "adaptor.llm_dim (64) != decoder.hidden_size (32)"},
      {"front-end type", key("stt.frontend.type", std::string("mel")), "unsupported frontend type \"mel\""},
      {"window", key("stt.frontend.window", std::string("hann")), "unsupported frontend window \"hann\""},
      {"normalize", key("stt.frontend.normalize", std::string("per_feature")), "unsupported frontend normalize"},
      {"fbank style", key("stt.frontend.fbank_style", std::string("librosa")), "unsupported fbank_style \"librosa\""},
      {"a missing key", [&](FileDesc &f) { f.erase_key(e + "sanm_shift"); }, "stt.funasr_nano.encoder.sanm_shift"},
      // Beyond them: what the graphs and runs rely on.
      {"adaptor input width other than the encoder's",
       [&](FileDesc &f) {
         // The first linear layer's input is narrowed along with the key. The tensor then agrees
         // with encoder_dim, and the mismatch with the encoder's width of 16 is what remains.
         f.set(a + "encoder_dim", 24u);
         f.tensor("adaptor.linear1.weight")->shape[0] = 24;
       },
       "adaptor encoder_dim (24) != encoder d_model (16)"},
      {"apply_cmvn without statistics", key("stt.frontend.apply_cmvn", true), "apply_cmvn is set but the file holds no"},
      {"8 kHz front-end", key("stt.frontend.sample_rate", 8000u), "frontend sample_rate 8000 is not supported"},
      {"a front-end that cannot be built", key("stt.frontend.win_length", 0x7fffffffu), "funasr_nano: fbank"},
      {"odd head width",
       [&](FileDesc &f) {
         // A width of 7 is carried through all attention tensors of both layers, so their shapes
         // stay right for the key and only the oddness is left to refuse.
         f.set(d + "head_dim", 7u);
         for (int l = 0; l < 2; ++l) {
           const std::string p = "dec.layers." + std::to_string(l) + ".attn.";
           // q has 4 heads and k and v have 2 KV heads each, so the output widths become 4 x 7 =
           // 28 for q and 2 x 7 = 14 for k and v.
           for (const char *m : {"q", "k", "v"}) f.tensor(p + m + ".weight")->shape[1] = (m[0] == 'q' ? 4 : 2) * 7;
           // The output projection takes the joined heads of q, again 4 x 7 = 28, while the two
           // norms below work on a single head of 7.
           f.tensor(p + "o.weight")->shape[0] = 28;
           f.tensor(p + "q_norm.weight")->shape[0] = 7;
           f.tensor(p + "k_norm.weight")->shape[0] = 7;
         }
       },
       "decoder head_dim (7) must be even"},
      {"too many layers", key(d + "n_layers", 100000u), "exceed the graphs' capacity"},
      {"token embedding of a type outside the matrix set",
       [](FileDesc &f) { f.tensor("dec.token_embd.weight")->type = GGML_TYPE_IQ4_NL; },
       "dec.token_embd.weight must be a 2-D matrix of a weight type"},
      {"token embedding of the wrong width", [](FileDesc &f) { f.tensor("dec.token_embd.weight")->shape[0] = 30; },
       "dec.token_embd.weight ne[0]=30, expected 32"},
      {"no token embedding", [](FileDesc &f) { f.erase_tensor("dec.token_embd.weight"); },
       "missing tensor \"dec.token_embd.weight\""},
      {"gate and up of different types",
       [](FileDesc &f) { f.tensor("dec.layers.1.ffn.up.weight")->type = GGML_TYPE_F16; },
       "ffn gate/up dtype mismatch at layer 1"},
      {"adaptor block tensor of a wrong shape",
       [](FileDesc &f) { f.tensor("adaptor.blocks.1.ffn.fc2.weight")->shape[0] = 23; }, "adaptor.blocks.1.ffn.fc2"},
      {"missing tp layer tensor", [](FileDesc &f) { f.erase_tensor("enc.tp_encoders.1.attn.fsmn.weight"); },
       "enc.tp_encoders.1.attn.fsmn.weight"},
      {"vocabulary size", key(d + "vocab_size", 400u), "tokenizer vocab"},
      {"no \"system\" piece",
       [](FileDesc &f) {
         // Renaming the piece keeps the vocabulary at its size; removing it would change the token
         // count, which has a check of its own.
         for (std::string &p : f.pieces)
           if (p == "system") p = "sys_tem";
         // The token list is a key of its own, so the changed pieces have to be stored again to
         // reach the file.
         f.set("tokenizer.ggml.tokens", f.pieces);
       },
       "chat-template piece \"system\" not in tokenizer"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the default file each time, so the case's edit is the one difference from a file
    // that loads.
    FileDesc f = tools::build_funasr({});
    c.edit(f);
    // Opened after the edit and before the load, so the captured log belongs to this load alone.
    LogCapture log;
    ModelPtr m;
    // All refusals share this status, so it cannot tell which check fired; the message test below
    // does that. Both are EXPECTs, so one wrong case does not hide the later ones.
    EXPECT_EQ(load(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

}  // namespace
}  // namespace parlivo::test
