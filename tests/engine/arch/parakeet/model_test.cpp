// Loading parakeet model files: the records the load fills for every head and option,
// the files it refuses, and the small text and prompt helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "arch/parakeet/model.h"
#include "parakeet_helper.h"
#include "support/log_capture.h"
#include "tokenizer/tokenizer.h"

namespace parlivo::test {
namespace {

using tools::FileDesc;
using tools::ParakeetDesc;
using sonaro::parakeet::ParakeetModel;

// Gives each case a fresh description with the builder's defaults, so that a case lists just what
// it changes.
ParakeetDesc tiny(const std::string &head = "tdt") {
  ParakeetDesc d;
  d.head = head;
  return d;
}

// The cast is unchecked, so the pointer must hold a loaded parakeet model. The reference is valid
// as long as that pointer keeps the model.
const ParakeetModel &model_of(const ModelPtr &m) { return *static_cast<const ParakeetModel *>(m.get()); }

// The voice-activity head's keys and tensors on a file of width 32.
void add_vad(FileDesc &f, float scan_block) {
  f.set("stt.parakeet.vad.hidden", 4u);
  f.set("stt.parakeet.vad.context_kernel", 3u);
  f.set("stt.parakeet.vad.activation", std::string("silu"));
  // Keys and values are matched by position, and the loop below runs over exactly seven; a new
  // setting needs an entry in both arrays and a higher bound.
  const char *keys[] = {"vad.speech_threshold", "vad.min_speech_seconds", "vad.min_gap_seconds",
                        "segmenter.max_segment_seconds", "segmenter.min_segment_seconds",
                        "segmenter.min_pause_seconds", "segmenter.scan_block_seconds"};
  // The maximum segment is 30 s, so a scan block of 30 is the smallest that holds a segment and 29
  // is refused.
  const float values[] = {0.5f, 0.1f, 0.1f, 30.0f, 1.0f, 0.2f, scan_block};
  for (int i = 0; i < 7; ++i) f.set(std::string("stt.parakeet.") + keys[i], values[i]);
  // The list of tensors grows by one record per call, each F32 and filled with 0.1. Loading checks
  // the shapes, so the values need no meaning.
  auto add = [&](const char *name, std::vector<int64_t> shape) {
    f.tensors.push_back({name, GGML_TYPE_F32, std::move(shape), tools::constant(0.1f)});
  };
  // Shapes are in ggml order, with the kernel first: width 1, 32 inputs from the encoder and 4
  // outputs, the hidden size set above.
  add("vad.proj.weight", {1, 32, 4});
  add("vad.proj.bias", {4});
  // The leading 3 has to agree with the context kernel written above, and both 4s with the hidden
  // size.
  add("vad.ctx.weight", {3, 4, 4});
  add("vad.ctx.bias", {4});
  add("vad.out.weight", {1, 4, 1});
  add("vad.out.bias", {1});
}

// The head with one segmenter or head value changed.
std::function<void(FileDesc &)> vad_with(const std::string &key, float value) {
  // The key and value are captured by copy, because the returned function is called long after the
  // arguments are gone.
  return [key, value](FileDesc &f) {
    add_vad(f, 30.0f);
    // Written after the valid set, this value replaces one setting while the others stay
    // acceptable, so a refusal can be traced to it.
    f.set("stt.parakeet." + key, value);
  };
}

TEST(ParakeetLoad, EveryHeadAndOption) {
  TempDir dir;
  // A case acts at three points: on the description before the build, on the finished file, and on
  // the loaded model. The second step can write keys that the builder would not produce by itself.
  struct Case {
    const char *what;
    std::function<void(ParakeetDesc &)> desc;
    std::function<void(FileDesc &)> edit;
    std::function<void(const ParakeetModel &)> check;
  };
  auto none = [](FileDesc &) {};
  const Case cases[] = {
      {"TDT with the full-attention fallback", [](ParakeetDesc &) {}, none,
       [](const ParakeetModel &m) {
         EXPECT_EQ(m.variant, "tdt-0.6b-v2");
         EXPECT_EQ(m.hparams.head_kind, sonaro::parakeet::kHeadTdt);
         // The regular style without length masking turns an unlimited context into 256 on each
         // side; the kestrel case further down keeps -1.
         EXPECT_EQ(m.hparams.att_context_left, 256);
         EXPECT_EQ(m.hparams.att_context_right, 256);
         // The size is checked before the first element is read. A fatal check here leaves this
         // lambda, and the loop goes on with the next case.
         ASSERT_EQ(m.hparams.att_context_size_choices.size(), 1u);
         EXPECT_EQ(m.hparams.att_context_size_choices[0], std::make_pair(256, 256));
         // The joint has one output for each vocabulary entry plus one for each of the five
         // durations, and the blank is the last of the vocabulary entries.
         EXPECT_EQ(m.decoder.n_out, m.decoder.V + 5);
         EXPECT_EQ(m.decoder.blank_id, m.decoder.V - 1);
         EXPECT_EQ(m.decoder.lstm.size(), 2u);
         // Batch normalization needs its running statistics in the graph. The layer-norm case
         // below expects this same field to be null.
         EXPECT_NE(m.weights.blocks[0].bn_scale, nullptr);
         EXPECT_EQ(m.caps.sample_rate, 16000);
         EXPECT_EQ(m.caps.timestamps, SONARO_TIMESTAMPS_TOKEN);
         EXPECT_EQ(m.caps.streaming, 0);
         EXPECT_TRUE(m.features & (1ull << 3));
       }},
      {"RNN-T ignores max_symbols", [](ParakeetDesc &d) { d.head = "rnnt"; },
       [](FileDesc &f) { f.set("stt.parakeet.tdt.max_symbols", 3u); },
       [](const ParakeetModel &m) {
         // The file says 3, but the key belongs to the TDT head, so an RNN-T model keeps the
         // default of 10.
         EXPECT_EQ(m.hparams.max_symbols, 10);
         // Without durations the joint has no outputs beyond the vocabulary.
         EXPECT_EQ(m.decoder.n_out, m.decoder.V);
         EXPECT_TRUE(m.decoder.durations.empty());
       }},
      {"CTC without predictor keys", [](ParakeetDesc &d) { d.head = "ctc"; }, none,
       [](const ParakeetModel &m) {
         // The classes are the tokenizer's pieces and one blank. The blank is the last class, so
         // its index equals the number of real tokens.
         EXPECT_EQ(m.hparams.ctc_classes, static_cast<int32_t>(m.tok.pieces.size()) + 1);
         EXPECT_EQ(m.decoder.blank_id, m.hparams.ctc_classes - 1);
         EXPECT_EQ(m.decoder.n_tokens, m.decoder.blank_id);
         EXPECT_EQ(m.hparams.max_symbols, 0);
       }},
      {"layer-norm convolution without running statistics and biases",
       [](ParakeetDesc &d) {
         d.conv_norm = "layer_norm";
         d.use_bias = false;
       },
       none,
       [](const ParakeetModel &m) {
         EXPECT_EQ(m.hparams.conv_norm_type, 1);
         // There are no running statistics to prepare, so the context that would hold them is not
         // created.
         EXPECT_EQ(m.bn_ctx, nullptr);
         EXPECT_EQ(m.weights.blocks[0].bn_scale, nullptr);
         EXPECT_EQ(m.weights.blocks[0].ff1_linear1_b, nullptr);
       }},
      {"chunked_limited RNN-T with a causal convolution and fixed features streams",
       [](ParakeetDesc &d) {
         d.head = "rnnt";
         d.att_style = "chunked_limited";
         d.att_left = 70;
         d.att_right = 1;
         // A causal convolution puts its whole reach on the left. The two contexts must add up to
         // the kernel minus one, so the right one becomes 0.
         d.conv_left = d.conv_kernel - 1;
         d.conv_right = 0;
         d.normalize = "none";
       },
       none,
       [](const ParakeetModel &m) {
         EXPECT_EQ(m.hparams.att_context_style, sonaro::parakeet::kStyleChunkedLimited);
         EXPECT_EQ(m.caps.streaming, 1);
       }},
      {"chunked_limited TDT gets the streaming capability of its style",
       [](ParakeetDesc &d) {
         // Neither the convolution nor the normalization is changed here, unlike in the case
         // before, and the capability is still expected: it follows the attention style.
         d.att_style = "chunked_limited";
         d.att_left = 70;
         d.att_right = 1;
       },
       none, [](const ParakeetModel &m) { EXPECT_EQ(m.caps.streaming, 1); }},
      {"chunked_limited CTC with a left context of 5 over chunks of 2",
       [](ParakeetDesc &d) {
         d.head = "ctc";
         d.att_style = "chunked_limited";
         // A right context of 1 gives chunks of 2 frames, and 5 is not a multiple of 2. The load
         // must keep the value as written and not round it to whole chunks.
         d.att_left = 5;
         d.att_right = 1;
       },
       none,
       [](const ParakeetModel &m) {
         EXPECT_EQ(m.hparams.att_context_left, 5);
         EXPECT_EQ(m.hparams.att_context_right, 1);
         EXPECT_EQ(m.caps.streaming, 1);
       }},
      {"chunked_limited RNN-T without left context streams with an empty attention cache",
       [](ParakeetDesc &d) {
         d.head = "rnnt";
         d.att_style = "chunked_limited";
         d.att_left = 0;
         d.att_right = 1;
         d.conv_left = d.conv_kernel - 1;
         d.conv_right = 0;
         d.normalize = "none";
       },
       none, [](const ParakeetModel &m) { EXPECT_EQ(m.caps.streaming, 1); }},
      {"chunked_limited RNN-T with per-feature statistics gets the streaming capability",
       [](ParakeetDesc &d) {
         // The normalization is left at the builder's default, in contrast to the earlier
         // streaming case that sets it to none.
         d.head = "rnnt";
         d.att_style = "chunked_limited";
         d.att_left = 70;
         d.att_right = 1;
         d.conv_left = d.conv_kernel - 1;
         d.conv_right = 0;
       },
       none, [](const ParakeetModel &m) { EXPECT_EQ(m.caps.streaming, 1); }},
      {"chunked_limited_with_rc with its window menus gets the streaming capability",
       [](ParakeetDesc &d) {
         d.head = "ctc";
         d.att_style = "chunked_limited_with_rc";
         d.att_left = 70;
         d.att_right = 1;
         // This style refuses to load with empty menus, and the contexts set above are not a
         // substitute for them.
         d.chunk_left_menu = {0, 70};
         d.chunk_chunk_menu = {1, 2};
         d.chunk_right_menu = {0, 1};
       },
       none, [](const ParakeetModel &m) { EXPECT_EQ(m.caps.streaming, 1); }},
      {"kestrel masking keeps unlimited contexts", [](ParakeetDesc &) {},
       [](FileDesc &f) { f.set("stt.parakeet.encoder.length_masking", std::string("kestrel")); },
       [](const ParakeetModel &m) {
         // The two masking flags are separate, and the kestrel value must set the first without
         // the second.
         EXPECT_TRUE(m.hparams.length_masking);
         EXPECT_FALSE(m.hparams.length_masking_transformers);
         EXPECT_EQ(m.hparams.att_context_left, -1);
         EXPECT_EQ(m.hparams.att_context_size_choices[0], std::make_pair(-1, -1));
       }},
      {"prompt adapter and speaker kernels",
       [](ParakeetDesc &d) {
         // The dictionary may name fewer locales than there are prompts. Its indices 1 and 2 just
         // have to lie in the range from 0 to 2.
         d.num_prompts = 3;
         d.prompt_locales = {"en-US", "ro-RO"};
         d.prompt_indices = {1, 2};
         d.spk_kernel = true;
         d.bg_spk_kernel = true;
       },
       none,
       [](const ParakeetModel &m) {
         EXPECT_TRUE(m.hparams.has_prompt);
         EXPECT_NE(m.weights.prompt_w0, nullptr);
         ASSERT_EQ(m.weights.spk_kernels.size(), 1u);
         // The background kernel is optional within an entry, so its presence is recorded per
         // layer entry and not for the whole model.
         EXPECT_TRUE(m.weights.spk_kernels[0].has_bg);
       }},
      {"prompt count 0 needs no dictionary", [](ParakeetDesc &) {},
       [](FileDesc &f) { f.set("stt.parakeet.prompt.num_prompts", 0u); },
       [](const ParakeetModel &m) { EXPECT_FALSE(m.hparams.has_prompt); }},
      {"empty speaker-kernel list", [](ParakeetDesc &) {},
       [](FileDesc &f) { f.set("stt.parakeet.encoder.spk_kernel_layers", std::vector<int32_t>{}); },
       [](const ParakeetModel &m) { EXPECT_FALSE(m.hparams.has_spk_kernel); }},
      {"voice-activity head with scan block equal to the segment", [](ParakeetDesc &) {},
       [](FileDesc &f) { add_vad(f, 30.0f); },
       [](const ParakeetModel &m) {
         EXPECT_TRUE(m.hparams.has_vad);
         EXPECT_TRUE(m.features & (1ull << 2));
         // At 16 kHz the 30 s maximum is 480,000 samples. A recording of exactly that length still
         // runs in one piece, and one more sample makes it long-form.
         EXPECT_FALSE(sonaro::parakeet::longform_applies(m, 480000));
         EXPECT_TRUE(sonaro::parakeet::longform_applies(m, 480001));
       }},
      {"the smallest shapes (the fuzz seed)", [](ParakeetDesc &d) { d = tools::parakeet_smallest_desc(); }, none,
       [](const ParakeetModel &m) {
         EXPECT_EQ(m.hparams.enc_d_model, 8);
         EXPECT_TRUE(m.hparams.has_vad);
       }},
      {"variant and an embedded diarizer flag that is false", [](ParakeetDesc &) {},
       [](FileDesc &f) {
         // Setting the key on the finished file replaces the variant that the first case sees by
         // default.
         f.set("stt.variant", std::string("ctc-1.1b"));
         f.set("stt.parakeet.diarizer.embedded", false);
       },
       [](const ParakeetModel &m) {
         EXPECT_EQ(m.variant, "ctc-1.1b");
         EXPECT_FALSE(m.diarizer_embedded);
         // The key is present but false, so the feature bit must follow the value and not the mere
         // presence of the key.
         EXPECT_FALSE(m.features & (1ull << 6));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ParakeetDesc d = tiny();
    c.desc(d);
    FileDesc f = tools::build_parakeet(d);
    // The edit comes after the build and before the file is written by the load helper, which is
    // the last point where keys and tensors can still change.
    c.edit(f);
    ModelPtr m;
    // A failed load ends the whole test, because the check below would dereference a null model.
    ASSERT_EQ(load_parakeet(dir, f, m), SONARO_OK);
    c.check(model_of(m));
  }
}

TEST(ParakeetLoad, RefusesBadFilesWithAMessage) {
  TempDir dir;
  // The message is a fragment to look for in the log. Every case returns the same status, so the
  // fragment is what tells one refusal from another.
  struct Case {
    const char *what;
    std::string head;
    std::function<void(FileDesc &)> edit;
    const char *message;
  };
  const std::string e = "stt.parakeet.encoder.";
  // The type of the value is part of the test: max_symbols as 3u is accepted elsewhere, while
  // int32_t{3} is refused for its type. Writing a plain 3 in a case can therefore change which
  // check it reaches.
  auto set = [](std::string key, tools::KeyValue v) { return [key, v](FileDesc &f) { f.set(key, v); }; };
  // This changes the keys alone and leaves the tensors in the shapes of the regular style.
  // Refusals of the settings come before the tensor checks; with valid contexts of 70 and 1, the
  // subsampling output is what fails.
  auto chunked = [e](int32_t l, int32_t r) {
    return [e, l, r](FileDesc &f) {
      f.set(e + "att_context_style", std::string("chunked_limited"));
      f.set(e + "att_context_left", l);
      f.set(e + "att_context_right", r);
    };
  };
  // Each case starts from a file that loads and spoils one thing, so that the expected check is
  // the one that stops it. Where two settings depend on each other, the second is moved too: the
  // 0.5 s scan block needs a shorter maximum segment, or the rule about blocks shorter than
  // segments could refuse the file first.
  const Case cases[] = {
      {"choices of odd length", "tdt", set(e + "att_context_size_choices", std::vector<int32_t>{1, 2, 3}),
       "has odd length 3"},
      {"empty choices", "tdt", set(e + "att_context_size_choices", std::vector<int32_t>{}), "has odd length 0"},
      {"choices without contexts", "tdt", set(e + "att_context_size_choices", std::vector<int32_t>{4, 4}),
       "GGUF is inconsistent"},
      {"choices of another type", "tdt", set(e + "att_context_size_choices", std::string("x")),
       "att_context_size_choices has wrong type"},
      {"chunk menu of another type", "tdt", set(e + "att_chunk_left_choices", 3u), "att_chunk_left_choices has wrong type"},
      {"chunked_limited_with_rc without menus", "tdt", set(e + "att_context_style", std::string("chunked_limited_with_rc")),
       "requires non-empty att_chunk"},
      {"unknown style", "tdt", set(e + "att_context_style", std::string("causal")), "unsupported att_context_style"},
      {"chunked_limited with a negative right context", "tdt", chunked(70, -1), "non-negative attention contexts"},
      {"chunked_limited with a negative left context", "tdt", chunked(-1, 1), "non-negative attention contexts"},
      {"chunked_limited with a negative menu pair", "tdt",
       [chunked, e](FileDesc &f) {
         // The contexts themselves are valid, so the refusal has to come from the second pair of
         // the menu, -1 and 0.
         chunked(70, 1)(f);
         f.set(e + "att_context_size_choices", std::vector<int32_t>{70, 1, -1, 0});
       },
       "non-negative attention contexts"},
      {"convolution contexts not summing to kernel - 1", "tdt",
       [e](FileDesc &f) {
         // The sum of 6 would suit a kernel of 7 and not the one in the file.
         f.set(e + "conv_context_left", int32_t{4});
         f.set(e + "conv_context_right", int32_t{2});
       },
       "must sum to conv_kernel - 1"},
      {"even kernel", "tdt", set(e + "conv_kernel", 8u), "encoder conv_kernel (8) must be odd"},
      {"sample rate other than 16000", "tdt", set("stt.frontend.sample_rate", 8000u), "sample_rate 8000"},
      {"unknown conv norm", "tdt", set(e + "conv_norm_type", std::string("group_norm")), "unsupported conv_norm_type"},
      {"unknown head", "tdt", set("stt.parakeet.head_kind", std::string("las")), "unsupported head_kind"},
      {"heads that do not divide the width", "tdt", set(e + "n_heads", 5u), "not divisible by n_heads"},
      {"a zero encoder size", "tdt", set(e + "d_ff", 0u), "encoder hparams must be positive"},
      {"TDT without durations", "tdt", [](FileDesc &f) { f.erase_key("stt.parakeet.tdt.durations"); },
       "\"stt.parakeet.tdt.durations\" missing or wrong type"},
      {"TDT with empty durations", "tdt", set("stt.parakeet.tdt.durations", std::vector<int32_t>{}),
       "durations must be non-empty"},
      {"durations unlike the extra outputs", "tdt", set("stt.parakeet.tdt.durations", std::vector<int32_t>{0, 1}),
       "durations length (2) must equal"},
      {"negative duration", "tdt", set("stt.parakeet.tdt.durations", std::vector<int32_t>{0, 1, -2, 3, 4}),
       "contains negative value -2"},
      {"max_symbols of another type", "tdt", set("stt.parakeet.tdt.max_symbols", int32_t{3}),
       "\"stt.parakeet.tdt.max_symbols\" has wrong type"},
      {"RNN-T with extra outputs", "rnnt", set("stt.parakeet.joint.num_extra_outputs", 2u),
       "requires joint.num_extra_outputs=0 (got 2)"},
      {"global budget without TDT", "rnnt", set("stt.parakeet.tdt.symbol_budget", std::string("global")),
       "symbol_budget=global requires a TDT head"},
      {"unknown budget", "tdt", set("stt.parakeet.tdt.symbol_budget", std::string("x")), "unsupported tdt.symbol_budget"},
      {"unknown joint activation", "tdt", set("stt.parakeet.joint.activation", std::string("gelu")),
       "unsupported joint activation"},
      {"predictor vocabulary of one", "tdt", set("stt.parakeet.predictor.vocab", 1u), "predictor hparams must be positive"},
      {"prompt without locales", "tdt", set("stt.parakeet.prompt.num_prompts", 2u), "prompt.hidden\" missing"},
      {"prompt index out of range", "tdt",
       [](FileDesc &f) {
         // All the prompt keys are present and well typed, which lets the load get as far as the
         // range check. With 2 prompts the valid indices are 0 and 1, so 2 is the first one
         // outside.
         f.set("stt.parakeet.prompt.num_prompts", 2u);
         f.set("stt.parakeet.prompt.hidden", 4u);
         f.set("stt.parakeet.prompt.field", std::string("lang"));
         f.set("stt.parakeet.prompt.activation", std::string("relu"));
         f.set("stt.parakeet.prompt.dictionary.locales", std::vector<std::string>{"en-US"});
         f.set("stt.parakeet.prompt.dictionary.indices", std::vector<int32_t>{2});
       },
       "prompt dictionary index 2 out of range [0, 2)"},
      {"speaker kernel without its type", "tdt", set(e + "spk_kernel_layers", std::vector<int32_t>{0}),
       "spk_kernel_type\" missing"},
      {"speaker kernel on layer 3", "tdt",
       [e](FileDesc &f) {
         // Layer 0 is supported and listed first, so the check must go through the whole list to
         // find the 3.
         f.set(e + "spk_kernel_layers", std::vector<int32_t>{0, 3});
         f.set(e + "spk_kernel_type", std::string("ff"));
       },
       "spk_kernel_layers entry 3 unsupported"},
      {"length masking with chunked attention", "tdt",
       [chunked, e](FileDesc &f) {
         // Each setting is valid by itself; the combination is what the load refuses, since
         // masking needs the regular attention style.
         chunked(70, 1)(f);
         f.set(e + "length_masking", std::string("kestrel"));
       },
       "require regular attention"},
      {"unknown length masking", "tdt", set(e + "length_masking", std::string("x")), "unsupported encoder.length_masking"},
      {"scan block shorter than a segment", "tdt", [](FileDesc &f) { add_vad(f, 29.0f); },
       "unsupported vad/segmenter config"},
      {"pauses of no length", "tdt", vad_with("segmenter.min_pause_seconds", 0.0f), "min_pause_seconds must be above 0"},
      {"negative pauses", "tdt", vad_with("segmenter.min_pause_seconds", -0.5f), "min_pause_seconds must be above 0"},
      {"negative minimum segment", "tdt", vad_with("segmenter.min_segment_seconds", -1.0f),
       "min_segment_seconds must not be negative"},
      {"scan blocks under a second", "tdt",
       [](FileDesc &f) {
         add_vad(f, 0.5f);
         // The maximum of 0.4 s fits in the 0.5 s block and the minimum of 0 fits below the
         // maximum, which leaves the one-second floor as the rule that is broken.
         f.set("stt.parakeet.segmenter.max_segment_seconds", 0.4f);
         f.set("stt.parakeet.segmenter.min_segment_seconds", 0.0f);
       },
       "scan_block_seconds 0.5 must be at least 1 s"},
      {"scan blocks beyond 32 bits of samples", "tdt", [](FileDesc &f) { add_vad(f, 200000.0f); },
       "must be at least 1 s and fit 2147483647 samples"},
      {"a maximum segment under one sample", "tdt",
       [](FileDesc &f) {
         add_vad(f, 1.0f);
         // At 16 kHz, 0.00001 s is 0.16 of a sample, which would give pieces of no samples. The
         // minimum drops to 0 to stay below it.
         f.set("stt.parakeet.segmenter.max_segment_seconds", 1e-5f);
         f.set("stt.parakeet.segmenter.min_segment_seconds", 0.0f);
       },
       "shorter than one sample"},
      {"a threshold that is not a number", "tdt", vad_with("vad.speech_threshold", std::nanf("")),
       "vad.speech_threshold is not a finite number"},
      {"an infinite scan block", "tdt", vad_with("segmenter.scan_block_seconds", INFINITY),
       "scan_block_seconds is not a finite number"},
      {"window longer than the frame", "tdt", set("stt.frontend.win_length", 1024u), "win_length (1024) > n_fft (512)"},
      {"n_fft not a power of two", "tdt", set("stt.frontend.n_fft", 400u), "must be a power of 2"},
      {"periodic window", "tdt", set("stt.frontend.window", std::string("hann_periodic")), "unsupported frontend window"},
      {"unknown normalisation", "tdt", set("stt.frontend.normalize", std::string("global")),
       "unsupported frontend normalize"},
      {"mel band upside down", "tdt", set("stt.frontend.f_min", 9000.0f), "mel band invalid"},
      {"missing running variance", "tdt", [](FileDesc &f) { f.erase_tensor("enc.blocks.0.conv.bn.running_var"); },
       "enc.blocks.0.conv.bn.running_var"},
      {"negative running variance", "tdt",
       [](FileDesc &f) { f.tensor("enc.blocks.1.conv.bn.running_var")->fill = tools::constant(-1.0f); },
       "is not a variance"},
      {"position bias of F16", "tdt", [](FileDesc &f) { f.tensor("enc.blocks.0.attn.pos_bias_u")->type = GGML_TYPE_F16; },
       "enc.blocks.0.attn.pos_bias_u"},
      {"subsampling output for the regular style under chunked attention", "tdt", chunked(70, 1),
       "enc.pre_encode.out.weight"},
      {"CTC head of one class", "ctc",
       [](FileDesc &f) {
         // Weight and bias shrink together, because a mismatch between them would be reported as a
         // shape error instead of the class count.
         f.tensor("head.ctc.weight")->shape = {1, 32, 1};
         f.tensor("head.ctc.bias")->shape = {1};
       },
       "vocab+1 (=1) must be > 1"},
      {"CTC head without weight", "ctc", [](FileDesc &f) { f.erase_tensor("head.ctc.weight"); },
       "missing tensor \"head.ctc.weight\""},
      {"CTC head with more classes than pieces", "ctc",
       [](FileDesc &f) {
         // The head should have one class more than the tokenizer has pieces. Six more still makes
         // a consistent weight and bias, so the comparison with the tokenizer has to catch it.
         const int64_t v = static_cast<int64_t>(f.pieces.size()) + 6;
         f.tensor("head.ctc.weight")->shape = {1, 32, v};
         f.tensor("head.ctc.bias")->shape = {v};
       },
       "tokenizer has"},
      {"joint output of the wrong size", "tdt", [](FileDesc &f) { f.tensor("joint.out.weight")->shape[1] += 1; },
       "joint.out.weight"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The file is built anew for each case, so that no edit carries over to the next one.
    FileDesc f = tools::build_parakeet(tiny(c.head));
    c.edit(f);
    // A capture per case keeps a message from an earlier refusal from satisfying this one.
    LogCapture log;
    ModelPtr m;
    // These checks are not fatal, so one wrong refusal does not hide the cases after it.
    EXPECT_EQ(load_parakeet(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(ParakeetText, PromptIdsHiddenTokensAndSpaces) {
  // The helper reads just these parameters, so they are filled in by hand and no model file is
  // needed. The indices 4 and 7 differ from the list positions 0 and 1, which shows that the
  // mapped index is returned and not the position.
  sonaro::parakeet::ParakeetHParams hp;
  hp.has_prompt = true;
  hp.prompt_locales = {"en-US", "ro-RO"};
  hp.prompt_indices = {4, 7};
  struct PromptCase {
    const char *language;
    int32_t auto_id;
    int expected;
  };
  // A locale must match exactly, case included, so "en" and "EN-us" give -1. With no language the
  // automatic index is used when there is one, here 2; without it, null and the empty string both
  // fall back to 4, the index of the first locale.
  for (const PromptCase &c : {PromptCase{"ro-RO", -1, 7}, PromptCase{"en", -1, -1}, PromptCase{"EN-us", -1, -1},
                              PromptCase{nullptr, 2, 2}, PromptCase{"", -1, 4}, PromptCase{nullptr, -1, 4}}) {
    hp.prompt_auto_id = c.auto_id;
    // Streaming a null char pointer is undefined, hence the substitute word in the failure
    // message.
    EXPECT_EQ(sonaro::parakeet::prompt_id(hp, c.language), c.expected) << (c.language ? c.language : "null");
  }
  // Without a prompt adapter even a listed locale gives -1, although the dictionary is still
  // filled.
  hp.has_prompt = false;
  EXPECT_EQ(sonaro::parakeet::prompt_id(hp, "en-US"), -1);

  TempDir dir;
  ParakeetDesc d = tiny("ctc");
  // These pieces sit close to the form of a language tag on both sides of the rule, and they must
  // be in the tokenizer because the check below works on token ids.
  d.extra_pieces = {"<en-US>", "<en>", "<eng-Latn>", "<x-ABCD>", "<en-US5>"};
  ModelPtr m;
  ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(d), m), SONARO_OK);
  const sonaro::Tokenizer &tok = model_of(m).tok;
  // A linear search through the tokenizer's own lookup, so the id found is the one the code under
  // test will resolve. A piece that is absent gives -1.
  auto id = [&](const std::string &p) {
    for (size_t i = 0; i < tok.pieces.size(); ++i)
      if (tok.id_to_piece(static_cast<int32_t>(i)) == p) return static_cast<int>(i);
    return -1;
  };
  // A tag with a region or script, such as <en-US> or <eng-Latn>, is hidden. The bare <en>, the
  // one-letter <x-ABCD> and <en-US5> with its trailing digit remain visible, and <unk> is hidden
  // although it is no language tag.
  for (auto [piece, hidden] : std::vector<std::pair<std::string, bool>>{
           {"<en-US>", true}, {"<en>", false}, {"<eng-Latn>", true}, {"<x-ABCD>", false}, {"<en-US5>", false},
           {"<unk>", true}}) {
    // An id of -1 must not reach the check below, so a missing piece ends the test.
    ASSERT_GE(id(piece), 0) << piece;
    EXPECT_EQ(sonaro::parakeet::is_hidden_token(tok, id(piece)), hidden) << piece;
  }
  // Runs of spaces shrink to one and vanish at both ends, so a text of spaces alone becomes empty.
  // Tabs are kept as they are, even two in a row.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"  a   b  ", "a b"}, {"", ""}, {"    ", ""}, {"a\t\tb", "a\t\tb"}}) {
    // The cleaning works in place, so it gets a copy and the input stays available for the failure
    // message.
    std::string t = in;
    sonaro::parakeet::clean_text(t);
    EXPECT_EQ(t, out) << "[" << in << "]";
  }
}

}  // namespace
}  // namespace parlivo::test
