// The sortformer diarizer against an independent float64 reference
// (tools/reference/sortformer_indep_ref.py): a tiny seeded model written here from the
// reference's weights, run through the public interface, compared on its probabilities
// (the "diar.probs" dump), its speaker segments and its cache compressions, and the
// load and run refusals with their statuses and log lines.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model_writer/file_desc.h"
#include "sonaro.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"
#include "support/reference_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using parlivo::test::FixtureArray;
using parlivo::test::LogCapture;
using parlivo::test::TempDir;
using parlivo::tools::FileDesc;

namespace {

// Builds a tiny model file from the weights in a reference fixture, runs it through the public
// diarize calls and compares probabilities, segments and cache compressions with arrays from the
// same fixture. sortformer_file describes the model, load writes and opens it, and run creates the
// session on first use and keeps it for later calls. Settings reach a run through its parameters
// and through environment variables, which must be set before run, as must the dump switch whose
// files are read back afterwards. The refusal tests start from the same valid description and
// spoil one thing. The fixture is read once and shared by all tests.
const std::map<std::string, FixtureArray> &fixture() {
  static const auto f = parlivo::test::load_reference_fixture("tests/engine/arch/sortformer/indep/sortformer_indep.fx");
  return f;
}

bool is_weight(const std::string &name) {
  // rfind with position 0 tests for a prefix. The fixture also holds audio and expected results,
  // under names that begin with a case name, and those must stay out of the model file.
  return name.rfind("enc.", 0) == 0 || name.rfind("diar.", 0) == 0 || name.rfind("tf.", 0) == 0;
}

// The tiny model's file: the reference's shape and weights, every key of the model.
FileDesc sortformer_file() {
  FileDesc f;
  f.set("general.architecture", std::string("sortformer"));
  // These sizes must agree with the shapes of the fixture's weights, because the loader compares
  // the two: the transformer d_ff of 16, for instance, is the length it wants for
  // tf.blocks.0.ff.in.bias.
  const std::vector<std::pair<std::string, int32_t>> ints = {
      {"stt.sortformer.max_speakers", 4},
      {"stt.sortformer.frame_hop", 128},
      {"stt.sortformer.encoder.n_layers", 2},
      {"stt.sortformer.encoder.d_model", 16},
      {"stt.sortformer.encoder.n_heads", 2},
      {"stt.sortformer.encoder.d_ff", 32},
      {"stt.sortformer.encoder.conv_kernel", 3},
      {"stt.sortformer.encoder.subsampling_factor", 8},
      {"stt.sortformer.encoder.subsampling_channels", 4},
      {"stt.sortformer.encoder.feat_in", 16},
      {"stt.sortformer.encoder.pos_emb_max_len", 512},
      {"stt.sortformer.transformer.n_layers", 1},
      {"stt.sortformer.transformer.d_model", 8},
      {"stt.sortformer.transformer.n_heads", 2},
      {"stt.sortformer.transformer.d_ff", 16},
      {"stt.frontend.num_mels", 16},
      {"stt.frontend.sample_rate", 16000},
      {"stt.frontend.n_fft", 64},
      {"stt.frontend.win_length", 48},
      {"stt.frontend.hop_length", 16},
      {"stt.sortformer.stream.chunk_len", 3},
      {"stt.sortformer.stream.spkcache_len", 20},
      {"stt.sortformer.stream.fifo_len", 4},
      {"stt.sortformer.stream.spkcache_update_period", 3},
  };
  for (const auto &[k, v] : ints) f.set(k, v);
  f.set("stt.sortformer.encoder.conv_norm_type", std::string("batch_norm"));
  f.set("stt.sortformer.transformer.activation", std::string("relu"));
  // Neither is consulted: the window is always a symmetric Hann, and dither is unused.
  f.set("stt.frontend.window", std::string("hann_periodic"));
  f.set("stt.frontend.normalize", std::string("per_feature"));
  // The key has to be present even though its value has no effect; the no_dither and no_window
  // cases below are refused for lacking theirs.
  f.set("stt.frontend.dither", 1.0f);
  f.set("stt.frontend.pre_emphasis", 0.97f);
  for (const auto &[name, a] : fixture()) {
    if (!is_weight(name)) continue;
    // Shape and values both come from the fixture, so the weights are the ones the expected
    // results were computed with.
    f.tensors.push_back({name, GGML_TYPE_F32, a.ne, parlivo::tools::values(a.v)});
  }
  return f;
}

// Owns the model and frees it at the end of the scope, also when a refused load left the pointer
// null. A copy would free the same model twice, which is why load fills one by reference.
struct Loaded {
  sonaro_status status = SONARO_OK;
  sonaro_model *model = nullptr;
  ~Loaded() { sonaro_model_free(model); }
};

void load(const FileDesc &f, Loaded &out) {
  // The directory object ends with this call, so a test cannot go back to the file after loading.
  TempDir dir;
  const fs::path path = dir / "sortformer.gguf";
  f.write(path);
  out.status = sonaro_model_load_file(path.string().c_str(), nullptr, &out.model);
}

// Empty until the first run fills it. Declare it after the Loaded it uses, so that the session is
// freed before its model.
struct Session {
  sonaro_diarize_session *s = nullptr;
  ~Session() { sonaro_diarize_session_free(s); }
};

sonaro_status run(sonaro_model *m, const std::vector<float> &audio, const sonaro_sortformer_params *ext,
                  Session &session) {
  // Later calls reuse the session, which lets a test check that a refused or aborted run leaves it
  // usable.
  if (session.s == nullptr) {
    sonaro_diarize_session_params sp;
    sonaro_diarize_session_params_default(&sp);
    sp.n_threads = 2;
    if (sonaro_diarize_session_init(m, &sp, &session.s) != SONARO_OK) return SONARO_ERR_INVALID_ARGUMENT;
  }
  sonaro_diarize_params p;
  sonaro_diarize_params_default(&p);
  // May be null, in which case the run gets no sortformer parameters at all.
  p.ext = ext;
  return sonaro_diarize_run(session.s, audio.data(), static_cast<int32_t>(audio.size()), &p);
}

std::vector<float> dumped(const fs::path &dir, const std::string &name) {
  // A stage text may stand in front of the name.
  for (const auto &e : fs::directory_iterator(dir)) {
    const std::string file = e.path().filename().string();
    const std::string want = name + ".f32";
    // Compares the end of the file name, so "diar.probs" is found with or without text before it.
    // The first match in directory order wins, so the name asked for must be the ending of one
    // file only.
    if (file.size() >= want.size() && file.compare(file.size() - want.size(), want.size(), want) == 0) {
      // Drops the four characters of ".f32", since the reader is given the name without its
      // extension.
      return parlivo::test::read_dump_f32(dir.string(), file.substr(0, file.size() - 4));
    }
  }
  // Empty means no such dump, which the compression check below relies on.
  return {};
}

// Sets a variable for one scope. The destructor removes it and does not bring back an earlier
// value. Only the pointer to the name is kept, so the name must outlive the object, as the string
// literals used here do.
class EnvVar {
 public:
  EnvVar(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char *name_;
};

struct Case {
  // Serves both as the prefix of the case's arrays in the fixture and as the test's name.
  const char *name;
  int latency;
  std::vector<std::pair<const char *, const char *>> env;
};

class SortformerIndep : public ::testing::TestWithParam<Case> {};

TEST_P(SortformerIndep, ProbabilitiesSegmentsAndCompressionsMatchTheReference) {
  const Case &c = GetParam();
  const std::string n = c.name;
  ASSERT_FALSE(fixture().empty());
  Loaded m;
  load(sortformer_file(), m);
  ASSERT_EQ(m.status, SONARO_OK);

  // Held by pointer because a growing vector would copy plain EnvVar objects and destroy the old
  // ones, and each destructor would unset its variable before the run.
  std::vector<std::unique_ptr<EnvVar>> env;
  for (const auto &[k, v] : c.env) env.push_back(std::make_unique<EnvVar>(k, v));
  EnvVar compress_dump("SONARO_SORTFORMER_COMPRESS_DUMP", "1");
  TempDir dumps;
  parlivo::test::DumpSwitch on(dumps.path().string());

  sonaro_sortformer_params ext;
  sonaro_sortformer_params_default(&ext);
  ext.latency = c.latency;
  Session s;
  ASSERT_EQ(run(m.model, fixture().at(n + ".audio").v, &ext, s), SONARO_OK);

  const FixtureArray &want = fixture().at(n + ".probs");
  const std::vector<float> probs = dumped(dumps.path(), "diar.probs");
  EXPECT_LT(parlivo::test::rel_error(probs, want), 2e-4) << n;

  // Segments, through the interface.
  const FixtureArray &segs = fixture().at(n + ".segments");
  // The segments are stored flat, three values each: speaker, start and end in milliseconds. Six
  // values therefore mean two segments.
  const size_t n_segs = segs.v.size() / 3;
  ASSERT_EQ(sonaro_diarize_n_segments(s.s), static_cast<int32_t>(n_segs)) << n;
  for (size_t i = 0; i < n_segs; ++i) {
    sonaro_speaker_segment seg;
    sonaro_speaker_segment_default(&seg);
    ASSERT_EQ(sonaro_diarize_get_segment(s.s, static_cast<int32_t>(i), &seg), SONARO_OK);
    EXPECT_EQ(seg.speaker_id, static_cast<int32_t>(segs.v[3 * i])) << n << " segment " << i;
    EXPECT_EQ(seg.t0_ms, static_cast<int64_t>(segs.v[3 * i + 1])) << n << " segment " << i;
    EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(segs.v[3 * i + 2])) << n << " segment " << i;
  }

  // Every compression: the rows kept, which of them are silence, and their predictions.
  const int n_compress = static_cast<int>(fixture().at(n + ".n_compress").v[0]);
  // Goes one step past the expected count. With two compressions, 000 and 001 are compared and 002
  // must not exist, so a surplus compression fails too.
  for (int j = 0; j < n_compress + 1; ++j) {
    char idx[16];
    // The dump and fixture names carry a three-digit index, such as compress.000.frame_idx.
    std::snprintf(idx, sizeof idx, "%03d", j);
    const std::string stem = std::string("compress.") + idx + ".";
    if (j == n_compress) {
      EXPECT_TRUE(dumped(dumps.path(), stem + "frame_idx").empty()) << n << ": an extra compression";
      break;
    }
    for (const char *part : {"input_preds", "frame_idx", "is_disabled", "spkcache_preds"}) {
      const FixtureArray &w = fixture().at(n + "." + stem + part);
      const std::vector<float> got = dumped(dumps.path(), stem + part);
      EXPECT_LT(parlivo::test::rel_error(got, w), 2e-4) << n << " " << stem << part;
    }
  }
}

// Each name needs its own arrays in the fixture, because the test looks them up with at(), which
// throws on a missing key. Names may hold only letters, digits and underscores, since they become
// part of the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SortformerIndep,
    ::testing::Values(Case{"file_cfg", 0, {}}, Case{"low_latency", 3, {}}, Case{"high_latency", 2, {}},
                      Case{"env_chunk_lc0",
                           0,
                           {{"SONARO_SORTFORMER_STREAM_CHUNK_LEN", " 2xyz"},
                            {"SONARO_SORTFORMER_STREAM_LC", "0"},
                            {"SONARO_SORTFORMER_STREAM_FIFO_LEN", "0"}}},
                      Case{"short_tail", 0, {}}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// ----------------------------------------------------------------- load refusals

struct LoadCase {
  const char *name;
  // Spoils one thing in a description that otherwise loads, so that the refusal has a single
  // cause.
  std::function<void(FileDesc &)> edit;
  const char *message;  // the level-3 line, exactly
};

class SortformerIndepLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SortformerIndepLoad, IsRefusedWithItsMessage) {
  FileDesc f = sortformer_file();
  GetParam().edit(f);
  // Has to exist before load, which is when the message is written.
  LogCapture log;
  Loaded m;
  load(f, m);
  EXPECT_EQ(m.status, SONARO_ERR_GGUF_LOAD);
  EXPECT_EQ(m.model, nullptr);
  bool found = false;
  // Other lines may appear in the log; one with the right level and the exact text is enough.
  for (const auto &l : log.lines()) found |= l.level == 3 && l.text == GetParam().message;
  EXPECT_TRUE(found) << "want: " << GetParam().message << "\n" << log.dump();
}

// The messages are compared in full, so a change to the loader's wording has to be repeated here.
// Zero heads shares its message with 3 heads, where 8 % 3 leaves 2; 8 % 0 is undefined in C++, so
// zero has to be caught before the division.
INSTANTIATE_TEST_SUITE_P(
    Refusals, SortformerIndepLoad,
    ::testing::Values(
        LoadCase{"no_fifo_len", [](FileDesc &f) { f.erase_key("stt.sortformer.stream.fifo_len"); },
                 "sortformer: missing KV stt.sortformer.stream.fifo_len"},
        LoadCase{"no_window", [](FileDesc &f) { f.erase_key("stt.frontend.window"); },
                 "sortformer: missing KV stt.frontend.window"},
        LoadCase{"no_dither", [](FileDesc &f) { f.erase_key("stt.frontend.dither"); },
                 "sortformer: missing KV stt.frontend.dither"},
        LoadCase{"pre_ln", [](FileDesc &f) { f.set("stt.sortformer.transformer.pre_ln", true); },
                 "sortformer: pre_ln=true transformer not supported (post-LN only)"},
        LoadCase{"heads_not_dividing",
                 [](FileDesc &f) { f.set("stt.sortformer.transformer.n_heads", int32_t(3)); },
                 "sortformer: tf_d_model 8 not divisible by tf_n_heads 3"},
        LoadCase{"zero_heads", [](FileDesc &f) { f.set("stt.sortformer.transformer.n_heads", int32_t(0)); },
                 "sortformer: tf_d_model 8 not divisible by tf_n_heads 0"},
        LoadCase{"spk_head_shape",
                 [](FileDesc &f) {
                   auto *t = f.tensor("diar.spk_head.weight");
                   t->shape = {8, 4};
                   // The fixture's values belong to the old shape, so the fill is replaced
                   // together with it.
                   t->fill = parlivo::tools::constant(0.0f);
                 },
                 "sortformer: tensor diar.spk_head.weight shape mismatch: have [8,4] want [16,4]"},
        LoadCase{"ff_in_bias_shape",
                 [](FileDesc &f) {
                   auto *t = f.tensor("tf.blocks.0.ff.in.bias");
                   // One dimension only: the message prints the absent second one as 1 on the
                   // "have" side and as -1 on the "want" side.
                   t->shape = {8};
                   t->fill = parlivo::tools::constant(0.0f);
                 },
                 "sortformer: tensor tf.blocks.0.ff.in.bias shape mismatch: have [8,1] want [16,-1]"},
        LoadCase{"no_value_bias", [](FileDesc &f) { f.erase_tensor("enc.blocks.1.attn.linear_v.bias"); },
                 "sortformer: missing conformer tensor enc.blocks.1.attn.linear_v.bias"},
        LoadCase{"no_fc1_bias", [](FileDesc &f) { f.erase_tensor("diar.fc1.bias"); },
                 "sortformer: missing tensor diar.fc1.bias"}),
    [](const ::testing::TestParamInfo<LoadCase> &i) { return std::string(i.param.name); });

TEST(SortformerIndepModel, DefaultsAndRoles) {
  for (const char *variant : {"", "none"}) {
    FileDesc f = sortformer_file();
    // The first pass stores an empty variant and the second has no such key; both must report the
    // same default name.
    if (std::string(variant) == "") f.set("stt.variant", std::string(""));
    Loaded m;
    load(f, m);
    ASSERT_EQ(m.status, SONARO_OK);
    EXPECT_STREQ(sonaro_model_variant(m.model), "diar_streaming_sortformer_4spk-v2.1");
    EXPECT_TRUE(sonaro_model_supports(m.model, 3));
    sonaro_diarize_info info;
    sonaro_diarize_info_default(&info);
    ASSERT_EQ(sonaro_diarize_get_info(m.model, &info), SONARO_OK);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.n_speakers, 4);
    sonaro_session *speech = nullptr;
    // A diarizer has no speech role, so this session is refused. The pointer starts null and is
    // freed regardless.
    EXPECT_EQ(sonaro_session_init(m.model, nullptr, &speech), SONARO_ERR_ROLE);
    sonaro_session_free(speech);
  }
  FileDesc f = sortformer_file();
  f.set("stt.variant", std::string("my-diarizer"));
  Loaded m;
  load(f, m);
  ASSERT_EQ(m.status, SONARO_OK);
  EXPECT_STREQ(sonaro_model_variant(m.model), "my-diarizer");
}

// ----------------------------------------------------------------- run refusals

TEST(SortformerIndepRun, RefusalsAndEdges) {
  Loaded m;
  load(sortformer_file(), m);
  ASSERT_EQ(m.status, SONARO_OK);
  const std::vector<float> audio = fixture().at("short_tail.audio").v;
  Session s;
  sonaro_sortformer_params ext;
  // One above and one below the accepted presets; the cases above run with 0, 2 and 3.
  for (int lat : {4, -1}) {
    sonaro_sortformer_params_default(&ext);
    ext.latency = lat;
    EXPECT_EQ(run(m.model, audio, &ext, s), SONARO_ERR_INVALID_ARGUMENT) << lat;
    // The session was created before the refusal, so it can be asked, and it must hold no
    // segments.
    EXPECT_EQ(sonaro_diarize_n_segments(s.s), 0);
  }
  sonaro_sortformer_params_default(&ext);
  ext.header.tag = SONARO_EXT_TAG('S', 'F', 'D', 'X');
  EXPECT_EQ(run(m.model, audio, &ext, s), SONARO_ERR_INVALID_ARGUMENT);
  sonaro_sortformer_params_default(&ext);
  // Four bytes short of the 24 that the default sets, and reported with a status of its own,
  // unlike the wrong tag above.
  ext.header.struct_size = 20;
  EXPECT_EQ(run(m.model, audio, &ext, s), SONARO_ERR_STRUCT_SIZE);
  sonaro_sortformer_params_default(&ext);
  // Size and tag are pinned as literals, so a change to the public struct's layout or tag shows up
  // here.
  EXPECT_EQ(ext.header.struct_size, 24u);
  EXPECT_EQ(ext.header.tag, 0x52444653u);
  EXPECT_EQ(ext.latency, 0);

  // One frame of audio is too short for the front-end: its refusal.
  EXPECT_EQ(run(m.model, std::vector<float>(16, 0.1f), nullptr, s), SONARO_ERR_INVALID_ARGUMENT);
  // Two frames run and give one encoder frame.
  EXPECT_EQ(run(m.model, std::vector<float>(17, 0.1f), nullptr, s), SONARO_OK);

  {
    // The session already exists, so this refusal also shows that the variable is read when a run
    // starts and not just when the session is made.
    EnvVar chunk("SONARO_SORTFORMER_STREAM_CHUNK_LEN", "0");
    EXPECT_EQ(run(m.model, audio, nullptr, s), SONARO_ERR_INVALID_ARGUMENT);
  }
  for (const char *var : {"SONARO_SORTFORMER_STREAM_LC", "SONARO_SORTFORMER_STREAM_RC",
                          "SONARO_SORTFORMER_STREAM_FIFO_LEN", "SONARO_SORTFORMER_STREAM_SPKCACHE_LEN",
                          "SONARO_SORTFORMER_STREAM_UPDATE_PERIOD"}) {
    // Negative, because zero is a valid setting for at least LC and FIFO_LEN: env_chunk_lc0 runs
    // with both at 0. The variable is unset at the end of each pass, so one bad value is tested at
    // a time.
    EnvVar bad(var, "-2");
    EXPECT_EQ(run(m.model, audio, nullptr, s), SONARO_ERR_INVALID_ARGUMENT) << var;
  }
  {
    // Letters alone, and a preset name in the wrong case, change nothing.
    EnvVar chunk("SONARO_SORTFORMER_STREAM_CHUNK_LEN", "abc");
    EnvVar preset("SONARO_SORTFORMER_STREAM_PRESET", "Small");
    TempDir dumps;
    parlivo::test::DumpSwitch on(dumps.path().string());
    ASSERT_EQ(run(m.model, audio, nullptr, s), SONARO_OK);
    // Compared with the short_tail results, which were made without these variables, so an effect
    // of either one would show.
    EXPECT_LT(parlivo::test::rel_error(dumped(dumps.path(), "diar.probs"), fixture().at("short_tail.probs")), 2e-4);
  }
  // The abort callback stops the run before anything is computed.
  sonaro_diarize_set_abort_callback(
      s.s, [](void *) -> bool { return true; }, nullptr);
  EXPECT_EQ(run(m.model, audio, nullptr, s), SONARO_ERR_ABORTED);
  sonaro_diarize_set_abort_callback(s.s, nullptr, nullptr);
  // With the callback cleared, the same session must run to the end after an abort.
  EXPECT_EQ(run(m.model, audio, nullptr, s), SONARO_OK);
}

}  // namespace
