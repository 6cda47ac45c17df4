// Multi-talker transcription: a scripted streaming parakeet (it spells "one two"
// whatever it hears) with the scripted diarizer embedded (a low tone is speaker 1, a
// high one speaker 2). Each active speaker is transcribed with its activity known to
// the encoder and the transcripts are merged by time; the load refuses a diarizer
// whose frame is not the encoder's.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "arch/parakeet/multitalker.h"
#include "model_writer/parakeet_file.h"
#include "sortformer_helper.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"
#include "support/reference_fixture.h"

namespace sortformer_test {
namespace {

namespace pk = sonaro::parakeet;
using parlivo::test::LogCapture;
using parlivo::tools::FileDesc;
using parlivo::tools::ParakeetDesc;

ParakeetDesc streaming_parakeet() {
  ParakeetDesc d;
  d.head = "rnnt";
  d.enc_layers = 1;
  d.enc_d = 16;
  d.enc_heads = 2;
  d.enc_ff = 16;
  d.conv_kernel = 3;
  d.num_mels = 128;
  d.pred_layers = 1;
  d.att_style = "chunked_limited";
  d.att_left = 4;
  d.att_right = 1;
  d.conv_left = 2;
  d.conv_right = 0;
  d.sampling_first = 1;
  d.normalize = "none";
  d.spk_kernel = true;
  d.bg_spk_kernel = true;
  d.scripted = true;
  d.script.pieces = {"\xE2\x96\x81one", "\xE2\x96\x81two"};
  return d;
}

FileDesc multitalker_file(const ParakeetDesc &d = streaming_parakeet()) {
  FileDesc f = parlivo::tools::build_parakeet(d);
  parlivo::tools::embed_diarizer(f, parlivo::tools::build_sortformer(scripted_desc()));
  return f;
}

struct Seg {
  int64_t t0_ms, t1_ms;
  int32_t speaker;
  std::string text;
  bool operator==(const Seg &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Seg &s) {
  return o << "{" << s.t0_ms << ", " << s.t1_ms << ", " << s.speaker << ", \"" << s.text << "\"}";
}

struct Transcript {
  sonaro_status status = SONARO_OK;
  std::string text;
  std::vector<Seg> segments;
  std::vector<Segment> speakers;
  size_t tokens = 0, words = 0;
  int32_t kind = -1;
};

Transcript transcribe(sonaro_session *s, const std::vector<float> &pcm, int32_t timestamps = SONARO_TIMESTAMPS_AUTO,
                      int32_t diarize = SONARO_REQUEST_ON) {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.diarize = diarize;
  p.timestamps = timestamps;
  Transcript t;
  t.status = sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
  t.text = sonaro_full_text(s) != nullptr ? sonaro_full_text(s) : "";
  for (const sonaro::ResultSegment &g : s->segments) t.segments.push_back({g.t0_ms, g.t1_ms, g.speaker_id, g.text});
  for (const sonaro::SpeakerSegment &g : s->speaker_segments) t.speakers.push_back({g.t0_ms, g.t1_ms, g.speaker_id});
  t.tokens = s->tokens.size();
  t.words = s->words.size();
  t.kind = s->timestamp_kind;
  return t;
}

// Silence, the low tone, silence, the high tone, both, silence (as the diarizer's
// own tests hear them).
std::vector<float> two_speakers() {
  return tones({{false, false, 0.52}, {true, false, 0.96}, {false, false, 0.96}, {false, true, 0.96},
                {true, true, 0.96}, {false, false, 0.44}});
}
const std::vector<Segment> kTwoSpeakers = {{560, 1520, 1}, {3440, 4400, 1}, {2480, 4400, 2}};

TEST(ParakeetMultitalker, BothPassesAndModesFindTheSameSpeakers) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, multitalker_file(), m), SONARO_OK);
  EXPECT_TRUE(sonaro_model_supports(m.get(), SONARO_FEATURE_DIARIZATION));
  parlivo::test::SessionPtr s = parlivo::test::open_session(m.get());
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm = two_speakers();
  struct Case {
    const char *offline;  // SONARO_MULTITALKER_OFFLINE, null: unset
    const char *mode;     // SONARO_MULTITALKER_MODE
    std::vector<Seg> segments;
  };
  // Each speaker's transcript starts where its turn (the chunk holding its first
  // active frame) starts; masking the features of a whole recording offline leaves
  // the scripted spelling at its first frame for both speakers.
  const std::vector<Seg> turns = {{480, 560, 1, "one two"}, {2400, 2480, 2, "one two"}};
  const std::vector<Seg> at_start = {{0, 80, 1, "one two"}, {0, 80, 2, "one two"}};
  for (const Case &c : {Case{nullptr, nullptr, turns}, Case{nullptr, "masked", turns}, Case{nullptr, "Masked", turns},
                        Case{"", nullptr, turns}, Case{"1", "masked", at_start}}) {
    SCOPED_TRACE(testing::Message() << "offline " << (c.offline ? c.offline : "unset") << " mode "
                                    << (c.mode ? c.mode : "unset"));
    ScopedEnv offline("SONARO_MULTITALKER_OFFLINE", c.offline);
    ScopedEnv mode("SONARO_MULTITALKER_MODE", c.mode);
    const Transcript t = transcribe(s.get(), pcm);
    ASSERT_EQ(t.status, SONARO_OK);
    EXPECT_EQ(t.segments, c.segments);
    EXPECT_EQ(t.text, "one two one two");
    // The diarizer's own segments, ordered by slot then time, share the ids.
    EXPECT_EQ(t.speakers, kTwoSpeakers);
    EXPECT_EQ(t.kind, SONARO_TIMESTAMPS_TOKEN);
    EXPECT_EQ(t.tokens, 4u);
    if (c.offline == nullptr) {
      // Each speaker keeps its chunk graph while the chunk's shape repeats, though
      // the two streams alternate through the overlap.
      const auto *ps = static_cast<const pk::ParakeetSession *>(s.get());
      EXPECT_GE(ps->speaker_chunks, 20);
      EXPECT_LE(ps->speaker_graph_builds, 8) << ps->speaker_chunks << " chunks";
    }
  }
}

TEST(ParakeetMultitalker, CompatibleBackgroundTakesTheFirstSlots) {
  // Probabilities of 3 slots over 4 frames (frame-major).
  const std::vector<float> probs = {0.9f, 0.1f, 0.8f,  //
                                    0.2f, 0.7f, 0.9f,  //
                                    0.6f, 0.6f, 0.1f,  //
                                    0.1f, 0.1f, 0.9f};
  struct Case {
    int32_t slot, active;
    int64_t w;
    int32_t count;
    std::vector<float> background;
  };
  for (const Case &c : {Case{2, 2, 0, 4, {1, 1, 1, 0}},   // slots 0 and 1 stand for the others
                        Case{0, 2, 0, 4, {0, 1, 1, 0}},   // the speaker's own column is left out
                        Case{2, 1, 1, 3, {0, 1, 0}},      // one active: slot 0 only, from frame 1
                        Case{1, 3, 2, 3, {1, 1, 0}},      // frames past the end stay 0
                        Case{0, 5, 0, 2, {1, 1}},         // more active than slots
                        Case{1, 0, 0, 2, {0, 0}}}) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot << " active " << c.active << " w " << c.w);
    std::vector<float> out;
    pk::compat_background(probs.data(), 4, 3, c.slot, c.active, c.w, c.count, out);
    EXPECT_EQ(out, c.background);
  }
}

TEST(ParakeetMultitalker, OverlapsInterleaveByStartAndTimestampsThin) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, multitalker_file(), m), SONARO_OK);
  parlivo::test::SessionPtr s = parlivo::test::open_session(m.get());
  ASSERT_NE(s, nullptr);
  // The high tone (speaker 2) starts first, the low one joins it and goes on alone:
  // the second speaker's segment comes first, in the segments and in the text.
  const std::vector<float> pcm = tones({{false, false, 0.52}, {false, true, 0.96}, {true, true, 0.96},
                                        {true, false, 0.96}, {false, false, 0.44}});
  struct Case {
    int32_t timestamps;
    std::vector<Seg> segments;
    size_t tokens, words;
  };
  for (const Case &c : {Case{SONARO_TIMESTAMPS_AUTO, {{480, 560, 2, "one two"}, {1440, 1520, 1, "one two"}}, 4, 4},
                        Case{SONARO_TIMESTAMPS_WORD, {{480, 560, 2, "one two"}, {1440, 1520, 1, "one two"}}, 0, 4},
                        Case{SONARO_TIMESTAMPS_NONE, {{0, 0, 2, "one two"}, {0, 0, 1, "one two"}}, 0, 0}}) {
    SCOPED_TRACE(c.timestamps);
    const Transcript t = transcribe(s.get(), pcm, c.timestamps);
    ASSERT_EQ(t.status, SONARO_OK);
    EXPECT_EQ(t.segments, c.segments);
    EXPECT_EQ(t.text, "one two one two");
    EXPECT_EQ(t.tokens, c.tokens);
    EXPECT_EQ(t.words, c.words);
    EXPECT_EQ(t.kind, c.timestamps == SONARO_TIMESTAMPS_AUTO ? SONARO_TIMESTAMPS_TOKEN : c.timestamps);
    EXPECT_EQ(t.speakers, (std::vector<Segment>{{1520, 3440, 1}, {560, 2480, 2}}));
  }
  // Tokens and words point into the merged lists.
  const Transcript t = transcribe(s.get(), pcm);
  ASSERT_EQ(t.status, SONARO_OK);
  for (size_t i = 0; i < s->tokens.size(); ++i) {
    EXPECT_EQ(s->tokens[i].seg_index, static_cast<int32_t>(i / 2));
    EXPECT_EQ(s->tokens[i].word_index, static_cast<int32_t>(i));
  }
  ASSERT_EQ(s->segments.size(), 2u);
  EXPECT_EQ(s->segments[1].first_token, 2);
  EXPECT_EQ(s->segments[1].first_word, 2);
  EXPECT_EQ(s->words[3].first_token, 3);
}

TEST(ParakeetMultitalker, SilenceGivesAnEmptyResult) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, multitalker_file(), m), SONARO_OK);
  parlivo::test::SessionPtr s = parlivo::test::open_session(m.get());
  ASSERT_NE(s, nullptr);
  const Transcript t = transcribe(s.get(), std::vector<float>(32000, 0.0f));
  ASSERT_EQ(t.status, SONARO_OK);
  EXPECT_EQ(t.text, "");
  EXPECT_TRUE(t.segments.empty());
  EXPECT_TRUE(t.speakers.empty());
  EXPECT_EQ(t.kind, 0);
  EXPECT_TRUE(s->has_result);
  EXPECT_EQ(s->decode_us, 0);
  EXPECT_EQ(s->mel_us, 0);
}

int polls_left = 0;
bool abort_after(void *) { return --polls_left < 0; }

TEST(ParakeetMultitalker, AbortStopsEitherStage) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, multitalker_file(), m), SONARO_OK);
  parlivo::test::SessionPtr s = parlivo::test::open_session(m.get());
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm = two_speakers();
  // The diarizer polls once a chunk (30 here), then the speakers' streams do.
  for (int polls : {0, 5, 45}) {
    SCOPED_TRACE(polls);
    polls_left = polls;
    sonaro_set_abort_callback(s.get(), abort_after, nullptr);
    EXPECT_EQ(transcribe(s.get(), pcm).status, SONARO_ERR_ABORTED);
    EXPECT_TRUE(sonaro_was_aborted(s.get()));
    sonaro_set_abort_callback(s.get(), nullptr, nullptr);
  }
  const Transcript t = transcribe(s.get(), pcm);
  ASSERT_EQ(t.status, SONARO_OK);
  EXPECT_EQ(t.segments.size(), 2u);
}

TEST(ParakeetMultitalker, DiarizerPassMatchesReference) {
  // The float64 reference's weights in the embedded diarizer; its pass over the
  // reference's log-mel input, read back from the dump.
  const auto fx = parlivo::test::load_reference_fixture("tests/engine/arch/sortformer/fixtures/sortformer_ref.bin");
  ASSERT_FALSE(fx.empty());
  const parlivo::test::FixtureArray &mel = fx.at("in.mel");
  parlivo::tools::FileDesc diarizer = parlivo::tools::build_sortformer(parlivo::tools::SortformerDesc{});
  parlivo::test::use_fixture_weights(diarizer, fx);
  FileDesc f = parlivo::tools::build_parakeet(streaming_parakeet());
  parlivo::tools::embed_diarizer(f, diarizer);
  for (const auto &[no_flash, tolerance] : {std::pair{"1", 1e-3}, std::pair{(const char *)nullptr, 1e-2}}) {
    SCOPED_TRACE(no_flash ? "flash off" : "flash on");
    ScopedEnv flash("SONARO_NO_FLASH", no_flash);
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load(dir, f, m), SONARO_OK);
    parlivo::test::SessionPtr s = parlivo::test::open_session(m.get());
    ASSERT_NE(s, nullptr);
    auto &ps = *static_cast<pk::ParakeetSession *>(s.get());
    const auto &pm = *static_cast<const pk::ParakeetModel *>(m.get());
    TempDir dumps;
    parlivo::test::DumpSwitch on(dumps.path().string());
    std::vector<float> probs;
    int32_t frames = 0;
    ASSERT_EQ(pk::diarize_speakers(ps, pm, mel.v.data(), static_cast<int32_t>(mel.ne[1]),
                                   static_cast<int32_t>(mel.ne[0]), probs, frames),
              SONARO_OK);
    EXPECT_EQ(frames, 25);
    const std::vector<float> dumped = parlivo::test::read_dump_f32(dumps.path().string(), "mt.diar.probs");
    EXPECT_EQ(dumped, probs);
    EXPECT_LT(parlivo::test::rel_error(dumped, fx.at("out.mt.diar.probs")), tolerance);
  }
}

TEST(ParakeetMultitalker, DiarizerSettingsAreItsOwn) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, multitalker_file(), m), SONARO_OK);
  parlivo::test::SessionPtr s = parlivo::test::open_session(m.get());
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm = two_speakers();
  // The diarizer's probabilities, dumped, are those of the stand-alone diarizer.
  std::vector<float> standalone;
  {
    TempDir d2;
    ModelPtr dm;
    ASSERT_EQ(load(d2, scripted_desc(), dm), SONARO_OK);
    DiarizePtr ds = open_diarize(dm.get());
    const Diarization d = diarize(ds.get(), pcm);
    ASSERT_EQ(d.status, SONARO_OK);
    standalone = d.probs;
  }
  {
    TempDir dumps;
    parlivo::test::DumpSwitch on(dumps.path().string());
    ASSERT_EQ(transcribe(s.get(), pcm).status, SONARO_OK);
    const std::vector<float> probs = parlivo::test::read_dump_f32(dumps.path().string(), "mt.diar.probs");
    ASSERT_EQ(probs.size(), standalone.size());
    for (size_t i = 0; i < probs.size(); ++i) EXPECT_NEAR(probs[i], standalone[i], 1e-4) << i;
  }
  // The stream settings of the stand-alone diarizer do not reach the embedded one.
  const Transcript base = transcribe(s.get(), pcm);
  for (const auto &[name, value] : {std::pair{"SONARO_SORTFORMER_STREAM_CHUNK_LEN", "3"},
                                    std::pair{"SONARO_SORTFORMER_STREAM_PRESET", "small"},
                                    std::pair{"SONARO_SORTFORMER_STREAM_FIFO_LEN", "-5"}}) {
    SCOPED_TRACE(name);
    ScopedEnv env(name, value);
    const Transcript t = transcribe(s.get(), pcm);
    ASSERT_EQ(t.status, SONARO_OK);
    EXPECT_EQ(t.segments, base.segments);
    EXPECT_EQ(t.speakers, base.speakers);
  }
}

TEST(ParakeetMultitalker, ModelsThatCannotStreamTakeTheOfflinePass) {
  // A model that streams transcribes its speakers by streams; one that does not (a
  // non-causal convolution, or full attention, whose chunk is its local window) by
  // offline runs.
  struct Case {
    const char *what;
    int conv_left, att_left, att_right;
    std::vector<Seg> segments;
  };
  const std::vector<Seg> turns = {{480, 560, 1, "one two"}, {2400, 2480, 2, "one two"}};
  // With a right context of 0 and the stream keys left out, the stream's defaults
  // still give every chunk its frames (the diarizer's one-frame chunks hear each
  // tone a frame early).
  const std::vector<Seg> single_frames = {{400, 480, 1, "one two"}, {2320, 2400, 2, "one two"}};
  for (const Case &c : {Case{"streams", 2, 4, 1, turns}, Case{"offline", -1, 4, 1, turns},
                        Case{"right context 0", 2, 4, 0, single_frames},
                        Case{"full attention", 2, -1, -1, {{0, 80, 1, "one two"}, {0, 80, 2, "one two"}}}}) {
    SCOPED_TRACE(c.what);
    ParakeetDesc d = streaming_parakeet();
    d.conv_left = c.conv_left;
    d.conv_right = c.conv_left < 0 ? -1 : 0;
    d.att_left = c.att_left;
    d.att_right = c.att_right;
    if (c.att_right < 0) d.att_style = "regular";
    if (c.att_right == 0) d.sampling_first = -1;
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load(dir, multitalker_file(d), m), SONARO_OK);
    EXPECT_TRUE(sonaro_model_supports(m.get(), SONARO_FEATURE_DIARIZATION));
    parlivo::test::SessionPtr s = parlivo::test::open_session(m.get());
    ASSERT_NE(s, nullptr);
    const Transcript t = transcribe(s.get(), two_speakers());
    ASSERT_EQ(t.status, SONARO_OK);
    EXPECT_EQ(t.segments, c.segments);
  }
  {
    // A chunk beyond the diarizer's bounds is refused before any chunk runs.
    ParakeetDesc d = streaming_parakeet();
    d.att_left = 0;
    d.att_right = 70000;
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load(dir, multitalker_file(d), m), SONARO_OK);
    parlivo::test::SessionPtr s = parlivo::test::open_session(m.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(transcribe(s.get(), two_speakers()).status, SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(static_cast<pk::ParakeetSession *>(s.get())->diar_stream.cache.out_frames, 0);
  }
  // Injection needs the speaker kernels: the offline pass refuses without them.
  ParakeetDesc d = streaming_parakeet();
  d.spk_kernel = d.bg_spk_kernel = false;
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, multitalker_file(d), m), SONARO_OK);
  parlivo::test::SessionPtr s = parlivo::test::open_session(m.get());
  ASSERT_NE(s, nullptr);
  ScopedEnv offline("SONARO_MULTITALKER_OFFLINE", "1");
  LogCapture log;
  EXPECT_EQ(transcribe(s.get(), two_speakers()).status, SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("speaker supervision requested but model has no spk kernel")) << log.dump();
  ScopedEnv masked("SONARO_MULTITALKER_MODE", "masked");
  EXPECT_EQ(transcribe(s.get(), two_speakers()).status, SONARO_OK);
}

TEST(ParakeetMultitalker, TheFuzzCorpusSeedLoads) {
  ModelPtr m;
  ASSERT_EQ(parlivo::test::load_model_file(std::string(PARLIVO_SOURCE_DIR) +
                                               "/tests/fuzz/corpus/model_load/parakeet_multitalker.gguf",
                                           m),
            SONARO_OK);
  EXPECT_TRUE(sonaro_model_supports(m.get(), SONARO_FEATURE_DIARIZATION));
}

TEST(ParakeetMultitalker, BadDiarizersAreRefused) {
  struct Case {
    const char *what;
    std::function<void(FileDesc &)> edit;
    int status;
    const char *message;
  };
  const Case cases[] = {
      {"frame of another length", [](FileDesc &f) { f.set("stt.sortformer.frame_hop", int32_t{640}); },
       SONARO_ERR_GGUF_LOAD, "differs from the encoder frame"},
      {"frame under 1 ms",
       [](FileDesc &f) {
         f.set("stt.frontend.hop_length", uint32_t{1});
         f.set("stt.sortformer.frame_hop", int32_t{8});
       },
       SONARO_ERR_GGUF_LOAD, "is shorter than 1 ms"},
      {"prefixed tensor missing", [](FileDesc &f) { f.erase_tensor("sortformer.diar.fc1.bias"); },
       SONARO_ERR_GGUF_LOAD, "missing tensor sortformer.diar.fc1.bias"},
      {"key missing", [](FileDesc &f) { f.erase_key("stt.sortformer.transformer.d_ff"); }, SONARO_ERR_GGUF_LOAD,
       "missing KV stt.sortformer.transformer.d_ff"},
      {"another prefix",
       [](FileDesc &f) {
         for (parlivo::tools::TensorDesc &t : f.tensors)
           if (t.name.rfind("sortformer.", 0) == 0) t.name = "diar/" + t.name.substr(11);
         f.set("stt.parakeet.diarizer.tensor_prefix", std::string("diar/"));
       },
       SONARO_OK, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FileDesc f = multitalker_file();
    c.edit(f);
    TempDir dir;
    ModelPtr m;
    LogCapture log;
    EXPECT_EQ(load(dir, f, m), c.status);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
    EXPECT_EQ(m != nullptr, c.status == SONARO_OK);
  }
}

// The run lets the pages of the diarizer's weights go once it has diarized: the list
// it releases holds every tensor under the diarizer's prefix, those the diarizer
// reads among them, and none of parakeet's own.
TEST(ParakeetMultitalker, TheDiarizersWeightsAreListedUnderItsPrefix) {
  for (const std::string prefix : {"sortformer.", "diar/"}) {
    SCOPED_TRACE(prefix);
    FileDesc f = multitalker_file();
    if (prefix != "sortformer.") {
      for (parlivo::tools::TensorDesc &t : f.tensors)
        if (t.name.rfind("sortformer.", 0) == 0) t.name = prefix + t.name.substr(11);
      f.set("stt.parakeet.diarizer.tensor_prefix", prefix);
    }
    std::set<std::string> expected;
    for (const parlivo::tools::TensorDesc &t : f.tensors)
      if (t.name.rfind(prefix, 0) == 0) expected.insert(t.name);
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load(dir, f, m), SONARO_OK);
    const auto &pm = *static_cast<const pk::ParakeetModel *>(m.get());
    std::set<std::string> listed;
    for (const ggml_tensor *t : pm.diarizer_tensors) listed.insert(ggml_get_name(t));
    EXPECT_EQ(listed, expected);
    const std::set<const ggml_tensor *> tensors(pm.diarizer_tensors.begin(), pm.diarizer_tensors.end());
    const sonaro::sortformer::DiarizerRecord &d = *pm.diarizer;
    for (const ggml_tensor *t : {d.weights.blocks[0].linear_q_w, d.weights.blocks[0].ff1_linear1_w, d.head.proj_w,
                                 d.head.fc1_w, d.head.single_w})
      EXPECT_TRUE(tensors.count(t)) << ggml_get_name(t);
    for (const ggml_tensor *t : {pm.weights.blocks[0].linear_q_w, pm.weights.blocks[0].ff1_linear1_w})
      EXPECT_FALSE(tensors.count(t)) << ggml_get_name(t);
  }
}

}  // namespace
}  // namespace sortformer_test
