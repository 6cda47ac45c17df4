// Multi-talker transcription: the diarizer's streaming pass, the per-speaker passes
// (cache-aware streams or offline runs) and the merge of their transcripts.
#include "arch/parakeet/multitalker.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "arch/sortformer/model.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"

namespace sonaro::parakeet {

namespace {

// Activity means strictly above this value; a probability of exactly 0.5 counts as silence in
// every test here.
constexpr float kActive = 0.5f;
// Takes the place of exact zeros in masked features, and is handed to the offline runs as their
// mask_fill.
constexpr float kMaskFill = -16.6355f;

// Pops the dump stage pushed just before it on every way out of the scope, early returns included.
struct StagePop {
  ~StagePop() { dump_pop_stage(); }
};

// The largest probability of slot s over frames [a, b).
float peak(const float *probs, int32_t Sn, int32_t s, int64_t a, int64_t b) {
  // Only the lower bound is clamped, for callers that ask for the chunk before the first one; b
  // must not exceed the number of frames. An empty range gives 0, which is never active.
  float best = 0.0f;
  for (int64_t t = std::max<int64_t>(a, 0); t < b; ++t) best = std::max(best, probs[t * Sn + s]);
  return best;
}

// A slot's probabilities over P frames, and its background: 1 where another listed
// slot is active.
void speaker_rows(const float *probs, int32_t P, int32_t Sn, int32_t slot, const std::vector<int32_t> &listed,
                  std::vector<float> &target, std::vector<float> &background) {
  // The target keeps the raw probabilities while the background is 0 or 1. With slots 0 and 2
  // listed and a frame of 0.9, 0.7, 0.6, slot 0 gets target 0.9 and background 1 because of slot
  // 2; slot 1 is not listed and has no say.
  target.resize(static_cast<size_t>(P));
  background.assign(static_cast<size_t>(P), 0.0f);
  for (int32_t t = 0; t < P; ++t) {
    target[t] = probs[static_cast<size_t>(t) * Sn + slot];
    for (int32_t o : listed)
      if (o != slot && probs[static_cast<size_t>(t) * Sn + o] > kActive) background[t] = 1.0f;
  }
}

// SONARO_MULTITALKER_REF_BG_COMPAT (any value, read once): every chunk gathers the
// background from the first slots instead of from the other listed speakers.
bool background_compat() {
  static const bool on = env_value("SONARO_MULTITALKER_REF_BG_COMPAT") != nullptr;
  return on;
}

}  // namespace

// The diarizer's configuration: chunks of the encoder's attention chunk, no context,
// fixed cache and FIFO, and a first chunk and history as the model's stream cuts
// them (the stream's defaults where the file leaves a key out).
sortformer::SortformerStreamConfig diarizer_config(const ParakeetModel &m) {
  const ParakeetHParams &hp = m.hparams;
  sortformer::SortformerStreamConfig c = sortformer::resolve_stream_config(m.diarizer->hp, 0);
  const int32_t R = hp.att_context_right;
  // A right context of -1, the field's default, is raised to 0 for the geometry only. chunk_len
  // below then becomes 0, and run_multitalker passes the finished configuration to
  // check_stream_config before it computes anything.
  const ChunkGeometry geo = chunk_geometry(hp, std::max(R, 0));
  // A right context of 13 gives chunks of 14 frames. run_multitalker_reference steps by the same
  // length, so chunk k of the diarizer and chunk k of a speaker's stream cover the same frames.
  c.chunk_len = R + 1;
  c.left_context = 0;
  c.right_context = 0;
  // These fixed sizes replace whatever the resolved configuration held.
  c.fifo_len = 188;
  c.spkcache_len = 188;
  c.spkcache_update_period = 188;
  c.first_chunk_frames = geo.first_shift;
  c.history_frames = geo.pre;
  c.drop_frames = geo.drop;
  return c;
}

// Returns the probabilities as rows of one value per slot, frame after frame, which is the layout
// the helpers here index with t * Sn + s. The outputs are emptied first, so a failure leaves no
// frames behind.
sonaro_status diarize_speakers(ParakeetSession &s, const ParakeetModel &m, const float *mel, int32_t mels,
                               int32_t mel_frames, std::vector<float> &probs, int32_t &frames) {
  const sortformer::DiarizerRecord &d = *m.diarizer;
  probs.clear();
  frames = 0;
  if (!enc_dec::ensure_sched(s, m.plan.backends, "parakeet multitalker")) return SONARO_ERR_BACKEND;
  // The last run let the weights' pages go (release_diarizer): back in one request.
  for (const ggml_tensor *t : m.diarizer_tensors) m.storage.populate_pages(t);
  {
    dump_push_stage("mt.diar");
    StagePop pop;
    if (sonaro_status st = sortformer::stream_pass(s, s.diar_stream, d, m.plan.backends, m.backend_name.c_str(),
                                                   diarizer_config(m), mel, mels, mel_frames))
      return st;
  }
  const int32_t speakers = d.hp.max_speakers, dsub = d.hp.subsampling_factor > 0 ? d.hp.subsampling_factor : 8;
  // The stream can give more frames than the recording has, so the count is capped at the mel
  // frames divided by the factor, rounded up: 1001 mel frames at factor 8 allow 126.
  frames = std::max(0, std::min<int32_t>(s.diar_stream.cache.out_frames, (mel_frames + dsub - 1) / dsub));
  const std::vector<float> &preds = s.diar_stream.cache.out_preds;
  // Copied out of the session, so the probabilities outlive the reset in release_diarizer.
  probs.assign(preds.begin(), preds.begin() + static_cast<size_t>(frames) * speakers);
  if (dump_enabled() && frames > 0) {
    const int64_t shape[2] = {frames, speakers};
    dump_host_f32("mt.diar.probs", probs.data(), static_cast<int64_t>(probs.size()), shape, 2, "diarize");
  }
  return SONARO_OK;
}

// Belongs between the diarizer's pass and the speakers' passes: it ends the first phase's run
// state and gives up the weights' pages, which the next diarize_speakers call asks for again.
void release_diarizer(ParakeetSession &s, const ParakeetModel &m) {
  per_run_reset(s);
  for (const ggml_tensor *t : m.diarizer_tensors) m.storage.release_pages(t);
}

namespace {

// One speaker's stream of the streaming pass.
struct SpeakerStream {
  int32_t slot = 0;
  std::unique_ptr<StreamState> state = std::make_unique<StreamState>();
  std::vector<float> activity, background;
  // Grows by one entry per encoder frame, and only in chunks the speaker takes part in, so the
  // stream's own frame numbers have no gaps where the recording's do.
  std::vector<int32_t> frame_map;  // encoder frame of the stream -> probability frame
  // Caches are made at the first chunk the speaker is active in, not up front for all.
  bool started = false;
};

// Feature mode: the frames of a chunk outside the speaker's turns (and the repeated
// frames at its start) are silenced; exact zeros become the fill value.
void mask_features(std::vector<float> &chunk, int32_t mels, int32_t T, int32_t repeated, int32_t sub, int64_t w,
                   const std::vector<float> &activity) {
  for (int32_t o = 0; o < T; ++o) {
    // Column o of the chunk belongs to encoder frame w + (o - repeated) / sub. With 9 repeated
    // columns, factor 8 and w = 14, columns 9 to 16 fall to frame 14 and column 17 to frame 15.
    // Repeated columns get -1 and so count as inactive.
    const int64_t pf = o < repeated ? -1 : w + (o - repeated) / sub;
    const bool active = pf >= 0 && pf < static_cast<int64_t>(activity.size()) && activity[pf] > kActive;
    for (int32_t r = 0; r < mels; ++r) {
      float &v = chunk[static_cast<size_t>(r) * T + o];
      // The order matters: a value that was already zero becomes the fill value even in a silenced
      // frame, and the zeros written for silence are not turned into fill.
      if (v == 0.0f) v = kMaskFill;
      else if (!active) v = 0.0f;
    }
  }
}

// The offline pass: one offline run per active slot with its speaker context.
sonaro_status offline_speakers(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n,
                               const sonaro_run_params *params, const float *probs, int32_t frames, int32_t Sn,
                               const std::vector<int32_t> &active, bool inject, double ms_per_frame,
                               std::vector<SpeakerTranscript> &out, int64_t &mel_us, int64_t &encode_us,
                               int64_t &decode_us) {
  const int32_t L = m.hparams.att_context_right + 1;
  sonaro_run_params run = params != nullptr ? *params : sonaro_run_params{};
  // Each speaker's run keeps the model's full detail, because the merge needs segments and their
  // indices; the caller's own choice is applied in merge_transcripts.
  run.timestamps = SONARO_TIMESTAMPS_AUTO;
  for (int32_t slot : active) {
    MultitalkerSpeakerContext ctx;
    ctx.inject = inject;
    ctx.activity_threshold = kActive;
    ctx.mask_fill = kMaskFill;
    speaker_rows(probs, frames, Sn, slot, active, ctx.target, ctx.background);
    if (inject) {
      // A chunk is kept when the speaker is active in it or in the chunk before; the
      // last chunk keeps one frame more.
      const int64_t chunks = (static_cast<int64_t>(frames) + L - 1) / L;
      // With 30 frames and L = 14 there are three chunks, the last holding frames 28 and 29. A
      // speaker active only at frame 5 keeps chunks 0 and 1, frames 0 to 27. Had the last chunk
      // been kept, it would have added 28, 29 and 30.
      for (int64_t j = 0; j < chunks; ++j) {
        const int64_t a = j * L, b = std::min<int64_t>(frames, (j + 1) * L);
        if (peak(probs, Sn, slot, (j - 1) * L, b) <= kActive) continue;
        const int64_t end = j + 1 == chunks ? b + 1 : b;
        for (int64_t e = a; e < end; ++e) ctx.kept_frames.push_back(static_cast<int32_t>(e));
      }
    }
    // The session holds one result at a time, so it is emptied before each speaker and moved out
    // afterwards.
    reset_result(s);
    const std::string stage = "mt.spk" + std::to_string(slot);
    dump_push_stage(stage.c_str());
    sonaro_status st;
    {
      StagePop pop;
      st = run_offline(s, m, pcm, n, &run, &ctx);
    }
    if (st != SONARO_OK) return st;
    // A run leaves its own times in the session, where the next speaker overwrites them, so they
    // are added up here.
    mel_us += s.mel_us;
    encode_us += s.encode_us;
    decode_us += s.decode_us;
    SpeakerTranscript tr = take_transcript(s, slot);
    if (!ctx.kept_frames.empty()) {
      // Times of kept frames back to times of the recording.
      const int64_t c = static_cast<int64_t>(ms_per_frame), K = static_cast<int64_t>(ctx.kept_frames.size());
      // Turns a time within the kept frames, which are packed together, into a frame of the
      // recording. At 80 ms with frames 0 to 13 and 28 to 41 kept, 1200 ms is index 15, which is
      // frame 29. Times past the end use the last kept frame.
      auto at = [&](int64_t ms) {
        return static_cast<int64_t>(ctx.kept_frames[std::min(std::max<int64_t>(ms, 0) / c, K - 1)]);
      };
      auto remap = [&](auto &item) {
        const int64_t t0 = item.t0_ms, t1 = item.t1_ms;
        item.t0_ms = c * at(t0);
        // The end is looked up 1 ms earlier, so that an item ending on a frame boundary stays with
        // the frame it closes. In the same example an end of 1120 ms gives frame 13 and again
        // 1120; looked up directly it would jump over the gap to frame 28.
        item.t1_ms = c * (at(t1 - 1) + 1);
      };
      for (ResultToken &t : tr.tokens) remap(t);
      for (ResultWord &w : tr.words) remap(w);
      for (ResultSegment &g : tr.segments) remap(g);
    }
    out.push_back(std::move(tr));
  }
  return SONARO_OK;
}

}  // namespace

void compat_background(const float *probs, int32_t P, int32_t Sn, int32_t slot, int32_t active, int64_t w,
                       int32_t count, std::vector<float> &out) {
  out.assign(static_cast<size_t>(std::max(count, 0)), 0.0f);
  // active is a count, not a list: with 2, slots 0 and 1 are read whichever speakers are listed.
  // Frames past the end of the probabilities keep 0, so the result always has count entries.
  for (int32_t l = 0; l < count && w + l < P; ++l)
    for (int32_t k = 0; k < std::min(active, Sn); ++k)
      if (k != slot && probs[static_cast<size_t>(w + l) * Sn + k] > kActive) out[static_cast<size_t>(l)] = 1.0f;
}

// Used at load to decide whether diarization is offered, and again at the start of each run.
bool multitalker_available(const ParakeetModel &m) {
  return m.diarizer != nullptr && m.diar_frontend && m.frontend;
}

SpeakerTranscript take_transcript(sonaro_session &s, int32_t slot) {
  SpeakerTranscript t;
  t.slot = slot;
  t.tokens = std::move(s.tokens);
  t.words = std::move(s.words);
  t.segments = std::move(s.segments);
  t.text = std::move(s.text);
  t.raw_text = std::move(s.raw_text);
  // A moved-from container has no specified content, so each is cleared before the session is used
  // for the next speaker.
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  return t;
}

// Interleaves the speakers' segments by start time into one result. Each segment brings its own
// tokens and words, and the indices that link the three lists are shifted from positions in the
// speaker's transcript to positions in the merged one.
void merge_transcripts(sonaro_session &s, const ParakeetModel &m, std::vector<SpeakerTranscript> &parts,
                       int32_t timestamps) {
  reset_result(s);
  struct Pair {
    size_t part, seg;
  };
  std::vector<Pair> order;
  for (size_t p = 0; p < parts.size(); ++p)
    for (size_t g = 0; g < parts[p].segments.size(); ++g) order.push_back({p, g});
  // The sort is stable, so segments that start together keep the order of the parts, and a
  // speaker's own segments are not swapped.
  std::stable_sort(order.begin(), order.end(), [&](const Pair &a, const Pair &b) {
    return parts[a.part].segments[a.seg].t0_ms < parts[b.part].segments[b.seg].t0_ms;
  });
  for (const Pair &pr : order) {
    const SpeakerTranscript &tr = parts[pr.part];
    const ResultSegment &src = tr.segments[pr.seg];
    const int32_t seg_index = static_cast<int32_t>(s.segments.size());
    // The bases are taken before anything of this segment is appended; they are the new positions
    // of its first token and first word.
    const int32_t token_base = static_cast<int32_t>(s.tokens.size()), word_base = static_cast<int32_t>(s.words.size());
    const int32_t tokens = static_cast<int32_t>(tr.tokens.size()), words = static_cast<int32_t>(tr.words.size());
    for (int32_t i = src.first_token; i < src.first_token + src.n_tokens && i < tokens; ++i) {
      ResultToken t = tr.tokens[i];
      t.seg_index = seg_index;
      // A segment whose words start at 5, placed where 20 words already stand, turns word 7 into
      // 22. A negative index means no word and is left alone.
      t.word_index = t.word_index >= 0 ? t.word_index - src.first_word + word_base : t.word_index;
      s.tokens.push_back(std::move(t));
    }
    for (int32_t i = src.first_word; i < src.first_word + src.n_words && i < words; ++i) {
      ResultWord w = tr.words[i];
      w.seg_index = seg_index;
      w.first_token = w.first_token - src.first_token + token_base;
      s.words.push_back(std::move(w));
    }
    ResultSegment g = src;
    g.first_word = word_base;
    g.first_token = token_base;
    // Speaker numbers start at 1, so slot 0 becomes speaker 1.
    g.speaker_id = tr.slot + 1;
    s.segments.push_back(std::move(g));
    if (!src.text.empty()) s.text += (s.text.empty() ? "" : " ") + src.text;
    // Raw text belongs to a whole transcript, not to a segment, so it is added once, along with
    // the speaker's first segment.
    if (pr.seg == 0 && !tr.raw_text.empty()) s.raw_text += (s.raw_text.empty() ? "" : " ") + tr.raw_text;
  }
  // The detail is thinned only now, after the indices have been rebuilt from the full lists.
  int32_t kind = timestamps == SONARO_TIMESTAMPS_AUTO ? m.caps.timestamps : timestamps;
  thin_result(s, kind);
  s.has_result = true;
}

// Cuts the features into chunks once for all speakers, and runs each chunk through the stream of
// every speaker active around it. Streams differ in their caches, decoder state and supervision or
// mask. Tokens are collected in the streams and become transcripts only when all chunks have
// succeeded.
sonaro_status run_multitalker_reference(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n,
                                        const sonaro_run_params *params, const float *probs, int32_t P, int32_t Sn,
                                        const std::vector<int32_t> &speakers, bool inject,
                                        std::vector<SpeakerTranscript> &out, int64_t &mel_us, int64_t &encode_us,
                                        int64_t &decode_us) {
  const ParakeetHParams &hp = m.hparams;
  if (!m.frontend || probs == nullptr || Sn < 1 || P < 0) return SONARO_ERR_INVALID_ARGUMENT;
  // Injection needs the speaker kernels: without them every speaker would get the same
  // unmasked transcript, so the pass fails as the offline one does.
  if (inject && !hp.has_spk_kernel) {
    engine_log(3, "parakeet run: speaker supervision requested but model has no spk kernel");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  int32_t mels = 0, M = 0;
  int64_t t0 = ggml_time_us();
  // Overwrites the diarizer's features in s.mel, which are no longer needed once the probabilities
  // exist.
  const int fs = m.frontend->compute(pcm, static_cast<uint64_t>(n), s.mel, mels, M, 0, 0);
  mel_us += ggml_time_us() - t0;
  if (fs != 0) return static_cast<sonaro_status>(fs);

  // The stream's geometry, with its defaults for keys the file leaves out.
  const int32_t sub = hp.subsampling_factor, R = hp.att_context_right, h = R + 1;
  const ChunkGeometry geo = chunk_geometry(hp, R);
  std::vector<SpeakerStream> streams(speakers.size());
  for (size_t i = 0; i < speakers.size(); ++i) {
    SpeakerStream &sp = streams[i];
    sp.slot = speakers[i];
    speaker_rows(probs, P, Sn, sp.slot, speakers, sp.activity, sp.background);
  }
  sonaro_run_params run = params != nullptr ? *params : sonaro_run_params{};
  run.timestamps = SONARO_TIMESTAMPS_AUTO;

  t0 = ggml_time_us();
  sonaro_status status = SONARO_OK;
  std::vector<float> chunk, compat_bg;
  const bool compat = inject && background_compat();
  s.speaker_graph_builds = 0;
  s.speaker_chunks = 0;
  int64_t next = 0;  // the first mel frame not yet streamed
  // next counts mel frames and k counts chunks; both advance even when no speaker is active, so
  // the chunk grid stays fixed to the recording.
  for (int64_t k = 0; next < M && status == SONARO_OK; ++k) {
    if (s.abort_requested()) {
      status = SONARO_ERR_ABORTED;
      break;
    }
    const bool first = k == 0;
    // Chunks after the first repeat geo.pre mel frames as history, and geo.drop encoder frames are
    // discarded in return. With a first shift of 105, a shift of 112, a history of 9 and 300 mel
    // frames, the chunks hold 105, 9 + 112 and 9 + 83 frames.
    const int32_t pre = first ? 0 : geo.pre;
    const int32_t fresh = static_cast<int32_t>(std::min<int64_t>(first ? geo.first_shift : geo.shift, M - next));
    const int32_t T = pre + fresh, D = first ? 0 : geo.drop;
    // A last chunk too short to keep a frame after the drop has nothing to decode.
    if (fresh < 1 || (D > 0 && causal_encoder_frames(T) <= D)) break;
    // The window for activity is this chunk and the one before, while count covers this chunk
    // alone. With h = 14, P = 30 and k = 2, w is 28, the window is frames 14 to 29 and count is 2.
    const int64_t w = k * h;
    const int64_t lo = std::max<int64_t>(0, (k - 1) * h), hi = std::min<int64_t>(P, (k + 1) * h);
    const int32_t count = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(h, P - w)));
    // Only compat_background uses this number.
    int32_t in_window = 0;  // listed speakers active in the window
    for (const SpeakerStream &sp : streams) in_window += peak(probs, Sn, sp.slot, lo, hi) > kActive ? 1 : 0;
    for (SpeakerStream &sp : streams) {
      // A speaker silent in the window skips the chunk, and the stream stands still. Since the
      // window reaches one chunk back, someone active only in chunk 3 is run on chunks 3 and 4.
      if (peak(probs, Sn, sp.slot, lo, hi) <= kActive) continue;
      // Built anew for each speaker, because mask_features changes it in place. Columns that fall
      // outside the recording stay zero.
      chunk.assign(static_cast<size_t>(mels) * T, 0.0f);
      for (int32_t t = 0; t < T; ++t) {
        const int64_t a = next - pre + t;
        if (a < 0 || a >= M) continue;
        for (int32_t r = 0; r < mels; ++r)
          chunk[static_cast<size_t>(r) * T + t] = s.mel[static_cast<size_t>(r) * M + static_cast<size_t>(a)];
      }
      // Masking and injection exclude each other: the speaker is singled out either in the
      // features or by the kernels' input below.
      if (!inject) mask_features(chunk, mels, T, pre, sub, w, sp.activity);
      StreamState &st = *sp.state;
      if (!sp.started) {
        if (int cs = init_caches(st, m)) {
          // This break leaves only the loop over speakers; the outer loop then stops on status.
          status = static_cast<sonaro_status>(cs);
          break;
        }
        // The stream must begin without history, so the cache memory is zeroed and the counters
        // and decoder state start afresh.
        if (st.cache_buf != nullptr) ggml_backend_buffer_clear(st.cache_buf, 0);
        reset_stream_decoder_state(st.predictor, static_cast<int>(m.decoder.lstm.size()), m.decoder.H);
        st.last_token = -1;
        st.frame_offset = 0;
        st.cache_len = 0;
        st.next_frame = 0;
        st.chunk_index = 0;
        st.geo = geo;
        st.att_left = hp.att_context_left;
        st.att_right = R;
        st.run_params = run;
        st.own_graph = true;  // each speaker keeps its chunk graph from chunk to chunk
        sp.started = true;
      }
      const int64_t before = st.frame_offset;
      // Points into the speaker's rows at the chunk's first frame. Only count values are valid
      // from there; past the last probability frame the pointers are null and count is 0.
      const float *spk = inject && w < P ? sp.activity.data() + w : nullptr;
      const float *bg = inject && w < P ? sp.background.data() + w : nullptr;
      if (compat && bg != nullptr) {
        compat_background(probs, P, Sn, sp.slot, in_window, w, count, compat_bg);
        bg = compat_bg.data();
      }
      // The stream's counter runs over its whole life, so only the difference made by this chunk
      // is added.
      const int64_t builds = st.graph_builds;
      status = run_stream_chunk(s, st, m, chunk.data(), T, D, fresh, spk, bg, inject ? count : 0);
      s.speaker_graph_builds += st.graph_builds - builds;
      s.speaker_chunks += 1;
      if (status != SONARO_OK) break;
      // A speaker who first joins in chunk 3 with h = 14 gets stream frames 0 to 13 mapped to 42
      // to 55, so a token at stream frame 5 lands at frame 47.
      for (int64_t e = before; e < st.frame_offset; ++e) sp.frame_map.push_back(static_cast<int32_t>(w + (e - before)));
    }
    next += fresh;
  }
  encode_us += ggml_time_us() - t0;

  t0 = ggml_time_us();
  if (status == SONARO_OK) {
    for (SpeakerStream &sp : streams) {
      StreamState &st = *sp.state;
      if (st.tokens.empty() || sp.frame_map.empty()) continue;
      const int64_t last_map = static_cast<int64_t>(sp.frame_map.size()) - 1;
      // Frames are mapped before fill_result turns tokens into a result, so its times refer to the
      // recording and not to the speaker's shortened stream. The clamp keeps the index inside the
      // map.
      for (TdtToken &t : st.tokens) t.frame = sp.frame_map[std::min<int64_t>(std::max(t.frame, 0), last_map)];
      reset_result(s);
      fill_result(s, m, st.tokens, &run);
      out.push_back(take_transcript(s, sp.slot));
    }
  }
  // Failed and aborted passes come through here too, so no speaker's state outlives the call.
  streams.clear();  // every speaker's caches and graphs go
  s.stream.drop_memo();
  decode_us += ggml_time_us() - t0;
  return status;
}

// Diarizes first, gives the diarizer's memory up, transcribes each active slot separately and
// merges the parts by time. A failing step returns before the merge, so no partial transcript is
// presented as a result.
sonaro_status run_multitalker(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n,
                              const sonaro_run_params *params) {
  if (!multitalker_available(m)) return SONARO_ERR_INVALID_ARGUMENT;
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  dump_init();
  const char *mode = env_value("SONARO_MULTITALKER_MODE");
  // Injection is the default; only the exact value "masked" selects feature masking.
  const bool inject = mode == nullptr || std::strcmp(mode, "masked") != 0;
  const sortformer::DiarizerRecord &d = *m.diarizer;
  // The configuration is settled before any feature or chunk is computed.
  const sortformer::SortformerStreamConfig cfg = diarizer_config(m);
  if (!sortformer::check_stream_config(cfg, d.hp.subsampling_factor)) return SONARO_ERR_INVALID_ARGUMENT;
  s.stream.drop_memo();
  s.last_out = nullptr;

  int32_t mels = 0, mel_frames = 0;
  const int fs = m.diar_frontend->compute(pcm, static_cast<uint64_t>(n), s.mel, mels, mel_frames, 0, 0);
  if (fs != 0) return static_cast<sonaro_status>(fs);
  const int64_t t0 = ggml_time_us();
  std::vector<float> probs;
  int32_t frames = 0;
  if (sonaro_status st = diarize_speakers(s, m, s.mel.data(), mels, mel_frames, probs, frames)) return st;
  const int64_t diar_us = ggml_time_us() - t0;
  // Must follow the copy into probs, which is all that the later steps need from the diarizer.
  release_diarizer(s, m);
  s.diar_us = diar_us;
  const int32_t speakers = d.hp.max_speakers;
  std::vector<int32_t> active;
  // A slot counts as a speaker if it is active in at least one frame. The list is in ascending
  // order, which later decides between segments with equal start times.
  for (int32_t k = 0; k < speakers; ++k)
    if (peak(probs.data(), speakers, k, 0, frames) > kActive) active.push_back(k);
  s.mel_us = 0;
  s.encode_us = diar_us;
  s.decode_us = 0;
  // Nobody speaking is a success with an empty result, not an error, and the encode time then
  // holds the diarization alone.
  if (active.empty()) {
    reset_result(s);
    s.has_result = true;
    return SONARO_OK;
  }
  const double ms_per_frame = static_cast<double>(d.hp.frame_hop) * 1000.0 / d.hp.sample_rate;
  std::vector<SpeakerTranscript> parts;
  int64_t mel_us = 0, encode_us = 0, decode_us = 0;
  // Setting the variable to any value forces offline runs, even for a model that can stream its
  // speakers.
  const bool offline = env_value("SONARO_MULTITALKER_OFFLINE") != nullptr || !m.multitalker_streams;
  const sonaro_status st =
      offline ? offline_speakers(s, m, pcm, n, params, probs.data(), frames, speakers, active, inject, ms_per_frame,
                                 parts, mel_us, encode_us, decode_us)
              : run_multitalker_reference(s, m, pcm, n, params, probs.data(), frames, speakers, active, inject, parts,
                                          mel_us, encode_us, decode_us);
  if (st != SONARO_OK) return st;
  merge_transcripts(s, m, parts, params != nullptr ? params->timestamps : SONARO_TIMESTAMPS_AUTO);
  // Follows the merge, which begins by resetting the session's result.
  speaker_probs_to_segments(probs.data(), frames, speakers, ms_per_frame, s.speaker_segments);
  // The offline runs leave the last speaker's times in the session, so the sums are written at the
  // end. Diarization counts as encoding: 300 ms of it and 900 ms for the speakers are reported as
  // 1200 ms.
  s.mel_us = mel_us;
  s.encode_us = diar_us + encode_us;
  s.decode_us = decode_us;
  return SONARO_OK;
}

}  // namespace sonaro::parakeet
