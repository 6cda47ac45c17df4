// The host decoders: CTC's collapse of frame maxima, and the frame rules of the TDT
// and RNN-T transducers on scripted predictors and joints.

#include <gtest/gtest.h>

#include <cmath>

#include "arch/parakeet/decoder.h"
#include "parakeet_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using sonaro::parakeet::HostDecoderWeights;
using sonaro::parakeet::TdtToken;

// Drives the greedy decoders directly on small hand-made inputs, without running an encoder. The
// CTC test writes its weights by hand, while the transducer tests take theirs from a scripted
// model file through scripted_weights and then override the symbol limits. Each decoder fills a
// list of TdtToken, which is checked for ids, frames and durations, and the captured log supplies
// the iteration counts that the tokens alone cannot show.
std::vector<std::pair<int, int>> ids_and_frames(const std::vector<TdtToken> &t) {
  std::vector<std::pair<int, int>> out;
  for (const TdtToken &x : t) out.emplace_back(x.token, x.frame);
  return out;
}

TEST(ParakeetCtc, CollapsesRepeatsAcrossFramesNotAcrossBlanks) {
  HostDecoderWeights w;
  w.kind = sonaro::parakeet::kHeadCtc;
  w.n_classes = 3;  // a, b, blank
  w.ctc_d = 3;
  w.blank_id = 2;
  // An identity matrix with zero bias, so each frame's three numbers are themselves the class
  // scores.
  w.ctc_w = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  w.ctc_b = {0, 0, 0};
  struct Case {
    const char *what;
    std::vector<std::vector<float>> frames;
    std::vector<std::pair<int, int>> tokens;
  };
  // In "a a blank a" the first two frames merge into one token at frame 0, the blank ends the run,
  // and the last frame gives a new token at frame 3.
  const Case cases[] = {
      {"a a blank a", {{5, 0, 0}, {5, 0, 0}, {0, 0, 5}, {5, 0, 0}}, {{0, 0}, {0, 3}}},
      {"a b b blank", {{5, 0, 0}, {0, 5, 0}, {0, 5, 0}, {0, 0, 5}}, {{0, 0}, {1, 1}}},
      {"equal maxima take the lower id", {{2, 2, 0}, {0, 3, 3}}, {{0, 0}, {1, 1}}},
      {"blank only", {{0, 0, 1}, {0, 0, 1}}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> enc;
    for (const auto &f : c.frames) enc.insert(enc.end(), f.begin(), f.end());
    std::vector<TdtToken> out;
    ASSERT_EQ(sonaro::parakeet::decode_ctc_greedy(w, enc.data(), static_cast<int>(c.frames.size()), 3, 2, out), 0);
    EXPECT_EQ(ids_and_frames(out), c.tokens);
    // The duration stays 1 even for a token whose repeats covered two frames.
    for (const TdtToken &t : out) EXPECT_EQ(t.duration, 1);
  }
  std::vector<TdtToken> out;
  const float frame[4] = {1, 0, 0, 0};
  LogCapture log;
  // The frame is 4 wide while ctc_d is 3, so the call is refused.
  EXPECT_EQ(sonaro::parakeet::decode_ctc_greedy(w, frame, 1, 4, 1, out), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("enc d_model mismatch (got 4, expected 3)"));
  // Confidence: exp of the winner's log-probability.
  out.clear();
  // The softmax gives the winner e^20 / (e^20 + 2), short of 1 by about 4e-9 and so well inside
  // the tolerance.
  const float sure[3] = {20, 0, 0};
  ASSERT_EQ(sonaro::parakeet::decode_ctc_greedy(w, sure, 1, 3, 1, out), 0);
  EXPECT_NEAR(out[0].confidence, 1.0, 1e-6);
}

// Equal scores have the greatest entropy and give 0, a single dominant score has almost none and
// gives 1. With one class the greatest possible entropy is itself 0, so that case is expected to
// be exactly 1.
TEST(ParakeetConfidence, EntropyOfTheSoftMax) {
  const float flat[4] = {1, 1, 1, 1}, peaked[4] = {40, 0, 0, 0};
  EXPECT_NEAR(sonaro::parakeet::token_confidence(flat, 4), 0.0, 1e-6);
  EXPECT_NEAR(sonaro::parakeet::token_confidence(peaked, 4), 1.0, 1e-6);
  EXPECT_EQ(sonaro::parakeet::token_confidence(flat, 1), 1.0f);
}

// The decoder weights of a scripted transducer file.
HostDecoderWeights scripted_weights(const tools::ParakeetDesc &d, std::vector<int32_t> *ids = nullptr) {
  TempDir dir;
  ModelPtr m;
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one. The null check below then ends it with empty weights.
  EXPECT_EQ(load_parakeet(dir, tools::build_parakeet(d), m), SONARO_OK);
  if (m == nullptr) return {};
  const auto &pm = *static_cast<const sonaro::parakeet::ParakeetModel *>(m.get());
  // Looks up the vocabulary ids of the script's pieces, in script order. A piece that is not in
  // the vocabulary adds nothing, so callers should check the count.
  if (ids != nullptr)
    for (const std::string &p : d.script.pieces)
      for (size_t i = 0; i < pm.tok.pieces.size(); ++i)
        if (pm.tok.pieces[i] == p) ids->push_back(static_cast<int32_t>(i));
  // Returned by value, since the model and its directory are gone once this function ends.
  return pm.decoder;
}

TEST(ParakeetTransducer, FrameRules) {
  const std::vector<std::string> twelve = {"\u2581a", "\u2581b", "\u2581c", "\u2581d", "\u2581e", "\u2581f",
                                           "\u2581g", "\u2581h", "\u2581i", "\u2581j", "\u2581k", "\u2581l"};
  struct Case {
    const char *what;
    tools::ParakeetDesc desc;
    // With global false this limits the symbols on one frame, and 0 lifts the limit. With global
    // true the budget is max_symbols * T for the whole utterance, so 0 allows no iteration at all.
    int max_symbols;
    bool global;
    int T;
    int status;
    std::vector<int> frames;  // of the emitted tokens
    const char *log;          // a part of the decoder's summary line
  };
  // Here blank is the duration that goes with the blank, and a loop of 0 sends the script back to
  // its first piece, so that it never reaches the blank.
  auto tdt = [](std::vector<std::string> p, std::vector<int> durs, int blank, int loop = -1) {
    tools::ParakeetDesc d = scripted("tdt", std::move(p), std::move(durs), blank);
    d.script.loop_to = loop;
    return d;
  };
  // Twelve pieces of duration 0 under a limit of 10: ten land on frame 0, then the decoder is
  // pushed on and two land on frame 1.
  std::vector<int> ten_then_two(10, 0);
  ten_then_two.insert(ten_then_two.end(), {1, 1});
  // Durations 1, 2, 0, 3 put the tokens on frames 0, 0+1=1, 1+2=3 and 3+0=3. For RNN-T with a
  // limit of 2 over four frames, the iterations are two tokens on frame 0, a token and a blank on
  // frame 1, and one blank on each of frames 2 and 3, six in all.
  const Case cases[] = {
      {"blank of duration 0 with max_symbols 10: ten counted iterations a frame", tdt({}, {}, 0), 10, false, 65, 0, {},
       "650 iters, 0 tokens"},
      {"blank of duration 0 with no per-frame limit stays on its frame until the iteration cap", tdt({}, {}, 0), 0,
       false, 5, SONARO_ERR_BACKEND, {}, "1104 iters, 0 tokens"},
      {"a blank of duration 0 after a token, with no per-frame limit, still stops at the cap",
       tdt({"\u2581a"}, {1}, 0), 0, false, 3, SONARO_ERR_BACKEND, {0}, "1072 iters, 1 tokens"},
      {"global budget of max_symbols 0 decodes nothing", tdt({"\u2581a"}, {1}, 1), 0, true, 4, 0, {}, "0 iters"},
      {"global budget spent by a loop of duration 0", tdt({"\u2581a", "\u2581b"}, {0, 0}, 1, 0), 2, true, 3, 0,
       {0, 0, 0, 0, 0, 0}, "6 iters, 6 tokens"},
      {"durations move the frame", tdt({"\u2581a", "\u2581b", "\u2581c", "\u2581d"}, {1, 2, 0, 3}, 1), 10, false, 8, 0,
       {0, 1, 3, 3}, "4 tokens"},
      {"ten symbols on a frame, then the next frame", tdt(twelve, std::vector<int>(12, 0), 1), 10, false, 4, 0,
       ten_then_two, "12 tokens"},
      {"a loop that never moves hits the iteration cap, its tokens kept", tdt({"\u2581a", "\u2581b"}, {0, 0}, 1, 0), 0,
       false, 2, SONARO_ERR_BACKEND, std::vector<int>(1056, 0), "1056 iters, 1056 tokens"},
      {"RNN-T with max_symbols 2: two tokens a frame", scripted("rnnt", {"\u2581a", "\u2581b", "\u2581c"}), 2, false, 4,
       0, {0, 0, 1}, "(rnnt): 6 iters, 3 tokens"},
      {"RNN-T after its last token: one blank a frame", scripted("rnnt", {"\u2581a"}), 10, false, 6, 0, {0},
       "(rnnt): 7 iters, 1 tokens"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HostDecoderWeights w = scripted_weights(c.desc);
    w.max_symbols = c.max_symbols;
    w.symbol_budget_global = c.global;
    const std::vector<float> enc(static_cast<size_t>(c.T) * w.d_enc, 0.5f);
    std::vector<TdtToken> out;
    LogCapture log;
    const int st = c.desc.head == "tdt" ? sonaro::parakeet::decode_tdt_greedy(w, enc.data(), c.T, w.d_enc, 2, out)
                                        : sonaro::parakeet::decode_rnnt_greedy(w, enc.data(), c.T, w.d_enc, 2, out);
    EXPECT_EQ(st, c.status);
    std::vector<int> frames;
    for (const TdtToken &t : out) frames.push_back(t.frame);
    // Also checked when the decoder fails: tokens emitted before the iteration cap stay in the
    // output.
    EXPECT_EQ(frames, c.frames);
    EXPECT_TRUE(log.contains(c.log)) << log.dump();
    if (c.status == SONARO_ERR_BACKEND) {
      // The cap grows with the input: (5 + 64) * 16 = 1104 for T = 5 and (2 + 64) * 16 = 1056 for
      // T = 2, the counts in the table above.
      EXPECT_TRUE(log.contains("hit iteration cap (" + std::to_string((c.T + 64) * 16) + ")")) << log.dump();
    }
  }
}

TEST(ParakeetTransducer, TokensDurationsAndWidthChecks) {
  std::vector<int32_t> ids;
  const tools::ParakeetDesc d = scripted("tdt", {"\u2581to", "ken", "\u2581x"}, {2, 1, 4}, 1);
  HostDecoderWeights w = scripted_weights(d, &ids);
  ASSERT_EQ(ids.size(), 3u);
  const std::vector<float> enc(static_cast<size_t>(10) * w.d_enc, 0.0f);
  std::vector<TdtToken> out;
  ASSERT_EQ(sonaro::parakeet::decode_tdt_greedy(w, enc.data(), 10, w.d_enc, 1, out), 0);
  ASSERT_EQ(out.size(), 3u);
  // Each token starts where the previous one ended: 0, 0+2=2, 2+1=3. The last one reaches frame 7,
  // and the remaining frames up to 10 add no token.
  const int frames[] = {0, 2, 3}, durs[] = {2, 1, 4};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].token, ids[i]);
    EXPECT_EQ(out[i].frame, frames[i]);
    EXPECT_EQ(out[i].duration, durs[i]);
    EXPECT_GT(out[i].confidence, 0.5f);
  }
  LogCapture log;
  out.clear();
  // Five frames of double width are exactly the ten frames that enc holds, so even the wrong width
  // describes memory that exists.
  EXPECT_EQ(sonaro::parakeet::decode_tdt_greedy(w, enc.data(), 5, w.d_enc * 2, 1, out), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro::parakeet::decode_rnnt_greedy(w, enc.data(), 5, w.d_enc + 1, 1, out), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("parakeet decoder: enc d_model mismatch"));
  EXPECT_TRUE(log.contains("parakeet decoder (rnnt): enc d_model mismatch"));
  EXPECT_EQ(sonaro::parakeet::decode_tdt_greedy(w, nullptr, 5, w.d_enc, 1, out), SONARO_ERR_INVALID_ARGUMENT);
  // None of the three refused calls may leave a token behind.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace parlivo::test
