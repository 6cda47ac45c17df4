// Loading of sortformer files: the record, the defaults, the role, and the refusals of
// broken files (keys, types, sizes and tensors) with status 4 before ggml sees them.

#include <gtest/gtest.h>

#include <functional>

#include "gguf.h"

#include "sortformer_helper.h"
#include "support/log_capture.h"

namespace sortformer_test {
namespace {

using parlivo::test::LogCapture;
using parlivo::tools::FileDesc;
using parlivo::tools::SortformerDesc;
using parlivo::tools::build_sortformer;
namespace sf = sonaro::sortformer;

// Exercises the diarizer loader with small files built in memory. Each test starts from a
// described file, may edit its keys or tensors, writes it to a temporary directory and loads it.
// Accepted files are checked through the filled-in model record and the public info call; refused
// ones through the status, the null model and the logged message. The last test goes below the
// model loader and hands an opened gguf context to the prefix loader directly. Nothing is shared
// between cases, so an edit in one cannot affect the next.
TEST(SortformerModel, TinyFileLoadsAsDiarizer) {
  struct Case {
    const char *variant;  // null: no key
    const char *expected;
  };
  // An absent key and an empty string both end in the default name, and only a non-empty variant
  // is kept as written.
  for (const Case &c : {Case{nullptr, "diar_streaming_sortformer_4spk-v2.1"},
                        Case{"", "diar_streaming_sortformer_4spk-v2.1"}, Case{"my-diarizer", "my-diarizer"}}) {
    TempDir dir;
    FileDesc f = build_sortformer(SortformerDesc{});
    // Null has to skip the call: setting an empty string would still create the key, which is the
    // second case and not the first.
    if (c.variant != nullptr) f.set("stt.variant", std::string(c.variant));
    ModelPtr m;
    ASSERT_EQ(load(dir, f, m), SONARO_OK);
    const sf::SortformerModel &model = model_of(m);
    EXPECT_EQ(model.variant, c.expected);
    EXPECT_EQ(model.roles, static_cast<uint32_t>(SONARO_ROLE_DIARIZE));
    EXPECT_TRUE(model.features & (1ull << 3));
    EXPECT_FALSE(model.diar.hp.tf_pre_ln);  // the key is absent
    EXPECT_EQ(model.diar.hp.max_speakers, 4);
    EXPECT_EQ(model.diar.head.blocks.size(), 2u);
    EXPECT_EQ(model.diar.weights.blocks.size(), 2u);
    ASSERT_NE(model.diar.weights.blocks[0].bn_scale, nullptr);  // the batch norm is folded
    EXPECT_TRUE(model.frontend.has_value());

    sonaro_diarize_info info;
    sonaro_diarize_info_default(&info);
    // The calls below read fields this call fills, so a failure ends the test here.
    ASSERT_EQ(sonaro_diarize_get_info(m.get(), &info), SONARO_OK);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.n_speakers, 4);
    // No speech role.
    sonaro_session *s = nullptr;
    EXPECT_EQ(sonaro_session_init(m.get(), nullptr, &s), SONARO_ERR_ROLE);
  }
}

// The accepted side of the lower bounds: one speaker loads here, while the refusal test shows that
// zero does not.
TEST(SortformerModel, SmallestShapesLoad) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, parlivo::tools::sortformer_smallest_desc(), m), SONARO_OK);
  EXPECT_EQ(model_of(m).diar.hp.max_speakers, 1);
}

TEST(SortformerModel, BrokenFilesAreRefused) {
  // Every case builds its own file from this unchanged description, so the numbers in the expected
  // messages (16, 32, 4) come from here.
  const SortformerDesc base;  // E 32, tf 16 wide with 4 heads, 4 speakers
  struct Case {
    const char *what;
    // Runs on the finished description. Changing a key therefore leaves the tensors at their old
    // sizes, which is how a key and a tensor are made to disagree.
    std::function<void(FileDesc &)> edit;
    // A piece of text to find in the captured log; several cases give just the part that
    // identifies the refusal.
    const char *message;
  };
  // Captures by value because the returned function runs after this call has ended. The key is
  // kept as a bare pointer, so pass a string literal.
  auto set_i32 = [](const char *key, int32_t v) { return [=](FileDesc &f) { f.set(key, v); }; };
  // Replaces the declared shape of a tensor that must already exist, since the lookup result is
  // dereferenced unchecked. Dimensions are in ggml order, the innermost first.
  auto shape = [](const char *name, std::vector<int64_t> ne) {
    return [=](FileDesc &f) { f.tensor(name)->shape = ne; };
  };
  // Each entry breaks one thing, so its message points to one check. With a width of 16, 5 heads
  // leave a remainder of 1, and 0 heads must be refused before any division by them. 100 mels are
  // 12 times 8 plus 4. Setting 3 speakers is a valid value by itself: it fails later, because the
  // speaker head was built for 4 and its shape no longer matches. The negative variance has a
  // correct shape and is caught by its values.
  const Case cases[] = {
      {"stream key missing", [](FileDesc &f) { f.erase_key("stt.sortformer.stream.fifo_len"); },
       "sortformer: missing KV stt.sortformer.stream.fifo_len"},
      {"text key missing", [](FileDesc &f) { f.erase_key("stt.sortformer.transformer.activation"); },
       "sortformer: missing KV stt.sortformer.transformer.activation"},
      {"integer as text", [](FileDesc &f) { f.set("stt.sortformer.encoder.d_model", std::string("32")); },
       "stt.sortformer.encoder.d_model is not an integer"},
      {"integer as float", [](FileDesc &f) { f.set("stt.sortformer.max_speakers", 4.0f); },
       "stt.sortformer.max_speakers is not an integer"},
      {"text as number", [](FileDesc &f) { f.set("stt.frontend.window", 1u); }, "stt.frontend.window is not a string"},
      {"float as text", [](FileDesc &f) { f.set("stt.frontend.dither", std::string("0")); },
       "stt.frontend.dither is not a float"},
      {"pre-LN transformer", [](FileDesc &f) { f.set("stt.sortformer.transformer.pre_ln", true); },
       "sortformer: pre_ln=true transformer not supported (post-LN only)"},
      {"heads do not divide", set_i32("stt.sortformer.transformer.n_heads", 5),
       "sortformer: tf_d_model 16 not divisible by tf_n_heads 5"},
      {"no transformer heads", set_i32("stt.sortformer.transformer.n_heads", 0),
       "sortformer: tf_d_model 16 not divisible by tf_n_heads 0"},
      {"no speaker", set_i32("stt.sortformer.max_speakers", 0), "must be positive (found 0)"},
      {"no layer", set_i32("stt.sortformer.encoder.n_layers", 0), "must be positive (found 0)"},
      {"negative width", set_i32("stt.sortformer.transformer.d_ff", -16), "must be positive (found -16)"},
      {"negative mels", set_i32("stt.frontend.num_mels", -128), "must be positive (found -128)"},
      {"no frame hop", set_i32("stt.sortformer.frame_hop", 0), "frame_hop (0) and sample_rate (16000)"},
      {"no sample rate", set_i32("stt.frontend.sample_rate", -1), "frame_hop (1280) and sample_rate (-1)"},
      {"subsampling 4", set_i32("stt.sortformer.encoder.subsampling_factor", 4),
       "subsampling_factor 4 is not supported (only 8)"},
      {"mels not of 8", set_i32("stt.frontend.num_mels", 100), "num_mels 100 is not a multiple of 8"},
      {"even kernel", set_i32("stt.sortformer.encoder.conv_kernel", 8), "conv_kernel 8 must be odd"},
      {"encoder heads do not divide", set_i32("stt.sortformer.encoder.n_heads", 5), "d_model 32 not divisible"},
      {"conformer tensor missing", [](FileDesc &f) { f.erase_tensor("enc.blocks.1.attn.linear_v.bias"); },
       "missing conformer tensor enc.blocks.1.attn.linear_v.bias"},
      {"conformer tensor of the wrong shape", shape("enc.blocks.0.ff1.linear1.weight", {32, 65}),
       "\"enc.blocks.0.ff1.linear1.weight\" shape mismatch"},
      {"subsampling output of the wrong width", shape("enc.pre_encode.out.weight", {60, 32}),
       "\"enc.pre_encode.out.weight\" shape mismatch"},
      {"depthwise kernel of the wrong width", shape("enc.blocks.1.conv.depthwise.weight", {7, 1, 32}),
       "\"enc.blocks.1.conv.depthwise.weight\" shape mismatch"},
      {"unused speaker head of the wrong shape", shape("diar.spk_head.weight", {16, 4}),
       "tensor diar.spk_head.weight shape mismatch: have [16,4] want [32,4]"},
      {"head tensor missing", [](FileDesc &f) { f.erase_tensor("diar.fc1.bias"); }, "missing tensor diar.fc1.bias"},
      {"transformer tensor of the wrong shape", shape("tf.blocks.1.ff.in.weight", {16, 16}),
       "tensor tf.blocks.1.ff.in.weight shape mismatch"},
      {"fewer speakers than the head", set_i32("stt.sortformer.max_speakers", 3),
       "tensor diar.single_spk_head.weight shape mismatch"},
      {"negative running variance",
       [](FileDesc &f) { f.tensor("enc.blocks.0.conv.bn.running_var")->fill = parlivo::tools::constant(-1.0f); },
       "running"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FileDesc f = build_sortformer(base);
    c.edit(f);
    // Capturing starts before the load, as the refusal is logged during it.
    LogCapture log;
    ModelPtr m;
    // A non-fatal check, so that a wrong status still lets the log be printed below.
    EXPECT_EQ(load(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(SortformerModel, EmbeddedUnderAPrefix) {
  // The same diarizer with every tensor under "sortformer.", as a parakeet file holds it.
  struct Case {
    // The full name with its prefix, because the tensor is erased after the renaming.
    const char *erase;  // a tensor left out, or null
    int status;
    const char *message;
  };
  // One complete file, then one tensor missing from the encoder and one from the head, so both
  // groups are shown to be looked up, and reported, under the prefix.
  for (const Case &c : {Case{nullptr, 0, nullptr},
                        Case{"sortformer.enc.blocks.1.attn.linear_v.bias", SONARO_ERR_GGUF_LOAD,
                             "missing conformer tensor sortformer.enc.blocks.1.attn.linear_v.bias"},
                        Case{"sortformer.diar.spk_head.bias", SONARO_ERR_GGUF_LOAD,
                             "missing tensor sortformer.diar.spk_head.bias"}}) {
    SCOPED_TRACE(c.erase ? c.erase : "complete");
    TempDir dir;
    FileDesc f = build_sortformer(SortformerDesc{});
    // Only tensors are renamed. The metadata keys keep their plain names, and the loader is still
    // expected to find them.
    for (parlivo::tools::TensorDesc &t : f.tensors) t.name = "sortformer." + t.name;
    if (c.erase != nullptr) f.erase_tensor(c.erase);
    const auto path = dir / "embedded.gguf";
    f.write(path);
    ggml_context *meta = nullptr;
    // The first field asks gguf not to allocate tensor data, so meta receives the tensors' names,
    // types and shapes without their contents.
    gguf_init_params ip{true, &meta};
    gguf_context *g = gguf_init_from_file(path.string().c_str(), ip);
    // Fatal, since everything below needs an open context.
    ASSERT_NE(g, nullptr);
    LogCapture log;
    sf::DiarizerRecord rec;
    // The prefix includes its trailing dot: it is joined to the tensor name as it is, with no
    // separator added.
    EXPECT_EQ(sf::load_with_prefix(g, meta, "sortformer.", rec), c.status);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
    // The record is inspected only after a successful load; after a refusal its contents are not
    // relied on.
    if (c.status == 0) {
      EXPECT_EQ(rec.weights.blocks.size(), 2u);
      EXPECT_EQ(rec.head.blocks.size(), 2u);
      // The tensor found keeps its full name in the file, the prefix included.
      EXPECT_STREQ(ggml_get_name(rec.head.spk_b), "sortformer.diar.spk_head.bias");
      EXPECT_EQ(rec.enc.enc_d_model, 32);
      EXPECT_TRUE(rec.enc.xscaling);
    }
    // A null file context gives an error status instead of a crash. This comes last because it
    // passes the same record again, after the checks on its contents.
    EXPECT_EQ(sf::load_with_prefix(nullptr, meta, "sortformer.", rec), SONARO_ERR_INVALID_ARGUMENT);
    // The two contexts are owned separately: freeing the gguf context does not free the ggml one
    // it created. Tensors held in meta cannot be used after this.
    gguf_free(g);
    ggml_free(meta);
  }
}

}  // namespace
}  // namespace sortformer_test
