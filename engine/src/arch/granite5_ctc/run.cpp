// Greedy CTC decoding into the session's result, the single run and the batch run.

#include <algorithm>
#include <cmath>
#include <string>

#include "arch/granite5_ctc/model.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/parallel_for.h"

namespace sonaro::granite5_ctc {

namespace {

// count x 1000 / sample_rate in 64 bits (0 for a sample rate below 1).
int64_t audio_ms(int64_t count, int32_t sample_rate) {
  // The fraction is cut off: 16100 samples at 16000 Hz are 1006 ms. In 32 bits the product would
  // overflow beyond about 2.1 million samples, a little over two minutes at that rate.
  return sample_rate < 1 ? 0 : count * 1000 / sample_rate;
}

// The runs dereference the optional front end without a further test, so this check has to come
// first. It also takes null, which is what a failed cast in the callers gives.
bool model_ready(const Granite5CtcModel *m) { return m != nullptr && !m->plan.backends.empty() && m->frontend; }

// The logits tensor [V, T_out, B] where the encoder left them: the graph's own memory
// when the host can read it, else a host copy. The session keeps a copy only when it is
// asked to (a vector of another size is released first, so that the old and the new
// logits are never held together).
class LogitsView {
 public:
  LogitsView(Granite5CtcSession &s, const EncoderGraph &eg) {
    const size_t n = static_cast<size_t>(ggml_nelements(eg.logits));
    // The copy goes to the session when logits are to be kept, otherwise to this view's own
    // buffer, which dies with it.
    std::vector<float> *copy = s.keep_logits ? &s.logits : &host_;
    // Drops logits kept by an earlier run, so the session never shows scores that belong to other
    // audio.
    if (!s.keep_logits) std::vector<float>().swap(s.logits);
    if (!s.keep_logits && ggml_backend_buffer_is_host(eg.logits->buffer) && ggml_is_contiguous(eg.logits)) {
      // Borrowed, not owned: the pointer holds only as long as the graph's buffer exists and is
      // not written again, so decoding has to finish before that.
      data_ = static_cast<const float *>(eg.logits->data);
      return;
    }
    if (copy->size() != n) std::vector<float>().swap(*copy);
    copy->resize(n);
    ggml_backend_tensor_get(eg.logits, copy->data(), 0, n * sizeof(float));
    data_ = copy->data();
  }
  const float *data() const { return data_; }

 private:
  std::vector<float> host_;
  const float *data_ = nullptr;
};

// One utterance on its own: features, encoder, decoding.
sonaro_status run_one(Granite5CtcSession &s, const Granite5CtcModel &m, const float *samples, int count) {
  // Tested before any work; in a serial batch this puts a check ahead of each utterance.
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  dump_init();
  const Granite5CtcHParams &hp = m.hparams;
  const int64_t t0 = ggml_time_us();
  int32_t Ts = 0;
  // The features go straight into the session, where encode picks them up; only the row count is
  // passed on by hand.
  if (int st = stack_features(*m.frontend, hp, samples, count, s.n_threads, s.features, Ts)) {
    engine_log(3,
               "granite5_ctc run: frontend failed on %d samples (%.2f s) — the clip is too short to produce an "
               "encoder frame.",
               count, static_cast<double>(count) / std::max(hp.sample_rate, 1));
    return static_cast<sonaro_status>(st);
  }
  s.mel_us = ggml_time_us() - t0;
  EncoderGraph eg;
  // An empty length list stands for one utterance without padding.
  const sonaro_status st = encode(s, m, Ts, {}, eg);
  if (st != SONARO_OK) return st;
  const LogitsView logits(s, eg);
  decode_ctc(s, m, logits.data(), eg.T_out, hp.output_dim, audio_ms(count, hp.sample_rate), -1);
  return SONARO_OK;
}

bool is_space(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

// Takes the best class of each frame, merges runs of the same class and drops blanks. With blank
// 0, the best classes 0 5 5 0 5 give two tokens of id 5, at frames 1 and 4. A token's score and
// frame are those of the first frame of its run.
void ctc_greedy(const float *logits, int32_t frames, int32_t V, int32_t blank_id, std::vector<CtcToken> &out) {
  out.clear();
  if (frames < 1 || V < 1 || logits == nullptr) return;
  // Matches no class index, so the first frame always starts a new run.
  int32_t prev = -1;
  for (int32_t t = 0; t < frames; ++t) {
    const float *row = logits + static_cast<int64_t>(t) * V;
    int32_t best = 0;
    // The strict comparison gives a tie to the lower index.
    for (int32_t k = 1; k < V; ++k)
      if (row[k] > row[best]) best = k;
    if (best == prev) continue;
    // Has to be set before the blank test: the blank in between is what lets the same label be
    // emitted twice in a row.
    prev = best;
    if (best == blank_id) continue;
    const float vmax = row[best];
    double sum = 0.0;
    // The softmax probability of the best class, with the maximum taken out first so that no
    // exponent is above 0 and nothing overflows. The best class itself adds 1, and p is 1 / sum:
    // logits 2, 0, 0 give 1 / (1 + 0.135 + 0.135), about 0.79.
    for (int32_t k = 0; k < V; ++k) sum += std::exp(static_cast<double>(row[k] - vmax));
    // A sum that is not a number fails the comparison too and gives a score of 0.
    const float p = sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
    out.push_back({best, p, t});
  }
}

std::string normalize_whitespace(const std::string &raw) {
  std::string text;
  // A space is only noted here and written when the next other character arrives, so one at the
  // end is never written. For example, a tab, "a", two spaces, "b" and a line feed become "a b".
  bool pending = false;
  for (unsigned char c : raw) {
    if (is_space(c)) {
      // Stays false while nothing has been written, which drops leading whitespace.
      pending = !text.empty();
      continue;
    }
    if (pending) text.push_back(' ');
    pending = false;
    text.push_back(static_cast<char>(c));
  }
  return text;
}

// Replaces the session's previous result completely. Silence is a result as well: with no tokens,
// has_result is still set, while the texts and the segment list stay empty.
void fill_result(sonaro_session &s, const Tokenizer &tok, const std::vector<CtcToken> &tokens, int64_t audio_length_ms) {
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  std::vector<int32_t> ids;
  for (const CtcToken &c : tokens) {
    ResultToken t;
    t.id = c.id;
    t.text = tok.decode(&c.id, 1);
    t.score = c.p;
    // No words are built here, so there is none for a token to point to.
    t.word_index = -1;
    s.tokens.push_back(std::move(t));
    ids.push_back(c.id);
  }
  s.has_result = true;
  s.timestamp_kind = 0;
  if (tokens.empty()) return;
  // Decoded from the whole id sequence rather than joined from the single token texts above.
  s.raw_text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
  s.text = normalize_whitespace(s.raw_text);
  // One segment covers the whole clip and all tokens; its end is the audio length, not the frame
  // of the last token.
  ResultSegment seg;
  seg.text = s.text;
  seg.t1_ms = std::max<int64_t>(audio_length_ms, 0);
  seg.n_tokens = static_cast<int32_t>(tokens.size());
  s.segments.push_back(std::move(seg));
}

int decode_ctc(Granite5CtcSession &s, const Granite5CtcModel &m, const float *logits, int32_t frames, int32_t V,
               int64_t audio_length_ms, int index) {
  if (dump_enabled()) {
    // A batch writes one dump per utterance, such as dec.ctc_logits.b2 for index 2, so they do not
    // overwrite each other.
    const std::string name = index < 0 ? "dec.ctc_logits" : "dec.ctc_logits.b" + std::to_string(index);
    const int64_t shape[2] = {frames, V};
    dump_host_f32(name.c_str(), logits, static_cast<int64_t>(frames) * V, shape, 2, "decoder.ctc_logits");
  }
  const int64_t t0 = ggml_time_us();
  std::vector<CtcToken> tokens;
  ctc_greedy(logits, frames, V, m.hparams.blank_id, tokens);
  fill_result(s, m.tok, tokens, audio_length_ms);
  s.decode_us = ggml_time_us() - t0;
  return 0;
}

sonaro_status run(sonaro_session *session, const float *samples, int count, const sonaro_run_params *) {
  if (samples == nullptr || count < 1 || session == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = dynamic_cast<Granite5CtcSession *>(session);
  // A session of another type leaves m null, so the single test below covers both casts, and s is
  // valid wherever m is.
  const auto *m = s != nullptr ? dynamic_cast<const Granite5CtcModel *>(s->model) : nullptr;
  if (!model_ready(m)) return SONARO_ERR_INVALID_ARGUMENT;
  return run_one(*s, *m, samples, count);
}

sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *) {
  // A dynamic_cast of null gives null, so the next test catches a missing session as well as one
  // of another type.
  auto *s = dynamic_cast<Granite5CtcSession *>(session);
  if (s == nullptr || samples == nullptr || counts == nullptr || n < 1) return SONARO_ERR_INVALID_ARGUMENT;
  const auto *mp = dynamic_cast<const Granite5CtcModel *>(s->model);
  if (!model_ready(mp)) return SONARO_ERR_INVALID_ARGUMENT;
  const Granite5CtcModel &m = *mp;
  const Granite5CtcHParams &hp = m.hparams;
  dump_init();
  // The session's thread budget (its own count, else the default), shared out between
  // the front ends that run at once.
  const int threads = session_thread_count(s->n_threads);
  // Eight threads and three utterances give three workers with two threads each; with twenty
  // utterances it is eight workers with one each. A single worker keeps the full count.
  int workers = std::min(n, threads);
  int step_threads = threads;
  if (workers > 1) {
    step_threads = std::max(threads / workers, 1);
  } else {
    workers = 1;
  }

  const int64_t t0 = ggml_time_us();
  // Sized before the workers start, and each worker writes only the elements of its own index, so
  // they need no lock.
  std::vector<std::vector<float>> features(static_cast<size_t>(n));
  std::vector<int32_t> frames(static_cast<size_t>(n), 0);
  const bool all_ok = parallel_for_all(n, workers, [&](int i) {
    // A bad utterance does not fail the call here. It turns all_ok false, and the whole batch
    // takes the serial path below, where each clip is run separately.
    if (samples[i] == nullptr || counts[i] < 1) return false;
    int32_t Ts = 0;
    if (stack_features(*m.frontend, hp, samples[i], counts[i], step_threads, features[static_cast<size_t>(i)], Ts))
      return false;
    frames[static_cast<size_t>(i)] = Ts;
    return Ts > 0;
  });
  // Elapsed time of the whole parallel stage, not a sum over the workers.
  const int64_t mel_total = ggml_time_us() - t0;

  if (all_ok) {
    const int32_t T = *std::max_element(frames.begin(), frames.end());
    const size_t row = static_cast<size_t>(hp.input_dim);
    // Everything is padded to the longest utterance. With 50 and 30 frames, T is 50, the second
    // utterance starts at row 50, and its last 20 rows keep the zeros set here.
    s->features.assign(static_cast<size_t>(n) * T * row, 0.0f);
    for (int i = 0; i < n; ++i)
      std::copy(features[static_cast<size_t>(i)].begin(), features[static_cast<size_t>(i)].end(),
                s->features.begin() + static_cast<int64_t>(i) * T * row);
    // The values now live in the session, so the separate copies are freed before the encoder
    // needs its own memory.
    features.clear();
    EncoderGraph eg;
    if (encode(*s, m, T, frames, eg) == SONARO_OK) {
      const LogitsView logits(*s, eg);
      // Utterances lie T_out rows apart in the logits, however short each one is.
      const int64_t stride = static_cast<int64_t>(eg.T_out) * hp.output_dim;
      return run_batch_encode_driver(*s, n, logits.data(), stride, s->encode_us, mel_total,
                                     [&](int i, const float *slice) {
                                       // Decodes only the utterance's own frames, so padding
                                       // cannot add tokens to its text.
                                       const int32_t used = std::min(eg.out_lengths[static_cast<size_t>(i)], eg.T_out);
                                       decode_ctc(*s, m, slice, used, hp.output_dim,
                                                  audio_ms(counts[i], hp.sample_rate), i);
                                       return SONARO_OK;
                                     });
    }
    // The encoder's message is in the log; each utterance is encoded alone instead.
    s->batch_results.clear();
  }
  // Starts again from the samples, features included, since run_one takes nothing from the attempt
  // above.
  return run_batch_serial_driver(*s, samples, counts, n, [&](const float *pcm, int count) {
    return run_one(*s, m, pcm, count);
  });
}

}  // namespace sonaro::granite5_ctc
