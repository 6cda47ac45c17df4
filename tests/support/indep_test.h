#pragma once

// What the independent reference tests (tests/engine/arch/<arch>/indep_reference_test.cpp)
// share: the names they use, a model loaded from the helper's file, the facts it
// states, load refusals as a table, a run's dumps against the fixture, the result's
// tokens, words and segments against the reference's rows, and a CTC result against a
// reference case.
//
//   namespace {
//   using namespace cohere_indep;              // the helper: fixture(), ModelEdits, write_model
//   using namespace parlivo::test::indep;
//   void load(Loaded &l, const ModelEdits &edits = {}) { load_edited(l, edits); }
//
//   TEST(CohereIndepTest, LoadRefusals) {
//     RefusalTable<ModelEdits> add;
//     add("decoder context 0", [](ModelEdits &s) { s.u32["stt.cohere.decoder.max_seq_len"] = 0; },
//         "cohere: decoder hparams must be positive");
//     add.expect_each_refused(load);
//   }

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sonaro.h"
#include "support/dump_switch.h"
#include "support/indep_model.h"
#include "support/log_capture.h"
#include "support/reference_fixture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test::indep {

using parlivo::test::DumpSwitch;
using parlivo::test::Fixture;
using parlivo::test::FixtureArray;
using parlivo::test::LogCapture;
using parlivo::test::ModelPtr;
using parlivo::test::SessionPtr;
using parlivo::test::TempDir;

// A model written into its own directory and loaded: the load's status and the model
// (empty when refused).
struct Loaded {
  TempDir dir;
  ModelPtr model;
  sonaro_status status = -1;
};

// Loads the file the helper's write_model (found beside Edits) writes with `edits`.
template <class Edits>
void load_edited(Loaded &l, const Edits &edits) {
  l.status = load_model_file(write_model(l.dir.path(), edits), l.model);
}

// A session opened while SONARO_NO_FLASH is set, so that its graphs take the explicit
// soft-max paths (the variable is cleared again).
SessionPtr open_session_without_flash(sonaro_model *m, int32_t n_ctx = 0, int32_t kv_type = SONARO_KV_F32);

// Runs the whole recording in one call.
sonaro_status run(sonaro_session *s, const std::vector<float> &pcm);

// An abort callback (count_abort, the counter as its user data) that answers true on
// its answer_true_at-th call.
struct AbortCounter {
  int calls = 0;
  int answer_true_at = 0;
};
bool count_abort(void *counter);

using parlivo::test::shaped;

// What a loaded model says of itself: its architecture and variant, the speech role
// alone, the features it has and those it has not.
struct ModelFacts {
  const char *arch;
  const char *variant;
  std::vector<uint32_t> supported;
  std::vector<uint32_t> unsupported;
};

// Checks the model's facts and reads its capabilities into `caps` (asserting that it
// can: call it under ASSERT_NO_FATAL_FAILURE).
void expect_model_facts(const sonaro_model *m, const ModelFacts &facts, sonaro_capabilities &caps);

// A table of load refusals: each case's edits make the load fail with status 4, no
// model and its error line (level 3) in the log (a case without a line: the status and
// the model only), and the text it should mention.
template <class Edits>
class RefusalTable {
 public:
  // A case: `edit` changes a copy of `start`; `message` is the line the load logs.
  template <class Edit>
  void operator()(const char *what, Edit edit, std::string message, Edits start = {}) {
    edit(start);
    cases_.push_back({what, std::move(start), std::move(message), {}});
  }
  // A case given its edits; `mention` (when given) is a text the log holds.
  void operator()(const char *what, const Edits &edits, std::string message, std::string mention = {}) {
    cases_.push_back({what, edits, std::move(message), std::move(mention)});
  }

  void expect_each_refused(void (*load)(Loaded &, const Edits &)) const {
    for (const Case &r : cases_) {
      LogCapture log;
      Loaded l;
      load(l, r.edits);
      EXPECT_EQ(l.status, 4) << r.what << "\n" << log.dump();
      EXPECT_FALSE(l.model) << r.what;
      if (!r.message.empty()) {
        EXPECT_TRUE(log.has_line(3, r.message)) << r.what << "\n" << log.dump();
      }
      if (!r.mention.empty()) {
        EXPECT_TRUE(log.contains(r.mention)) << r.what << "\n" << log.dump();
      }
    }
  }

 private:
  struct Case {
    const char *what;
    Edits edits;
    std::string message;
    std::string mention;
  };
  std::vector<Case> cases_;
};

// A stage of a run: its dump against the fixture's array (`ref` after a case's prefix;
// the dump's own name when not given), within `tol` (rel_error).
struct DumpCheck {
  DumpCheck(std::string dump_name, std::string ref_name, double tolerance)
      : dump(std::move(dump_name)), ref(std::move(ref_name)), tol(tolerance) {}
  DumpCheck(std::string dump_name, double tolerance) : DumpCheck(dump_name, dump_name, tolerance) {}
  std::string dump;
  std::string ref;
  double tol;
};

// Each stage dumped in `dir` with as many values as the fixture's `ref_prefix` + ref
// (the checks end at the first that has not) and within its tolerance.
void expect_fixture_dumps(const std::string &dir, const Fixture &fixture, const std::string &ref_prefix,
                          const std::vector<DumpCheck> &checks);

// The result's tokens, words and segments (utterance -1) or a batch utterance's, read
// one by one; a count below 0 or a read that fails is reported (and ends the list).
std::vector<sonaro_token> tokens_of(const sonaro_session *s, int utterance = -1);
std::vector<sonaro_word> words_of(const sonaro_session *s, int utterance = -1);
std::vector<sonaro_segment> segments_of(const sonaro_session *s, int utterance = -1);

// A whole-number field of a result item (&sonaro_token::t0_ms, say).
template <class Item>
struct Field {
  template <class Value>
  Field(Value Item::*member) : get([member](const Item &item) { return static_cast<int64_t>(item.*member); }) {}
  std::function<int64_t(const Item &)> get;
};

// As many items as `rows` holds rows (one whole number a field), each item's fields
// those of its row.
template <class Item>
void expect_rows(const std::vector<Item> &items, const std::vector<float> &rows, const std::vector<Field<Item>> &fields) {
  const size_t width = fields.size();
  ASSERT_EQ(items.size(), rows.size() / width);
  for (size_t i = 0; i < items.size(); ++i)
    for (size_t f = 0; f < width; ++f)
      EXPECT_EQ(fields[f].get(items[i]), static_cast<int64_t>(rows[i * width + f])) << "field " << f << " of " << i;
}

// A reference case of a CTC model: the fixture's "<ref>.text", "<ref>.ids" and
// "<ref>.frames" (the frame of each token, `frame_ms` long), the pieces in `vocab`.
struct CtcReference {
  const Fixture &fixture;
  const std::vector<std::string> &vocab;
  std::string ref;
  int frame_ms;
};

// The text without one leading space.
std::string without_one_space(const std::string &s);

// The tokens of the result (utterance -1) or of a batch utterance: the reference's ids,
// one frame each, with their pieces, no score, segment 0 and no word.
void expect_ctc_tokens(const sonaro_session *s, int utterance, const CtcReference &r);
// The result: the reference's raw text, the full text without its leading space,
// token timestamps, no words or segments, and the tokens.
void expect_ctc_result(const sonaro_session *s, const CtcReference &r);
// A batch utterance: status 0, the texts, token timestamps and the tokens.
void expect_ctc_batch_result(const sonaro_session *s, int utterance, const CtcReference &r);

// The reference cases of a CTC model's test: "<prefix><case>" in the helper's fixture,
// frames of frame_ms.
struct CtcCases {
  const Fixture &(*fixture)();
  const std::vector<std::string> &(*vocab)();
  std::string prefix;
  int frame_ms;

  CtcReference reference(const std::string &kase) const { return {fixture(), vocab(), prefix + kase, frame_ms}; }
  void expect_result(const sonaro_session *s, const std::string &kase) const {
    expect_ctc_result(s, reference(kase));
  }
  void expect_batch_result(const sonaro_session *s, int utterance, const std::string &kase) const {
    expect_ctc_batch_result(s, utterance, reference(kase));
  }
  void expect_dumps(const std::string &dir, const std::string &kase, const std::vector<DumpCheck> &checks) const {
    expect_fixture_dumps(dir, fixture(), prefix + kase + ".", checks);
  }
};

}  // namespace parlivo::test::indep
