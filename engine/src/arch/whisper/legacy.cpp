/*
 * Turns a legacy whisper .bin file into a loaded model, going over the file twice. The first pass
 * parses the hyperparameters, mel filterbank, vocabulary and tensor headers, and notes where each
 * payload lies while skipping its bytes. Model building then derives token ids and settings,
 * creates renamed tensors, allocates their storage on the planned devices and reads the payloads
 * from the noted offsets. All tensors must be created before storage is allocated, and storage
 * must exist before the second pass. Format errors are logged where they are found and their
 * status is passed up unchanged or as a load error.
 */
#include "arch/whisper/legacy.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "core/log.h"
#include "ggml-backend.h"
#include "loader/bounded_reader.h"
#include "os/os.h"
#include "run/parallel_for.h"

namespace sonaro::whisper {

namespace {

constexpr const char *kOwner = "whisper-bin";
// Frequency bins of a 400-point FFT: 400 / 2 + 1 = 201. hparams_from_bin sets n_fft to 400 and
// build_model sizes the bank tensor from that, so the two values have to agree.
constexpr int32_t kFilterBins = 201;
constexpr int32_t kMaxTokenBytes = 1024;
// One timestamp for every 0.02 s from 0.00 to 30.00, both ends included: 30 / 0.02 + 1 = 1501.
constexpr int32_t kTimestamps = 1501;
constexpr int32_t kEnglishOnlyVocab = 51864;

// Position is meaning here: entry i belongs to token id first_language + i, so "en" is 50259 and
// "zh" 50260. Reordering or inserting an entry would shift the languages after it, and the size
// check below would not notice a swap.
const char *const kLanguageTable[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
constexpr int32_t kTableSize = sizeof kLanguageTable / sizeof kLanguageTable[0];
static_assert(kTableSize == 100, "the whole language table");

// Base lists of ordinary vocabulary ids to suppress. The two vocabularies number their pieces
// differently, hence two lists; the special ids depend on the vocabulary size and are added by
// legacy_suppress_tokens.
constexpr int32_t kEnglishSuppress[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,   930,   1058,  1220,  1267,
    1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,
    5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306,
    16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549,
    47282, 49146};
constexpr int32_t kMultilingualSuppress[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,   918,   922,   931,   1350,
    1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,
    9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956,
    20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};
static_assert(sizeof kEnglishSuppress / sizeof kEnglishSuppress[0] == 84, "English-only base list");
static_assert(sizeof kMultilingualSuppress / sizeof kMultilingualSuppress[0] == 82, "multilingual base list");

// Each row gives the name in the .bin file, the name the model binds, and whether the shape is
// flattened to one dimension. There is no row for an output projection, which fits
// tie_word_embeddings being set in hparams_from_bin.
constexpr TensorNameRow kTopRows[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
};

// Repeated for each audio layer, with %d as the layer number. Attention keys have no bias row. The
// 15 rows are counted by hand in build_model's context size, so a new row has to be added there
// too.
constexpr TensorNameRow kEncoderRows[] = {
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight", false},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias", false},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight", false},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias", false},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight", false},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight", false},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias", false},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight", false},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias", false},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight", false},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias", false},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight", false},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias", false},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight", false},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias", false},
};

// Repeated for each text layer: 9 rows for self-attention, 9 for cross-attention and 6 for the
// feed-forward part. These 24 are also counted in build_model's context size.
constexpr TensorNameRow kDecoderRows[] = {
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight", false},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias", false},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight", false},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias", false},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight", false},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight", false},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias", false},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight", false},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias", false},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight", false},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias", false},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight", false},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias", false},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight", false},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight", false},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias", false},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight", false},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias", false},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight", false},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias", false},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight", false},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias", false},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight", false},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias", false},
};

int fail(int status, const char *fmt, ...) SONARO_PRINTF_FORMAT(2, 3);
// Logs the message and hands the status back, so that a caller can log and return in one
// statement. Messages longer than the buffer are cut, not overrun.
int fail(int status, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  engine_log(SONARO_LOG_ERROR, "%s", buf);
  return status;
}

// Checked before the number is cast to ggml_type: payload_bytes asks ggml for the block and type
// size and divides by the former, so only ids known here may get that far.
bool allowed_type(int32_t t) {
  switch (t) {
    case 0: case 1: case 2: case 3: case 6: case 7: case 8: case 10: case 11: case 12: case 13: case 14: case 15:
    case 30:
      return true;
    default:
      return false;
  }
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// The range checks stand before the modulo, so short-circuiting keeps a head count of zero from
// dividing. Widths must split evenly among the heads: 384 with 6 heads gives 64 each, while 384
// with 5 is refused.
bool geometry_ok(const BinHParams &h) {
  const bool widths = in_range(h.n_audio_heads, 1, kBinMaxWidth) && in_range(h.n_text_heads, 1, kBinMaxWidth) &&
                      in_range(h.n_audio_width, 1, kBinMaxWidth) && in_range(h.n_text_width, 1, kBinMaxWidth) &&
                      h.n_audio_width % h.n_audio_heads == 0 && h.n_text_width % h.n_text_heads == 0;
  // The vocabulary range admits just 51864, 51865 and 51866. The special-token arithmetic in
  // bin_token_ids and the language count rest on this.
  return widths && in_range(h.n_audio_layer, 1, 64) && in_range(h.n_text_layer, 1, 64) &&
         (h.n_mels == 80 || h.n_mels == 128) && in_range(h.n_vocab, kEnglishOnlyVocab, 51866) &&
         in_range(h.n_audio_positions, 1, 4096) && in_range(h.n_text_positions, 1, 4096) &&
         in_range(h.weight_type % 1000, 0, 30);
}

// ne0 x ne1 x ne2 x ne3 / block x type size, false when it does not fit 64 bits.
bool payload_bytes(ggml_type type, const int64_t ne[4], uint64_t &elements, uint64_t &nbytes) {
  // Two outcomes need telling apart: false means the size overflows, while true with nbytes 0
  // means the element count is not a whole number of blocks. For a type with 32 values in 18
  // bytes, 384 x 384 values give 4608 blocks and 82944 bytes.
  elements = 1;
  for (int i = 0; i < 4; ++i)
    if (__builtin_mul_overflow(elements, static_cast<uint64_t>(ne[i]), &elements)) return false;
  const uint64_t block = static_cast<uint64_t>(ggml_blck_size(type));
  nbytes = 0;
  if (elements % block != 0) return true;
  return !__builtin_mul_overflow(elements / block, static_cast<uint64_t>(ggml_type_size(type)), &nbytes);
}

// Reads tensor headers up to the end of the file, since no tensor count is stored. Payloads are
// skipped and only their offset and size kept, for stream_tensor_data to use later.
int read_tensors(BoundedReader &r, BinModel &out) {
  for (;;) {
    // Ending exactly between two tensors is the normal finish; even one leftover byte starts
    // another header and fails as truncated.
    if (r.remaining() == 0) break;
    int32_t n_dims = 0, name_len = 0, ttype = 0;
    if (!r.i32(n_dims) || !r.i32(name_len) || !r.i32(ttype))
      return fail(4, "%s: truncated tensor header (after %zu tensors)", kOwner, out.tensors.size());
    if (!in_range(n_dims, 1, 4)) return fail(4, "%s: tensor n_dims=%d out of range", kOwner, n_dims);
    if (!in_range(name_len, 1, 256)) return fail(4, "%s: tensor name_len=%d out of range", kOwner, name_len);
    if (!allowed_type(ttype)) return fail(4, "%s: unknown ttype %d", kOwner, ttype);
    BinTensor t;
    t.type = static_cast<ggml_type>(ttype);
    t.n_dims = n_dims;
    // Only n_dims entries are read, but payload_bytes multiplies all four, so the others count
    // with the value BinTensor starts them with.
    for (int32_t i = 0; i < n_dims; ++i) {
      int32_t d = 0;
      if (!r.i32(d)) return fail(4, "%s: truncated tensor dims", kOwner);
      if (d < 1) return fail(4, "%s: tensor dim ne[%d]=%d non-positive", kOwner, i, d);
      t.ne[i] = d;
    }
    t.name.resize(static_cast<size_t>(name_len));
    if (!r.bytes(t.name.data(), static_cast<uint64_t>(name_len))) return fail(4, "%s: truncated tensor name", kOwner);
    uint64_t elements = 0, nbytes = 0;
    const bool fits = payload_bytes(t.type, t.ne, elements, nbytes);
    // Dimensions are at least 1, so a size of zero can only come from a count that does not fill
    // whole blocks.
    if (fits && nbytes == 0)
      return fail(4, "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                  kOwner, t.name.c_str(), ggml_type_name(t.type), static_cast<long long>(t.ne[0]),
                  static_cast<long long>(t.ne[1]), static_cast<long long>(t.ne[2]), static_cast<long long>(t.ne[3]));
    // Taken after the name and before the skip, so it is the absolute position of the first
    // payload byte.
    t.offset = r.position();
    // The size is checked against the file itself: a seek past the end need not fail.
    if (!fits || nbytes > r.remaining() || !r.skip(nbytes))
      return fail(4, "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
                  kOwner, t.name.c_str(), static_cast<unsigned long long>(t.offset),
                  static_cast<unsigned long long>(fits ? nbytes : UINT64_MAX));
    t.nbytes = nbytes;
    out.tensors.push_back(std::move(t));
  }
  if (out.tensors.empty()) return fail(4, "%s: file declares no tensors", kOwner);
  return 0;
}

}  // namespace

// English-only ids are constants because that vocabulary has one size. An id of -1 stands for no
// language tokens.
BinTokenIds bin_token_ids(bool multilingual, int32_t n) {
  BinTokenIds ids{};
  if (!multilingual) {
    ids = {50256, 50257, -1, 50357, 50358, 50359, 50360, 50361, 50362, 50363};
  } else {
    // The first three ids are fixed; the rest are counted back from the end, because the language
    // tokens between them vary in number. With n = 51865 translate is 50358 and the timestamps
    // begin at 50364; with n = 51866 each is one higher. The 1501 timestamps then end at n - 1.
    ids = {50257, 50258, 50259, n - 1507, n - 1506, n - 1505, n - 1504, n - 1503, n - 1502, n - 1501};
  }
  return ids;
}

// Parses strictly in file order: magic, hyperparameters, filterbank, vocabulary, tensors. The
// record is cleared first, but a failure part way leaves it partly filled, so it is usable only
// when 0 is returned.
int read_whisper_bin(const char *path, BinModel &out) {
  out = BinModel{};
  if (path == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  out.path = path;
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as not
  // found too.
  if (!std::filesystem::exists(std::filesystem::u8path(path), ec)) return SONARO_ERR_FILE_NOT_FOUND;
  BoundedReader r(path);
  if (!r.ok()) return fail(4, "%s: failed to open %s", kOwner, path);
  uint32_t magic = 0;
  if (!r.u32(magic)) return fail(4, "%s: short read on magic", kOwner);
  if (magic != kBinMagic)
    return fail(4, "%s: bad magic 0x%08x (expected 0x%08x for legacy whisper .bin)", kOwner, magic, kBinMagic);
  BinHParams &h = out.hp;
  // The order of this array is the order of the values in the file. Swapping two entries would
  // still read without error but give the fields each other's values.
  int32_t *fields[] = {&h.n_vocab,      &h.n_audio_positions, &h.n_audio_width, &h.n_audio_heads,
                       &h.n_audio_layer, &h.n_text_positions, &h.n_text_width,  &h.n_text_heads,
                       &h.n_text_layer,  &h.n_mels,           &h.weight_type};
  for (int32_t *f : fields)
    if (!r.i32(*f)) return fail(4, "%s: short read on hparams", kOwner);
  if (!geometry_ok(h))
    return fail(5,
                "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                "n_vocab=%d) — refusing to load as Whisper",
                kOwner, h.n_audio_layer, h.n_text_layer, h.n_mels, h.n_vocab);
  // Cross-attention multiplies text queries with audio keys: one width for both.
  if (h.n_audio_width != h.n_text_width)
    return fail(5, "%s: audio width %d differs from text width %d — refusing to load as Whisper", kOwner,
                h.n_audio_width, h.n_text_width);
  out.multilingual = h.n_vocab != kEnglishOnlyVocab;
  // Each multilingual vocabulary has room for a different number of languages: 51865 gives 99 and
  // 51866 gives 100. For English-only files the result is 99, but build_model ignores it.
  out.n_languages = h.n_vocab - 51765 - (out.multilingual ? 1 : 0);

  if (!r.i32(out.n_mel) || !r.i32(out.filter_n_fft)) return fail(4, "%s: short read on mel filter dims", kOwner);
  if (out.n_mel != h.n_mels)
    return fail(4, "%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kOwner, out.n_mel, h.n_mels);
  if (out.n_mel < 1 || out.filter_n_fft < 1)
    return fail(4, "%s: invalid mel filter dims n_mel=%d n_fft=%d", kOwner, out.n_mel, out.filter_n_fft);
  if (out.filter_n_fft != kFilterBins)
    return fail(4,
                "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
                kOwner, out.filter_n_fft);
  const size_t n_bank = static_cast<size_t>(out.n_mel) * kFilterBins;
  // The size is compared with what is left before memory is set aside. 80 mels need 16080 floats,
  // or 64320 bytes.
  if (n_bank * sizeof(float) > r.remaining())
    return fail(4, "%s: short read on mel filterbank (%zu floats)", kOwner, n_bank);
  out.filterbank.resize(n_bank);
  if (!r.bytes(out.filterbank.data(), n_bank * sizeof(float)))
    return fail(4, "%s: short read on mel filterbank (%zu floats)", kOwner, n_bank);

  int32_t n_tokens = 0;
  if (!r.i32(n_tokens)) return fail(4, "%s: short read on vocab count", kOwner);
  // The file may list fewer pieces than the vocabulary size, since build_model adds the special
  // tokens itself. The upper bound keeps a damaged count from driving a long loop.
  if (n_tokens < 1 || n_tokens > h.n_vocab + 64)
    return fail(4, "%s: implausible vocab count %d (hparams n_vocab=%d)", kOwner, n_tokens, h.n_vocab);
  for (int32_t i = 0; i < n_tokens; ++i) {
    // Read unsigned, so a negative length shows up as a huge one and fails the limit. A length of
    // zero is accepted and keeps its place, because a piece's index is its token id.
    uint32_t len = 0;
    if (!r.u32(len)) return fail(4, "%s: short read on vocab token %d length", kOwner, i);
    if (len > static_cast<uint32_t>(kMaxTokenBytes))
      return fail(4, "%s: vocab token %d claims absurd length %u", kOwner, i, len);
    if (len > r.remaining()) return fail(4, "%s: short read on vocab token %d body", kOwner, i);
    std::string piece(len, '\0');
    if (!r.bytes(piece.data(), len)) return fail(4, "%s: short read on vocab token %d body", kOwner, i);
    out.vocabulary.push_back(std::move(piece));
  }
  return read_tensors(r, out);
}

// Guesses the model's name from its shape, as the hyperparameters hold none. Only the audio layer
// count decides, except at 32 layers; an unlisted count gives plain "whisper".
std::string bin_variant(const BinHParams &h, bool multilingual) {
  std::string v;
  switch (h.n_audio_layer) {
    case 4: v = "whisper-tiny"; break;
    case 6: v = "whisper-base"; break;
    case 12: v = "whisper-small"; break;
    case 24: v = "whisper-medium"; break;
    case 32:
      // The text layers are tested first: a model with 4 of them and 128 mels is the turbo one,
      // and only then do 128 mels mean large-v3.
      v = h.n_text_layer == 4 ? "whisper-large-v3-turbo" : h.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
      break;
    default: v = "whisper"; break;
  }
  return multilingual ? v : v + ".en";
}

std::vector<int32_t> legacy_suppress_tokens(bool multilingual, int32_t n_vocab) {
  std::vector<int32_t> out;
  if (multilingual) out.assign(std::begin(kMultilingualSuppress), std::end(kMultilingualSuppress));
  else out.assign(std::begin(kEnglishSuppress), std::end(kEnglishSuppress));
  const BinTokenIds ids = bin_token_ids(multilingual, n_vocab);
  // These ids lie above every entry of the base lists and are added in rising order, so the whole
  // list stays sorted. For n = 51865 they are 50258 and 50358 to 50362, making 82 + 6 = 88
  // entries.
  for (int32_t id : {ids.sot, ids.translate, ids.transcribe, ids.after_transcribe, ids.startofprev, ids.nospeech})
    out.push_back(id);
  return out;
}

// The file stores only sizes, so the rest is filled with whisper's fixed settings. Depends on
// read_whisper_bin having validated the sizes and set the multilingual flag.
void hparams_from_bin(const BinModel &bin, WhisperHParams &h) {
  h = WhisperHParams{};
  const BinHParams &b = bin.hp;
  const BinTokenIds ids = bin_token_ids(bin.multilingual, b.n_vocab);
  h.enc_n_layers = b.n_audio_layer;
  h.enc_d_model = b.n_audio_width;
  h.enc_n_heads = b.n_audio_heads;
  // The feed-forward width is not in the file and is taken as four times the model width: 384
  // gives 1536.
  h.enc_ffn_dim = 4 * b.n_audio_width;
  h.num_mel_bins = b.n_mels;
  h.max_source_positions = b.n_audio_positions;
  h.enc_activation = "gelu";
  h.dec_n_layers = b.n_text_layer;
  h.dec_d_model = b.n_text_width;
  h.dec_n_heads = b.n_text_heads;
  h.dec_ffn_dim = 4 * b.n_text_width;
  h.max_target_positions = b.n_text_positions;
  h.vocab_size = b.n_vocab;
  h.dec_activation = "gelu";
  h.tie_word_embeddings = true;
  h.scale_embedding = false;
  h.decoder_start_id = ids.sot;
  h.sot_id = ids.sot;
  h.no_timestamps_id = ids.notimestamps;
  // Counted back from notimestamps, which gives the same ids as bin_token_ids: for n = 51865
  // notimestamps is 50363, so this is 50361, transcribe 50359 and translate 50358.
  h.prev_sot_id = ids.notimestamps - 2;
  // bin_token_ids has numbers for the task tokens in English-only vocabularies as well, but there
  // they are reported as absent.
  h.task_transcribe = bin.multilingual ? ids.notimestamps - 4 : -1;
  h.task_translate = bin.multilingual ? ids.notimestamps - 5 : -1;
  h.suppress_tokens = legacy_suppress_tokens(bin.multilingual, b.n_vocab);
  h.begin_suppress_tokens = {220, ids.eot};
  h.fe_type = "mel";
  h.num_mels = b.n_mels;
  h.sample_rate = 16000;
  h.n_fft = 400;
  h.win_length = 400;
  h.hop_length = 160;
  h.window = "hann_periodic";
  h.normalize = "whisper_logmel";
  h.dither = 0.0f;
  h.pre_emphasis = 0.0f;
  h.f_min = 0.0f;
  h.f_max = 8000.0f;
  h.pad_mode = "reflect";
  h.center = true;
  h.mel_norm = "slaney";
  h.chunk_length = 30;
  // 30 s at 16000 Hz is 480000 samples, and a hop of 160 makes that 3000 frames; these values have
  // to change together.
  h.n_samples = 480000;
  h.nb_max_frames = 3000;
  h.cap_lang_detect = bin.multilingual;
  h.cap_translate = bin.multilingual;
  h.cap_timestamps = true;
}

// Creates the model-side tensor for one row and queues its payload as a slot. No data moves yet:
// the tensor has no storage until build_model allocates the whole context.
int map_bin_tensor(ggml_context *weights, const BinModel &bin, const std::unordered_map<std::string, size_t> &index,
                   const TensorNameRow &row, int layer, std::vector<StreamSlot> &slots,
                   std::unordered_set<std::string> &consumed) {
  char legacy[160], gguf[160];
  // Rows without %d are formatted the same way; printf ignores the surplus layer argument.
  std::snprintf(legacy, sizeof legacy, row.legacy, layer);
  std::snprintf(gguf, sizeof gguf, row.gguf, layer);
  const auto it = index.find(legacy);
  if (it == index.end())
    return fail(4, "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model", kOwner,
                legacy, gguf);
  const BinTensor &src = bin.tensors[it->second];
  // payload_bytes checked only the total count, but ggml needs each row to be whole blocks. With
  // blocks of 32, a 48 x 2 tensor has 96 values and passes there, yet its rows of 48 do not. A
  // flattened tensor is a single row of the total, so the earlier check is enough.
  if (!row.flatten && src.ne[0] % ggml_blck_size(src.type) != 0)
    return fail(4, "%s: tensor \"%s\" has rows of %lld values, not whole %s blocks", kOwner, legacy,
                static_cast<long long>(src.ne[0]), ggml_type_name(src.type));
  ggml_tensor *t = nullptr;
  if (row.flatten) {
    // Flattening changes the shape only: [1, 384] becomes 384 values with the same bytes in the
    // same order.
    t = ggml_new_tensor_1d(weights, src.type, src.ne[0] * src.ne[1] * src.ne[2] * src.ne[3]);
  } else {
    t = ggml_new_tensor(weights, src.type, src.n_dims, src.ne);
  }
  if (t == nullptr) return fail(4, "%s: ggml_new_tensor failed for \"%s\"", kOwner, gguf);
  ggml_set_name(t, gguf);
  slots.push_back({t, src.offset, src.nbytes});
  // Recorded under the file's name, so build_model can tell afterwards which tensors no row asked
  // for.
  consumed.insert(legacy);
  return 0;
}

namespace {

// Host weight buffers are written once, front to back, right after they are made: ask
// for large pages first, so that the copy does not fault in every small page alone.
void prefer_large_pages(const std::vector<StreamSlot> &slots) {
  std::vector<ggml_backend_buffer_t> seen;
  for (const StreamSlot &s : slots) {
    ggml_backend_buffer_t b = s.dst->buffer;
    // Many tensors share one buffer, so each buffer is handled once. Device buffers are passed
    // over, as their base need not be an address the host can use.
    if (b == nullptr || !ggml_backend_buffer_is_host(b) || std::find(seen.begin(), seen.end(), b) != seen.end())
      continue;
    seen.push_back(b);
    os::prefer_huge_pages(ggml_backend_buffer_get_base(b), ggml_backend_buffer_get_size(b));
  }
}

// Upper limit on the extra host memory for tensors that cannot be read into directly, whatever
// their size.
constexpr uint64_t kStagingBytes = 16u * 1024u * 1024u;
constexpr int kReadWorkers = 4;

}  // namespace

// Second pass over the file. All slots are checked before the file is opened, so a mismatch is
// found before any weight is written. After a failed read, the destination tensors hold partial
// data and must not be used.
int stream_tensor_data(const BinModel &bin, const std::vector<StreamSlot> &slots, const char *owner) {
  for (const StreamSlot &s : slots) {
    if (s.dst == nullptr) return fail(4, "%s: stream slot has null dst tensor", owner);
    const size_t want = ggml_nbytes(s.dst);
    // The read length comes from the file's header and the destination from ggml; unequal sizes
    // would write past the tensor or leave its end unset.
    if (want != s.nbytes)
      return fail(4, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", owner, s.dst->name,
                  static_cast<unsigned long long>(s.nbytes), want);
    if (s.dst->buffer == nullptr || s.dst->data == nullptr)
      return fail(4, "%s: tensor \"%s\" has no storage to read into", owner, s.dst->name);
  }
  os::ReadFile file;
  if (!file.open(bin.path.c_str())) return fail(4, "%s: failed to reopen %s for tensor data", owner, bin.path.c_str());

  // Tensors in host memory are read straight into place, the largest first, by a few
  // readers at once; the others go through one staging buffer on this thread.
  std::vector<const StreamSlot *> direct, staged;
  for (const StreamSlot &s : slots) (ggml_backend_buffer_is_host(s.dst->buffer) ? direct : staged).push_back(&s);
  // Starting with the largest keeps one big tensor from being left to a single reader at the end
  // while the others are idle.
  std::stable_sort(direct.begin(), direct.end(),
                   [](const StreamSlot *a, const StreamSlot *b) { return a->nbytes > b->nbytes; });
  prefer_large_pages(slots);
  // Holds -1 while all is well, otherwise the index in direct of the tensor whose failure was
  // recorded first.
  std::atomic<int> failed{-1};
  const int workers = parallel_for_workers(static_cast<int>(direct.size()), kReadWorkers, parallel_for_processors());
  parallel_for_on(static_cast<int>(direct.size()), workers, [&](int i) {
    const StreamSlot &s = *direct[static_cast<size_t>(i)];
    // Once a failure is recorded, the remaining items return at once without reading. Each read
    // carries its own offset and target, so the readers need no shared file position.
    if (failed.load() >= 0 || file.read_at(s.offset, s.dst->data, s.nbytes)) return true;
    int none = -1;
    // Succeeds only while the value is still -1, so a second failure does not overwrite the first.
    failed.compare_exchange_strong(none, i);
    return false;
  });
  int status = 0;
  // Logged here, after the readers are done, so that a failure gives one message and not one per
  // reader. A bad status also skips the staged loop below.
  if (failed.load() >= 0) status = fail(4, "%s: short read for tensor \"%s\"", owner, direct[failed.load()]->dst->name);
  std::vector<char> staging;
  for (size_t k = 0; status == 0 && k < staged.size(); ++k) {
    const StreamSlot &s = *staged[k];
    // Made on first use; when all tensors are in host memory it is never allocated.
    if (staging.empty()) staging.resize(static_cast<size_t>(kStagingBytes));
    // A tensor of 40 MiB goes over in pieces of 16, 16 and 8 MiB. The same running count offsets
    // both the file position and the place in the tensor.
    for (uint64_t done = 0; done < s.nbytes;) {
      const uint64_t chunk = std::min<uint64_t>(s.nbytes - done, kStagingBytes);
      if (!file.read_at(s.offset + done, staging.data(), chunk)) {
        status = fail(4, "%s: short read for tensor \"%s\"", owner, s.dst->name);
        break;
      }
      ggml_backend_tensor_set(s.dst, staging.data(), static_cast<size_t>(done), static_cast<size_t>(chunk));
      done += chunk;
    }
  }
  return status;
}

namespace {

// Fills the model in dependent steps: settings and tokens, tensor metadata, devices, storage,
// weights, frontend. It returns at the first failure and leaves what was built in the model for
// its owner to free.
sonaro_status build_model(WhisperModel &m, const BinModel &bin, const sonaro_model_load_params &params) {
  WhisperHParams &h = m.hparams;
  hparams_from_bin(bin, h);
  const BinTokenIds ids = bin_token_ids(bin.multilingual, bin.hp.n_vocab);

  // The file's pieces go in first, with their index as the id; the named markers are then added at
  // the ids worked out from the vocabulary size.
  if (int st = m.tok.assign_raw_bytes(bin.vocabulary, SpecialIds{-1, ids.eot, ids.eot, -1}))
    return static_cast<sonaro_status>(st);
  m.tok.add_token("<|endoftext|>", ids.eot);
  m.tok.add_token("<|startoftranscript|>", ids.sot);
  m.tok.add_token("<|startofprev|>", ids.startofprev);
  m.tok.add_token("<|nospeech|>", ids.nospeech);
  m.tok.add_token("<|notimestamps|>", ids.notimestamps);
  // Limited to the table, so the loops below cannot read past it. A vocabulary of 51865 takes 99
  // entries and leaves out the last, "yue"; 51866 takes all 100.
  const int32_t n_lang = bin.multilingual ? std::min(bin.n_languages, kTableSize) : 0;
  if (bin.multilingual) {
    m.tok.add_token("<|translate|>", ids.translate);
    m.tok.add_token("<|transcribe|>", ids.transcribe);
    for (int32_t i = 0; i < n_lang; ++i)
      m.tok.add_token(std::string("<|") + kLanguageTable[i] + "|>", ids.first_language + i);
  }
  // Names run from "<|0.00|>" to "<|30.00|>", so the id minus timestamp_begin, times 0.02, is the
  // time in seconds.
  for (int32_t i = 0; i < kTimestamps; ++i) {
    char piece[32];
    std::snprintf(piece, sizeof piece, "<|%.2f|>", i * 0.02);
    m.tok.add_token(piece, ids.timestamp_begin + i);
  }
  m.eot_id = ids.eot;
  m.startofprev_id = ids.startofprev;

  // The general settings come first, because the English-only case then switches two of them off.
  set_capabilities(m);
  if (!bin.multilingual) {
    m.caps.lang_detect = 0;
    m.caps.translate = 0;
  }
  m.language_codes.clear();
  m.language_token_ids.clear();
  if (bin.multilingual) {
    // Codes and token ids are filled in step, so the same index in both lists means the same
    // language. English-only models get one code and no token id.
    for (int32_t i = 0; i < n_lang; ++i) {
      m.language_codes.emplace_back(kLanguageTable[i]);
      m.language_token_ids.push_back(ids.first_language + i);
    }
  } else {
    m.language_codes = {"en"};
  }
  set_model_languages(m, m.language_codes);

  const BinHParams &b = bin.hp;
  // The context holds metadata only and cannot grow, so it is sized ahead. The needs are 15 and 24
  // tensors per layer, 11 top rows, the filterbank and the window. With 4 + 4 layers that is 169
  // tensors against room for 267.
  const size_t n_tensors = static_cast<size_t>(15 * b.n_audio_layer + 15 + 24 * b.n_text_layer + 96);
  ggml_init_params ip{n_tensors * ggml_tensor_overhead(), nullptr, true};
  m.weight_ctx = ggml_init(ip);
  if (m.weight_ctx == nullptr) return SONARO_ERR_OUT_OF_MEMORY;

  std::unordered_map<std::string, size_t> index;
  // Names must be unique: a repeated one would make the lookup ambiguous and upset the count
  // comparison with consumed further down.
  for (size_t i = 0; i < bin.tensors.size(); ++i)
    if (!index.emplace(bin.tensors[i].name, i).second)
      return static_cast<sonaro_status>(fail(4, "%s: duplicate tensor \"%s\" in .bin", kOwner, bin.tensors[i].name.c_str()));

  // Both frontend tensors are made here, before storage is allocated for the context, though they
  // are filled last. The row length is the 201 bins, matching the order of the values in the file.
  ggml_tensor *bank = ggml_new_tensor_2d(m.weight_ctx, GGML_TYPE_F32, h.n_fft / 2 + 1, h.num_mels);
  ggml_tensor *window = ggml_new_tensor_1d(m.weight_ctx, GGML_TYPE_F32, h.n_fft);
  if (bank == nullptr || window == nullptr) return SONARO_ERR_GGUF_LOAD;
  ggml_set_name(bank, "frontend.mel_filterbank");
  ggml_set_name(window, "frontend.window");

  std::vector<StreamSlot> slots;
  std::unordered_set<std::string> consumed;
  for (const TensorNameRow &row : kTopRows)
    if (map_bin_tensor(m.weight_ctx, bin, index, row, 0, slots, consumed)) return SONARO_ERR_GGUF_LOAD;
  for (int l = 0; l < b.n_audio_layer; ++l)
    for (const TensorNameRow &row : kEncoderRows)
      if (map_bin_tensor(m.weight_ctx, bin, index, row, l, slots, consumed)) return SONARO_ERR_GGUF_LOAD;
  for (int l = 0; l < b.n_text_layer; ++l)
    for (const TensorNameRow &row : kDecoderRows)
      if (map_bin_tensor(m.weight_ctx, bin, index, row, l, slots, consumed)) return SONARO_ERR_GGUF_LOAD;
  // Names are unique and each one consumed came from the file, so equal counts mean that nothing
  // was left over.
  if (consumed.size() != bin.tensors.size()) {
    // A tensor this loader does not place fails the load, so it is an error line.
    for (const BinTensor &t : bin.tensors)
      if (consumed.count(t.name) == 0)
        engine_log(SONARO_LOG_ERROR, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kOwner,
                   t.name.c_str());
    return SONARO_ERR_GGUF_LOAD;
  }
  if (int st = bind_tensors(m.weight_ctx, h, m.tensors)) return static_cast<sonaro_status>(st);

  if (int st = plan_model_devices(params.backend, to_ggml_device(params.device), "whisper", m.device_plan))
    return static_cast<sonaro_status>(st);
  m.backend = m.device_plan.primary;
  m.backend_name = ggml_backend_name(m.device_plan.primary);
  // From here on the tensors have memory. A tensor added to the context after this point would
  // have none, and stream_tensor_data would refuse it.
  if (int st = load_common::alloc_weight_storage(m.weight_ctx, m.device_plan, kOwner, m.weights))
    return static_cast<sonaro_status>(st);
  if (int st = stream_tensor_data(bin, slots, "whisper")) return static_cast<sonaro_status>(st);

  std::vector<float> hann(static_cast<size_t>(h.n_fft));
  // Dividing by n_fft and not n_fft - 1 makes the window periodic: 0 at j = 0, 0.5 at 100, 1 at
  // 200, with the next 0 falling at j = 400, just outside.
  for (int32_t j = 0; j < h.n_fft; ++j)
    hann[static_cast<size_t>(j)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * j / h.n_fft)));
  const size_t bank_bytes = bin.filterbank.size() * sizeof(float);
  if (bank_bytes != ggml_nbytes(bank))
    return static_cast<sonaro_status>(fail(4, "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", kOwner,
                                           bank_bytes, ggml_nbytes(bank)));
  if (hann.size() * sizeof(float) != ggml_nbytes(window))
    return static_cast<sonaro_status>(fail(4, "%s: hann window size mismatch (have %zu bytes, expected %zu)", kOwner,
                                           hann.size() * sizeof(float), ggml_nbytes(window)));
  ggml_backend_tensor_set(bank, bin.filterbank.data(), 0, bank_bytes);
  ggml_backend_tensor_set(window, hann.data(), 0, ggml_nbytes(window));
  // The window is moved away here, so its upload to the tensor has to come first. The frontend
  // receives the host-side values, while the model keeps its own copies as tensors.
  return static_cast<sonaro_status>(init_frontend(h, bin.filterbank, std::move(hann), m.frontend));
}

}  // namespace

// The result pointer is cleared first, so it is null when the file cannot be parsed. Once the
// model exists the caller gets it even if a later step fails, as an incomplete object fit only for
// freeing.
sonaro_status load_whisper_bin(const char *path, const sonaro_model_load_params &params, sonaro_model **out) {
  if (path == nullptr || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = ggml_time_us();
  // Lives only for this call: the model keeps no reference to it, because the weights and the
  // filterbank have been copied out by the time it goes.
  BinModel bin;
  if (int st = read_whisper_bin(path, bin)) return static_cast<sonaro_status>(st);
  auto *m = new WhisperModel;
  *out = m;  // the caller frees it when a step fails
  // Set before the build, so that a partly built model already carries its operations.
  m->arch = &kWhisperOps;
  m->variant = bin_variant(bin.hp, bin.multilingual);
  m->metadata["general.architecture"] = "whisper";
  m->metadata["stt.variant"] = m->variant;
  if (sonaro_status st = build_model(*m, bin, params)) return st;
  // Covers parsing as well as building, and is set only when both succeed.
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

}  // namespace sonaro::whisper
