/*
 * Compares the stages a run dumped with the arrays of a reference fixture, and runs small ggml
 * graphs one at a time. A stage list comes from named_stages or prefixed_stages and goes to
 * expect_dumps_match, which reads each dump from the folder. ReferenceGraphs is used in turns:
 * fresh() for a context, a graph built in it, then run().
 */
#if !defined(PARLIVO_NO_GTEST)
#include "support/stage_compare.h"

#include <gtest/gtest.h>

namespace parlivo::test {

std::vector<DumpedStage> named_stages(const std::vector<std::string> &names, const std::string &ref_prefix,
                                      double tolerance) {
  std::vector<DumpedStage> out;
  for (const std::string &name : names) out.push_back({name, ref_prefix + name, tolerance});
  return out;
}

std::vector<DumpedStage> prefixed_stages(const std::map<std::string, FixtureArray> &fixture, const std::string &prefix,
                                         double tolerance, const std::map<std::string, double> &own) {
  std::vector<DumpedStage> out;
  for (const auto &entry : fixture) {
    // rfind from position 0 can match only at the start, so this is a prefix test. With "ref.",
    // the key "ref.enc.out" gives the stage "enc.out".
    if (entry.first.rfind(prefix, 0) != 0) continue;
    const std::string stage = entry.first.substr(prefix.size());
    const auto it = own.find(stage);
    out.push_back({stage, entry.first, it == own.end() ? tolerance : it->second});
  }
  return out;
}

int expect_dumps_match(const std::string &dir, const std::map<std::string, FixtureArray> &fixture,
                       const std::vector<DumpedStage> &stages) {
  int compared = 0;
  for (const DumpedStage &stage : stages) {
    SCOPED_TRACE(stage.dump);
    const auto want = fixture.find(stage.ref);
    if (want == fixture.end()) {
      ADD_FAILURE() << "the fixture holds no " << stage.ref;
      continue;
    }
    const std::vector<float> got = read_dump_f32(dir, stage.dump);
    EXPECT_FALSE(got.empty()) << "nothing dumped under " << stage.dump;
    EXPECT_LT(rel_error(got, want->second), stage.tolerance);
    // Failed EXPECT checks don't end the loop, so a stage out of tolerance still counts; only a
    // missing fixture array is left out.
    ++compared;
  }
  return compared;
}
ReferenceGraphs::ReferenceGraphs(std::vector<ggml_backend_t> backends) {
  sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
}

ReferenceGraphs::~ReferenceGraphs() {
  if (ctx != nullptr) ggml_free(ctx);
  ggml_backend_sched_free(sched);
}

ggml_context *ReferenceGraphs::fresh() {
  // Tensors and graphs built in the previous context die here, so none may be used after the next
  // fresh().
  if (ctx != nullptr) ggml_free(ctx);
  ggml_backend_sched_reset(sched);
  // The last field is no_alloc: the context holds only tensor and graph metadata, and the
  // scheduler provides the data buffers.
  ggml_init_params ip{16u << 20, nullptr, true};
  ctx = ggml_init(ip);
  return ctx;
}

bool ReferenceGraphs::run(ggml_cgraph *g, const std::function<void()> &upload) {
  if (!ggml_backend_sched_alloc_graph(sched, g)) return false;
  // Inputs have no memory until the graph is allocated, so their values can be set only now,
  // before the compute.
  if (upload) upload();
  return ggml_backend_sched_graph_compute(sched, g) == GGML_STATUS_SUCCESS;
}

}  // namespace parlivo::test
#endif
