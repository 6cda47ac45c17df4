/*
 * Builds the tiny whisper model as an editable LegacyFile in memory and turns it into the bytes of
 * the legacy format. standard_file fills header, filterbank, vocabulary and tensors from Options;
 * a test may then change a field or a record, and write_file puts the outcome of bytes() on disk.
 * Weights come from draw, seeded by the tensor's name, so the order of the tensors does not change
 * their values, while a new name or kSeed does and then the fixture no longer fits.
 */
#include "indep_legacy_model_helper.h"

#include <cmath>
#include <cstring>
#include <fstream>

#include "ggml.h"
#include "support/temp_dir.h"

namespace whisper_legacy_indep {

const Fixture &fixture() {
  return parlivo::test::fixture_once("tests/engine/arch/whisper/fixtures/whisper_legacy_indep.fix");
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string text(const std::string &name) { return parlivo::test::fixture_text(fixture(), name); }

namespace {

// FNV-1a: xor first, then multiply, wrapping modulo 2^64. The loop variable is unsigned so that
// bytes above 127 are not sign-extended into the upper bits of the hash.
uint64_t fnv1a64(const std::string &s) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

constexpr int32_t kAudioPos = 1500, kE = 8, kEH = 2, kTextPos = 40, kD = 8, kDH = 2, kFreq = 201;

// Writes i in base 26 with a as the digit 0, so different ids give different pieces: 1 is " b", 25
// is " z", 26 is " ba". Id 0 is empty, which makes a record with a length and no body.
std::string piece(int i) {
  if (i == 0) return "";
  std::string s;
  int n = i;
  while (true) {
    s.insert(s.begin(), static_cast<char>('a' + n % 26));
    n /= 26;
    if (n == 0) break;
  }
  return " " + s;
}

struct Row {
  std::string name;
  std::vector<int32_t> ne;
  double scale;
  double offset;
};

// Lists the tensors in file order, with ne[0] varying fastest. The refusal tests pick records by
// position (2 is encoder.conv1.bias, 3 is encoder.conv2.weight, the last is decoder.ln.bias), so
// reordering breaks them. Two layers on each side give 89 rows.
std::vector<Row> table(int32_t n_vocab, int32_t n_audio_layer, int32_t n_text_layer, int32_t n_mels) {
  std::vector<Row> t;
  auto add = [&](const std::string &name, std::vector<int32_t> ne, double scale, double offset = 0.0) {
    t.push_back({name, std::move(ne), scale, offset});
  };
  add("encoder.positional_embedding", {kE, kAudioPos}, 0.5);
  add("encoder.conv1.weight", {3, n_mels, kE}, 1.5 / std::sqrt(3.0 * n_mels));
  add("encoder.conv1.bias", {1, kE}, 0.1);
  add("encoder.conv2.weight", {3, kE, kE}, 1.5 / std::sqrt(3.0 * kE));
  add("encoder.conv2.bias", {1, kE}, 0.1);
  for (int l = 0; l < n_audio_layer; ++l) {
    const std::string b = "encoder.blocks." + std::to_string(l) + ".";
    add(b + "attn_ln.weight", {kE}, 0.1, 1.0);
    add(b + "attn_ln.bias", {kE}, 0.1);
    for (const char *nm : {"query", "key", "value", "out"}) {
      add(b + "attn." + nm + ".weight", {kE, kE}, 1.5 / std::sqrt(static_cast<double>(kE)));
      // Whisper's key projection has no bias; a row for one would be an extra tensor, which the
      // loader refuses.
      if (std::string(nm) != "key") add(b + "attn." + nm + ".bias", {kE}, 0.1);
    }
    add(b + "mlp_ln.weight", {kE}, 0.1, 1.0);
    add(b + "mlp_ln.bias", {kE}, 0.1);
    add(b + "mlp.0.weight", {kE, 4 * kE}, 1.5 / std::sqrt(static_cast<double>(kE)));
    add(b + "mlp.0.bias", {4 * kE}, 0.1);
    add(b + "mlp.2.weight", {4 * kE, kE}, 1.5 / std::sqrt(4.0 * kE));
    add(b + "mlp.2.bias", {kE}, 0.1);
  }
  add("encoder.ln_post.weight", {kE}, 0.1, 1.0);
  add("encoder.ln_post.bias", {kE}, 0.1);
  add("decoder.positional_embedding", {kD, kTextPos}, 100.0);
  add("decoder.token_embedding.weight", {kD, n_vocab}, 24.0);
  for (int l = 0; l < n_text_layer; ++l) {
    const std::string b = "decoder.blocks." + std::to_string(l) + ".";
    for (auto [lnn, att] : {std::pair<const char *, const char *>{"attn_ln", "attn"}, {"cross_attn_ln", "cross_attn"}}) {
      add(b + lnn + ".weight", {kD}, 0.1, 1.0);
      add(b + lnn + ".bias", {kD}, 0.1);
      for (const char *nm : {"query", "key", "value", "out"}) {
        add(b + att + "." + nm + ".weight", {kD, kD}, 1.5 / std::sqrt(static_cast<double>(kD)));
        if (std::string(nm) != "key") add(b + att + "." + nm + ".bias", {kD}, 0.1);
      }
    }
    add(b + "mlp_ln.weight", {kD}, 0.1, 1.0);
    add(b + "mlp_ln.bias", {kD}, 0.1);
    add(b + "mlp.0.weight", {kD, 4 * kD}, 1.5 / std::sqrt(static_cast<double>(kD)));
    add(b + "mlp.0.bias", {4 * kD}, 0.1);
    add(b + "mlp.2.weight", {4 * kD, kD}, 1.5 / std::sqrt(4.0 * kD));
    add(b + "mlp.2.bias", {kD}, 0.1);
  }
  add("decoder.ln.weight", {kD}, 0.1, 1.0);
  add("decoder.ln.bias", {kD}, 0.1);
  return t;
}

template <class T>
void put(std::vector<uint8_t> &out, T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.insert(out.end(), b, b + sizeof(T));
}

}  // namespace

// splitmix64, started from the name's hash xor kSeed. The top 53 bits times 2^-53 lie in [0, 1)
// and are then stretched to [-1, 1): a z >> 11 of 2^52 gives 0.5 and then 0. A shorter draw is a
// prefix of a longer one under the same name.
std::vector<double> draw(const std::string &name, size_t count) {
  uint64_t s = fnv1a64(name) ^ kSeed;
  std::vector<double> v(count);
  for (size_t i = 0; i < count; ++i) {
    s += 0x9E3779B97F4A7C15ull;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    v[i] = (static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0)) * 2.0 - 1.0;
  }
  return v;
}

std::vector<float> recording(const std::string &name, size_t n) {
  std::vector<double> v = draw(name, n);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double env = static_cast<double>(i % 4000) / 4000.0;
    out[i] = static_cast<float>(0.25 * v[i] * env);
  }
  return out;
}

// Repeats base with the odd copies at half level: for a base of 16000 samples, sample 16001 is
// base[1] * 0.5. base must not be empty, since its size is the divisor.
std::vector<float> long_recording(const std::vector<float> &base, size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const float x = base[i % base.size()];
    out[i] = ((i / base.size()) % 2 == 1) ? x * 0.5f : x;
  }
  return out;
}

Tensor f32_tensor(const std::string &name, std::vector<int32_t> ne, const std::vector<float> &v) {
  Tensor t;
  t.name = name;
  t.ttype = 0;
  t.ne = std::move(ne);
  t.payload.resize(v.size() * 4);
  std::memcpy(t.payload.data(), v.data(), t.payload.size());
  return t;
}

LegacyFile standard_file(const Options &o) {
  LegacyFile f;
  f.hparams = {o.n_vocab, kAudioPos, kE, kEH, o.n_audio_layer, kTextPos, kD, kDH, o.n_text_layer, o.n_mels, 0};
  f.n_mel = o.n_mels;
  f.filter_n_fft = kFreq;
  {
    std::vector<double> u = draw("mel_filters", static_cast<size_t>(o.n_mels) * kFreq);
    f.filterbank.assign(u.size(), 0.0f);
    for (int m = 0; m < o.n_mels; ++m) {
      // Filter m covers up to 12 bins from 2m: filter 79 has bins 158 to 169. With 128 mels,
      // filter 100 keeps bin 200 alone and 101 to 127 stay zero, as they would start past the last
      // bin.
      const int lo = 2 * m, hi = std::min(kFreq, lo + 12);
      for (int k = lo; k < hi; ++k)
        f.filterbank[static_cast<size_t>(m) * kFreq + k] = static_cast<float>(std::fabs(u[static_cast<size_t>(m) * kFreq + k]) * 0.02);
    }
  }
  for (int i = 0; i < 50257; ++i) f.vocab.push_back(piece(i));

  // Embedding rows from sot to just below tb are drawn at a quarter of the scale, 6 instead of 24.
  // The last 1501 ids are the timestamps, so 51865 gives a tb of 50364.
  const bool multi = o.n_vocab != 51864;
  const int32_t sot = multi ? 50258 : 50257;
  const int32_t tb = multi ? o.n_vocab - 1501 : 50363;
  std::vector<float> script_col;
  if (!o.script.empty()) {
    std::vector<float> pairs = values("script." + o.script);
    // The first value fills the whole column, then pairs of id and value overwrite single rows:
    // {d, 7, v} sets row 7 to v and leaves d elsewhere. at() throws for an id beyond n_vocab.
    script_col.assign(static_cast<size_t>(o.n_vocab), pairs.at(0));
    for (size_t i = 1; i + 1 < pairs.size(); i += 2) script_col.at(static_cast<size_t>(pairs[i])) = pairs[i + 1];
  }
  for (const Row &r : table(o.n_vocab, o.n_audio_layer, o.n_text_layer, o.n_mels)) {
    size_t n = 1;
    for (int32_t e : r.ne) n *= static_cast<size_t>(e);
    std::vector<double> u = draw(r.name, n);
    std::vector<float> v(n);
    if (r.name == "decoder.token_embedding.weight") {
      const size_t width = static_cast<size_t>(r.ne[0]);
      for (size_t i = 0; i < n; ++i) {
        const int64_t row = static_cast<int64_t>(i / width);
        const double s = (row >= sot && row < tb) ? r.scale * 0.25 : r.scale;
        v[i] = static_cast<float>(r.offset + u[i] * s);
      }
      if (!script_col.empty())
        for (size_t row = 0; row < script_col.size(); ++row) v[row * width] = script_col[row];
    } else {
      for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(r.offset + r.scale * u[i]);
    }
    // A zero norm weight and a bias of (1, 0, ...) turn the last decoder state into that unit
    // vector whatever came before, so its product with the embedding rows is their column 0: the
    // script, at each step.
    if (!script_col.empty() && r.name == "decoder.ln.weight") std::fill(v.begin(), v.end(), 0.0f);
    if (!script_col.empty() && r.name == "decoder.ln.bias") {
      std::fill(v.begin(), v.end(), 0.0f);
      v[0] = 1.0f;
    }
    const bool matrix = r.ne.size() == 2 && r.ne[0] > 1 && r.name.find("blocks.") != std::string::npos;
    if (o.f16_matrices && matrix) {
      Tensor t;
      t.name = r.name;
      t.ttype = 1;
      t.ne = r.ne;
      t.payload.resize(n * 2);
      for (size_t i = 0; i < n; ++i) {
        ggml_fp16_t h = ggml_fp32_to_fp16(v[i]);
        std::memcpy(t.payload.data() + 2 * i, &h, 2);
      }
      f.tensors.push_back(std::move(t));
    } else {
      f.tensors.push_back(f32_tensor(r.name, r.ne, v));
    }
  }
  return f;
}

// The pointer goes into the tensors vector, so a later push_back or erase can leave it dangling.
Tensor *LegacyFile::find(const std::string &name) {
  for (Tensor &t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

size_t LegacyFile::header_bytes() const {
  size_t n = 4 + 4 * hparams.size() + 8 + 4 * filterbank.size() + 4;
  for (const std::string &s : vocab) n += 4 + s.size();
  return n;
}

std::vector<uint8_t> LegacyFile::bytes() const {
  std::vector<uint8_t> out;
  put(out, magic);
  for (int32_t h : hparams) put(out, h);
  put(out, n_mel);
  put(out, filter_n_fft);
  for (float x : filterbank) put(out, x);
  // A set n_tokens lets the count disagree with the strings, which are still written in full.
  put(out, n_tokens < 0 ? static_cast<int32_t>(vocab.size()) : n_tokens);
  for (const std::string &s : vocab) {
    put(out, static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  for (const Tensor &t : tensors) {
    put(out, static_cast<int32_t>(t.ne.size()));
    put(out, static_cast<int32_t>(t.name.size()));
    put(out, t.ttype);
    for (int32_t e : t.ne) put(out, e);
    out.insert(out.end(), t.name.begin(), t.name.end());
    out.insert(out.end(), t.payload.begin(), t.payload.end());
  }
  // The cut comes last, so it can fall inside a record; a limit past the end changes nothing.
  if (keep_bytes < out.size()) out.resize(keep_bytes);
  return out;
}

std::filesystem::path write_file(const std::filesystem::path &dir, const LegacyFile &f, const std::string &name) {
  std::filesystem::path path = parlivo::test::fresh_file(dir, name);
  std::vector<uint8_t> b = f.bytes();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  return path;
}

}  // namespace whisper_legacy_indep
