/*
 * Builds descriptions of small whisper models for tests, loads files written from them, and
 * gathers what a run produced into plain C++ values. A test turns a description into a file, loads
 * it into a ModelPtr, opens a session and hands that to run_whisper, or reads one entry of a batch
 * through batch_outcome. The outcomes copy the session's strings, so they can still be compared
 * after the session has run again.
 */
#include "whisper_helper.h"
#include "support/speech_files.h"

namespace parlivo::test {

sonaro_status load_whisper(const TempDir &dir, const tools::WhisperFile &file, ModelPtr &out, const std::string &name) {
  return write_and_load(file, dir / name, out);
}

tools::WhisperDesc small_desc() {
  tools::WhisperDesc d;
  d.text_pieces = 300;
  d.enc_layers = 1;
  d.dec_layers = 1;
  d.enc_d = 16;
  d.enc_heads = 2;
  d.dec_heads = 2;
  d.enc_ff = 32;
  d.dec_ff = 32;
  d.n_audio_ctx = 16;
  d.n_text_ctx = 32;
  return d;
}

tools::WhisperDesc scripted_desc() {
  tools::WhisperDesc d;
  d.text_pieces = 320;  // the real layout after the text pieces; a short logit row per step
  d.enc_layers = 1;
  d.enc_d = 64;
  d.enc_heads = 4;
  d.enc_ff = 64;
  d.dec_layers = 1;
  d.dec_heads = 4;
  d.dec_ff = 64;
  d.words = {" hello", " world", " one", " two", " three", " four", " five", " six", " seven", " eight", " la", " da"};
  // A token has one successor whatever came before it, so the chains must not share words:
  // <|transcribe|> leads through " one" to " four", <|translate|> through " five" to " eight". "
  // eight" goes to <|endoftext|> with no closing timestamp, which leaves its segment open, and "
  // la" and " da" point at each other, so that chain has no end.
  d.successors = {
      {"<|notimestamps|>", " hello"}, {" hello", " world"},       {" world", "<|endoftext|>"},
      {"<|transcribe|>", "<|0.00|>"}, {"<|0.00|>", " one"},       {" one", " two"},
      {" two", "<|1.00|>"},           {"<|1.00|>", "<|1.20|>"},   {"<|1.20|>", " three"},
      {" three", " four"},            {" four", "<|2.00|>"},      {"<|2.00|>", "<|endoftext|>"},
      {"<|translate|>", "<|0.02|>"},  {"<|0.02|>", " five"},      {" five", " six"},
      {" six", "<|4.00|>"},           {"<|4.00|>", "<|4.20|>"},   {"<|4.20|>", " seven"},
      {" seven", "<|10.00|>"},        {"<|10.00|>", "<|10.40|>"}, {"<|10.40|>", " eight"},
      {" eight", "<|endoftext|>"},    {" la", " da"},             {" da", " la"},
  };
  d.sot_language = "<|ro|>";
  return d;
}

// A value other than 51864 and 51866 is treated like 51865: multilingual, with 99 table languages.
// 51866 has 100, which accounts for its one extra id.
tools::WhisperDesc legacy_desc(int32_t n_vocab) {
  tools::WhisperDesc d;
  d.english_only = n_vocab == 51864;
  d.n_table_languages = n_vocab == 51866 ? 100 : 99;
  d.languages = d.english_only ? std::vector<std::string>{"en"} : std::vector<std::string>{"en", "ro"};
  d.enc_layers = d.dec_layers = 1;
  d.enc_d = 8;
  d.enc_heads = d.dec_heads = 2;
  d.enc_ff = d.dec_ff = 32;
  d.n_audio_ctx = 16;
  d.n_text_ctx = 32;
  d.words.clear();
  return d;
}

tools::WhisperDesc scripted_full_desc() {
  tools::WhisperDesc d = scripted_desc();
  d.text_pieces = 0;
  // enc_d is 64 here, so both widths become 256.
  d.enc_ff = d.dec_ff = 4 * d.enc_d;
  return d;
}

sonaro_status load_whisper_legacy(const TempDir &dir, const tools::LegacyWhisperFile &file, ModelPtr &out,
                                  const std::string &name) {
  return write_and_load(file, dir / name, out);
}

// Returns a null pointer when the session cannot be opened, so a test has to check it before use.
SessionPtr open_session_threads(sonaro_model *model, int32_t n_threads) {
  sonaro_session_params sp;
  sonaro_session_params_default(&sp);
  sp.n_threads = n_threads;
  sonaro_session *s = nullptr;
  if (sonaro_session_init(model, &sp, &s) != SONARO_OK) return nullptr;
  return SessionPtr(s);
}

RunOutcome run_whisper(sonaro_session *s, const std::vector<float> &audio, const sonaro_run_params *params) {
  RunOutcome o;
  o.status = sonaro_run(s, audio.data(), static_cast<int>(audio.size()), params);
  const char *t = sonaro_full_text(s);
  o.text = t != nullptr ? t : "";
  const char *r = sonaro_raw_text(s);
  o.raw_text = r != nullptr ? r : "";
  const char *l = sonaro_detected_language(s);
  o.language = l != nullptr ? l : "";
  // An entry whose getter fails is left out, so the list can be shorter than the session's count.
  for (int32_t i = 0; i < sonaro_n_segments(s); ++i) {
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    if (sonaro_get_segment(s, i, &seg) == SONARO_OK)
      o.segments.push_back({seg.text != nullptr ? seg.text : "", seg.t0_ms, seg.t1_ms});
  }
  for (int32_t i = 0; i < sonaro_get_whisper_decode_count(s); ++i) {
    sonaro_whisper_decode_info info;
    sonaro_whisper_decode_info_default(&info);
    if (sonaro_get_whisper_decode_info(s, i, &info) == SONARO_OK) o.infos.push_back(info);
  }
  return o;
}

// Reads the same fields as run_whisper but from the batch getters; infos stays empty.
RunOutcome batch_outcome(const sonaro_session *s, int32_t i) {
  RunOutcome o;
  o.status = sonaro_batch_status(s, i);
  const char *t = sonaro_batch_full_text(s, i);
  o.text = t != nullptr ? t : "";
  const char *r = sonaro_batch_raw_text(s, i);
  o.raw_text = r != nullptr ? r : "";
  const char *l = sonaro_batch_detected_language(s, i);
  o.language = l != nullptr ? l : "";
  for (int32_t k = 0; k < sonaro_batch_n_segments(s, i); ++k) {
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    if (sonaro_batch_get_segment(s, i, k, &seg) == SONARO_OK)
      o.segments.push_back({seg.text != nullptr ? seg.text : "", seg.t0_ms, seg.t1_ms});
  }
  return o;
}

}  // namespace parlivo::test
