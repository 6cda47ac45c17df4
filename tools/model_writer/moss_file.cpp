/*
 * Writes moss files in one pass: vocabulary and merges, prompt token lists, metadata keys, then
 * the audio encoder, adaptor and decoder tensors. Seeded and scripted files share everything up to
 * the adaptor's last norm, where the seeded path returns early. For a scripted file the table from
 * scripts() is used twice: first to add pieces and hand out codes, which fix the decoder's width,
 * and later to derive openings and successors. Both passes must see the same pieces, or a lookup
 * fails.
 */
#include "model_writer/moss_file.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "model_writer/byte_level.h"
#include "model_writer/scripted_lm.h"

namespace parlivo::tools {

// Each word must also name an entry in scripts(), because build_moss looks up its code with at(),
// which throws for an unknown one.
const char *const kMossSelectors[4] = {"plain", "silent", "count", "loop"};

namespace {

struct Script {
  std::string selector;             // "audio" for the default
  // Plain text; spelled() converts each one to its vocabulary form before any lookup. An empty
  // list means end of text at once.
  std::vector<std::string> pieces;  // texts of the pieces
  int loop_to = -1;                 // -1: end of text after the last; >= 0: cycle back
};

std::vector<Script> scripts() {
  std::vector<Script> s = {
      {"audio", {"[0.00]", "[S1]", "good", " morning", "[1.52]", "[S2]", "hi", " there", "[2.80]"}},
      {"plain", {"Just", " text"}},
      {"silent", {}},
      {"count", {}, 216},
      {"loop", {" La", " da"}, 0},
  };
  // Fills the "count" entry, which must therefore stay at index 3. The pieces c0 to c215 take
  // positions 0 to 215, so its `loop_to` of 216 points at " La". The "loop" script uses the same
  // two pieces in the same cycle, which matters because a token can have only one successor across
  // all scripts.
  for (int i = 0; i < 216; ++i) s[3].pieces.push_back("c" + std::to_string(i));
  s[3].pieces.push_back(" La");
  s[3].pieces.push_back(" da");
  return s;
}

const char *const kSpecial[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_pad|>"};

// Instructions whose words meet none of the vocabulary's merges, so that they encode
// byte by byte.
const char *const kInstructionEn = "TRANSCRIBE AUDIO.";
const char *const kInstructionZh = "\xE8\xBD\xAC\xE5\x86\x99\xE9\x9F\xB3\xE9\xA2\x91\xE3\x80\x82";  // "转写音频。"

}  // namespace

// The marker rate follows from the shapes: 1500 encoder positions merged by 4 give 375 audio
// tokens per 30 s chunk, which is 12.5 per second. Hidden size and vocabulary are set explicitly
// and `scripted` stays false.
MossDesc moss_release_desc() {
  MossDesc d;
  d.enc_layers = 24;
  d.enc_d = 1024;
  d.enc_heads = 16;
  d.enc_ff = 4096;
  d.mel_bins = 128;
  d.max_source_positions = 1500;
  d.n_samples = 480000;
  d.merge = 4;
  d.dec_layers = 28;
  d.hidden = 1024;
  d.inter = 3072;
  d.heads = 16;
  d.kv_heads = 8;
  d.head_dim = 128;
  d.max_pos = 40960;
  d.tokens_per_second = 12.5f;
  d.marker_every = 5;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  d.vocab_size = 151936;
  return d;
}

FileDesc build_moss(const MossDesc &d) {
  FileDesc f;
  VocabularyBuilder vocab{f, {}};
  // A piece for each byte value lets any text be encoded, even where no merge applies, as the
  // instruction below requires.
  for (int b = 0; b < 256; ++b) vocab.add(byte_char(b), 1);
  for (const char *s : kSpecial) vocab.add(s, 3);
  // Selector words get merges (so that a hotword encodes to one piece); the script's
  // pieces are only decoded.
  std::vector<std::string> merged = {"user", "assistant"};
  // A selector may stand at the start of a text or after a space, and these are different pieces,
  // so both forms are added.
  for (const char *w : kMossSelectors) {
    merged.push_back(w);
    merged.push_back(spelled(std::string(" ") + w));
  }
  std::vector<std::string> merges = prefix_merges(merged);
  std::vector<std::string> text = merged;
  const std::vector<Script> sc = scripts();
  if (d.scripted)
    for (const Script &s : sc)
      for (const std::string &p : s.pieces) text.push_back(spelled(p));
  vocab.add_text(text, d.vocab_size);
  const int64_t V = static_cast<int64_t>(f.pieces.size());
  auto id = [&](const std::string &s) { return require_piece(f, s); };
  const int32_t eos = id("<|endoftext|>"), trigger = id("assistant");

  // Prompt pieces.
  const std::string instruction = d.chinese ? kInstructionZh : kInstructionEn;
  const std::vector<int32_t> prefix = {id("<|im_start|>"), id("user")};
  const std::vector<int32_t> head = {id(byte_char('\n'))}, tail = {id("<|im_end|>"), trigger};
  std::vector<int32_t> suffix = head;
  for (unsigned char c : instruction) suffix.push_back(id(byte_char(c)));
  // Drops the instruction's first byte piece; index 0 is the head and stays. The English suffix
  // shrinks from 1 + 17 + 2 = 20 tokens to 19 and no longer matches its parts.
  if (!d.rebuilds) suffix.erase(suffix.begin() + 1);
  suffix.insert(suffix.end(), tail.begin(), tail.end());
  // Stored in ascending order, so the index of an entry is the digit it stands for.
  std::vector<int32_t> digits;
  for (char c = '0'; c <= '9'; ++c) digits.push_back(id(std::string(1, c)));

  // Codes of the scripted decoder.
  std::map<int32_t, int> code;  // token -> code
  std::map<std::string, int> selector_code, selector_slot;
  // Hands out consecutive codes in order of first use and returns the existing code for a repeated
  // token, so " La" and " da" are coded once for both scripts that use them.
  auto code_of = [&](int32_t t) {
    auto it = code.find(t);
    if (it != code.end()) return it->second;
    const int k = static_cast<int>(code.size());
    code.emplace(t, k);
    return k;
  };
  if (d.scripted) {
    code_of(eos);
    code_of(trigger);
    for (const Script &s : sc)
      for (const std::string &p : s.pieces) code_of(id(spelled(p)));
    // Runs after all tokens are coded, so that selector codes follow the token codes without
    // overlap. The right side of each assignment is evaluated before the map inserts the key, so
    // sizes count earlier entries only: with 231 token codes, "audio" gets slot 0 and code 231.
    for (const Script &s : sc) {
      selector_slot[s.selector] = static_cast<int>(selector_slot.size());
      selector_code[s.selector] = static_cast<int>(code.size() + selector_code.size());
    }
  }
  const int n_codes = static_cast<int>(code.size() + selector_code.size());
  const int n_sel = static_cast<int>(selector_slot.size());
  const int ctx_base = 2 * n_codes;
  // An explicit width wins; otherwise the scripts' need is rounded up to a multiple of 32. 231
  // token codes and 5 selector codes take 472 dimensions, the 5 selector contexts 10 more, and 482
  // becomes 512.
  const int H = d.hidden > 0 ? d.hidden : d.scripted ? (ctx_base + 2 * n_sel + 31) / 32 * 32 : 48;
  if (H < ctx_base + 2 * n_sel) throw std::invalid_argument("decoder too narrow for the scripts");
  // Each selector needs two value dimensions in the attention; the default 2 * 8 = 16 covers the
  // 10 that five selectors take.
  if (d.scripted && 2 * n_sel > d.kv_heads * d.head_dim) throw std::invalid_argument("too few value dimensions");
  // One unit per selector's opening plus one per coded token as an upper bound for the successors:
  // 5 + 231 = 236, rounded up to 240, which replaces the default `inter` of 64.
  const int n_units = d.scripted ? n_sel + static_cast<int>(code.size()) : 0;
  const int I = std::max(d.inter, (n_units + 15) / 16 * 16);
  const int E = d.enc_d, M = d.mel_bins;

  const std::string q = "stt.moss.";
  f.set("general.architecture", std::string("moss"));
  f.set("general.languages", std::vector<std::string>{"en", "zh"});
  set_byte_level_tokenizer_keys(f, "qwen2", vocab.types, merges);
  f.set("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos));
  const std::pair<const char *, uint32_t> enc_keys[] = {
      {"encoder.n_layers", d.enc_layers},       {"encoder.d_model", E},
      {"encoder.n_heads", d.enc_heads},         {"encoder.ffn_dim", d.enc_ff},
      {"encoder.num_mel_bins", M},              {"encoder.max_source_positions", d.max_source_positions},
  };
  for (const auto &[k, v] : enc_keys) f.set(q + k, v);
  f.set(q + "encoder.activation", std::string("gelu"));
  f.set(q + "adaptor.input_dim", static_cast<uint32_t>(E * d.merge));
  f.set(q + "audio_merge_size", static_cast<uint32_t>(d.merge));
  set_lm_decoder_keys(f, q, {d.dec_layers, H, I, d.heads, d.kv_heads, d.head_dim, 1e-6f, d.rope_theta});
  set_lm_head_keys(f, q, d.max_pos, true, V);
  f.set(q + "audio_token_id", static_cast<uint32_t>(id("<|audio_pad|>")));
  f.set(q + "audio_tokens_per_second", d.tokens_per_second);
  f.set(q + "time_marker_every_seconds", static_cast<uint32_t>(d.marker_every));
  f.set(q + "enable_time_marker", d.markers);
  f.set(q + "prompt_prefix_tokens", prefix);
  f.set(q + "prompt_suffix_tokens", suffix);
  f.set(q + "digit_tokens", digits);
  f.set(q + "prompt_instruction", instruction);
  f.set(q + "prompt_instruction_head_tokens", head);
  f.set(q + "prompt_instruction_tail_tokens", tail);
  // `frontend_mels` can make the frontend's mel count differ from the encoder's on purpose.
  set_whisper_frontend_keys(f, d.frontend_mels > 0 ? d.frontend_mels : M, d.normalize);
  // Whole seconds at 16 kHz, and below it frames of 160 samples: 480000 samples give 30 and 3000.
  // Both divisions truncate.
  f.set("stt.frontend.chunk_length", static_cast<uint32_t>(d.n_samples / 16000));
  f.set("stt.frontend.n_samples", static_cast<uint32_t>(d.n_samples));
  f.set("stt.frontend.nb_max_frames", static_cast<uint32_t>(d.n_samples / 160));

  // Encoder and adaptor.
  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  add_audio_encoder_tensors(T, d.conv_type, M, E, d.enc_ff, d.max_source_positions, d.enc_layers);
  // The first layer takes `merge` encoder vectors side by side, hence the input width of E *
  // merge.
  T.matrix("adaptor.fc1.weight", int64_t(E) * d.merge, H);
  T.vector("adaptor.fc1.bias", H, 0.05f);
  T.matrix("adaptor.fc2.weight", H, H);
  T.vector("adaptor.fc2.bias", H, 0.05f);
  // Total query and key/value widths. They come from the head size and need not equal H: the
  // release has 16 * 128 = 2048 for queries against a hidden size of 1024.
  const int64_t QW = static_cast<int64_t>(d.heads) * d.head_dim, KW = static_cast<int64_t>(d.kv_heads) * d.head_dim;
  if (!d.scripted) {
    T.vector("adaptor.norm_out.weight", H, 0.1f, 1.0f);
    T.vector("adaptor.norm_out.bias", H, 0.05f);
    T.matrix("dec.token_embd.weight", H, V);
    add_seeded_lm_blocks(T, d.dec_layers, H, QW, KW, d.head_dim, I);
    T.vector("dec.output_norm.weight", H, 0.1f, 1.0f);
    return f;
  }

  // Scripted decoder. Code k lives in dimensions 2k (+1) and 2k + 1 (-1); selector j's
  // context in ctx_base + 2j (+) and + 1 (-).
  std::vector<float> audio_row(static_cast<size_t>(H), 0.0f);
  // "audio" has a code but no token of its own, so this bias is what brings its code into the
  // decoder's input.
  audio_row[2 * selector_code.at("audio")] = 1.0f;
  audio_row[2 * selector_code.at("audio") + 1] = -1.0f;
  T("adaptor.norm_out.weight", GGML_TYPE_F32, {H}, constant(0.0f));
  T("adaptor.norm_out.bias", GGML_TYPE_F32, {H}, values(audio_row));
  std::vector<float> emb(static_cast<size_t>(H) * V, 0.0f);
  for (auto [t, k] : code) put_code(emb, H, t, k, 1.0f);
  // Both spellings of a selector get the same code and therefore choose the same script.
  for (const char *w : kMossSelectors)
    for (const std::string &form : {std::string(w), spelled(std::string(" ") + w)})
      put_code(emb, H, id(form), selector_code.at(w), 1.0f);
  // Script openings: the prompt's last token and the selector in context. The default
  // is switched off by any selector word, however long the prompt.
  std::vector<ScriptOpening> openings;
  // One map serves all scripts, so a later script would overwrite an earlier link from the same
  // token. The only shared pieces are " La" and " da", whose links agree.
  std::map<int32_t, int32_t> successor;
  for (const Script &s : sc) {
    std::vector<int32_t> ids;
    for (const std::string &p : s.pieces) ids.push_back(id(spelled(p)));
    for (size_t i = 0; i + 1 < ids.size(); ++i) successor[ids[i]] = ids[i + 1];
    if (!ids.empty()) successor[ids.back()] = s.loop_to >= 0 ? ids[static_cast<size_t>(s.loop_to)] : eos;
    // "silent" has no pieces, so its opening leads straight to end of text and it adds no
    // successors.
    openings.push_back({{code.at(trigger)}, s.selector, ids.empty() ? eos : ids[0]});
  }
  add_scripted_decoder(T, {H, V, I, d.heads, d.kv_heads, d.head_dim, d.dec_layers}, emb, code, selector_code,
                       selector_slot, ctx_base, openings, successor, {});
  return f;
}

}  // namespace parlivo::tools
