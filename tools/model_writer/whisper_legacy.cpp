/*
 * Turns a Whisper model description into the older binary layout and serializes it.
 * build_whisper_legacy first has build_whisper make the GGUF description, then translates it:
 * tensor names through kRenames, token pieces back to raw bytes, and the mel filterbank out of the
 * tensor list into its own field. The result is plain data that can be edited before write() emits
 * it. file_size() adds up the same fields without touching the disk, so a layout change in one
 * must be made in the other; both take payload sizes from legacy_payload_bytes.
 */
#include "model_writer/whisper_legacy.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace parlivo::tools {

namespace {

// Catalogue name pieces and their legacy spelling, applied in order to a GGUF name.
const std::pair<const char *, const char *> kRenames[] = {
    {"enc.pos_emb.weight", "encoder.positional_embedding"},
    {"enc.conv.0.", "encoder.conv1."},
    {"enc.conv.1.", "encoder.conv2."},
    {"enc.final_norm.", "encoder.ln_post."},
    {"dec.pos_emb.weight", "decoder.positional_embedding"},
    {"dec.token_embd.", "decoder.token_embedding."},
    {"dec.final_norm.", "decoder.ln."},
    {"enc.blocks.", "encoder.blocks."},
    {"dec.blocks.", "decoder.blocks."},
    {".norm_attn.", ".attn_ln."},
    {".norm_self.", ".attn_ln."},
    {".norm_cross.", ".cross_attn_ln."},
    {".norm_ffn.", ".mlp_ln."},
    {".self_attn.", ".attn."},
    {".ffn.fc1.", ".mlp.0."},
    {".ffn.fc2.", ".mlp.2."},
    {"attn.q.", "attn.query."},
    {"attn.k.", "attn.key."},
    {"attn.v.", "attn.value."},
};

// Applies each rename at most once, to its first match, on the result of the ones before it:
// enc.blocks.0.self_attn.q.weight becomes encoder.blocks.0.self_attn.q.weight, then
// encoder.blocks.0.attn.q.weight, then encoder.blocks.0.attn.query.weight. A name that matches
// nothing comes back unchanged.
std::string legacy_name(std::string name) {
  for (const auto &[from, to] : kRenames) {
    const size_t at = name.find(from);
    if (at != std::string::npos) name.replace(at, std::strlen(from), to);
  }
  return name;
}

// These codes describe the whole file and are not ggml_type numbers: Q8_0 is 8 in a tensor record
// but 7 here. Types without a case of their own share the F16 code.
int32_t weight_type_of(ggml_type t) {
  switch (t) {
    case GGML_TYPE_F32: return 0;
    case GGML_TYPE_F16: return 1;
    case GGML_TYPE_Q8_0: return 7;
    default: return 1;
  }
}

// Shifts put the low byte first whatever the host byte order: 258 is written as 02 01 00 00.
void put_i32(FILE *f, int32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  if (std::fwrite(b, 1, 4, f) != 4) throw std::runtime_error("short write");
}

void put_bytes(FILE *f, const void *data, size_t n) {
  if (n > 0 && std::fwrite(data, 1, n, f) != n) throw std::runtime_error("short write");
}

// Must pass before a stored number is cast to ggml_type and handed to ggml's size functions,
// because records may carry arbitrary type numbers.
bool known_type(int32_t t) {
  for (int32_t k : {0, 1, 2, 3, 6, 7, 8, 10, 11, 12, 13, 14, 15, 30})
    if (t == k) return true;
  return false;
}

}  // namespace

std::string byte_level_bytes(const std::string &spelling) {
  // Built on the first call by spelling all 256 byte values, so the inverse follows
  // byte_level_spelling without a second table.
  static const std::map<std::string, char> reverse = [] {
    std::map<std::string, char> m;
    for (int b = 0; b < 256; ++b) m.emplace(byte_level_spelling(std::string(1, static_cast<char>(b))), static_cast<char>(b));
    return m;
  }();
  std::string out;
  for (size_t i = 0; i < spelling.size();) {
    const auto lead = static_cast<uint8_t>(spelling[i]);
    // The UTF-8 lead byte gives the length of one symbol. A space is spelled U+0120, bytes C4 A0:
    // C4 is below E0, so two bytes are looked up and one byte, 0x20, is appended.
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const auto it = reverse.find(spelling.substr(i, len));
    if (it == reverse.end()) throw std::invalid_argument("not a byte-alphabet spelling: " + spelling);
    out += it->second;
    i += len;
  }
  return out;
}

uint64_t legacy_payload_bytes(int32_t ttype, const std::vector<int64_t> &dims) {
  if (!known_type(ttype) || dims.empty()) return 0;
  uint64_t n = 1;
  for (int64_t d : dims) {
    if (d < 1) return 0;
    n *= static_cast<uint64_t>(d);
  }
  const auto type = static_cast<ggml_type>(ttype);
  const uint64_t block = static_cast<uint64_t>(ggml_blck_size(type));
  // Only the total count has to be whole blocks, not each row. Q8_0 packs 32 values into 34 bytes,
  // so dimensions {64, 2} give 128 / 32 * 34 = 136 bytes.
  if (n % block != 0) return 0;
  return n / block * ggml_type_size(type);
}

// Expects the legacy name and returns the first match, or null. The pointer goes into the vector,
// so adding or removing tensors can invalidate it.
LegacyTensor *LegacyWhisperFile::tensor(const std::string &name) {
  for (LegacyTensor &t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

uint64_t LegacyWhisperFile::file_size() const {
  // Magic, eleven header fields, two filterbank dimensions, the filterbank and the vocabulary
  // count; with nothing filled in that is 4 + 44 + 8 + 0 + 4 = 60 bytes.
  uint64_t size = 4 + 11 * 4 + 8 + filterbank.size() * 4 + 4;
  for (const std::string &p : vocabulary) size += 4 + p.size();
  for (const LegacyTensor &t : tensors)
    size += 12 + 4 * t.dims.size() + t.name.size() + (t.payload ? legacy_payload_bytes(t.ttype, t.dims) : 0);
  return size;
}

void LegacyWhisperFile::write(const std::filesystem::path &path) const {
  // The deleter closes the file on every exit, including a throw from a short write.
  std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.string().c_str(), "wb"), std::fclose);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  put_bytes(f.get(), "lmgg", 4);
  for (int32_t v : header) put_i32(f.get(), v);
  put_i32(f.get(), n_mel);
  put_i32(f.get(), filter_n_fft);
  // The length comes from the vector, not from the two dimensions just written, so editing one
  // does not adjust the other.
  put_bytes(f.get(), filterbank.data(), filterbank.size() * sizeof(float));
  put_i32(f.get(), static_cast<int32_t>(vocabulary.size()));
  for (const std::string &p : vocabulary) {
    put_i32(f.get(), static_cast<int32_t>(p.size()));
    put_bytes(f.get(), p.data(), p.size());
  }
  std::vector<float> values;
  for (const LegacyTensor &t : tensors) {
    put_i32(f.get(), static_cast<int32_t>(t.dims.size()));
    put_i32(f.get(), static_cast<int32_t>(t.name.size()));
    put_i32(f.get(), t.ttype);
    for (int64_t d : t.dims) put_i32(f.get(), static_cast<int32_t>(d));
    put_bytes(f.get(), t.name.data(), t.name.size());
    const uint64_t bytes = t.payload ? legacy_payload_bytes(t.ttype, t.dims) : 0;
    // The record header is already out at this point, so a tensor without a payload still appears
    // in the file.
    if (bytes == 0) continue;
    const auto type = static_cast<ggml_type>(t.ttype);
    const int64_t row = t.dims[0];
    // Types without a quantizer here, and rows that are not whole blocks, are stored as
    // zero bytes: only their size matters to the reader.
    const bool encodable = t.fill && type != GGML_TYPE_Q8_K && row % ggml_blck_size(type) == 0;
    if (!encodable) {
      const std::vector<uint8_t> zeros(bytes, 0);
      put_bytes(f.get(), zeros.data(), zeros.size());
      continue;
    }
    int64_t n = 1;
    for (int64_t d : t.dims) n *= d;
    // The buffer is shared between tensors; assign() sizes it for this one and clears the previous
    // values before fill runs.
    values.assign(static_cast<size_t>(n), 0.0f);
    t.fill(values);
    const std::vector<uint8_t> encoded = encode_values(type, values, row);
    put_bytes(f.get(), encoded.data(), encoded.size());
  }
}

LegacyWhisperFile build_whisper_legacy(const WhisperDesc &d) {
  if (d.text_pieces != 0) throw std::invalid_argument("legacy whisper: only the released token layout");
  // Both widths are checked against enc_d because the header stores that one width for the encoder
  // and the decoder alike.
  if (d.enc_ff != 4 * d.enc_d || d.dec_ff != 4 * d.enc_d)
    throw std::invalid_argument("legacy whisper: feed-forward widths must be four times the width");
  const WhisperFile gguf = build_whisper(d);
  const WhisperIds ids = whisper_ids(d);
  LegacyWhisperFile f;
  f.header[kLegacyVocab] = ids.vocab;
  f.header[kLegacyAudioPositions] = d.n_audio_ctx;
  f.header[kLegacyAudioWidth] = d.enc_d;
  f.header[kLegacyAudioHeads] = d.enc_heads;
  f.header[kLegacyAudioLayers] = d.enc_layers;
  f.header[kLegacyTextPositions] = d.n_text_ctx;
  f.header[kLegacyTextWidth] = d.enc_d;
  f.header[kLegacyTextHeads] = d.dec_heads;
  f.header[kLegacyTextLayers] = d.dec_layers;
  f.header[kLegacyMels] = d.n_mels;
  f.header[kLegacyWeightType] = weight_type_of(d.matrix_type);
  f.n_mel = d.n_mels;
  // Only pieces with ids below eot are stored, so the vocabulary count in the file is ids.eot,
  // while the header field holds ids.vocab.
  for (int32_t i = 0; i < ids.eot; ++i) f.vocabulary.push_back(byte_level_bytes(gguf.pieces[static_cast<size_t>(i)]));
  for (const TensorDesc &t : gguf.tensors) {
    if (t.name == "frontend.window") continue;  // the reader computes it
    if (t.name == "frontend.mel_filterbank") {
      f.filterbank.assign(static_cast<size_t>(201) * d.n_mels, 0.0f);
      t.fill(f.filterbank);
      continue;
    }
    LegacyTensor lt{legacy_name(t.name), static_cast<int32_t>(t.type), t.shape, t.fill};
    // The element count stays the same, but the row length becomes 1, which is whole blocks only
    // for types with a block size of 1, such as F32 and F16.
    if (t.name == "enc.conv.0.bias" || t.name == "enc.conv.1.bias") lt.dims = {1, t.shape[0]};
    f.tensors.push_back(std::move(lt));
  }
  return f;
}

}  // namespace parlivo::tools
