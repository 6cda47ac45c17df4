#pragma once

// What the stage-by-stage reference tests share beyond the fixtures themselves: the
// weights of a file taken from a fixture under a prefix, the comparison of a run's
// dumped stages with the fixture, and a scheduler for graphs built one at a time.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "model_writer/file_desc.h"
#include "support/reference_fixture.h"

namespace parlivo::test {

// The file's tensors that the fixture names after `prefix` ("w." names "w.enc.out" for
// the tensor "enc.out") take the fixture's values.
void use_fixture_weights(tools::FileDesc &file, const std::map<std::string, FixtureArray> &fixture,
                         const std::string &prefix);

// One stage of a run against the fixture: the values dumped under `dump` and the
// fixture's array `ref`, within `tolerance` (rel_error).
struct DumpedStage {
  std::string dump;
  std::string ref;
  double tolerance;
};

// The stages `names`, each dumped under its name and compared with the fixture's
// `ref_prefix` + name.
std::vector<DumpedStage> named_stages(const std::vector<std::string> &names, const std::string &ref_prefix,
                                      double tolerance);

// A stage for every fixture array named `prefix` + stage ("ref.enc.out": the dump
// "enc.out"), within `tolerance` or the stage's own one in `own`.
std::vector<DumpedStage> prefixed_stages(const std::map<std::string, FixtureArray> &fixture, const std::string &prefix,
                                         double tolerance, const std::map<std::string, double> &own = {});

// Every stage's dump in `dir` present and within its tolerance of the fixture's array:
// a failure of the calling test names the stage (a missing array as well). Returns how
// many stages were compared.
int expect_dumps_match(const std::string &dir, const std::map<std::string, FixtureArray> &fixture,
                       const std::vector<DumpedStage> &stages);

// Owns a scheduler over a model's backends and a metadata context for one graph at a
// time, as the stage-by-stage reference tests build their graphs.
class ReferenceGraphs {
 public:
  explicit ReferenceGraphs(std::vector<ggml_backend_t> backends);
  ~ReferenceGraphs();
  ReferenceGraphs(const ReferenceGraphs &) = delete;
  ReferenceGraphs &operator=(const ReferenceGraphs &) = delete;

  // A new metadata context (16 MiB), the scheduler reset.
  ggml_context *fresh();
  // Allocates `g` on the scheduler, calls `upload` (the inputs' values) and computes it.
  bool run(ggml_cgraph *g, const std::function<void()> &upload = {});

  ggml_backend_sched_t sched = nullptr;
  ggml_context *ctx = nullptr;
};

}  // namespace parlivo::test
