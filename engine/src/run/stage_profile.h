// Under SONARO_PERF_DEBUG, where a run spends its wall time: a clock over its stages
// and, with "ops" in the switch's value, the time of every graph node by its operation
// (the scheduler then computes node by node, which slows the nodes: only the shares
// hold).
#pragma once

#include <cstdint>
#include <cstring>

#include "config/switches.h"
#include "core/log.h"
#include "ggml.h"

namespace sonaro {

template <int N>
struct StageClock {
  bool on = false;
  int64_t us[N] = {};
  int64_t mark = 0;
  // Reads the switch: on with it, `ops` set where its value asks for node times.
  void read_switch(bool &ops) {
    on = env_flag("SONARO_PERF_DEBUG");
    const char *v = on ? env_value("SONARO_PERF_DEBUG") : nullptr;
    ops = v != nullptr && std::strstr(v, "ops") != nullptr;
  }
  void start() {
    if (on) mark = ggml_time_us();
  }
  void add(int stage) {
    if (!on) return;
    const int64_t now = ggml_time_us();
    us[stage] += now - mark;
    mark = now;
  }
  int64_t total() const {
    int64_t t = 0;
    for (int64_t v : us) t += v;
    return t;
  }
  // One "[profile]" line per stage: its time and share of the whole.
  void report_stages(const char *const (&names)[N], int name_width) const {
    const int64_t all = total();
    for (int i = 0; i < N; ++i)
      engine_log(SONARO_LOG_DEBUG, "[profile]   %-*s %9.2f ms %5.1f%%", name_width, names[i], us[i] / 1000.0,
                 all > 0 ? 100.0 * static_cast<double>(us[i]) / static_cast<double>(all) : 0.0);
  }
};

// Node times by operation, fed from a scheduler's evaluation callback.
struct OpTimes {
  int64_t op_us[GGML_OP_COUNT] = {};
  int32_t op_count[GGML_OP_COUNT] = {};
  int64_t op_start = 0;
  void begin() { op_start = ggml_time_us(); }
  // Books the node just computed; returns its time.
  int64_t end(const ggml_tensor *node) {
    const int64_t took = ggml_time_us() - op_start;
    op_us[node->op] += took;
    ++op_count[node->op];
    return took;
  }
  void report() const {
    for (int op = 0; op < GGML_OP_COUNT; ++op)
      if (op_count[op] > 0)
        engine_log(SONARO_LOG_DEBUG, "[profile]   op %-16s %9.2f ms x%d", ggml_op_name(static_cast<ggml_op>(op)),
                   op_us[op] / 1000.0, op_count[op]);
  }
};

}  // namespace sonaro
