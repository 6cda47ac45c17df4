// Parakeet live streams: the RNN-T stream decoder's chunk rule, the cache-aware
// chunk step against the offline encoder, buffered windows, and the invariants of
// both modes through the engine's stream functions (feed sizes, commits, revisions,
// repeated streams, graph reuse, threads), with the refusals and edge cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>

#include "parakeet_helper.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using sonaro::parakeet::ParakeetModel;
using sonaro::parakeet::PredictorState;
using sonaro::parakeet::TdtToken;

// The cast is unchecked: it holds for models loaded from a Parakeet file, as these tests do. The
// reference borrows from the ModelPtr, which must outlive it.
const ParakeetModel &model_of(const ModelPtr &m) { return *static_cast<const ParakeetModel *>(m.get()); }

// A tiny cache-aware RNN-T model: causal convolution, contexts (4, 1) with a menu,
// fixed features and a first chunk aligned with the later ones.
tools::ParakeetDesc cache_aware_desc() {
  tools::ParakeetDesc d;
  d.head = "rnnt";
  d.enc_layers = 2;
  d.enc_d = 16;
  d.enc_heads = 2;
  d.enc_ff = 16;
  d.conv_kernel = 3;
  d.num_mels = 16;
  d.pred_layers = 1;
  d.att_style = "chunked_limited";
  d.att_left = 4;
  d.att_right = 1;
  // The first pair repeats att_left and att_right. A pair with right context r makes chunks of r +
  // 1 frames, and the left context has to be a multiple of that: 4 over chunks of 2, 1 and 4, and
  // 2 over chunks of 2.
  d.att_menu = {{4, 1}, {4, 0}, {2, 1}, {4, 3}};
  // With a kernel of 3, two frames on the left and none on the right make the convolution causal;
  // the cached stream refuses a file that leaves both at -1.
  d.conv_left = 2;
  d.conv_right = 0;
  d.sampling_first = 1;
  // No normalization, since statistics taken per feature would depend on how much audio has
  // arrived; RefusalsAndExtensions checks that such a file is refused.
  d.normalize = "none";
  d.weight_scale = 0.3f;
  d.blank_bias = -1.0f;
  return d;
}

// The same small model for the buffered mode: the pair menu gives way to separate menus for left,
// chunk and right, counted in encoder frames. With no extension the stream takes the largest entry
// of each, (4, 2, 1). The convolution goes back to -1 on both sides, since whole windows are
// encoded and no convolution cache is carried.
tools::ParakeetDesc buffered_desc() {
  tools::ParakeetDesc d = cache_aware_desc();
  d.att_style = "chunked_limited_with_rc";
  d.att_menu.clear();
  d.conv_left = d.conv_right = -1;
  d.chunk_left_menu = {0, 4};
  d.chunk_chunk_menu = {1, 2};
  d.chunk_right_menu = {0, 1};
  return d;
}

// What one run of stream_audio left behind. Statuses start as SONARO_OK and a step that was not
// reached keeps that value, so check begin, then feed, then finalize. The three vectors get one
// entry per successful feed and stay index-aligned.
struct Streamed {
  sonaro_status begin = SONARO_OK, feed = SONARO_OK, finalize = SONARO_OK;
  std::vector<int32_t> ids;
  std::string text;
  std::vector<std::string> committed;  // after each feed
  std::vector<int32_t> revisions;
  std::vector<uint8_t> changed;
  int64_t max_pending = 0;  // samples retained by the session
};

std::vector<int32_t> ids_of(const sonaro_session &s) {
  std::vector<int32_t> out;
  for (const auto &t : s.tokens) out.push_back(t.id);
  return out;
}

// Streams pcm in feeds of the given sizes (cycled), then finalizes.
Streamed stream_audio(sonaro_session *s, const std::vector<float> &pcm, const std::vector<int> &sizes,
                      const void *ext = nullptr) {
  // A failed begin or feed returns at once, without finalize or reset, so ids and text stay empty
  // and the session is left as the failure left it.
  Streamed r;
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  sonaro_stream_params sp;
  sonaro_stream_params_default(&sp);
  sp.ext = ext;
  r.begin = sonaro_stream_begin(s, &p, &sp);
  if (r.begin != SONARO_OK) return r;
  // `at` counts samples handed over and `k` feeds made. `sizes` must not be empty, because of the
  // modulo, and its entries must be positive, or `at` would not advance.
  size_t at = 0, k = 0;
  while (at < pcm.size()) {
    // The last feed is cut to what remains: with 1000 samples and feeds of 320, the sizes are 320,
    // 320, 320 and 40.
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(sizes[k++ % sizes.size()]), pcm.size() - at));
    sonaro_stream_update u{};
    u.struct_size = sizeof u;
    r.feed = sonaro_stream_feed(s, pcm.data() + at, n, &u);
    if (r.feed != SONARO_OK) return r;
    at += static_cast<size_t>(n);
    // The committed text is copied after each feed because the prefix checks need its history, not
    // just its last value.
    r.committed.push_back(s->committed_text);
    r.revisions.push_back(u.revision);
    r.changed.push_back(u.changed);
    // Measured between feeds, so it shows what the session keeps while waiting for more audio, not
    // the peak inside a feed.
    r.max_pending = std::max<int64_t>(r.max_pending,
                                      static_cast<int64_t>(session_of(s).stream.pending_audio.size()));
  }
  sonaro_stream_update u{};
  u.struct_size = sizeof u;
  r.finalize = sonaro_stream_finalize(s, &u);
  // Tokens and text are read whatever finalize returned; callers check r.finalize before trusting
  // them.
  r.ids = ids_of(*s);
  r.text = s->text;
  return r;
}

// Both bounds are inclusive, and lo must be at least 1 for stream_audio to advance. The seed makes
// runs repeatable on one standard library; another may draw other sizes from the same seed, so no
// expectation may rest on the exact values.
std::vector<int> random_sizes(uint32_t seed, int count, int lo, int hi) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int> v;
  for (int i = 0; i < count; ++i) v.push_back(d(g));
  return v;
}

// One call over 24 random frames is the reference. The same frames are then decoded in pieces,
// with the predictor state and last token carried from call to call, and must give the same
// tokens, frame numbers, confidences and final state. Scripted heads then cover limits and
// refusals.
TEST(ParakeetStreamDecoder, TwoChunksEqualOneAndEdgeCases) {
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(cache_aware_desc()), model), SONARO_OK);
  const auto &w = model_of(model).decoder;
  const int d = w.d_enc, n = 12;
  std::mt19937 g(3);
  std::normal_distribution<float> nd(0.0f, 1.5f);
  std::vector<float> enc(static_cast<size_t>(2 * n) * d);
  for (float &v : enc) v = nd(g);
  PredictorState one;
  // -1 stands for no token yet, the value a fresh stream starts from.
  int32_t last_one = -1;
  std::vector<TdtToken> all;
  ASSERT_EQ(sonaro::parakeet::decode_rnnt_stream(w, enc.data(), 2 * n, d, one, last_one, 0, 2, all), 0);
  // Without this check, an empty reference would let the comparisons below pass while comparing
  // nothing.
  ASSERT_FALSE(all.empty()) << "the seeded joint should emit something";
  // Two halves, and chunks of a few frames with and without the predictor memo (a
  // stale memo, from another state, must be ignored).
  // `rows`: the products' rows shared in uneven parts, as the session's workers
  // share them (the bits must not change).
  struct Split {
    const char *what;
    std::vector<int> sizes;
    // `memo` passes a predictor memo to the decoder, `stale` plants wrong contents in it, and
    // `rows` passes the uneven split. `rows` has a default, so the entries that don't need it
    // leave it out.
    bool memo, stale, rows = false;
  };
  // The sizes of an entry must add up to 2 * n = 24 frames, for example 1 + 2 + 1 + 3 + 5 + 12.
  // The loop below reads `enc` by these sizes and checks the sum only afterwards.
  const Split splits[] = {
      {"two halves", {n, n}, false, false},
      {"small chunks", {1, 2, 1, 3, 5, 12}, false, false},
      {"small chunks with the memo", {1, 2, 1, 3, 5, 12}, true, false},
      {"frame by frame with the memo", std::vector<int>(2 * n, 1), true, false},
      {"a stale memo", {2, 22}, true, true},
      {"rows shared in parts, chunks of a few frames", {3, 1, 7, 13}, true, false, true},
  };
  // Runs the parts one after another on the calling thread. For 16 rows the cuts are 0, 3, 3, 8,
  // 16, giving parts of 3, 0, 5 and 8 rows; the repeated cut makes an empty part on purpose, which
  // the products must accept.
  const sonaro::parakeet::RowSplit uneven = [](int rows, const std::function<void(int, int)> &part) {
    const int cuts[] = {0, rows / 5, rows / 5, rows / 2, rows};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) part(cuts[i], cuts[i + 1]);
    return true;
  };
  for (const Split &sp : splits) {
    SCOPED_TRACE(sp.what);
    PredictorState two;
    int32_t last_two = -1;
    std::vector<TdtToken> split;
    sonaro::parakeet::PredictorMemo memo;
    // For the first chunk the memo's token, -1, matches the stream's last token, but its state has
    // a 1 planted in it. A decoder that compared tokens alone would take the projection filled
    // with 9s and drift from the reference.
    if (sp.stale) {
      memo.valid = true;
      memo.token = -1;
      sonaro::parakeet::reset_stream_decoder_state(memo.from, static_cast<int>(w.lstm.size()), w.H);
      memo.from.h[0][0] = 1.0f;
      memo.next = memo.from;
      memo.pred_proj.assign(static_cast<size_t>(w.J), 9.0f);
    }
    int at = 0;
    for (int size : sp.sizes) {
      // From the second chunk on the mismatch is reversed, so the two stale setups together
      // require both the state and the token to be compared.
      if (sp.stale && at > 0) {
        memo.from = two;  // the state matches, the last token does not
        memo.token = last_two + 1;
        memo.valid = true;
      }
      // The pointer moves by `at` rows of d values and `at` is also passed as the first frame's
      // number, so tokens carry positions in the stream rather than in the chunk. `two` and
      // `last_two` are updated by the call and feed the next one.
      ASSERT_EQ(sonaro::parakeet::decode_rnnt_stream(w, enc.data() + static_cast<size_t>(at) * d, size, d, two,
                                                     last_two, at, 2, split, sp.memo ? &memo : nullptr,
                                                     sp.rows ? &uneven : nullptr),
                0);
      at += size;
    }
    ASSERT_EQ(at, 2 * n);
    // The sizes must match before the loop indexes both lists.
    ASSERT_EQ(all.size(), split.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].token, split[i].token);
      EXPECT_EQ(all[i].frame, split[i].frame);
      EXPECT_FLOAT_EQ(all[i].confidence, split[i].confidence);
      // EXPECT_FLOAT_EQ allows a few units in the last place. Sharing rows between workers must
      // not change even one bit, so that split is also compared bytewise.
      if (sp.rows) {
        EXPECT_EQ(std::memcmp(&all[i].confidence, &split[i].confidence, sizeof(float)), 0);
      }
    }
    // Equal tokens are not enough: the carried state must match too, or a later chunk could decode
    // differently after a split.
    EXPECT_EQ(last_one, last_two);
    EXPECT_EQ(one.h, two.h);
    EXPECT_EQ(one.c, two.c);
  }

  // Edge cases on scripted heads.
  const std::string m = "\u2581";
  struct Case {
    const char *what;
    tools::ParakeetDesc desc;
    int frames, width;
    int status;
    size_t tokens;
    int32_t last_after;  // -2: not checked
  };
  // The script jumps back to its start and so offers pieces without end; the symbol limit is what
  // ends a frame. Two frames at 10 symbols each give the 20 tokens expected below.
  tools::ParakeetDesc looping = scripted("rnnt", {m + "a", m + "b"});
  looping.script.loop_to = 0;
  looping.max_symbols = 10;
  const Case cases[] = {
      {"all blank: nothing appended, the last token unchanged", scripted("rnnt", {}), 4, 16, 0, 0, -1},
      {"two pieces on the first frame from a zero state", scripted("rnnt", {m + "x", m + "y"}), 3, 16, 0, 2, -2},
      {"an endless script stops at ten a frame", looping, 2, 16, 0, 20, -2},
      {"a TDT head is refused", scripted("tdt", {m + "x"}, {1}), 2, 16, 2, 0, -1},
      {"an encoder width the joint does not take", scripted("rnnt", {m + "x"}), 2, 8, 1, 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ModelPtr mm;
    ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(c.desc), mm, "s.gguf"), SONARO_OK);
    const auto &sw = model_of(mm).decoder;
    // The buffer is sized by c.width, so even the refused width of 8 describes memory that exists.
    std::vector<float> x(static_cast<size_t>(c.frames) * c.width, 0.25f);
    PredictorState st;
    int32_t last = -1;
    std::vector<TdtToken> out;
    LogCapture log;
    // The first frame is numbered 5 here, so a decoder that counted from 0 in every chunk would
    // fail the frame check below.
    EXPECT_EQ(sonaro::parakeet::decode_rnnt_stream(sw, x.data(), c.frames, c.width, st, last, 5, 1, out), c.status);
    EXPECT_EQ(out.size(), c.tokens);
    if (c.last_after != -2) {
      EXPECT_EQ(last, c.last_after);
    }
    // Counts the tokens that share a frame with token i; with the looping script this shows that
    // the limit holds per frame and not just for the total.
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_GE(out[i].frame, 5);
      EXPECT_EQ(std::count_if(out.begin(), out.end(), [&](const TdtToken &t) { return t.frame == out[i].frame; }) <= 10,
                true);
    }
    if (c.status == 2) {
      EXPECT_TRUE(log.contains("requires an RNN-T head")) << log.dump();
    }
    if (c.status == 1) {
      EXPECT_TRUE(log.contains("enc d_model mismatch (got 8, expected 16)")) << log.dump();
    }
  }
}

// Frames of encoder output collected chunk by chunk while streaming in 10 ms feeds.
std::vector<float> streamed_encoder(sonaro_session *s, const std::vector<float> &pcm) {
  std::vector<float> out;
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  EXPECT_EQ(sonaro_stream_begin(s, &p, nullptr), SONARO_OK);
  // The session overwrites its host copy of the encoder output with each chunk, so the frames must
  // be collected between calls; chunk_index tells when a new chunk is there.
  auto &st = session_of(s).stream;
  int32_t seen = 0;
  auto collect = [&] {
    if (st.chunk_index != seen) {
      // If one call completed two chunks, the first one's frames would already be gone. Feeds of
      // 160 samples keep that from happening, and this check would show it.
      EXPECT_EQ(st.chunk_index, seen + 1) << "one 10 ms feed completes at most one chunk";
      out.insert(out.end(), st.enc_out_host.begin(), st.enc_out_host.end());
      seen = st.chunk_index;
    }
  };
  for (size_t at = 0; at < pcm.size(); at += 160) {
    EXPECT_EQ(sonaro_stream_feed(s, pcm.data() + at, static_cast<int>(std::min<size_t>(160, pcm.size() - at)), nullptr),
              SONARO_OK);
    collect();
  }
  // Finalize may encode a last, partial chunk, so its frames are collected as well.
  EXPECT_EQ(sonaro_stream_finalize(s, nullptr), SONARO_OK);
  collect();
  return out;
}

TEST(ParakeetStream, CacheAwareChunksEqualTheOfflineEncoder) {
  // With the first chunk aligned to the attention chunks, every chunk encoded once
  // against the caches gives the frames of the offline chunked encoder.
  for (int right : {1, 0, 3}) {
    SCOPED_TRACE(right);
    tools::ParakeetDesc d = cache_aware_desc();
    d.att_right = right;
    // Puts the tested pair first in the menu, in step with att_right. For 1 this merely repeats an
    // entry; for 0 and 3 it replaces (4, 1) as the leading pair.
    d.att_menu.insert(d.att_menu.begin(), {4, right});
    TempDir dir;
    ModelPtr model;
    ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(d), model), SONARO_OK);
    ASSERT_EQ(model->caps.streaming, 1);
    SessionPtr s = open_session(model.get());
    const std::vector<float> pcm = test_audio(1.3);
    ASSERT_EQ(run_with(s.get(), pcm), SONARO_OK);
    // The offline frames and ids are copied before streaming, because the stream runs in the same
    // session and leaves its own results there.
    const std::vector<float> offline = session_of(s.get()).enc_host;
    const std::vector<int32_t> offline_ids = session_of(s.get()).stream_tokens.empty()
                                                 ? std::vector<int32_t>{}
                                                 : ids_of(*s);
    const std::vector<float> streamed = streamed_encoder(s.get(), pcm);
    ASSERT_EQ(streamed.size(), offline.size());
    double worst = 0;
    for (size_t i = 0; i < offline.size(); ++i) worst = std::max(worst, std::fabs(double(offline[i]) - streamed[i]));
    // An absolute bound instead of equality: chunks computed against caches go through other graph
    // shapes than the single offline pass, so rounding may differ.
    EXPECT_LT(worst, 2e-3);
    EXPECT_EQ(ids_of(*s), offline_ids);
  }
}

// Loads the file of `desc` with every tensor the fixture holds set to its values.
sonaro_status load_with_fixture(const TempDir &dir, const tools::ParakeetDesc &desc,
                                const std::map<std::string, FixtureArray> &fx, ModelPtr &model) {
  tools::FileDesc file = tools::build_parakeet(desc);
  fill_from_fixture(file, fx);
  return load_parakeet(dir, file, model);
}

TEST(ParakeetStream, CacheAwareChunksMatchTheFloat64Reference) {
  // Streamed in 10 ms feeds, each chunk's features, per-layer caches in and out, new
  // encoder frames and filled cache length equal the float64 step (dumps use the
  // layer-input caches); without dumps the key/value caches give the same frames.
  const auto fx = load_reference_fixture("tests/engine/arch/parakeet/fixtures/parakeet_stream_ref.bin");
  ASSERT_FALSE(fx.empty());
  // The fixture stores its counts as arrays of one float, like its other data.
  const int chunks = static_cast<int>(fx.at("chunks").v[0]);
  ASSERT_GE(chunks, 4);
  const std::vector<float> &pcm = fx.at("in.pcm").v;
  struct Path {
    const char *name;
    ggml_type type;
    bool flash;
    double tolerance;
  };
  // The F32 path turns flash attention off and is held to 1e-3. The F16 path leaves it on and
  // rounds the weights to half precision, hence the wider 3e-2.
  for (const Path &path : {Path{"F32", GGML_TYPE_F32, false, 1e-3}, Path{"F16", GGML_TYPE_F16, true, 3e-2}}) {
    SCOPED_TRACE(path.name);
    // Set before the model is loaded and kept until both streams of this path are done, so the
    // dumped and the undumped run use the same attention.
    if (!path.flash) setenv("SONARO_NO_FLASH", "1", 1);
    tools::ParakeetDesc d = cache_aware_desc();
    d.matrix_type = d.conv_type = path.type;
    TempDir dir;
    ModelPtr model;
    ASSERT_EQ(load_with_fixture(dir, d, fx, model), SONARO_OK);
    TempDir dumps;
    {
      SessionPtr s = open_session(model.get());
      DumpSwitch on(dumps.path().string());
      // The returned frames are not needed here; this run is for its dumps. The block ends the
      // switch and the session before the files are read and before the second stream runs without
      // dumps.
      streamed_encoder(s.get(), pcm);
    }
    std::vector<float> want_frames;
    for (int c = 0; c < chunks; ++c) {
      SCOPED_TRACE(c);
      const std::string n = "stream.chunk." + std::to_string(c) + ".";
      // Three names per chunk and four caches for each of the two encoder layers: 11 dumps a
      // chunk. The 2 in the loop must follow enc_layers in cache_aware_desc.
      std::vector<std::string> names = {"mel_in", "enc_out", "channel_len"};
      for (int l = 0; l < 2; ++l)
        for (const char *what : {"cache_lc_in_", "cache_lt_in_", "cache_lc_out_", "cache_lt_out_"})
          names.push_back(what + std::to_string(l));
      for (const std::string &what : names) {
        const std::vector<float> got = read_dump_f32(dumps.path().string(), n + what);
        ASSERT_FALSE(got.empty()) << what;
        EXPECT_LT(rel_error(got, fx.at(n + what)), path.tolerance) << what;
      }
      const auto &frames = fx.at(n + "enc_out").v;
      want_frames.insert(want_frames.end(), frames.begin(), frames.end());
    }
    SessionPtr s = open_session(model.get());
    std::vector<float> got = streamed_encoder(s.get(), pcm);
    ASSERT_GE(got.size(), want_frames.size());
    // The stream may yield frames past the reference's last chunk, so the comparison covers the
    // part both have; the check above ensures that no reference frame is missing.
    got.resize(want_frames.size());
    EXPECT_LT(rel_error(got, FixtureArray{{}, want_frames}), path.tolerance);
    unsetenv("SONARO_NO_FLASH");
  }
}

TEST(ParakeetStream, BufferedWindowsMatchTheFloat64Reference) {
  // Every window of the default (4, 2, 1) geometry reads the reference's audio and
  // decodes the reference's chunk frames, the final window (closed with zeros) too.
  const auto fx = load_reference_fixture("tests/engine/arch/parakeet/fixtures/parakeet_buffered_ref.bin");
  ASSERT_FALSE(fx.empty());
  const int windows = static_cast<int>(fx.at("windows").v[0]);
  ASSERT_GE(windows, 4);
  setenv("SONARO_NO_FLASH", "1", 1);
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_with_fixture(dir, buffered_desc(), fx, model), SONARO_OK);
  TempDir dumps;
  {
    SessionPtr s = open_session(model.get());
    DumpSwitch on(dumps.path().string());
    const Streamed r = stream_audio(s.get(), fx.at("in.pcm").v, {160});
    EXPECT_EQ(r.finalize, SONARO_OK);
    // Read after finalize, so the count includes the closing window.
    EXPECT_EQ(session_of(s.get()).stream.chunk_index, windows);
  }
  unsetenv("SONARO_NO_FLASH");
  for (int c = 0; c < windows; ++c) {
    SCOPED_TRACE(c);
    for (const char *what : {"audio_in", "enc_out"}) {
      const std::string n = "stream.chunk." + std::to_string(c) + "." + what;
      const std::vector<float> got = read_dump_f32(dumps.path().string(), n);
      ASSERT_FALSE(got.empty()) << what;
      EXPECT_LT(rel_error(got, fx.at(n)), 1e-3) << what;
    }
  }
}

TEST(ParakeetStream, TokensDoNotDependOnFeedSizesInEitherMode) {
  const std::vector<float> pcm = test_audio(2.1, 11);
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "cache-aware");
    TempDir dir;
    ModelPtr model;
    ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(buffered ? buffered_desc() : cache_aware_desc()), model),
              SONARO_OK);
    ASSERT_EQ(model->caps.streaming, 1);
    SessionPtr s = open_session(model.get());
    // The reference hands over the whole clip in one feed, so a single call has to work through
    // many chunks; the runs below reach the same chunks through many small calls.
    const Streamed whole = stream_audio(s.get(), pcm, {static_cast<int>(pcm.size())});
    ASSERT_EQ(whole.begin, SONARO_OK);
    ASSERT_EQ(whole.feed, SONARO_OK);
    ASSERT_EQ(whole.finalize, SONARO_OK);
    EXPECT_FALSE(whole.ids.empty());
    // Feeds of 10 ms, random feeds of up to 250 ms, and a cycle of 1, 7, 333 and 2 samples, whose
    // borders fall at odd places within feature frames and chunks.
    const std::vector<std::vector<int>> splits = {{160}, random_sizes(5, 64, 1, 4000), {1, 7, 333, 2}};
    for (const auto &sizes : splits) {
      const Streamed r = stream_audio(s.get(), pcm, sizes);
      ASSERT_EQ(r.feed, SONARO_OK);
      ASSERT_EQ(r.finalize, SONARO_OK);
      EXPECT_EQ(r.ids, whole.ids);
      EXPECT_EQ(r.text, whole.text);
      // Committed text only grows and stays a prefix of the final text; the revision
      // grows by one exactly when a feed decoded something.
      std::string prev;
      int32_t rev = 0;
      for (size_t i = 0; i < r.committed.size(); ++i) {
        // compare over the first prev.size() characters is a prefix test; it also fails if the new
        // text is shorter than the old one.
        EXPECT_EQ(r.committed[i].compare(0, prev.size(), prev), 0);
        EXPECT_EQ(r.text.compare(0, r.committed[i].size(), r.committed[i]), 0);
        // After revision 3, a feed with `changed` set must report 4 and one without it 3 again.
        EXPECT_EQ(r.revisions[i], rev + (r.changed[i] ? 1 : 0));
        rev = r.revisions[i];
        prev = r.committed[i];
      }
      // Checked for the 10 ms feeds, which add little themselves. 16000 samples are one second,
      // less than the 2.1 s clip, so a session that kept everything would fail.
      if (sizes.size() == 1 && sizes[0] == 160) {
        // Memory stays bounded: about a chunk and its context (cache-aware), a window
        // and the new audio (buffered), never the whole stream.
        EXPECT_LT(r.max_pending, 16000) << "retained samples";
      }
    }
    for (int threads : {1, 3}) {
      sonaro_session_params sp;
      sonaro_session_params_default(&sp);
      sp.n_threads = threads;
      sonaro_session *raw = nullptr;
      ASSERT_EQ(sonaro_session_init(model.get(), &sp, &raw), SONARO_OK);
      // The raw pointer is handed to SessionPtr right after the init check, so the session is
      // released however the iteration ends.
      SessionPtr t(raw);
      EXPECT_EQ(stream_audio(t.get(), pcm, {480}).ids, whole.ids) << threads << " threads";
    }
  }
}

TEST(ParakeetStream, RepeatedStreamsGraphReuseAndOfflineRunsBetween) {
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(cache_aware_desc()), model), SONARO_OK);
  SessionPtr s = open_session(model.get());
  const std::vector<float> pcm = test_audio(1.6, 4);
  auto &st = session_of(s.get()).stream;
  // The counter is read before the first stream, so the limit below applies to the graphs that
  // stream builds.
  const int64_t builds0 = st.graph_builds;
  const Streamed first = stream_audio(s.get(), pcm, {160});
  ASSERT_EQ(first.finalize, SONARO_OK);
  // First chunk, second (steady, projections not yet kept), third (kept); the last
  // chunk of finalize has a shape of its own.
  EXPECT_LE(st.graph_builds - builds0, 4);
  // At least 8 chunks against at most 4 builds shows that graphs are reused; with fewer chunks the
  // limit above would prove little.
  EXPECT_GE(st.chunk_index, 8);
  const Streamed second = stream_audio(s.get(), pcm, {320});
  EXPECT_EQ(second.ids, first.ids) << "the second stream starts from zeroed caches";
  ASSERT_EQ(run_with(s.get(), pcm), SONARO_OK);
  const Streamed third = stream_audio(s.get(), pcm, {160});
  EXPECT_EQ(third.finalize, SONARO_OK);
  EXPECT_EQ(third.ids, first.ids) << "an offline run between streams leaves the next unharmed";
  // A reset mid-stream drops the audio; the next stream is whole again.
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  ASSERT_EQ(sonaro_stream_begin(s.get(), &p, nullptr), SONARO_OK);
  // Leaves a stream open with audio and caches in it, without finalize, so the reset has something
  // to clear.
  ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data(), 5000, nullptr), SONARO_OK);
  sonaro_stream_reset(s.get());
  EXPECT_TRUE(st.pending_audio.empty());
  EXPECT_EQ(stream_audio(s.get(), pcm, {999}).ids, first.ids);
}

TEST(ParakeetStream, ShortAndEmptyStreams) {
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "cache-aware");
    TempDir dir;
    ModelPtr model;
    ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(buffered ? buffered_desc() : cache_aware_desc()), model),
              SONARO_OK);
    SessionPtr s = open_session(model.get());
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    // No audio at all: an empty result; the revision still moves.
    ASSERT_EQ(sonaro_stream_begin(s.get(), &p, nullptr), SONARO_OK);
    sonaro_stream_update u{};
    u.struct_size = sizeof u;
    ASSERT_EQ(sonaro_stream_finalize(s.get(), &u), SONARO_OK);
    // Without any feed the revision goes from 0 to 1 by finalize alone.
    EXPECT_EQ(u.revision, 1);
    EXPECT_FALSE(s->has_result);
    // Feeds too short for a chunk report nothing; finalize decodes them.
    const std::vector<float> pcm = test_audio(0.05, 2);
    ASSERT_EQ(sonaro_stream_begin(s.get(), &p, nullptr), SONARO_OK);
    // Feeds are a fixed 100 samples without a cut at the end, so the clip's length must be a
    // multiple of 100; 0.05 s is 800 samples, eight feeds.
    for (size_t at = 0; at < pcm.size(); at += 100) {
      sonaro_stream_update f{};
      f.struct_size = sizeof f;
      ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + at, 100, &f), SONARO_OK);
      EXPECT_EQ(f.changed, 0);
      EXPECT_EQ(f.revision, 0);
      // The milliseconds come from the running total, not from rounded feeds: after four feeds 400
      // / 16 = 25, while adding 100 / 16 = 6 four times would give 24.
      EXPECT_EQ(f.received_ms, static_cast<int64_t>(at + 100) / 16);
    }
    sonaro_stream_update fin{};
    fin.struct_size = sizeof fin;
    ASSERT_EQ(sonaro_stream_finalize(s.get(), &fin), SONARO_OK);
    EXPECT_EQ(fin.pending_ms, 0);
    EXPECT_EQ(fin.committed_ms, fin.received_ms);
    if (buffered) {
      // The last window is filled up with zeros, so token times could run into the padding; they
      // must end within the 50 ms of real audio.
      for (const auto &t : s->tokens) EXPECT_LE(t.t1_ms, 50);
    }
  }
}

TEST(ParakeetStream, RefusalsAndExtensions) {
  TempDir dir;
  // The cases separate three stages: the capability read from the file, the refusal at begin, and
  // a head that is refused only when the first chunk is decoded. An entry expects a failure at
  // begin or at feed, not both.
  struct Case {
    const char *what;
    tools::ParakeetDesc desc;
    int streaming;  // the capability
    int begin;      // status of stream_begin
    int feed;       // status of the first failing feed (0: the stream finalizes)
    const char *message;
    int32_t right = -1;  // the pair asked for by its right context (-1: the default)
  };
  tools::ParakeetDesc tdt = cache_aware_desc();
  tdt.head = "tdt";
  tools::ParakeetDesc ctc = buffered_desc();
  ctc.head = "ctc";
  tools::ParakeetDesc ctc_cached = cache_aware_desc();
  ctc_cached.head = "ctc";
  // 5 is not a multiple of the chunk of 2, yet this file begins and fails later on its head, while
  // the RNN-T file with the same pair, bad_multiple, is refused at begin.
  ctc_cached.att_left = 5;
  ctc_cached.att_menu = {{5, 1}};
  tools::ParakeetDesc symmetric = cache_aware_desc();
  symmetric.conv_left = symmetric.conv_right = -1;
  tools::ParakeetDesc per_feature = cache_aware_desc();
  per_feature.normalize = "per_feature";
  tools::ParakeetDesc no_left = cache_aware_desc();
  no_left.att_left = 0;
  no_left.att_menu = {{0, 1}};
  tools::ParakeetDesc bad_multiple = cache_aware_desc();
  bad_multiple.att_left = 5;
  bad_multiple.att_menu = {{5, 1}};
  tools::ParakeetDesc too_long = cache_aware_desc();
  // The default pair (4, 1) fits; the case asks for right context 2 to reach (8, 2), whose left
  // context exceeds the 4 frames of the cache.
  too_long.att_menu = {{4, 1}, {8, 2}};
  tools::ParakeetDesc big_drop = cache_aware_desc();
  // One file serves two cases: the default pair, with chunks of 2, streams, and right context 0,
  // with chunks of 1, is refused at begin.
  big_drop.drop_extra = 3;
  tools::ParakeetDesc regular = cache_aware_desc();
  regular.att_style = "regular";
  regular.att_menu.clear();
  const char *not_rnnt = "streaming decode requires an RNN-T head; this model's head is not RNN-T";
  const Case cases[] = {
      {"a TDT head begins and fails its first chunk", tdt, 1, 0, 2, not_rnnt},
      {"a CTC head begins and fails its first window", ctc, 1, 0, 2, not_rnnt},
      {"a CTC head with a left context of 5 over chunks of 2 begins and fails its first chunk", ctc_cached, 1, 0, 2,
       not_rnnt},
      {"a symmetric convolution cannot carry a cache", symmetric, 1, 2, 0, "needs a causal convolution"},
      {"per-feature statistics depend on the feeds", per_feature, 1, 2, 0, "needs fixed features"},
      {"a regular model", regular, 0, 2, 0, nullptr},
      {"a left context of 0 streams with an empty cache", no_left, 1, 0, 0, nullptr},
      {"a left context that is not a multiple of its chunk", bad_multiple, 1, 2, 0,
       "does not fit the attention cache"},
      {"a menu left context beyond the cache", too_long, 1, 2, 0, "does not fit the attention cache", 2},
      {"a drop that leaves no frame of the default pair's chunk streams", big_drop, 1, 0, 0, nullptr},
      {"a drop that leaves no frame of a chunk of 1", big_drop, 1, 2, 0, "leaves no frame", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ModelPtr model;
    ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(c.desc), model), SONARO_OK);
    EXPECT_EQ(model->caps.streaming, c.streaming);
    SessionPtr s = open_session(model.get());
    sonaro_parakeet_stream_params e;
    sonaro_parakeet_stream_params_default(&e);
    e.att_context_right = c.right;
    sonaro_stream_params sp;
    sonaro_stream_params_default(&sp);
    // Cases on the default pair pass no extension at all, which also covers the null path; 0 is a
    // real right context and must be passed on.
    sp.ext = c.right >= 0 ? &e : nullptr;
    LogCapture log;
    if (c.begin == 0) {
      const Streamed r = stream_audio(s.get(), test_audio(0.7), {800}, sp.ext);
      EXPECT_EQ(r.begin, SONARO_OK);
      EXPECT_EQ(r.feed, c.feed);
      if (c.feed == 0) {
        EXPECT_EQ(r.finalize, SONARO_OK);
      }
    } else {
      sonaro_run_params p;
      sonaro_run_params_default(&p);
      EXPECT_EQ(sonaro_stream_begin(s.get(), &p, &sp), c.begin);
      // The check on its own must give the same status as begin, so that the two cannot drift
      // apart.
      EXPECT_EQ(sonaro::parakeet::stream_check(s.get(), &p, &sp), c.begin);
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
  }

  // Extensions: the pair of a cache-aware stream, the window of a buffered one.
  ModelPtr ca, bu;
  ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(cache_aware_desc()), ca, "ca.gguf"), SONARO_OK);
  ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(buffered_desc()), bu, "bu.gguf"), SONARO_OK);
  // Acceptance depends on the kind of call and on the model's mode: each file takes the stream tag
  // of its own mode and refuses the other's, and a stream tag is refused for a plain run.
  EXPECT_TRUE(sonaro_model_accepts_ext(ca.get(), SONARO_EXT_STREAM, SONARO_EXT_TAG_PARAKEET_STREAM));
  EXPECT_FALSE(sonaro_model_accepts_ext(ca.get(), SONARO_EXT_STREAM, SONARO_EXT_TAG_PARAKEET_BUFFERED));
  EXPECT_FALSE(sonaro_model_accepts_ext(ca.get(), SONARO_EXT_RUN, SONARO_EXT_TAG_PARAKEET_STREAM));
  EXPECT_TRUE(sonaro_model_accepts_ext(bu.get(), SONARO_EXT_STREAM, SONARO_EXT_TAG_PARAKEET_BUFFERED));
  EXPECT_FALSE(sonaro_model_accepts_ext(bu.get(), SONARO_EXT_STREAM, SONARO_EXT_TAG_PARAKEET_STREAM));
  struct PairCase {
    int32_t right;
    int status;
    int32_t left_out, right_out;
    const char *message;
  };
  // -1 picks the default pair. The refusal lists the right contexts in menu order with repeats:
  // (4, 1), (4, 0), (2, 1), (4, 3) print as 1 0 1 3.
  const PairCase pairs[] = {
      {-1, 0, 4, 1, nullptr},
      {0, 0, 4, 0, nullptr},
      {3, 0, 4, 3, nullptr},
      {-2, 1, 0, 0, "att_context_right=-2 is invalid"},
      {5, 1, 0, 0, "not in model's training menu; available: 1 0 1 3 "},
  };
  SessionPtr cs = open_session(ca.get());
  for (const PairCase &c : pairs) {
    SCOPED_TRACE(c.right);
    sonaro_parakeet_stream_params e;
    sonaro_parakeet_stream_params_default(&e);
    e.att_context_right = c.right;
    sonaro_stream_params sp;
    sonaro_stream_params_default(&sp);
    sp.ext = &e;
    LogCapture log;
    int32_t l = 0, r = 0;
    EXPECT_EQ(sonaro::parakeet::resolve_att_context(model_of(ca), &sp, l, r), c.status);
    if (c.status == 0) {
      EXPECT_EQ(l, c.left_out);
      EXPECT_EQ(r, c.right_out);
      sonaro_run_params p;
      sonaro_run_params_default(&p);
      ASSERT_EQ(sonaro_stream_begin(cs.get(), &p, &sp), SONARO_OK);
      // The shift is 8 for each encoder frame of the chunk: right contexts 0, 1 and 3 give 8, 16
      // and 32.
      EXPECT_EQ(session_of(cs.get()).stream.geo.shift, (c.right_out + 1) * 8);
      // The session is shared by the cases, so the stream is closed before the next one begins.
      sonaro_stream_reset(cs.get());
    } else {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
  }
  struct WindowCase {
    int32_t l, c, r;
    int status;
    int32_t lf, cf, rf;
    const char *message;
  };
  // Requests are in milliseconds, results in frames of 80 ms. 80 gives 1 frame; 120 is no whole
  // number of frames; 240 is 3 frames, which the chunk menu of 1 and 2 lacks. An explicit 0 is a
  // real choice, unlike -1.
  const WindowCase windows[] = {
      {-1, -1, -1, 0, 4, 2, 1, nullptr},
      {0, 80, 0, 0, 0, 1, 0, nullptr},
      {-1, 120, -1, 1, 0, 0, 0, "is invalid. Use -1"},
      {-1, 240, -1, 1, 0, 0, 0, "not in model menu. Allowed L=0,4, C=1,2, R=0,1,"},
  };
  for (const WindowCase &c : windows) {
    SCOPED_TRACE(c.c);
    sonaro_parakeet_buffered_params e;
    sonaro_parakeet_buffered_params_default(&e);
    e.left_ms = c.l;
    e.chunk_ms = c.c;
    e.right_ms = c.r;
    sonaro_stream_params sp;
    sonaro_stream_params_default(&sp);
    sp.ext = &e;
    LogCapture log;
    // -9 is no possible result, so an output left unwritten on success would show up in the
    // comparison.
    int32_t lf = -9, cf = -9, rf = -9;
    EXPECT_EQ(sonaro::parakeet::resolve_buffered_window(model_of(bu), &sp, lf, cf, rf), c.status);
    if (c.status == 0) {
      EXPECT_EQ(lf, c.lf);
      EXPECT_EQ(cf, c.cf);
      EXPECT_EQ(rf, c.rf);
    } else {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
  }
}

}  // namespace
}  // namespace parlivo::test
