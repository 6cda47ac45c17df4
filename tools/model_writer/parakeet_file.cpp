/*
 * Turns a ParakeetDesc into a FileDesc, the in-memory list of metadata keys and tensors for one
 * model file. build_parakeet fixes the vocabulary first, because the blank's id and the width of
 * the output layers are counted from it, then describes the encoder and one head, CTC or
 * transducer. Prompt, voice-activity and speaker parts follow when asked for. Weights are seeded
 * noise or, in the scripted variants, set by hand so that the result can be predicted. The
 * scripted loudness subsampling overwrites encoder tensors, so it has to come after they have been
 * added. The preset functions only fill in a description.
 */
#include "model_writer/parakeet_file.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace parlivo::tools {

namespace {

// Mel bins left after three halvings; with the channel count they set the input width of the
// subsampling's output layer. Without `causal`, 80 mels give 79 / 2 = 39, then 19, then 9, and 10
// with the final 1. With it they give 80 / 2 = 40, 41 / 2 = 20, 21 / 2 = 10, and 11.
int subsampled_bins(int mels, bool causal) {
  const int c = causal ? 1 : 0;
  return (c + (c + (mels + c - 1) / 2) / 2) / 2 + 1;
}

// Predictor and joint whose greedy path spells the script: the predictor's hidden
// unit k is on after the k-th distinct piece, the joint's unit k passes it on and one
// more unit is on before any piece; each unit's outputs favour the next piece (or
// blank) and its duration.
void add_scripted_head(FileDesc &f, const ParakeetDesc &d, int V) {
  const TransducerScript &s = d.script;
  std::map<int32_t, int> code;
  std::vector<int32_t> ids;
  for (const std::string &p : s.pieces) {
    const int32_t id = f.id(p);
    // A hidden unit has one successor, so a repeated piece would need two different next tokens
    // from the same state.
    if (code.count(id) != 0) throw std::invalid_argument("a scripted piece occurs twice: " + p);
    // The right side is evaluated before the entry is created (C++17 order), so pieces are
    // numbered from 0, in step with their positions in `ids`.
    code[id] = static_cast<int>(code.size());
    ids.push_back(id);
  }
  const int n = static_cast<int>(ids.size());
  // With no pieces H stays 1, which avoids zero-sized tensors, and the joint has the start unit
  // alone. Two pieces give H = 2, J = 3 and start = 2.
  const int H = std::max(n, 1), J = n + 1, start = n;
  const bool tdt = d.head == "tdt";
  const int E = tdt ? static_cast<int>(d.durations.size()) : 0, Nout = V + E, blank = V - 1;
  // The joint scores positions in the duration list, not the durations themselves: with {0, 2, 4}
  // a duration of 2 is output V + 1.
  auto duration_index = [&](int value) {
    const auto it = std::find(d.durations.begin(), d.durations.end(), value);
    if (it == d.durations.end()) throw std::invalid_argument("a scripted duration is not in the list");
    return static_cast<int>(it - d.durations.begin());
  };
  // Tokens outside the script, blank included, keep an all-zero row and so turn no hidden unit on.
  std::vector<float> embed(static_cast<size_t>(V) * H, 0.0f);
  for (auto [id, k] : code) embed[static_cast<size_t>(id) * H + k] = 1.0f;
  // One layer: the cell gate copies the input, the input and output gates are open,
  // the forget gate shut; later layers pass the hidden vector on the same way.
  for (int l = 0; l < d.pred_layers; ++l) {
    // Wh stays zero and the forget gate is shut, so the hidden vector depends on the last token
    // alone and not on the ones before it.
    std::vector<float> wx(static_cast<size_t>(4) * H * H, 0.0f), wh(wx.size(), 0.0f), b(static_cast<size_t>(4) * H);
    for (int j = 0; j < H; ++j) {
      // Blocks of H rows stand for input gate, forget gate, cell and output gate, in the order of
      // the biases below. An input of 1 gives tanh(3) = 0.995 in the cell and about tanh(0.995) =
      // 0.76 in the hidden unit. A second layer gets tanh(2.28) = 0.98 and puts out about 0.75, so
      // the signal does not fade with more layers.
      wx[static_cast<size_t>(2 * H + j) * H + j] = 3.0f;
      b[j] = 10.0f;
      b[H + j] = -10.0f;
      b[2 * H + j] = 0.0f;
      b[3 * H + j] = 10.0f;
    }
    const std::string p = "pred.lstm." + std::to_string(l) + ".";
    f.tensors.push_back({p + "Wx", GGML_TYPE_F32, {H, 4 * H}, values(wx)});
    f.tensors.push_back({p + "Wh", GGML_TYPE_F32, {H, 4 * H}, values(wh)});
    f.tensors.push_back({p + "bias", GGML_TYPE_F32, {4 * H}, values(b)});
  }
  std::vector<float> pred_w(static_cast<size_t>(J) * H, 0.0f), pred_b(static_cast<size_t>(J), 0.0f);
  for (int k = 0; k < n; ++k) pred_w[static_cast<size_t>(k) * H + k] = 10.0f;
  // The start unit stands at 1 while the hidden units are all off. Once a piece is on it falls to
  // about 1 - 7.6 = -6.6, which relu cuts to zero, while that piece's own unit is near 7.6.
  for (int j = 0; j < H; ++j) pred_w[static_cast<size_t>(start) * H + j] = -10.0f;
  pred_b[static_cast<size_t>(start)] = 1.0f;
  std::vector<float> out_w(static_cast<size_t>(Nout) * J, 0.0f);
  auto favour = [&](int unit, int token, int duration) {
    // With relu a favoured output scores about 4 * 7.6 = 30 from a piece's unit, or 4 from the
    // start unit, against 0 for the others, so the greedy choice is never a tie.
    out_w[static_cast<size_t>(token) * J + unit] = 4.0f;
    if (tdt) out_w[static_cast<size_t>(V + duration_index(duration)) * J + unit] = 4.0f;
  };
  // Pieces without a listed duration advance one frame. For a TDT head 1 must then be in the
  // duration list, or duration_index throws.
  const auto dur = [&](int i) { return tdt && i < static_cast<int>(s.durations.size()) ? s.durations[i] : 1; };
  favour(start, n > 0 ? ids[0] : blank, n > 0 ? dur(0) : s.blank_duration);
  for (int i = 0; i < n; ++i) {
    // With pieces a and b the start unit favours a, unit 0 favours b, and unit 1, the last,
    // favours blank or the piece at loop_to. Blank does not advance a transducer's predictor, so
    // once the last unit favours it, blank repeats to the end. loop_to must be below n, as it
    // indexes `ids` directly.
    const bool last = i + 1 == n;
    if (!last) favour(i, ids[i + 1], dur(i + 1));
    else if (s.loop_to >= 0) favour(i, ids[s.loop_to], dur(s.loop_to));
    else favour(i, blank, s.blank_duration);
  }
  f.tensors.push_back({"pred.embed.weight", GGML_TYPE_F32, {H, V}, values(embed)});
  f.tensors.push_back({"joint.enc.weight", GGML_TYPE_F32, {d.enc_d, J}, constant(0.0f)});
  f.tensors.push_back({"joint.enc.bias", GGML_TYPE_F32, {J}, constant(0.0f)});
  f.tensors.push_back({"joint.pred.weight", GGML_TYPE_F32, {H, J}, values(pred_w)});
  f.tensors.push_back({"joint.pred.bias", GGML_TYPE_F32, {J}, values(pred_b)});
  f.tensors.push_back({"joint.out.weight", GGML_TYPE_F32, {J, Nout}, values(out_w)});
  f.tensors.push_back({"joint.out.bias", GGML_TYPE_F32, {Nout}, constant(0.0f)});
  // These sizes follow from the script; pred_hidden and joint_hidden play no part here.
  f.set("stt.parakeet.predictor.hidden", static_cast<uint32_t>(H));
  f.set("stt.parakeet.joint.hidden", static_cast<uint32_t>(J));
}

// Swaps shape and contents but keeps the type the tensor was added with, so a replaced weight is
// stored in the same format as before. The tensor has to exist already: an unknown name throws
// instead of adding one.
void replace_tensor(FileDesc &f, const std::string &name, std::vector<int64_t> shape, std::vector<float> data) {
  for (TensorDesc &t : f.tensors)
    if (t.name == name) {
      t.shape = std::move(shape);
      t.fill = values(std::move(data));
      return;
    }
  throw std::invalid_argument("no tensor " + name);
}

// A subsampling that measures loudness: the first convolution averages 3 x 3 log-mel
// values and keeps what lies above a floor just over silence's level, the later
// stages pass that on, and the output averages it over frequency and channels.
void script_loudness_subsampling(FileDesc &f, const ParakeetDesc &d, int bins) {
  const int64_t Ch = d.sub_channels, D = d.enc_d;
  const std::string pe = "enc.pre_encode.";
  replace_tensor(f, pe + "conv.0.weight", {3, 3, 1, Ch}, std::vector<float>(static_cast<size_t>(9 * Ch), 1.0f / 9));
  // Weights of 1/9 take the mean of nine values and the bias adds 12, so a mean log-mel of -9
  // comes out as 3, while one below -12 turns negative and is cut off.
  replace_tensor(f, pe + "conv.0.bias", {Ch}, std::vector<float>(static_cast<size_t>(Ch), 12.0f));
  // Stages 2 and 5 hold one 3 x 3 kernel per channel; the stages right after them, 3 and 6, mix
  // channels with 1 x 1 kernels.
  for (int i : {2, 5}) {
    std::vector<float> dw(static_cast<size_t>(9 * Ch), 0.0f), pw(static_cast<size_t>(Ch * Ch), 0.0f);
    for (int64_t c = 0; c < Ch; ++c) {
      // Index 4 is the centre of the nine taps, and the identity matrix in `pw` keeps the channels
      // apart, so the values that the subsampling keeps pass through unchanged.
      dw[static_cast<size_t>(c * 9 + 4)] = 1.0f;
      pw[static_cast<size_t>(c * Ch + c)] = 1.0f;
    }
    const std::string a = pe + "conv." + std::to_string(i) + ".", b = pe + "conv." + std::to_string(i + 1) + ".";
    replace_tensor(f, a + "weight", {3, 3, 1, Ch}, dw);
    replace_tensor(f, a + "bias", {Ch}, std::vector<float>(static_cast<size_t>(Ch), 0.0f));
    replace_tensor(f, b + "weight", {1, 1, Ch, Ch}, pw);
    replace_tensor(f, b + "bias", {Ch}, std::vector<float>(static_cast<size_t>(Ch), 0.0f));
  }
  // `bins` must be the frequency count the encoder was built with. For 256 channels and 16 bins
  // each output sums 4096 values times 1/4096, so all D units carry the same mean.
  const int64_t in = Ch * bins;
  replace_tensor(f, pe + "out.weight", {in, D}, std::vector<float>(static_cast<size_t>(in * D), 1.0f / in));
  replace_tensor(f, pe + "out.bias", {D}, std::vector<float>(static_cast<size_t>(D), 0.0f));
}

// Writes the voice-activity and segmenter keys and three convolutions: D to H units, a K-wide
// context over the H units, then H units to one score. The scripted path also rewrites the
// encoder's subsampling, so it works only once add_encoder_tensors has run.
void add_vad(FileDesc &f, const ParakeetDesc &d, const TensorAdder &T, int bins) {
  const std::string c = "stt.parakeet.";
  const int64_t D = d.enc_d, H = d.vad_hidden, K = d.vad_kernel;
  f.set(c + "vad.hidden", static_cast<uint32_t>(H));
  f.set(c + "vad.context_kernel", static_cast<uint32_t>(K));
  f.set(c + "vad.activation", std::string("silu"));
  f.set(c + "vad.speech_threshold", d.speech_threshold);
  f.set(c + "vad.min_speech_seconds", d.min_speech_seconds);
  f.set(c + "vad.min_gap_seconds", d.min_gap_seconds);
  f.set(c + "segmenter.max_segment_seconds", d.max_segment_seconds);
  f.set(c + "segmenter.min_segment_seconds", d.min_segment_seconds);
  f.set(c + "segmenter.min_pause_seconds", d.min_pause_seconds);
  f.set(c + "segmenter.scan_block_seconds", d.scan_block_seconds);
  if (!d.scripted_vad) {
    T("vad.proj.weight", d.conv_type, {1, D, H}, T.random("vad.proj", d.weight_scale * 4.0f / std::sqrt(float(D))));
    T.vector("vad.proj.bias", H, 0.05f);
    // The scale is divided by the square root of the number of inputs summed, here K * H, so the
    // size of the sums hardly depends on the chosen widths.
    T("vad.ctx.weight", d.conv_type, {K, H, H}, T.random("vad.ctx", 1.0f / std::sqrt(float(K * H))));
    T.vector("vad.ctx.bias", H, 0.05f);
    T("vad.out.weight", d.conv_type, {1, H, 1}, T.random("vad.out", 2.0f / std::sqrt(float(H))));
    T.vector("vad.out.bias", 1, 0.05f);
    return;
  }
  script_loudness_subsampling(f, d, bins);
  // Per-feature normalisation would remove the recording's absolute level, which the fixed floor
  // in the first convolution is measured against.
  f.set("stt.frontend.normalize", std::string("none"));
  // Every unit carries the loudness (four times over); the context keeps each unit's
  // own value at the centre tap; the output is sure of speech above a loudness of 1.
  std::vector<float> ctx(static_cast<size_t>(K * H * H), 0.0f);
  // The layout is tap, then input unit, then output unit, so (j * H + j) * K is where unit j's
  // kernel on itself begins and K / 2 is its centre: tap 4 for K = 9.
  for (int64_t j = 0; j < H; ++j) ctx[static_cast<size_t>((j * H + j) * K + K / 2)] = 1.0f;
  f.tensors.push_back({"vad.proj.weight", GGML_TYPE_F32, {1, D, H}, constant(4.0f / D)});
  f.tensors.push_back({"vad.proj.bias", GGML_TYPE_F32, {H}, constant(0.0f)});
  f.tensors.push_back({"vad.ctx.weight", GGML_TYPE_F32, {K, H, H}, values(ctx)});
  f.tensors.push_back({"vad.ctx.bias", GGML_TYPE_F32, {H}, constant(0.0f)});
  // Weights of 8 / H average the units and multiply by 8, whatever H is. Silence gives 0 in each
  // unit and leaves the bias of -4, a sigmoid of about 0.018, far below the default threshold of
  // 0.5.
  f.tensors.push_back({"vad.out.weight", GGML_TYPE_F32, {1, H, 1}, constant(8.0f / H)});
  f.tensors.push_back({"vad.out.bias", GGML_TYPE_F32, {1}, constant(-4.0f)});
}

}  // namespace

FileDesc build_parakeet(const ParakeetDesc &d) {
  FileDesc f;
  VocabularyBuilder vocab{f, {}};
  // Added first so that it gets id 0, the value written below as unknown_token_id.
  vocab.add("<unk>", 2);
  vocab.add("\xE2\x96\x81", 1);
  std::vector<std::string> text = d.extra_pieces;
  // The script's pieces must be in the vocabulary before add_scripted_head looks up their ids.
  text.insert(text.end(), d.script.pieces.begin(), d.script.pieces.end());
  vocab.add_text(text, d.vocab_size);
  // Counted only once add_text has finished. With 1024 pieces V is 1025 and the blank's id 1024;
  // the head tensors and predictor.vocab depend on it.
  const int pieces = static_cast<int>(f.pieces.size());
  const int V = pieces + 1;  // the blank follows the pieces
  const bool causal = d.att_style == "chunked_limited";
  const std::string c = "stt.parakeet.";
  f.set("general.architecture", std::string("parakeet"));
  f.set("tokenizer.ggml.model", std::string("unigram"));
  f.set("tokenizer.ggml.tokens", f.pieces);
  f.set("tokenizer.ggml.token_type", vocab.types);
  f.set("tokenizer.ggml.unknown_token_id", 0u);
  EncoderShape enc{d.enc_layers, d.enc_d, d.enc_heads, d.enc_ff, d.conv_kernel, d.sub_channels,
                   d.matrix_type, d.conv_type, d.seed,  d.weight_scale};
  // Only chunked_limited counts as causal here. chunked_limited_with_rc keeps the symmetric count,
  // so 80 mels give 11 bins for the first style and 10 for the second.
  enc.freq_bins = subsampled_bins(d.num_mels, causal);
  enc.biases = d.use_bias;
  enc.batch_norm = d.conv_norm == "batch_norm";
  set_encoder_keys(f, c, enc, 5000);
  f.set(c + "encoder.use_bias", d.use_bias);
  f.set(c + "encoder.xscaling", d.xscaling);
  if (d.att_style != "regular") f.set(c + "encoder.att_context_style", d.att_style);
  // The two values are written together: a left context of 70 with the right one at -1 writes
  // both, the -1 included.
  if (d.att_left != -1 || d.att_right != -1) {
    f.set(c + "encoder.att_context_left", static_cast<int32_t>(d.att_left));
    f.set(c + "encoder.att_context_right", static_cast<int32_t>(d.att_right));
  }
  if (d.conv_norm != "batch_norm") f.set(c + "encoder.conv_norm_type", d.conv_norm);
  if (!d.att_menu.empty()) {
    std::vector<int32_t> flat;
    // Pairs are laid end to end: {70, 13} and {70, 6} become 70, 13, 70, 6.
    for (const auto &[l, r] : d.att_menu) flat.insert(flat.end(), {l, r});
    f.set(c + "encoder.att_context_size_choices", flat);
  }
  if (!d.chunk_left_menu.empty()) f.set(c + "encoder.att_chunk_left_choices", d.chunk_left_menu);
  if (!d.chunk_chunk_menu.empty()) f.set(c + "encoder.att_chunk_chunk_choices", d.chunk_chunk_menu);
  if (!d.chunk_right_menu.empty()) f.set(c + "encoder.att_chunk_right_choices", d.chunk_right_menu);
  // Zero is a real context, as on the right of a causal convolution, so a negative value marks an
  // absent key.
  if (d.conv_left >= 0) f.set(c + "encoder.conv_context_left", static_cast<int32_t>(d.conv_left));
  if (d.conv_right >= 0) f.set(c + "encoder.conv_context_right", static_cast<int32_t>(d.conv_right));
  if (d.pre_encode_cache >= 0)
    f.set(c + "encoder.streaming.pre_encode_cache_size", static_cast<int32_t>(d.pre_encode_cache));
  if (d.drop_extra >= 0) f.set(c + "encoder.streaming.drop_extra_pre_encoded", static_cast<int32_t>(d.drop_extra));
  if (d.sampling_first >= 0)
    f.set(c + "encoder.streaming.sampling_frames_first", static_cast<int32_t>(d.sampling_first));
  f.set(c + "head_kind", d.head);
  set_frontend_keys(f);
  f.set("stt.frontend.num_mels", static_cast<uint32_t>(d.num_mels));
  if (!d.normalize.empty()) f.set("stt.frontend.normalize", d.normalize);
  add_encoder_tensors(f, enc);
  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  const int64_t D = d.enc_d;
  if (d.head == "ctc") {
    T("head.ctc.weight", d.matrix_type, {1, D, V}, T.random("ctc", d.weight_scale * 3.0f / std::sqrt(float(D))));
    T.vector("head.ctc.bias", V, 0.05f);
  } else {
    const bool tdt = d.head == "tdt";
    // An RNN-T head has no duration outputs, so E is 0 and the joint is exactly V wide. TDT
    // duration scores follow the V token scores.
    const int E = tdt ? static_cast<int>(d.durations.size()) : 0;
    f.set(c + "predictor.n_layers", static_cast<uint32_t>(d.pred_layers));
    f.set(c + "predictor.vocab", static_cast<uint32_t>(V));
    f.set(c + "joint.num_extra_outputs", static_cast<uint32_t>(E));
    f.set(c + "joint.activation", d.activation);
    if (tdt) {
      f.set(c + "tdt.durations", std::vector<int32_t>(d.durations.begin(), d.durations.end()));
      f.set(c + "tdt.max_symbols", static_cast<uint32_t>(d.max_symbols));
    }
    if (!d.symbol_budget.empty()) f.set(c + "tdt.symbol_budget", d.symbol_budget);
    if (d.scripted) {
      add_scripted_head(f, d, V);
    } else {
      const int64_t Hp = d.pred_hidden, Hj = d.joint_hidden;
      f.set(c + "predictor.hidden", static_cast<uint32_t>(Hp));
      f.set(c + "joint.hidden", static_cast<uint32_t>(Hj));
      T("pred.embed.weight", d.matrix_type, {Hp, V}, T.random("embed", 1.0f));
      for (int l = 0; l < d.pred_layers; ++l) {
        const std::string p = "pred.lstm." + std::to_string(l) + ".";
        // The rows of the three gates and the cell are stacked in one matrix, hence 4 * Hp, with
        // the shape add_scripted_head fills by hand.
        T.matrix(p + "Wx", Hp, 4 * Hp);
        T.matrix(p + "Wh", Hp, 4 * Hp);
        T.vector(p + "bias", 4 * Hp, 0.1f);
      }
      T.matrix("joint.enc.weight", D, Hj);
      T.vector("joint.enc.bias", Hj, 0.05f);
      T.matrix("joint.pred.weight", Hp, Hj);
      T.vector("joint.pred.bias", Hj, 0.05f);
      T.matrix("joint.out.weight", Hj, V + E);
      const Filler base = T.random("joint.out.bias", 0.05f);
      const float blank_bias = d.blank_bias, zero_bias = d.zero_duration_bias;
      // The filler is stored with the tensor's description and can run after this function has
      // returned, so it captures its values by copy.
      T("joint.out.bias", GGML_TYPE_F32, {V + E}, [base, V, E, blank_bias, zero_bias](std::vector<float> &v) {
        base(v);
        // V - 1 is the blank and V the first duration score, so the zero-duration bias needs 0 to
        // come first in `durations`, as it does by default. For an RNN-T head the vector ends at V
        // - 1 and the second addition is skipped.
        v[static_cast<size_t>(V - 1)] += blank_bias;
        if (E > 0) v[static_cast<size_t>(V)] += zero_bias;
      });
    }
  }
  if (d.num_prompts > 0) {
    f.set(c + "prompt.num_prompts", static_cast<uint32_t>(d.num_prompts));
    f.set(c + "prompt.hidden", static_cast<uint32_t>(d.prompt_hidden));
    f.set(c + "prompt.field", std::string("target_lang"));
    f.set(c + "prompt.activation", std::string("relu"));
    f.set(c + "prompt.dictionary.locales", d.prompt_locales);
    f.set(c + "prompt.dictionary.indices", d.prompt_indices);
    if (d.prompt_auto_id >= 0) f.set(c + "prompt.auto_id", static_cast<uint32_t>(d.prompt_auto_id));
    // The adapter takes an encoder vector plus one extra input per prompt and returns to width D:
    // 32 units and 4 prompts make an input of 36.
    T.matrix("prompt.mlp.0.weight", D + d.num_prompts, d.prompt_hidden);
    T.vector("prompt.mlp.0.bias", d.prompt_hidden, 0.05f);
    T.matrix("prompt.mlp.2.weight", d.prompt_hidden, D);
    T.vector("prompt.mlp.2.bias", D, 0.05f);
  }
  if (d.vad_hidden > 0) add_vad(f, d, T, enc.freq_bins);
  // The background kernel comes only on top of the speaker kernel: bg_spk_kernel without
  // spk_kernel writes nothing.
  if (d.spk_kernel) {
    f.set(c + "encoder.spk_kernel_layers", std::vector<int32_t>{0});
    f.set(c + "encoder.spk_kernel_type", std::string("ff"));
    if (d.bg_spk_kernel) f.set(c + "encoder.add_bg_spk_kernel", true);
    for (const char *k : d.bg_spk_kernel ? std::vector<const char *>{"enc.spk_kernel.0.", "enc.bg_spk_kernel.0."}
                                         : std::vector<const char *>{"enc.spk_kernel.0."}) {
      T.matrix(std::string(k) + "0.weight", D, D);
      T.vector(std::string(k) + "0.bias", D, 0.05f);
      T.matrix(std::string(k) + "3.weight", D, D);
      T.vector(std::string(k) + "3.bias", D, 0.05f);
    }
  }
  return f;
}

ParakeetDesc parakeet_smallest_desc() {
  ParakeetDesc d;
  d.enc_layers = 1;
  d.enc_d = 8;
  d.enc_heads = 2;
  d.enc_ff = 8;
  d.conv_kernel = 3;
  d.sub_channels = 2;
  // Eight mels end as a single frequency bin: 7 / 2 = 3, then 1, then 0, plus 1.
  d.num_mels = 8;
  d.pred_hidden = 4;
  d.pred_layers = 1;
  d.joint_hidden = 4;
  d.vad_hidden = 1;
  d.vad_kernel = 1;
  return d;
}

ParakeetDesc parakeet_tdt_0_6b_v2_desc() {
  ParakeetDesc d;
  d.enc_layers = 24;
  d.enc_d = 1024;
  d.enc_heads = 8;
  d.enc_ff = 4096;
  d.conv_kernel = 9;
  d.sub_channels = 256;
  d.num_mels = 128;
  d.use_bias = true;
  d.xscaling = false;
  d.pred_hidden = 640;
  d.pred_layers = 2;
  d.joint_hidden = 640;
  d.durations = {0, 1, 2, 3, 4};
  // With the blank and the five durations the joint has 1024 + 1 + 5 = 1030 outputs.
  d.vocab_size = 1024;
  // Every token moves on at least one frame: at most one token a frame.
  d.zero_duration_bias = -3.0f;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  return d;
}

ParakeetDesc parakeet_tdt_0_6b_v2_vad_desc() {
  // `scripted` stays false, so the transducer keeps its seeded weights. The encoder is affected,
  // though: its subsampling now passes on loudness alone, the same value in all 1024 units.
  ParakeetDesc d = parakeet_tdt_0_6b_v2_desc();
  d.vad_hidden = 256;
  d.vad_kernel = 9;
  // Random weights would hear speech everywhere or nowhere: this head hears loudness,
  // so the pieces follow the recording's pauses.
  d.scripted_vad = true;
  return d;
}

}  // namespace parlivo::tools

namespace parlivo::tools {

ParakeetDesc parakeet_streaming_desc(bool buffered) {
  ParakeetDesc d;
  d.head = "rnnt";
  d.enc_layers = 17;
  d.enc_d = 512;
  d.enc_heads = 8;
  d.enc_ff = 2048;
  d.conv_kernel = 9;
  d.sub_channels = 256;
  d.num_mels = 80;
  d.use_bias = true;
  d.xscaling = false;
  d.pred_hidden = 640;
  d.pred_layers = 1;
  d.joint_hidden = 640;
  d.vocab_size = 1024;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  // Per-feature statistics are taken over a whole recording, which a stream does not have yet.
  d.normalize = "none";
  // Adding 2 to the blank's logit multiplies its odds against any other token by e^2, about 7.4,
  // so fewer tokens are emitted.
  d.blank_bias = 2.0f;
  if (buffered) {
    d.att_style = "chunked_limited_with_rc";
    d.att_left = 70;
    d.att_right = 13;
    d.chunk_left_menu = {0, 70};
    d.chunk_chunk_menu = {1, 2, 6, 13};
    d.chunk_right_menu = {0, 13};
  } else {
    d.att_style = "chunked_limited";
    d.att_left = 70;
    d.att_right = 13;
    d.att_menu = {{70, 13}, {70, 6}, {70, 1}, {70, 0}};
    // A causal convolution with kernel 9 looks back 9 - 1 = 8 frames and none ahead.
    d.conv_left = 8;
    d.conv_right = 0;
  }
  return d;
}

}  // namespace parlivo::tools
