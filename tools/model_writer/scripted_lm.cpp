/*
 * Writes the tensors of a scripted decoder whose codes, selector slots and context position were
 * already chosen by the caller. It builds the first layer's attention and feed-forward matrices in
 * memory, with one hidden unit per opening followed by one per successor, and then adds the
 * tensors layer by layer. The embedding comes in ready-made, so its codes must agree with the maps
 * passed beside it.
 */
#include "model_writer/scripted_lm.h"

namespace parlivo::tools {

// Adds rather than assigns, so one row can carry several codes. With width 32, row 2 and code 3, s
// goes to index 70 and -s to index 71.
void put_code(std::vector<float> &m, int64_t width, int64_t r, int k, float s) {
  m[static_cast<size_t>(r * width + 2 * k)] += s;
  m[static_cast<size_t>(r * width + 2 * k + 1)] -= s;
}

// Requires an intermediate width of at least openings plus successors, two value dimensions per
// selector slot, and heads divisible by kv_heads. A token or selector absent from the maps throws
// from at().
void add_scripted_decoder(const TensorAdder &T, const ScriptedLmShape &d, const std::vector<float> &emb,
                          const std::map<int32_t, int> &code, const std::map<std::string, int> &selector_code,
                          const std::map<std::string, int> &selector_slot, int ctx_base,
                          const std::vector<ScriptOpening> &openings, const std::map<int32_t, int32_t> &successor,
                          const ScriptStrengths &strength) {
  const int64_t H = d.hidden, V = d.vocab, I = d.intermediate;
  const int64_t QW = static_cast<int64_t>(d.heads) * d.head_dim, KW = static_cast<int64_t>(d.kv_heads) * d.head_dim;
  // Layer 0 attention: values copy each selector's code into its context dimensions.
  std::vector<float> wv(static_cast<size_t>(H) * KW, 0.0f), wo(static_cast<size_t>(QW) * H, 0.0f);
  const int group = d.heads / d.kv_heads;
  constexpr float kValue = 0.1f;
  for (auto [name, j] : selector_slot) {
    const int k = selector_code.at(name);
    for (int e = 0; e < 2; ++e) {
      const int m = 2 * j + e;  // value dimension
      wv[static_cast<size_t>(m) * H + 2 * k + e] = kValue;
      // The value head maps to the first query head that shares it: with head_dim 8 and group 2,
      // dimension 10 gives qh 2 and att 18.
      const int qh = m / d.head_dim * group;
      const int att = qh * d.head_dim + m % d.head_dim;
      wo[static_cast<size_t>(ctx_base + 2 * j + e) * QW + att] = 1.0f;
    }
  }
  std::vector<float> gate(static_cast<size_t>(H) * I, 0.0f), up(gate.size(), 0.0f), down(static_cast<size_t>(I) * H, 0.0f);
  auto push = [&](int unit, int to_code, float p) {
    down[static_cast<size_t>(2 * to_code) * I + unit] += p;
    down[static_cast<size_t>(2 * to_code + 1) * I + unit] -= p;
  };
  auto read = [&](std::vector<float> &m, int unit, int dim, float w) { m[static_cast<size_t>(unit) * H + dim] += w; };
  int unit = 0;
  for (const ScriptOpening &s : openings) {
    const int j = selector_slot.at(s.selector);
    for (int t : s.trigger_codes) {
      read(gate, unit, 2 * t, 1.0f);
      read(gate, unit, 2 * t + 1, -1.0f);
    }
    const bool is_default = s.selector == "audio";
    read(up, unit, ctx_base + 2 * j, 1.0f);
    read(up, unit, ctx_base + 2 * j + 1, -1.0f);
    // Without later_wins only the default's unit is switched off; selected scripts do not suppress
    // one another.
    for (auto [other, jj] : selector_slot)
      if (strength.later_wins ? jj > j : is_default && other != "audio") {
        read(up, unit, ctx_base + 2 * jj, -strength.off);
        read(up, unit, ctx_base + 2 * jj + 1, strength.off);
      }
    // Pushes add up when openings share a first piece. With the default strengths and the same
    // trigger, a selector in context gives 5000 - 4000 * 1 = 1000 times its context, so the shared
    // piece still rises.
    push(unit, code.at(s.first), is_default ? strength.push_default : strength.push_selected);
    ++unit;
  }
  for (auto [t, next] : successor) {
    read(gate, unit, 2 * code.at(t), 1.0f);
    read(gate, unit, 2 * code.at(t) + 1, -1.0f);
    read(up, unit, 2 * code.at(t), 1.0f);
    read(up, unit, 2 * code.at(t) + 1, -1.0f);
    push(unit, code.at(next), 1.0f);
    ++unit;
  }
  const ggml_type mt = GGML_TYPE_F32;
  T("dec.token_embd.weight", mt, {H, V}, values(emb));
  if (d.output_head) T("dec.output.weight", mt, {H, V}, values(emb));
  for (int l = 0; l < d.layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    const bool first = l == 0;
    T(p + "norm_attn.weight", GGML_TYPE_F32, {H}, constant(1.0f));
    T(p + "norm_ffn.weight", GGML_TYPE_F32, {H}, constant(1.0f));
    T(p + "attn.q.weight", mt, {H, QW}, constant(0.0f));
    T(p + "attn.k.weight", mt, {H, KW}, constant(0.0f));
    T(p + "attn.v.weight", mt, {H, KW}, first ? values(wv) : constant(0.0f));
    T(p + "attn.o.weight", mt, {QW, H}, first ? values(wo) : constant(0.0f));
    if (d.qk_norm) {
      T(p + "attn.q_norm.weight", GGML_TYPE_F32, {d.head_dim}, constant(1.0f));
      T(p + "attn.k_norm.weight", GGML_TYPE_F32, {d.head_dim}, constant(1.0f));
    }
    T(p + "ffn.gate.weight", mt, {H, I}, first ? values(gate) : constant(0.0f));
    T(p + "ffn.up.weight", mt, {H, I}, first ? values(up) : constant(0.0f));
    T(p + "ffn.down.weight", mt, {I, H}, first ? values(down) : constant(0.0f));
  }
  T("dec.output_norm.weight", GGML_TYPE_F32, {H}, constant(1.0f));
}

}  // namespace parlivo::tools
