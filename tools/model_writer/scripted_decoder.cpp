/*
 * Turns a list of scripted answers into the matrices of a small decoder, then hands them out as
 * named tensors. The builder numbers the end-of-text, trigger and answer tokens first, derives the
 * hidden width from that count, and then fills the embedding, the attention matrices and the
 * feed-forward units. That order matters, because selector codes sit directly after the token
 * codes and the context dimensions after both. The tensor writer expects the same vocabulary size
 * the builder saw, since the embedding was laid out for it.
 */
#include "model_writer/scripted_decoder.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace parlivo::tools {

namespace {

// How much of a selector's code one position adds to the context, and how strongly an
// answer's first piece and a later selector's veto are written.
constexpr float kValue = 0.1f;
// Large because the context it multiplies is small: one selector word among 100 positions leaves
// 0.1 / 100 = 0.001 of its code there before normalisation, and 2000 brings that back to 2.
constexpr float kFirstPiece = 2000.0f;
// With codes of equal size, an earlier selector survives only if it occurs more than 400 times as
// often as a later one: 300 audio rows against one selector word give 300 - 400 < 0.
constexpr float kVeto = 400.0f;

}  // namespace

ScriptedDecoder build_scripted_decoder(const FileDesc &f, const ScriptedDecoderPlan &plan) {
  auto id = [&](const std::string &s) {
    const int32_t i = f.id(s);
    if (i < 0) throw std::invalid_argument("no piece " + s);
    return i;
  };
  // Codes are handed out in order of first use, so end of text is code 0, and a token asked for
  // again keeps its code.
  std::map<int32_t, int> code;  // token -> code
  auto code_of = [&](int32_t t) {
    auto it = code.find(t);
    if (it != code.end()) return it->second;
    const int k = static_cast<int>(code.size());
    code.emplace(t, k);
    return k;
  };
  const int32_t eos = id(plan.eos);
  code_of(eos);
  for (const std::string &t : plan.triggers) code_of(id(t));
  std::set<int32_t> written;
  std::set<std::string> selectors;
  for (const ScriptedAnswer &a : plan.answers) {
    if (!selectors.insert(a.selector).second) throw std::invalid_argument("selector used twice: " + a.selector);
    for (const std::string &p : a.pieces)
      if (!written.insert(code_of(id(p))).second) throw std::invalid_argument("piece used twice: " + p);
  }
  const int n_sel = static_cast<int>(plan.answers.size());
  const int n_codes = static_cast<int>(code.size()) + n_sel;
  // Reads code.size() at each call, so it is valid only once the last code_of has run; from here
  // on lookups use code.at, which cannot grow the map and shift these codes.
  auto selector_code = [&](int j) { return static_cast<int>(code.size()) + j; };
  const int ctx_base = 2 * n_codes;
  ScriptedDecoder d;
  const int round = 32 * (plan.head_dim > 0 ? 1 : plan.heads);
  // For example, 8 token codes and 2 selectors put ctx_base at 20 and need 24 dimensions; with 4
  // heads and no fixed head_dim these round up to 128, which divides evenly into heads of 32.
  const int H = d.hidden = (ctx_base + 2 * n_sel + round - 1) / round * round;
  d.heads = plan.heads;
  d.kv_heads = plan.kv_heads;
  const int head_dim = d.head_dim = plan.head_dim > 0 ? plan.head_dim : H / plan.heads;
  const int KW = plan.kv_heads * head_dim, QW = plan.heads * head_dim;
  if (2 * n_sel > KW) throw std::invalid_argument("too few value dimensions for the selectors");
  const int64_t V = static_cast<int64_t>(f.pieces.size());
  auto put = [](std::vector<float> &m, int64_t width, int64_t row, int k, float s) {
    m[static_cast<size_t>(row * width + 2 * k)] += s;
    m[static_cast<size_t>(row * width + 2 * k + 1)] -= s;
  };
  d.embedding.assign(static_cast<size_t>(H * V), 0.0f);
  d.audio_row.assign(static_cast<size_t>(H), 0.0f);
  for (auto [t, k] : code) put(d.embedding, H, t, k, 1.0f);
  for (int j = 0; j < n_sel; ++j) {
    const std::string &s = plan.answers[static_cast<size_t>(j)].selector;
    if (s.empty()) put(d.audio_row, H, 0, selector_code(j), 1.0f);
    else put(d.embedding, H, id(s), selector_code(j), 1.0f);
  }

  // Layer 0 attention: values copy each selector's code into its context dimensions.
  d.value.assign(static_cast<size_t>(H) * KW, 0.0f);
  d.out.assign(static_cast<size_t>(QW) * H, 0.0f);
  const int group = plan.heads / plan.kv_heads;
  for (int j = 0; j < n_sel; ++j)
    for (int e = 0; e < 2; ++e) {
      const int m = 2 * j + e;  // value dimension
      d.value[static_cast<size_t>(m) * H + 2 * selector_code(j) + e] = kValue;
      // Query heads share key/value heads in groups, and the first query head of the group is
      // read. With head_dim 8 and group 2, value dimension 9 is head 1, offset 1, and arrives at 1
      // * 2 * 8 + 1 = 17.
      const int att = m / head_dim * group * head_dim + m % head_dim;
      d.out[static_cast<size_t>(ctx_base + 2 * j + e) * QW + att] = 1.0f;
    }

  // Feed-forward: one unit per answer, then one per emitted piece.
  std::map<int32_t, int32_t> successor;
  for (const ScriptedAnswer &a : plan.answers) {
    std::vector<int32_t> ids;
    for (const std::string &p : a.pieces) ids.push_back(id(p));
    for (size_t i = 0; i + 1 < ids.size(); ++i) successor[ids[i]] = ids[i + 1];
    // A loop_to beyond the last piece throws from at(). An answer without pieces adds no
    // successor; its opening unit writes end of text itself.
    if (!ids.empty()) successor[ids.back()] = a.loop_to >= 0 ? ids.at(static_cast<size_t>(a.loop_to)) : eos;
  }
  const int n_units = n_sel + static_cast<int>(successor.size());
  const int I = d.intermediate = std::max(plan.min_intermediate, (n_units + 15) / 16 * 16);
  d.gate.assign(static_cast<size_t>(H) * I, 0.0f);
  d.up.assign(d.gate.size(), 0.0f);
  d.down.assign(static_cast<size_t>(I) * H, 0.0f);
  auto read = [&](std::vector<float> &m, int unit, int dim, float w) { m[static_cast<size_t>(unit) * H + dim] += w; };
  // Takes the difference of the pair, so a code of +1 and -1 reads as 2 and an absent one as 0.
  auto read_code = [&](std::vector<float> &m, int unit, int dim_pair, float w) {
    read(m, unit, dim_pair, w);
    read(m, unit, dim_pair + 1, -w);
  };
  auto push = [&](int unit, int to_code, float p) {
    d.down[static_cast<size_t>(2 * to_code) * I + unit] += p;
    d.down[static_cast<size_t>(2 * to_code + 1) * I + unit] -= p;
  };
  int unit = 0;
  for (int j = 0; j < n_sel; ++j, ++unit) {
    const ScriptedAnswer &a = plan.answers[static_cast<size_t>(j)];
    for (const std::string &t : plan.triggers) read_code(d.gate, unit, 2 * code.at(id(t)), 1.0f);
    read_code(d.up, unit, ctx_base + 2 * j, 1.0f);
    for (int later = j + 1; later < n_sel; ++later) read_code(d.up, unit, ctx_base + 2 * later, -kVeto);
    push(unit, code.at(a.pieces.empty() ? eos : id(a.pieces.front())), kFirstPiece);
  }
  // These units follow the opening units, as `unit` carries on from n_sel. Gate and up read the
  // same code, so their product is positive when the token is present, whatever selector is in
  // context.
  for (auto [t, next] : successor) {
    read_code(d.gate, unit, 2 * code.at(t), 1.0f);
    read_code(d.up, unit, 2 * code.at(t), 1.0f);
    push(unit, code.at(next), 1.0f);
    ++unit;
  }
  return d;
}

void add_scripted_decoder_tensors(const TensorAdder &add, const ScriptedDecoder &d, int layers, int64_t vocab,
                                  bool qk_norm) {
  const ggml_type f32 = GGML_TYPE_F32;
  const int64_t H = d.hidden, I = d.intermediate, QW = static_cast<int64_t>(d.heads) * d.head_dim,
                KW = static_cast<int64_t>(d.kv_heads) * d.head_dim;
  add("dec.token_embd.weight", f32, {H, vocab}, values(d.embedding));
  for (int l = 0; l < layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    auto layer0 = [&](const std::vector<float> &m) { return l == 0 ? values(m) : constant(0.0f); };
    add(p + "norm_attn.weight", f32, {H}, constant(1.0f));
    add(p + "norm_ffn.weight", f32, {H}, constant(1.0f));
    add(p + "attn.q.weight", f32, {H, QW}, constant(0.0f));
    add(p + "attn.k.weight", f32, {H, KW}, constant(0.0f));
    add(p + "attn.v.weight", f32, {H, KW}, layer0(d.value));
    add(p + "attn.o.weight", f32, {QW, H}, layer0(d.out));
    if (qk_norm) {
      add(p + "attn.q_norm.weight", f32, {d.head_dim}, constant(1.0f));
      add(p + "attn.k_norm.weight", f32, {d.head_dim}, constant(1.0f));
    }
    add(p + "ffn.gate.weight", f32, {H, I}, layer0(d.gate));
    add(p + "ffn.up.weight", f32, {H, I}, layer0(d.up));
    add(p + "ffn.down.weight", f32, {I, H}, layer0(d.down));
  }
  add("dec.output_norm.weight", f32, {H}, constant(1.0f));
}

}  // namespace parlivo::tools
