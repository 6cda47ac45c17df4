// Handle classes and the session core: the role check, translation pairs, language
// lists, the per-run reset, result reset and snapshot, discarding half-built sessions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/records.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "sonaro.h"
#include "support/log_capture.h"

using parlivo::test::LogCapture;

namespace {

// Exercises the bookkeeping of model and session handles without loading a model: a test sets
// fields by hand, calls a core function and compares fields, status or captured log lines. The
// role tests need only the presence of a hook or table, so the hooks do nothing and the tables are
// empty. The session tests pair a filler with the function under test: give_graph_state with
// per_run_reset, and fill_result with reset_result and snapshot_result. A new result field
// therefore has to get a nonzero value in fill_result before a forgotten reset can show.
sonaro_status fake_init(sonaro_model *, const sonaro_session_params *, sonaro_session **) { return 0; }
sonaro_status fake_run(sonaro_session *, const float *, int, const sonaro_run_params *) { return 0; }
const sonaro::DiarizeOps kDiarize{};
const sonaro::LangidOps kLangid{};
const sonaro::VadOps kVad{};

// Which hooks and tables a made-up architecture has. The test rows initialise it by position, so
// reordering the members would silently change their meaning.
struct ArchShape {
  bool init, run, diarize, langid, vad;
};

// A false flag leaves its pointer null, and value initialisation does the same for the hooks not
// named here. The extension test relies on that to start without accepts_ext.
sonaro::ArchOps make_ops(const char *name, ArchShape s) {
  sonaro::ArchOps ops{};
  ops.name = name;
  ops.init_context = s.init ? fake_init : nullptr;
  ops.run = s.run ? fake_run : nullptr;
  ops.diarize_ops = s.diarize ? &kDiarize : nullptr;
  ops.langid_ops = s.langid ? &kLangid : nullptr;
  ops.vad_ops = s.vad ? &kVad : nullptr;
  return ops;
}

}  // namespace

// Roles 0 asks for the default: with both init_context and run it becomes the ASR role, without
// hooks it is refused. An unknown bit is reported ahead of missing hooks, so 0x11 without
// init_context and run still yields the message about the bit. With several tables missing one
// message is logged: roles 6 without any table names DIARIZE and not LANGID.
TEST(CheckArchRoles, RolesAgainstHooks) {
  const struct {
    ArchShape shape;
    uint32_t roles;
    sonaro_status status;
    // Differs from the given roles in the first row alone, where 0 turns into the ASR role. A
    // refused model keeps the roles it came with.
    uint32_t roles_after;
    const char *reason;  // null: no message
  } cases[] = {
      {{true, true, false, false, false}, 0, 0, SONARO_ROLE_ASR, nullptr},
      {{true, true, false, false, false}, 16, 2, 16, "sets an unknown role bit"},
      {{false, false, true, true, true}, 0x11, 2, 0x11, "sets an unknown role bit"},
      {{false, false, false, false, false}, 0, 2, 0, "serves no role"},
      {{true, false, false, false, false}, SONARO_ROLE_ASR, 2, 1,
       "sets the ASR role without init_context / run hooks"},
      {{false, true, false, false, false}, SONARO_ROLE_ASR, 2, 1,
       "sets the ASR role without init_context / run hooks"},
      {{true, true, false, false, false}, SONARO_ROLE_ASR | SONARO_ROLE_DIARIZE, 2, 3,
       "sets the DIARIZE role without a diarize ops table"},
      {{false, false, false, false, false}, SONARO_ROLE_DIARIZE | SONARO_ROLE_LANGID, 2, 6,
       "sets the DIARIZE role without a diarize ops table"},
      {{false, false, false, true, false}, SONARO_ROLE_LANGID | SONARO_ROLE_VAD, 2, 12,
       "sets the VAD role without a vad ops table"},
      {{false, false, true, false, false}, SONARO_ROLE_LANGID, 2, 4,
       "sets the LANGID role without a langid ops table"},
      {{false, false, false, true, false}, SONARO_ROLE_LANGID, 0, 4, nullptr},
      {{false, false, true, false, false}, SONARO_ROLE_DIARIZE, 0, 2, nullptr},
      {{false, false, false, false, true}, SONARO_ROLE_VAD, 0, 8, nullptr},
      {{true, true, true, true, true}, 15, 0, 15, nullptr},
  };
  for (const auto &c : cases) {
    // A fresh capture for each row, so that the line count below belongs to this row's call.
    LogCapture log;
    sonaro::ArchOps ops = make_ops("testarch", c.shape);
    sonaro_model model;
    model.arch = &ops;
    model.roles = c.roles;
    EXPECT_EQ(sonaro::check_arch_roles(&model), c.status) << "roles " << c.roles;
    EXPECT_EQ(model.roles, c.roles_after) << "roles " << c.roles;
    if (c.reason == nullptr) {
      EXPECT_TRUE(log.lines().empty()) << log.dump();
      continue;
    }
    char want[256];
    // The message shows the roles as they were given, in hexadecimal: LANGID with VAD is 12 and
    // prints as 0xc.
    std::snprintf(want, sizeof want, "sonaro_model_load_file: arch 'testarch' %s (roles 0x%x)",
                  c.reason, c.roles);
    // Has to stop the test on failure, since the next lines read the first element.
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].text, want);
    EXPECT_EQ(log.lines()[0].level, SONARO_LOG_ERROR);
  }
}

// A null model and a model without a descriptor are refused silently, while a descriptor without a
// name is still reported, under a placeholder name. Its roles value 32 is printed as 0x20.
TEST(CheckArchRoles, MissingModelOrDescriptor) {
  LogCapture log;
  EXPECT_EQ(sonaro::check_arch_roles(nullptr), SONARO_ERR_NOT_IMPLEMENTED);
  sonaro_model model;
  EXPECT_EQ(sonaro::check_arch_roles(&model), SONARO_ERR_NOT_IMPLEMENTED);
  // Confirms that the first two calls logged nothing, so the one line counted later comes from the
  // third.
  EXPECT_TRUE(log.lines().empty());
  sonaro::ArchOps nameless = make_ops(nullptr, {false, false, false, false, false});
  model.arch = &nameless;
  model.roles = 32;
  EXPECT_EQ(sonaro::check_arch_roles(&model), SONARO_ERR_NOT_IMPLEMENTED);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text,
            "sonaro_model_load_file: arch '(unknown)' sets an unknown role bit (roles 0x20)");
}

// Without a list, any pair asked for here is accepted, even null codes. Once a list is set, both
// codes must be given and match an entry exactly, including case. The source "en>" put straight
// before "de" would spell a listed entry, so that row shows that the separator cannot be supplied
// by the caller.
TEST(Model, TranslationPairs) {
  sonaro_model model;
  EXPECT_TRUE(model.supports_translation_pair(nullptr, nullptr));
  EXPECT_TRUE(model.supports_translation_pair("xx", ""));
  sonaro::set_model_translation_pairs(model, {"en>de", "de>en"});
  const struct {
    const char *source, *target;
    bool ok;
  } cases[] = {
      {"en", "de", true}, {"de", "en", true}, {"", "de", false},     {nullptr, "de", false},
      {"en", "", false},  {"en", nullptr, false}, {"EN", "de", false}, {"en", "fr", false},
      {"en>", "de", false},
  };
  // Null codes are replaced by text in the message because streaming a null char pointer is
  // undefined.
  for (const auto &c : cases)
    EXPECT_EQ(model.supports_translation_pair(c.source, c.target), c.ok)
        << (c.source ? c.source : "(null)") << ">" << (c.target ? c.target : "(null)");
}

// The capabilities expose plain C pointers, so the strings behind them must stay put after the
// setter returns. Short codes usually live inside the std::string object and move with it, while
// codes of 29 or more characters live on the heap. Mixing both over 40 entries would reveal
// pointers taken before the storage grew.
TEST(Model, LanguageListsBackTheCapabilities) {
  sonaro_model model;
  EXPECT_EQ(model.caps.struct_size, sizeof(sonaro_capabilities));
  EXPECT_EQ(model.caps.languages, nullptr);
  std::vector<std::string> codes;
  for (int i = 0; i < 40; ++i) codes.push_back(i % 2 ? "ro" : "a-rather-long-language-code-" + std::to_string(i));
  sonaro::set_model_languages(model, codes);
  ASSERT_EQ(model.caps.n_languages, 40);
  ASSERT_NE(model.caps.languages, nullptr);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(std::string(model.caps.languages[i]), codes[i]);
  sonaro::set_model_target_languages(model, {"en", "ro"});
  ASSERT_EQ(model.caps.n_target_languages, 2);
  EXPECT_STREQ(model.caps.target_languages[1], "ro");
  // An empty list gives a null pointer with a zero count, and must leave the target languages
  // alone, as they have storage of their own.
  sonaro::set_model_languages(model, {});
  EXPECT_EQ(model.caps.n_languages, 0);
  EXPECT_EQ(model.caps.languages, nullptr);
  EXPECT_STREQ(model.caps.target_languages[0], "en");
}

namespace {

// Counts calls made through the virtual hook, so the tests can see that a reset reaches the
// derived session.
struct ScratchSession : sonaro_session {
  void release_scratch() override { ++scratch_releases; }
  int scratch_releases = 0;
};

// Gives the session a scheduler over one backend and a context for tensor metadata only, both of
// which the session then owns. The backend stays with the caller and must outlive the scheduler.
// The function returns void because the ASSERT macros return from it without a value.
void give_graph_state(sonaro::SessionCore &s, ggml_backend_t backend) {
  s.sched = ggml_backend_sched_new(&backend, nullptr, 1, 64, false, false);
  ggml_init_params params{16 * 1024, nullptr, true};
  s.graph_ctx = ggml_init(params);
  ASSERT_NE(s.sched, nullptr);
  ASSERT_NE(s.graph_ctx, nullptr);
}

}  // namespace

TEST(SessionCore, PerRunResetFreesGraphStateAndScratch) {
  ggml_backend_t backend = ggml_backend_cpu_init();
  ASSERT_NE(backend, nullptr);
  LogCapture log;
  {
    // The inner scope destroys the session while the backend still exists, since the scheduler
    // refers to it.
    ScratchSession s;
    give_graph_state(s, backend);
    sonaro::per_run_reset(s);
    EXPECT_EQ(s.sched, nullptr);
    EXPECT_EQ(s.graph_ctx, nullptr);
    EXPECT_EQ(s.scratch_releases, 1);
    sonaro::per_run_reset(s);  // nothing left to free
    // The hook is called on each reset, even with no graph state left, so an override must
    // tolerate repeated calls.
    EXPECT_EQ(s.scratch_releases, 2);
    // A session dropped in the middle of a run frees its graph state itself.
    give_graph_state(s, backend);
  }
  // Checked after the scope has ended, so that messages from the session's destructor count too.
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  ggml_backend_free(backend);
}

// Without a callback the answer is no. The callback raises the counter to 1 and answers no, then
// to 2 and answers yes, and the aborted flag is set only with that second answer. The final count
// shows that each query asks exactly once.
TEST(SessionCore, AbortCallback) {
  sonaro_session s;
  EXPECT_FALSE(s.abort_requested());
  int asked = 0;
  s.abort_user_data = &asked;
  s.abort_callback = [](void *user) {
    return ++*static_cast<int *>(user) >= 2;
  };
  EXPECT_FALSE(s.abort_requested());
  EXPECT_FALSE(s.aborted);
  EXPECT_TRUE(s.abort_requested());
  EXPECT_TRUE(s.aborted);
  EXPECT_EQ(asked, 2);
}

namespace {

// Sets both what a reset must clear and what it must keep. The records are filled by position: the
// last value of the segment is its speaker_id and the last of the speaker segment its score, which
// the snapshot test reads back.
void fill_result(sonaro_session &s) {
  s.tokens.push_back({5, "he", 0.5f, 0, 10, 0, 0});
  s.words.push_back({"hello", 0, 10, 0, 1, 0});
  s.segments.push_back({"hello", 0, 10, 0, 1, 0, 1, 2});
  s.speaker_segments.push_back({0, 10, 1, 0.25f});
  s.text = "hello";
  s.raw_text = "<t>hello";
  s.language = "en";
  s.timestamp_kind = SONARO_TIMESTAMPS_WORD;
  s.has_result = s.truncated = s.repeated = true;
  s.batch_results.resize(2);
  s.stream_state = SONARO_STREAM_STREAMING;
  s.revision = 4;
  s.committed_segments = s.committed_words = s.committed_tokens = 1;
  s.last_stream_status = 8;
  s.received_us = 5000;
  s.committed_us = 3000;
  s.latency_preset = 2;
  s.stability_window = 3;
  s.stream_language = "en";
  s.stream_target_language = "ro";
  s.stream_vocabulary = {"Parlivo"};
  s.stream_prompt = "prompt";
  s.committed_text = "hel";
  s.tentative_text = "lo";
  s.stable_prefix_len = 3;
  s.text_history = {"he", "hello"};
  s.mel_us = 11;
  s.encode_us = 22;
  s.decode_us = 33;
}

}  // namespace

TEST(SessionCore, ResetResultKeepsBatchResultsAndStreamState) {
  sonaro_session s;
  fill_result(s);
  sonaro::reset_result(s);
  EXPECT_TRUE(s.tokens.empty() && s.words.empty() && s.segments.empty() && s.speaker_segments.empty());
  EXPECT_EQ(s.text, "");
  EXPECT_EQ(s.raw_text, "");
  EXPECT_EQ(s.language, "");
  EXPECT_EQ(s.timestamp_kind, 0);
  EXPECT_FALSE(s.has_result || s.truncated || s.repeated);
  EXPECT_EQ(s.revision, 0);
  // One comparison covers several fields, which works because the filler gives them positive
  // values that cannot cancel out: a received_us left behind would make the later sum 5000.
  EXPECT_EQ(s.committed_segments + s.committed_words + s.committed_tokens, 0);
  EXPECT_EQ(s.last_stream_status, 0);
  EXPECT_EQ(s.received_us + s.committed_us, 0);
  EXPECT_EQ(s.latency_preset + s.stability_window, 0);
  EXPECT_EQ(s.committed_text + s.tentative_text, "");
  EXPECT_EQ(s.stable_prefix_len, 0u);
  EXPECT_TRUE(s.text_history.empty());
  // Untouched:
  EXPECT_EQ(s.batch_results.size(), 2u);
  // The state and settings of an open stream survive, so a result can be reset in mid-stream
  // without losing the language, vocabulary or prompt.
  EXPECT_EQ(s.stream_state, SONARO_STREAM_STREAMING);
  EXPECT_EQ(s.stream_language, "en");
  EXPECT_EQ(s.stream_target_language, "ro");
  EXPECT_EQ(s.stream_vocabulary, std::vector<std::string>{"Parlivo"});
  EXPECT_EQ(s.stream_prompt, "prompt");
  EXPECT_EQ(s.mel_us, 11);
}

TEST(SessionCore, SnapshotCopiesTheCurrentResult) {
  sonaro_session s;
  fill_result(s);
  sonaro::SessionResult r = sonaro::snapshot_result(s, SONARO_ERR_OUTPUT_TRUNCATED);
  // Clearing the session before the comparisons means that text and lists still found in the
  // snapshot must be its own copies.
  sonaro::reset_result(s);  // the snapshot is independent of the session
  // The status comes from the argument, not from a field of the session.
  EXPECT_EQ(r.status, SONARO_ERR_OUTPUT_TRUNCATED);
  ASSERT_EQ(r.tokens.size(), 1u);
  EXPECT_EQ(r.tokens[0].text, "he");
  EXPECT_EQ(r.words[0].text, "hello");
  EXPECT_EQ(r.segments[0].speaker_id, 2);
  EXPECT_EQ(r.speaker_segments[0].score, 0.25f);
  EXPECT_EQ(r.text, "hello");
  EXPECT_EQ(r.raw_text, "<t>hello");
  EXPECT_EQ(r.language, "en");
  EXPECT_EQ(r.timestamp_kind, SONARO_TIMESTAMPS_WORD);
  EXPECT_TRUE(r.has_result);
  EXPECT_EQ(r.mel_us, 11);
  EXPECT_EQ(r.encode_us, 22);
  EXPECT_EQ(r.decode_us, 33);
}

namespace {

// Reports its own destruction through a flag that belongs to the test and must outlive the model.
struct TrackedModel : sonaro_model {
  explicit TrackedModel(bool *gone) : gone_(gone) {}
  ~TrackedModel() override { *gone_ = true; }
  bool *gone_;
};

}  // namespace

// The order matters: the borrowing session goes first and leaves the model alive for the owning
// one, whose discard deletes it. The test must not delete the model itself. A null session is
// accepted.
TEST(SessionCore, DiscardSessionFreesAnOwnedModelOnly) {
  sonaro::discard_session(nullptr);
  bool gone = false;
  auto *model = new TrackedModel(&gone);
  auto *borrowing = new sonaro_session;
  borrowing->model = model;
  sonaro::discard_session(borrowing);
  EXPECT_FALSE(gone);
  auto *owning = new sonaro_session;
  owning->model = model;
  owning->owns_model = true;
  sonaro::discard_session(owning);
  EXPECT_TRUE(gone);
}

TEST(Model, ExtensionsAcceptedByTheDescriptor) {
  sonaro::ArchOps ops = make_ops("whisperish", {true, true, false, false, false});
  sonaro_model model;
  model.arch = &ops;
  sonaro_whisper_run_ext ext;
  sonaro_whisper_run_ext_default(&ext);
  // Without the hook nothing is accepted.
  EXPECT_FALSE(sonaro_model_accepts_ext(&model, SONARO_EXT_RUN, SONARO_EXT_TAG_WHISPER_RUN));
  EXPECT_EQ(sonaro::api::check_entry_extension(&model, SONARO_EXT_RUN, &ext), SONARO_ERR_INVALID_ARGUMENT);
  // The model points at this descriptor, so setting the hook here takes effect without assigning
  // arch again.
  ops.accepts_ext = [](const sonaro_model *m, int32_t context, uint32_t tag) {
    return m != nullptr && context == SONARO_EXT_RUN && tag == SONARO_EXT_TAG_WHISPER_RUN;
  };
  EXPECT_TRUE(sonaro_model_accepts_ext(&model, SONARO_EXT_RUN, SONARO_EXT_TAG_WHISPER_RUN));
  EXPECT_FALSE(sonaro_model_accepts_ext(&model, SONARO_EXT_STREAM, SONARO_EXT_TAG_WHISPER_RUN));
  EXPECT_FALSE(sonaro_model_accepts_ext(&model, SONARO_EXT_RUN, SONARO_EXT_TAG_SORTFORMER));
  // A null extension means there is nothing to check, so it is accepted.
  EXPECT_EQ(sonaro::api::check_entry_extension(&model, SONARO_EXT_RUN, nullptr), SONARO_OK);
  EXPECT_EQ(sonaro::api::check_entry_extension(&model, SONARO_EXT_RUN, &ext), SONARO_OK);
  EXPECT_EQ(sonaro::api::check_entry_extension(&model, SONARO_EXT_STREAM, &ext),
            SONARO_ERR_INVALID_ARGUMENT);
  ext.header.struct_size = 12;  // a short header is refused before the model is asked
  EXPECT_EQ(sonaro::api::check_entry_extension(&model, SONARO_EXT_RUN, &ext), SONARO_ERR_STRUCT_SIZE);
  EXPECT_EQ(sonaro::api::check_entry_extension(nullptr, SONARO_EXT_RUN, &ext), SONARO_ERR_STRUCT_SIZE);
  // With a size that passes, the check gets as far as the null model and refuses it with the same
  // status as an extension the model does not accept.
  ext.header.struct_size = 80;
  EXPECT_EQ(sonaro::api::check_entry_extension(nullptr, SONARO_EXT_RUN, &ext), SONARO_ERR_INVALID_ARGUMENT);
}
