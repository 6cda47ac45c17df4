// ecapa_tdnn through the engine's language-identification entry: the ranking among
// allowed labels against the float64 reference, the input length limits, and the
// debug dumps of a run.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dump/dump.h"
#include "ecapa_helper.h"
#include "support/dump_switch.h"

namespace ecapa_test {
namespace {

using parlivo::test::DumpSwitch;
using parlivo::test::TempDir;
namespace et = sonaro::ecapa_tdnn;

// One entry of a ranking, copied out of the session so that the lists of two runs can be held side
// by side.
struct Ranked {
  int32_t label;
  std::string code;
  float probability, logit;
};

// Runs sonaro_langid_run; the status and the ranked entries.
int identify(sonaro_langid_session *s, const std::vector<float> &pcm, std::vector<const char *> allowed,
             std::vector<Ranked> &out, float *share = nullptr) {
  sonaro_langid_params p;
  sonaro_langid_params_default(&p);
  // With an empty list the defaults stay in place, and the ranking then covers all five labels of
  // the tiny model.
  if (!allowed.empty()) {
    p.allowed = allowed.data();
    p.n_allowed = static_cast<int32_t>(allowed.size());
  }
  // Cleared before the run, so a refused input leaves an empty list and an untouched share, not
  // the entries of an earlier call.
  out.clear();
  const int st = sonaro_langid_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
  if (st != SONARO_OK) return st;
  sonaro_langid_result r;
  sonaro_langid_result_default(&r);
  EXPECT_EQ(sonaro_langid_get_result(s, &r), SONARO_OK);
  if (share != nullptr) *share = r.allowed_share;
  for (uint32_t i = 0; i < r.n_entries; ++i) {
    sonaro_langid_entry e;
    sonaro_langid_entry_default(&e);
    EXPECT_EQ(sonaro_langid_get_entry(s, static_cast<int32_t>(i), &e), SONARO_OK);
    out.push_back({e.label, e.code, e.probability, e.logit});
  }
  return st;
}

// A sine plus pseudo-random noise, the same for the same seed on each call. The seed wraps modulo
// 2^32 and its upper 24 bits are scaled to -0.5..0.5, so a sample stays within about 0.25. Seed 1
// gives a first r of about -0.264 and, the sine being 0 there, a first sample of about -0.026.
std::vector<float> noise(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float r = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    v[i] = 0.2f * std::sin(0.031f * static_cast<float>(i)) + 0.1f * r;
  }
  return v;
}

TEST(EcapaLangid, RankingAmongAllowedLabelsFollowsTheReference) {
  const auto fx = load_fixture("tiny.bin");
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, EcapaDesc{}, m), SONARO_OK);
  SessionPtr s = session(m.get());
  std::vector<Ranked> got;
  float share = 0.0f;
  // "eng" is an alias of "en"; "ro" is named twice.
  ASSERT_EQ(identify(s.get(), fx.at("pcm").data, {"fr", "eng", "ro", "ro"}, got, &share), SONARO_OK);

  const std::vector<float> &ref = fx.at("logits").data;
  const std::vector<int32_t> allowed = {0, 1, 3};  // en, ro, fr
  // Subtracting the largest logit keeps each exponent at or below zero, so exp cannot overflow.
  // The shift cancels in the ratios below, where both sums carry it.
  double top = -1e300, all = 0.0, among = 0.0;
  for (float v : ref) top = std::max(top, static_cast<double>(v));
  for (float v : ref) all += std::exp(v - top);
  for (int32_t l : allowed) among += std::exp(ref[l] - top);
  // The expected ranking is the allowed labels by falling reference logit; a label outside the
  // list must not appear even if its logit is the highest.
  std::vector<int32_t> order = allowed;
  std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return ref[a] > ref[b]; });
  ASSERT_EQ(got.size(), 3u);
  for (size_t r = 0; r < got.size(); ++r) {
    SCOPED_TRACE(r);
    const int32_t l = order[r];
    EXPECT_EQ(got[r].label, l);
    EXPECT_EQ(got[r].code, (std::vector<std::string>{"en", "ro", "de", "fr", "es"}[l]));
    // The tolerance is absolute near zero and relative for large logits: 1e-4 at 0, 1e-3 at 9.
    EXPECT_NEAR(got[r].logit, ref[l], 1e-4 * (1.0 + std::fabs(ref[l])));
    // Probabilities are normalised over the allowed labels alone, so the three add up to 1.
    EXPECT_NEAR(got[r].probability, std::exp(ref[l] - top) / among, 1e-5);
  }
  // The share is what the allowed labels hold of the softmax over all five, which the renormalised
  // probabilities no longer show.
  EXPECT_NEAR(share, among / all, 1e-5);
}

TEST(EcapaLangid, InputLengthLimits) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, EcapaDesc{}, m), SONARO_OK);
  SessionPtr s = session(m.get());
  std::vector<Ranked> got;
  // Half a second is the least; the entry refuses shorter input before the network.
  EXPECT_EQ(identify(s.get(), noise(7999, 1), {}, got), SONARO_ERR_AUDIO_TOO_SHORT);
  // Has to be checked on a session that has not yet run: the dump test below finds features still
  // filled after a run.
  EXPECT_TRUE(static_cast<et::Session *>(s.get())->features.empty());
  ASSERT_EQ(identify(s.get(), noise(8000, 1), {}, got), SONARO_OK);
  EXPECT_EQ(got.size(), 5u);

  // Thirty seconds are read; what follows changes nothing.
  std::vector<float> longest = noise(480000, 2), longer = longest;
  // At 16000 samples a second this is 2.5 s, appended after exactly 30 s.
  const std::vector<float> tail = noise(40000, 3);
  longer.insert(longer.end(), tail.begin(), tail.end());
  std::vector<Ranked> cut;
  ASSERT_EQ(identify(s.get(), longest, {}, got), SONARO_OK);
  ASSERT_EQ(identify(s.get(), longer, {}, cut), SONARO_OK);
  ASSERT_EQ(got.size(), 5u);
  ASSERT_EQ(cut.size(), 5u);
  for (size_t r = 0; r < got.size(); ++r) {
    EXPECT_EQ(got[r].label, cut[r].label);
    // Compared exactly, without a tolerance, because after the cut both runs work on the same
    // samples.
    EXPECT_EQ(got[r].logit, cut[r].logit);
  }
  // The tail alone (as the start of a recording) gives other logits: it is really cut.
  std::vector<float> other = tail;
  // 40000 + 440000 samples make 30 s again, so here the tail lies wholly inside the part that is
  // read.
  other.insert(other.end(), longest.begin(), longest.begin() + 440000);
  ASSERT_EQ(identify(s.get(), other, {}, cut), SONARO_OK);
  EXPECT_NE(got[0].logit, cut[0].logit);
}

// Reads raw 32-bit floats until a read comes up short, so stray bytes at the end are dropped. A
// file that cannot be opened records a failure and gives an empty vector, which then fails the
// caller's size check as well.
std::vector<float> read_dump(const std::filesystem::path &dir, const std::string &name) {
  std::ifstream f(dir / (name + ".f32"), std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  std::vector<float> v;
  float x = 0.0f;
  while (f.read(reinterpret_cast<char *>(&x), sizeof x)) v.push_back(x);
  return v;
}


TEST(EcapaDumps, RunWritesTheFrontEndAndThirteenTensors) {
  const auto fx = load_fixture("tiny.bin");
  TempDir dir, out;
  EcapaFile f{EcapaDesc{}};
  ModelPtr m;
  ASSERT_EQ(load(dir, f, m), SONARO_OK);
  SessionPtr s = session(m.get());
  std::vector<float> logits;
  {
    // The switch lives only in this block, so the second run at the end of the test happens
    // without it.
    DumpSwitch on(out.path().string());
    ASSERT_EQ(run(s.get(), fx.at("pcm").data, logits), SONARO_OK);
  }
  // Frames, block channels and mel bands of the tiny model on the fixture's audio: fe.mel holds 76
  // * 12 = 912 values, a block output 16 * 76 = 1216.
  const int64_t T = 76, Ch = 16, M = 12;
  const std::pair<const char *, int64_t> sizes[] = {
      {"fe.mel", T * M},           {"enc.blk.0.out", Ch * T},       {"enc.blk.1.tdnn1.out", Ch * T},
      {"enc.blk.1.res2.out", Ch * T}, {"enc.blk.1.se.out", Ch * T}, {"enc.blk.1.out", Ch * T},
      {"enc.blk.2.out", Ch * T},   {"enc.blk.3.out", Ch * T},       {"enc.mfa.out", 3 * Ch * T},
      {"enc.asp.attn_logits", 3 * Ch * T}, {"enc.asp.out", 6 * Ch}, {"enc.emb", 8},
      {"cls.hidden", 8},           {"cls.logits_raw", 5}};
  std::map<std::string, std::vector<float>> d;
  for (const auto &[name, n] : sizes) {
    d[name] = read_dump(out.path(), name);
    EXPECT_EQ(d[name].size(), static_cast<size_t>(n)) << name;
    EXPECT_TRUE(std::filesystem::exists(out.path() / (std::string(name) + ".json"))) << name;
  }
  // Raw floats lose nothing on the way through the file, so the dumps must equal the values in
  // memory bit for bit.
  EXPECT_EQ(d["cls.logits_raw"], logits);
  EXPECT_EQ(d["fe.mel"], static_cast<et::Session *>(s.get())->features);

  // The tdnn1 dump holds relu(W x + b) * scale + shift of the first convolution's
  // output, not the bands the Res2Net step wrote over it.
  const std::vector<float> W = f.stored("blk.1.tdnn1.weight"), b = f.stored("blk.1.tdnn1.bias"),
                           sc = f.stored("blk.1.tdnn1.bn.scale"), sh = f.stored("blk.1.tdnn1.bn.shift");
  const std::vector<float> &x = d["enc.blk.0.out"], &h = d["enc.blk.1.tdnn1.out"], &res2 = d["enc.blk.1.res2.out"];
  ASSERT_EQ(h.size(), static_cast<size_t>(Ch * T));
  for (int64_t t = 0; t < T; ++t)
    for (int64_t o = 0; o < Ch; ++o) {
      // Summed in double, so that rounding in the expected value stays far below the tolerance.
      // The weight is indexed by output then input, the activations by frame then channel.
      double y = b[o];
      for (int64_t i = 0; i < Ch; ++i) y += static_cast<double>(W[o * Ch + i]) * x[t * Ch + i];
      // The clamp comes before scale and shift: for y = -0.5 the expected value is the shift
      // alone.
      const double want = std::max(y, 0.0) * sc[o] + sh[o];
      ASSERT_NEAR(h[t * Ch + o], want, 1e-4 * (1.0 + std::fabs(want))) << t << " " << o;
      // 16 channels in 8 bands give 2 each, so channels 0 and 1 are band 0.
      if (o < Ch / 8) {
        ASSERT_EQ(res2[t * Ch + o], h[t * Ch + o]);  // band 0 passes unchanged
      }
    }
  // Without this, a tdnn1 dump taken after the overwrite could pass for a correct one in band 0.
  EXPECT_NE(res2, h);
  // Without the switch nothing is written.
  std::filesystem::remove_all(out.path() / "fe.mel.f32");
  // The old fe.mel.f32 is removed first, so its presence afterwards could only come from this run.
  ASSERT_EQ(run(s.get(), fx.at("pcm").data, logits), SONARO_OK);
  EXPECT_FALSE(std::filesystem::exists(out.path() / "fe.mel.f32"));
}

}  // namespace
}  // namespace ecapa_test
