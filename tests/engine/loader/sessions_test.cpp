// Session entry points and the model's context limits.
#include <gtest/gtest.h>

#include "core/arch_ops.h"
#include "core/handles.h"
#include "loader/registry.h"
#include "sonaro.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_arch.h"

namespace {

using namespace parlivo::test;

struct LangidModel : sonaro_model {};

// A language identifier: no speech hooks, a language-identification role table.
struct LangidArch {
  // Fills in the model by hand: arch leads the session calls to the hooks, and roles says which
  // kind of session the model may open. The caller receives ownership through out.
  static sonaro_status load(sonaro::ModelFile &, const sonaro_model_load_params &, sonaro_model **out) {
    auto *m = new LangidModel;
    m->arch = &ops();
    m->roles = SONARO_ROLE_LANGID;
    *out = m;
    return SONARO_OK;
  }
  // Ignores both arguments. The role test still finds the model and the thread count in the
  // session, so they are set by the init call and not by this hook.
  static sonaro_langid_session *new_session(sonaro_model *, int32_t) { return new sonaro_langid_session; }
  // Both tables are function statics, built on the first call and kept until the program ends, so
  // the pointers stored in models and in the registry stay valid. Referring to load here, and to
  // ops from load, is no endless recursion, because load runs only when a file is loaded.
  static const sonaro::ArchOps &ops() {
    static const sonaro::LangidOps table{nullptr, new_session, nullptr, nullptr};
    static const sonaro::ArchOps arch = [] {
      sonaro::ArchOps a{};
      a.name = "test_langid";
      a.load = load;
      a.langid_ops = &table;
      return a;
    }();
    return arch;
  }
};

// Gives every test a speech model and a language-identification model. The registrations are
// members, so they exist before SetUp loads the files, and TearDown frees the models before the
// members are destroyed.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = test_arch_file();
    // The upper limit that the context test below counts with.
    w.set_i32("test.max_ctx", 100);
    w.write(dir_ / "speech.gguf");
    GgufWriter l;
    l.set_str("general.architecture", "test_langid");
    l.write(dir_ / "langid.gguf");
    ASSERT_EQ(sonaro_model_load_file((dir_ / "speech.gguf").string().c_str(), nullptr, &speech_), SONARO_OK);
    ASSERT_EQ(sonaro_model_load_file((dir_ / "langid.gguf").string().c_str(), nullptr, &langid_), SONARO_OK);
  }
  void TearDown() override {
    // Also runs when an ASSERT in SetUp has failed. The pointers start as null, so a model that
    // was never loaded is passed as null.
    sonaro_model_free(speech_);
    sonaro_model_free(langid_);
  }

  TempDir dir_;
  TestArchRegistration arch_;
  sonaro::ScopedArchRegistration langid_arch_{&LangidArch::ops()};
  sonaro_model *speech_ = nullptr;
  sonaro_model *langid_ = nullptr;
};

// struct_size decides which fields are read: a field beyond the given size is ignored, even with a
// bad value, and one inside it is checked.
TEST_F(Sessions, SpeechSessionParametersAreCheckedByTheirSize) {
  struct Case {
    uint64_t size;
    int32_t n_threads, kv_type, n_ctx;
    sonaro_status want;
  };
  // The same n_ctx of -5 passes with size 16, which ends before the field, and is refused with
  // size 20, which just includes it. For kv_type, -1 and 3 are the nearest values outside 0 to 2.
  const Case cases[] = {
      {24, 0, 0, 0, SONARO_OK},
      {16, 0, 0, -5, SONARO_OK},  // n_ctx lies beyond the record and is not read
      {20, 0, 0, -5, SONARO_ERR_INVALID_ARGUMENT},
      {24, -1, 0, 0, SONARO_ERR_INVALID_ARGUMENT},
      {24, 0, -1, 0, SONARO_ERR_INVALID_ARGUMENT},
      {24, 0, 3, 0, SONARO_ERR_INVALID_ARGUMENT},
      {15, 0, 0, 0, SONARO_ERR_STRUCT_SIZE},
  };
  for (const Case &c : cases) {
    sonaro_session_params p;
    sonaro_session_params_default(&p);
    p.struct_size = c.size;
    p.n_threads = c.n_threads;
    p.kv_type = c.kv_type;
    p.n_ctx = c.n_ctx;
    // An address that is no session, to show that a failed init clears the pointer.
    sonaro_session *s = reinterpret_cast<sonaro_session *>(&p);
    EXPECT_EQ(sonaro_session_init(speech_, &p, &s), c.want) << c.size << " " << c.n_ctx;
    EXPECT_EQ(s == nullptr, c.want != SONARO_OK);
    // After a failure s is null, so this line and the free below also cover the null session.
    EXPECT_EQ(sonaro_get_model(s), c.want == SONARO_OK ? speech_ : nullptr);
    sonaro_session_free(s);
  }
  sonaro_session *s = nullptr;
  EXPECT_EQ(sonaro_session_init(speech_, nullptr, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_session_init(nullptr, nullptr, &s), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_session_init(speech_, nullptr, &s), SONARO_OK);
  sonaro_session_free(s);
}

// Asks each model for a session it cannot provide, then opens the one that fits and looks inside
// the handle to see what was stored.
TEST_F(Sessions, EachRoleNeedsItsModel) {
  sonaro_session *s = nullptr;
  sonaro_langid_session *l = nullptr;
  sonaro_diarize_session *d = nullptr;
  EXPECT_EQ(sonaro_session_init(langid_, nullptr, &s), SONARO_ERR_ROLE);
  EXPECT_EQ(sonaro_langid_session_init(speech_, nullptr, &l), SONARO_ERR_ROLE);
  EXPECT_EQ(sonaro_diarize_session_init(langid_, nullptr, &d), SONARO_ERR_ROLE);

  sonaro_langid_session_params lp;
  sonaro_langid_session_params_default(&lp);
  // One byte too few. With 12, the smallest size accepted here, the call goes on to check
  // n_threads.
  lp.struct_size = 11;
  EXPECT_EQ(sonaro_langid_session_init(langid_, &lp, &l), SONARO_ERR_STRUCT_SIZE);
  lp.struct_size = 12;
  lp.n_threads = -1;
  EXPECT_EQ(sonaro_langid_session_init(langid_, &lp, &l), SONARO_ERR_INVALID_ARGUMENT);
  lp.n_threads = 3;
  ASSERT_EQ(sonaro_langid_session_init(langid_, &lp, &l), SONARO_OK);
  EXPECT_EQ(l->model, langid_);
  EXPECT_EQ(l->n_threads, 3);
  auto abort_cb = [](void *) { return true; };
  // Nothing is run, so the callback is never called; &lp only serves as an address that is easy to
  // recognise.
  sonaro_langid_set_abort_callback(l, abort_cb, &lp);
  EXPECT_EQ(l->abort_callback, abort_cb);
  EXPECT_EQ(l->abort_user_data, &lp);
  sonaro_langid_session_free(l);
  sonaro_langid_session_free(nullptr);
  sonaro_set_abort_callback(nullptr, abort_cb, nullptr);
}

// A context of 0 means the model's own maximum, and a larger request is reduced to it. The other
// limits follow from the result: n_ctx 50 leaves 50 - 16 = 34 positions for audio, or 34 * 80 =
// 2720 ms, and with 4-byte elements needs 50 * 1000 * 4 = 200000 bytes. A context of 16 is used up
// by the reserve and gives 0 ms, not a negative time.
TEST_F(Sessions, LimitsFollowTheSessionsContext) {
  struct Case {
    int32_t n_ctx, kv_type;
    uint32_t ctx;
    int64_t audio_ms, kv_bytes;
  };
  // max 100 positions, 16 reserved, 80 ms each, 1000 elements per position
  const Case cases[] = {
      {0, 0, 100, 84 * 80, 100 * 1000 * 2},
      {500, 0, 100, 84 * 80, 100 * 1000 * 2},
      {50, 1, 50, 34 * 80, 50 * 1000 * 4},
      {16, 2, 16, 0, 16 * 1000 * 2},
  };
  for (const Case &c : cases) {
    sonaro_session_params p;
    sonaro_session_params_default(&p);
    p.n_ctx = c.n_ctx;
    p.kv_type = c.kv_type;
    sonaro_session *s = nullptr;
    ASSERT_EQ(sonaro_session_init(speech_, &p, &s), SONARO_OK);
    sonaro_session_limits lim;
    sonaro_session_limits_default(&lim);
    ASSERT_EQ(sonaro_session_get_limits(s, &lim), SONARO_OK);
    EXPECT_EQ(lim.n_ctx, c.ctx) << c.n_ctx;
    EXPECT_EQ(lim.max_audio_ms, c.audio_ms) << c.n_ctx;
    EXPECT_EQ(lim.kv_bytes, c.kv_bytes) << c.n_ctx;
    // Too small a record is refused even though the same call has just succeeded.
    lim.struct_size = 31;
    EXPECT_EQ(sonaro_session_get_limits(s, &lim), SONARO_ERR_STRUCT_SIZE);
    EXPECT_EQ(sonaro_session_get_limits(nullptr, &lim), SONARO_ERR_INVALID_ARGUMENT);
    sonaro_session_free(s);
  }
}

// Counts destroyed models to see who frees them: closing an opened session takes its model along,
// while freeing a session made from an existing model does not.
TEST_F(Sessions, OpenOwnsItsModelAndAFailedOpenLeavesNothing) {
  const int destroyed = test_arch_models_destroyed();
  sonaro_session *s = nullptr;
  ASSERT_EQ(sonaro_open((dir_ / "speech.gguf").string().c_str(), nullptr, nullptr, &s), SONARO_OK);
  EXPECT_TRUE(s->owns_model);
  sonaro_close(s);
  EXPECT_EQ(test_arch_models_destroyed(), destroyed + 1);

  // A session of sonaro_session_init leaves its model alive.
  ASSERT_EQ(sonaro_session_init(speech_, nullptr, &s), SONARO_OK);
  sonaro_session_free(s);
  EXPECT_EQ(test_arch_models_destroyed(), destroyed + 1);

  sonaro_session_params bad;
  sonaro_session_params_default(&bad);
  // This value is refused only once the file has been loaded, so the count below rises by one
  // more: the failed open has freed its own model.
  bad.kv_type = 9;
  s = reinterpret_cast<sonaro_session *>(&bad);
  EXPECT_EQ(sonaro_open((dir_ / "speech.gguf").string().c_str(), nullptr, &bad, &s), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(test_arch_models_destroyed(), destroyed + 2);
  EXPECT_EQ(sonaro_open((dir_ / "langid.gguf").string().c_str(), nullptr, nullptr, &s), SONARO_ERR_ROLE);
  EXPECT_EQ(sonaro_open((dir_ / "none.gguf").string().c_str(), nullptr, nullptr, &s), SONARO_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(sonaro_open("x", nullptr, nullptr, nullptr), SONARO_ERR_INVALID_ARGUMENT);
}

}  // namespace
