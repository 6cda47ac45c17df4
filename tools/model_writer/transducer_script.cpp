#include "model_writer/transducer_script.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace parlivo::tools {

// Predictor and joint whose greedy path spells the script: the predictor's hidden
// unit k is on after the k-th distinct piece, the joint's unit k passes it on and one
// more unit is on before any piece; each unit's outputs favour the next piece (or
// blank) and its duration.
TransducerWidths add_scripted_transducer(FileDesc &f, const TransducerScript &s, int V, int enc_d, int pred_layers,
                                         const std::vector<int> *durations) {
  std::map<int32_t, int> code;
  std::vector<int32_t> ids;
  for (const std::string &p : s.pieces) {
    const int32_t id = f.id(p);
    if (code.count(id) != 0) throw std::invalid_argument("a scripted piece occurs twice: " + p);
    code[id] = static_cast<int>(code.size());
    ids.push_back(id);
  }
  const int n = static_cast<int>(ids.size());
  const int H = std::max(n, 1), J = n + 1, start = n;
  const bool tdt = durations != nullptr;
  const int E = tdt ? static_cast<int>(durations->size()) : 0, Nout = V + E, blank = V - 1;
  auto duration_index = [&](int value) {
    const auto it = std::find(durations->begin(), durations->end(), value);
    if (it == durations->end()) throw std::invalid_argument("a scripted duration is not in the list");
    return static_cast<int>(it - durations->begin());
  };
  std::vector<float> embed(static_cast<size_t>(V) * H, 0.0f);
  for (auto [id, k] : code) embed[static_cast<size_t>(id) * H + k] = 1.0f;
  // One layer: the cell gate copies the input, the input and output gates are open,
  // the forget gate shut; later layers pass the hidden vector on the same way.
  for (int l = 0; l < pred_layers; ++l) {
    std::vector<float> wx(static_cast<size_t>(4) * H * H, 0.0f), wh(wx.size(), 0.0f), b(static_cast<size_t>(4) * H);
    for (int j = 0; j < H; ++j) {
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
  for (int j = 0; j < H; ++j) pred_w[static_cast<size_t>(start) * H + j] = -10.0f;
  pred_b[static_cast<size_t>(start)] = 1.0f;
  std::vector<float> out_w(static_cast<size_t>(Nout) * J, 0.0f);
  auto favour = [&](int unit, int token, int duration) {
    out_w[static_cast<size_t>(token) * J + unit] = 4.0f;
    if (tdt) out_w[static_cast<size_t>(V + duration_index(duration)) * J + unit] = 4.0f;
  };
  const auto dur = [&](int i) { return tdt && i < static_cast<int>(s.durations.size()) ? s.durations[i] : 1; };
  favour(start, n > 0 ? ids[0] : blank, n > 0 ? dur(0) : s.blank_duration);
  for (int i = 0; i < n; ++i) {
    const bool last = i + 1 == n;
    if (!last) favour(i, ids[i + 1], dur(i + 1));
    else if (s.loop_to >= 0) favour(i, ids[s.loop_to], dur(s.loop_to));
    else favour(i, blank, s.blank_duration);
  }
  f.tensors.push_back({"pred.embed.weight", GGML_TYPE_F32, {H, V}, values(embed)});
  f.tensors.push_back({"joint.enc.weight", GGML_TYPE_F32, {enc_d, J}, constant(0.0f)});
  f.tensors.push_back({"joint.enc.bias", GGML_TYPE_F32, {J}, constant(0.0f)});
  f.tensors.push_back({"joint.pred.weight", GGML_TYPE_F32, {H, J}, values(pred_w)});
  f.tensors.push_back({"joint.pred.bias", GGML_TYPE_F32, {J}, values(pred_b)});
  f.tensors.push_back({"joint.out.weight", GGML_TYPE_F32, {J, Nout}, values(out_w)});
  f.tensors.push_back({"joint.out.bias", GGML_TYPE_F32, {Nout}, constant(0.0f)});
  return {H, J};
}


}  // namespace parlivo::tools
