// The gigaam front-end and host decoders on crafted inputs: the transform against a
// direct one, the frame count and the clamp of the features, greedy CTC and the
// transducer against plain float64 ports, and the result they leave.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "arch/gigaam/decoder.h"
#include "run/token_result.h"
#include "gigaam_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using namespace sonaro::gigaam;

// Checks fft_real against the plain O(n²) sum for 1 point, an odd length, a power of two and 400,
// the frame length test_frontend uses. The output holds n interleaved pairs, the real part of bin
// k at 2k and the imaginary part at 2k + 1, hence a buffer of 2n floats.
TEST(GigaamFft, MatchesADirectTransform) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int n : {1, 3, 8, 400}) {
    SCOPED_TRACE(n);
    std::vector<float> x(static_cast<size_t>(n)), out(2 * static_cast<size_t>(n));
    for (float &v : x) v = u(rng);
    fft_real(x.data(), n, out.data());
    for (int k = 0; k < n; ++k) {
      double re = 0, im = 0;
      for (int j = 0; j < n; ++j) {
        // The product starts from a double, so j * k cannot overflow an int and the division by n
        // keeps its fraction.
        re += x[j] * std::cos(-2 * M_PI * j * k / n);
        im += x[j] * std::sin(-2 * M_PI * j * k / n);
      }
      // The tolerance grows with the square root of n, as rounding errors do when n random values
      // are summed: for n = 400 it is 2e-5 * 20 + 1e-6, about 4e-4.
      EXPECT_NEAR(out[2 * k], re, 2e-5 * std::sqrt(n) + 1e-6);
      EXPECT_NEAR(out[2 * k + 1], im, 2e-5 * std::sqrt(n) + 1e-6);
    }
  }
}

// A front-end simple enough to check by hand. The window of ones leaves the samples as they are,
// and the three bands are flat and do not overlap, so a feature is the log of a plain sum of bin
// powers. The 201 bins are those of a real 400-point transform, 400 / 2 + 1.
GigaamMelFrontend test_frontend() {
  GigaamMelFrontend fe;
  fe.n_fft = fe.win_length = 400;
  fe.hop_length = 160;
  fe.n_bins = 201;
  fe.n_mels = 3;
  fe.window.assign(400, 1.0f);
  fe.filterbank.assign(3 * 201, 0.0f);
  // Row m of the filterbank starts at m * 201 and its band at bin m * 67. For m = 2 that fills
  // entries 536 to 602, the last of the 603, so the bands 0-66, 67-133 and 134-200 cover each bin
  // once.
  for (int m = 0; m < 3; ++m)
    for (int b = 0; b < 67; ++b) fe.filterbank[m * 201 + m * 67 + b] = 1.0f;
  return fe;
}

TEST(GigaamFrontend, FramesClampAndThreads) {
  const GigaamMelFrontend fe = test_frontend();
  struct Case {
    int samples;
    int status, frames;
  };
  // A frame needs 400 whole samples and the next starts 160 later: 16000 samples give 1 + 15600 /
  // 160 = 98 frames, the rest of the division being dropped. One sample short of a window is
  // refused with status 1.
  const Case cases[] = {{399, 1, 0}, {400, 0, 1}, {16000, 0, 98}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> silence(static_cast<size_t>(c.samples), 0.0f);
    // Marker values: a refused call must leave both the features and the frame count as they were,
    // while a successful one must replace the 42.
    std::vector<float> out = {42.0f};
    int32_t frames = -1;
    EXPECT_EQ(fe.compute(silence.data(), c.samples, out, frames, 2), c.status);
    if (c.status != 0) {
      EXPECT_EQ(frames, -1);
      EXPECT_EQ(out.size(), 1u);
      continue;
    }
    EXPECT_EQ(frames, c.frames);
    ASSERT_EQ(out.size(), 3u * c.frames);
    // Silence has zero power, whose log would be minus infinity. The clamp at 1e-9 gives ln(1e-9)
    // = -20.7233 in every band.
    for (float v : out) EXPECT_NEAR(v, -20.7233f, 1e-4);
  }
  int32_t frames = 0;
  std::vector<float> out;
  // A null pointer is refused even though the count alone would be long enough for several frames.
  EXPECT_EQ(fe.compute(nullptr, 1000, out, frames, 1), 1);
  // Every thread count gives the same features, and the power goes through the bands.
  const std::vector<float> pcm = test_audio(0.5);
  std::vector<float> one, many;
  ASSERT_EQ(fe.compute(pcm.data(), static_cast<int64_t>(pcm.size()), one, frames, 1), 0);
  // Zero threads must work like one. The vectors are compared exactly, so the split over threads
  // may not change the arithmetic of a frame.
  for (int threads : {0, 3, 64}) {
    ASSERT_EQ(fe.compute(pcm.data(), static_cast<int64_t>(pcm.size()), many, frames, threads), 0);
    EXPECT_EQ(one, many) << threads;
  }
  // Rebuilds the first feature by hand. Frame 0 starts at sample 0 without padding and the window
  // is all ones, so band 0 is the power of bins 0 to 66 of the first 400 samples, and the feature
  // is its natural log.
  std::vector<float> frame(pcm.begin(), pcm.begin() + 400), spectrum(800);
  fft_real(frame.data(), 400, spectrum.data());
  double band0 = 0;
  for (int b = 0; b < 67; ++b) band0 += spectrum[2 * b] * spectrum[2 * b] + spectrum[2 * b + 1] * spectrum[2 * b + 1];
  EXPECT_NEAR(one[0], std::log(band0), 1e-3);
}

// Encoder rows whose CTC logits equal the rows: d = nc, identity head, zero bias.
struct CtcFixture {
  GigaamHParams hp;
  GigaamHostWeights w;
  // Sets the model width equal to the class count, so that a square identity matrix can serve as
  // the head and a test can write the logits straight into the encoder rows.
  explicit CtcFixture(int nc) {
    hp.head_kind = kHeadCtc;
    hp.d_model = hp.head_n_classes = nc;
    w.ctc_w.assign(static_cast<size_t>(nc) * nc, 0.0f);
    // The diagonal of a row-major matrix: for nc = 5 and c = 2 this is entry 12.
    for (int c = 0; c < nc; ++c) w.ctc_w[static_cast<size_t>(c) * nc + c] = 1.0f;
    w.ctc_b.assign(static_cast<size_t>(nc), 0.0f);
  }
};

// Builds one row of nc logits per id, zero but for a peak of 4 at the id. A negative id makes the
// tie, which needs nc to be at least 3. With nc = 5, {1, -1} gives 0 4 0 0 0 and then 4 0 4 0 0.
std::vector<float> peak_rows(const std::vector<int> &ids, int nc) {
  std::vector<float> rows;
  for (int id : ids) {
    std::vector<float> r(static_cast<size_t>(nc), 0.0f);
    if (id >= 0) r[static_cast<size_t>(id)] = 4.0f;
    else r[0] = r[2] = 4.0f;  // a tie of classes 0 and 2
    rows.insert(rows.end(), r.begin(), r.end());
  }
  return rows;
}

// The blank is the last class, 4. In the first case frame 0 emits 1, frame 1 repeats it and is
// dropped, the blank at frame 2 ends the repeat, so frame 3 emits 1 again and frame 4 emits 2.
TEST(GigaamCtc, GreedyCollapse) {
  const int nc = 5, blank = 4;
  struct Case {
    const char *name;
    std::vector<int> frames;  // -1: a tie of 0 and 2
    std::vector<int32_t> tokens, at;
  };
  // The tie case tells the two outcomes apart: if the tie went to class 2, the following 2 would
  // be a repeat and the result a single token at frame 0.
  const Case cases[] = {
      {"a, a, blank, a, b", {1, 1, blank, 1, 2}, {1, 1, 2}, {0, 3, 4}},
      {"all blank", {blank, blank}, {}, {}},
      {"class 0 is a token", {0, blank, 0}, {0, 0}, {0, 2}},
      {"a tie goes to the lower id", {-1, 2}, {0, 2}, {0, 1}},
  };
  CtcFixture f(nc);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> rows = peak_rows(c.frames, nc);
    for (int workers : {1, 3}) {
      // Old contents that a decode must replace, not append to; the all-blank case would otherwise
      // keep its 9.
      std::vector<int32_t> tokens = {9}, at = {9};
      ASSERT_EQ(decode_ctc(f.w, f.hp, rows.data(), static_cast<int>(c.frames.size()), tokens, at, workers), 0);
      EXPECT_EQ(tokens, c.tokens);
      EXPECT_EQ(at, c.at);
    }
  }
  std::vector<int32_t> tokens, at;
  const std::vector<float> rows = peak_rows({1}, nc);
  // Null rows and a count of zero are both refused with status 1.
  EXPECT_EQ(decode_ctc(f.w, f.hp, nullptr, 1, tokens, at), 1);
  EXPECT_EQ(decode_ctc(f.w, f.hp, rows.data(), 0, tokens, at), 1);
  // One bias too few for the five classes: the head's sizes must be checked before the rows are
  // scored, and the log line names the found and the expected sizes of both tensors.
  f.w.ctc_b.pop_back();
  LogCapture log;
  EXPECT_EQ(decode_ctc(f.w, f.hp, rows.data(), 1, tokens, at), 1);
  EXPECT_TRUE(log.contains("gigaam decoder (ctc): host head shape mismatch (ctc_w=25 expected=25, ctc_b=4 expected=5)"))
      << log.dump();
  EXPECT_TRUE(tokens.empty());
}

// A float64 port of the greedy transducer, frame by frame without chunks.
void reference_rnnt(const GigaamHostWeights &w, const GigaamHParams &hp, const std::vector<float> &enc, int T,
                    int max_symbols, std::vector<int32_t> &tokens, std::vector<int32_t> &frames) {
  // H is the predictor's state width and the width of an embedding row as well. The blank is the
  // last class, V - 1.
  const int d = hp.d_model, H = hp.pred_hidden, J = hp.joint_hidden, V = hp.joint_n_classes;
  auto sig = [](double z) { return 1.0 / (1.0 + std::exp(-z)); };
  // h and c are the state up to the last emitted token but one step behind: hn and cn hold the
  // state after feeding that token. They become h and c only when another token is emitted.
  std::vector<double> h(H, 0.0), c(H, 0.0), hn(H), cn(H);
  // One LSTM step from h, c into hn, cn. Writing to separate vectors matters, since each unit
  // reads the whole old h. The rows come in four blocks of H: input gate, forget gate, candidate,
  // output gate, so with H = 5 the candidate row of unit 3 is 13. A null x stands for a zero
  // input.
  auto step = [&](const float *x) {
    const auto &L = w.lstm[0];
    for (int u = 0; u < H; ++u) {
      double g[4];
      for (int q = 0; q < 4; ++q) {
        const int r = q * H + u;
        double s = L.bias[r];
        for (int k = 0; k < H; ++k) s += L.wh[r * H + k] * h[k] + L.wx[r * H + k] * (x ? x[k] : 0.0);
        g[q] = s;
      }
      cn[u] = sig(g[1]) * c[u] + sig(g[0]) * std::tanh(g[2]);
      hn[u] = sig(g[3]) * std::tanh(cn[u]);
    }
  };
  // Scores frame t against the predictor output hn and returns the best class. The encoder and
  // predictor projections are added, cut at zero by the ReLU and sent through the output layer.
  // The comparison is strict, so a tie goes to the lower id.
  auto joint = [&](int t) {
    std::vector<double> score(V);
    std::vector<double> a(J);
    for (int j = 0; j < J; ++j) {
      double e = w.joint_enc_b[j], p = w.joint_pred_b[j];
      for (int k = 0; k < d; ++k) e += w.joint_enc_w[j * d + k] * enc[static_cast<size_t>(t) * d + k];
      for (int k = 0; k < H; ++k) p += w.joint_pred_w[j * H + k] * hn[k];
      a[j] = std::max(0.0, e + p);
    }
    int best = 0;
    for (int v = 0; v < V; ++v) {
      double s = w.joint_out_b[v];
      for (int j = 0; j < J; ++j) s += w.joint_out_w[v * J + j] * a[j];
      score[v] = s;
      if (s > score[best]) best = v;
    }
    return best;
  };
  // Before any token the predictor is fed zeros on a zero state, which gives hn its first value;
  // joint reads it from the first frame on.
  step(nullptr);
  for (int t = 0; t < T; ++t) {
    int count = 0;
    // Stays on one frame until the blank wins or the limit is reached. A limit below one means no
    // limit.
    while (max_symbols < 1 || count < max_symbols) {
      const int tok = joint(t);
      // A blank leaves the predictor alone, so the next frame is scored with the same hn.
      if (tok == V - 1) break;
      tokens.push_back(tok);
      frames.push_back(t);
      // The pending state must be taken over before the step, because step reads h and c. The
      // token's own embedding row is then the input.
      h = hn;
      c = cn;
      std::vector<float> x(w.embed.begin() + static_cast<size_t>(tok) * H, w.embed.begin() + static_cast<size_t>(tok + 1) * H);
      step(x.data());
      ++count;
    }
  }
}

// Fills hp with a tiny transducer of six classes, the blank being 5, and returns random weights of
// matching sizes. One generator serves all tensors in turn, so changing the order or size of a
// fill changes the later weights and with them what each seed emits.
GigaamHostWeights random_transducer(GigaamHParams &hp, uint32_t seed, float blank_bias) {
  hp.head_kind = kHeadRnnt;
  hp.d_model = 6;
  hp.pred_hidden = 5;
  hp.joint_hidden = 7;
  hp.joint_n_classes = hp.pred_vocab = 6;
  const int d = hp.d_model, H = hp.pred_hidden, J = hp.joint_hidden, V = hp.joint_n_classes;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Resizes v to n and draws each value from -scale to scale.
  auto fill = [&](std::vector<float> &v, size_t n, float scale) {
    v.resize(n);
    for (float &x : v) x = u(rng) * scale;
  };
  GigaamHostWeights w;
  fill(w.embed, static_cast<size_t>(V) * H, 1.0f);
  w.lstm.resize(1);
  fill(w.lstm[0].wx, static_cast<size_t>(4) * H * H, 0.8f);
  fill(w.lstm[0].wh, static_cast<size_t>(4) * H * H, 0.8f);
  fill(w.lstm[0].bias, static_cast<size_t>(4) * H, 0.3f);
  fill(w.joint_enc_w, static_cast<size_t>(J) * d, 1.0f);
  fill(w.joint_enc_b, static_cast<size_t>(J), 0.2f);
  fill(w.joint_pred_w, static_cast<size_t>(J) * H, 1.0f);
  fill(w.joint_pred_b, static_cast<size_t>(J), 0.2f);
  fill(w.joint_out_w, static_cast<size_t>(V) * J, 1.0f);
  fill(w.joint_out_b, static_cast<size_t>(V), 0.2f);
  // Steers how often tokens come: a positive value favours the blank and makes emissions rarer, a
  // negative one makes them denser.
  w.joint_out_b[V - 1] += blank_bias;
  return w;
}

// Compares ids and frames with the port for rare and frequent emissions and for a limit of one
// symbol a frame. The output vectors are reused over the worker and chunk loops, so each decode
// must also replace what the one before left.
TEST(GigaamRnnt, MatchesAFloat64Port) {
  struct Case {
    const char *name;
    uint32_t seed;
    float blank_bias;
    int frames, max_symbols;
  };
  const Case cases[] = {
      {"sparse emissions over several chunks", 1, 1.5f, 80, 10},
      {"dense emissions", 2, -0.5f, 40, 10},
      {"one symbol a frame", 3, -0.5f, 40, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GigaamHParams hp;
    const GigaamHostWeights w = random_transducer(hp, c.seed, c.blank_bias);
    // The offset gives the encoder rows another random stream than the weights, which were drawn
    // from the plain seed.
    std::mt19937 rng(c.seed + 100);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> enc(static_cast<size_t>(c.frames) * hp.d_model);
    for (float &x : enc) x = u(rng);
    std::vector<int32_t> tokens, at, want, want_at;
    reference_rnnt(w, hp, enc, c.frames, c.max_symbols, want, want_at);
    // Shared over workers, in items of one row up to whole products (more workers than
    // items leaves some idle), the tokens stay.
    for (int workers : {1, 2, 3, 8})
      for (int64_t chunk : {int64_t{1}, int64_t{12}, kDecodeChunkProducts}) {
        SCOPED_TRACE(std::to_string(workers) + " workers, items of " + std::to_string(chunk));
        ASSERT_EQ(decode_rnnt(w, hp, enc.data(), c.frames, c.max_symbols, tokens, at, workers, chunk), 0);
        EXPECT_EQ(tokens, want);
        EXPECT_EQ(at, want_at);
      }
    // Checks that the bias had its effect. Without this, a seed that emits nothing would let two
    // empty lists agree.
    if (c.blank_bias > 1.0f) {
      EXPECT_LT(tokens.size(), static_cast<size_t>(c.frames));
    } else if (c.blank_bias < 0.0f) {
      EXPECT_GT(tokens.size(), 0u);
    }
  }
}

TEST(GigaamRnnt, LongPausesScoredInSpansMatchTheFloat64Port) {
  // Rare emissions: runs of blank frames long enough to be scored up to 32 frames at
  // once, each ended by an emission at some frame inside a span.
  for (uint32_t seed : {7u, 8u, 9u}) {
    SCOPED_TRACE(seed);
    GigaamHParams hp;
    const GigaamHostWeights w = random_transducer(hp, seed, 2.6f);
    std::mt19937 rng(seed + 100);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int frames = 400;
    std::vector<float> enc(static_cast<size_t>(frames) * hp.d_model);
    for (float &x : enc) x = u(rng);
    std::vector<int32_t> tokens, at, want, want_at;
    reference_rnnt(w, hp, enc, frames, 10, want, want_at);
    // Without a few emissions there would be no pauses between tokens to measure.
    ASSERT_GE(want.size(), 3u);
    size_t longest = 0;
    // Frames never go down from one token to the next, so the differences are not negative and
    // convert to size_t unharmed.
    for (size_t i = 1; i < want_at.size(); ++i) longest = std::max<size_t>(longest, want_at[i] - want_at[i - 1]);
    EXPECT_GE(longest, 96u);  // a pause that reaches the widest span
    for (int workers : {1, 3})
      for (int64_t chunk : {int64_t{12}, kDecodeChunkProducts}) {
        ASSERT_EQ(decode_rnnt(w, hp, enc.data(), frames, 10, tokens, at, workers, chunk), 0);
        EXPECT_EQ(tokens, want);
        EXPECT_EQ(at, want_at);
      }
  }
}

// The count depends on both the work in the head and the threads on offer. At width 768 a CTC row
// costs 34 * 768 = 26112 products with 34 classes but 787200 with 1025, and of the two just the
// larger is worth sharing.
TEST(GigaamDecoder, WorkersFollowTheHeadSize) {
  struct Case {
    const char *name;
    int head, d, H, J, V, threads, want;
  };
  const Case cases[] = {
      {"a tiny transducer stays on one thread", kHeadRnnt, 6, 5, 7, 6, 8, 1},
      {"a release-sized transducer takes every thread", kHeadRnnt, 768, 320, 320, 1025, 8, 8},
      {"never more than the session's threads", kHeadRnnt, 768, 320, 320, 1025, 3, 3},
      {"a count below one means one", kHeadRnnt, 768, 320, 320, 1025, 0, 1},
      {"a CTC head of 34 classes stays on one thread", kHeadCtc, 768, 0, 0, 34, 8, 1},
      {"a CTC head of 1025 classes", kHeadCtc, 768, 0, 0, 1025, 8, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GigaamHParams hp;
    hp.head_kind = c.head;
    hp.d_model = c.d;
    hp.pred_hidden = c.H;
    hp.joint_hidden = c.J;
    // Sets the class count of both head kinds, so one table can serve CTC and transducer cases.
    hp.joint_n_classes = hp.head_n_classes = c.V;
    EXPECT_EQ(decoder_workers(hp, c.threads), c.want);
  }
}

TEST(GigaamRnnt, AllBlankAndTheSymbolLimit) {
  GigaamHParams hp;
  GigaamHostWeights w = random_transducer(hp, 5, 0.0f);
  // The values of these three frames do not matter, since the zeroed output weights below cut them
  // off from the scores.
  const std::vector<float> enc(static_cast<size_t>(3) * hp.d_model, 0.1f);
  std::vector<int32_t> tokens, at;
  // The blank always wins.
  std::fill(w.joint_out_w.begin(), w.joint_out_w.end(), 0.0f);
  std::fill(w.joint_out_b.begin(), w.joint_out_b.end(), 0.0f);
  // With the output weights at zero a class scores its bias alone, so class 5, the blank, wins on
  // every frame.
  w.joint_out_b[5] = 1.0f;
  ASSERT_EQ(decode_rnnt(w, hp, enc.data(), 3, 10, tokens, at), 0);
  EXPECT_TRUE(tokens.empty());
  // Token 2 always wins: ten a frame, then the next frame.
  w.joint_out_b[5] = 0.0f;
  w.joint_out_b[2] = 1.0f;
  ASSERT_EQ(decode_rnnt(w, hp, enc.data(), 3, 10, tokens, at), 0);
  ASSERT_EQ(tokens.size(), 30u);
  // Integer division gives the frame: tokens 0 to 9 belong to frame 0, and token 29 to frame 2.
  for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], static_cast<int32_t>(i / 10));
  // No frames is a valid input here, unlike in decode_ctc: the status is 0 and the 30 old tokens
  // must be gone.
  ASSERT_EQ(decode_rnnt(w, hp, enc.data(), 0, 10, tokens, at), 0);
  EXPECT_TRUE(tokens.empty());
}

TEST(GigaamResult, TimesTextsAndPieces) {
  TempDir dir;
  ModelPtr m;
  tools::GigaamDesc d;
  ASSERT_EQ(load_gigaam(dir, tools::build_gigaam(d), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  const auto &tok = gigaam_model(m).tok;
  // Pieces "▁w<i>": the text loses its one leading space.
  sonaro::fill_frame_token_result(*s, tok, {3, 5}, {0, 25}, kFrameMs);
  EXPECT_STREQ(sonaro_raw_text(s.get()), " w3 w5");
  EXPECT_STREQ(sonaro_full_text(s.get()), "w3 w5");
  ASSERT_EQ(sonaro_n_tokens(s.get()), 2);
  sonaro_token t;
  sonaro_token_default(&t);
  ASSERT_EQ(sonaro_get_token(s.get(), 1, &t), SONARO_OK);
  EXPECT_EQ(t.id, 5);
  // Frame 25 of 40 ms each starts at 1000 ms, and a token lasts one frame, so it ends at 1040.
  EXPECT_EQ(t.t0_ms, 1000);
  EXPECT_EQ(t.t1_ms, 1040);
  // A token's own text keeps the word mark U+2581, written here as its UTF-8 bytes, where the
  // joined texts have a space.
  EXPECT_STREQ(t.text, "\xE2\x96\x81w5");
  // Only tokens are filled in: no words or segments are derived from them.
  EXPECT_EQ(sonaro_n_words(s.get()), 0);
  EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), SONARO_TIMESTAMPS_TOKEN);
}

}  // namespace
}  // namespace parlivo::test
