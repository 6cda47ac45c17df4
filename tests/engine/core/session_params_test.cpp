// What a speech session takes from the caller's session parameters.
#include "core/session_params.h"

#include <gtest/gtest.h>

namespace {

// Applies parameters to a session preset with other numbers, so each result tells its source: 5, 9
// and 7 were kept, 3, 1 and 512 were taken. The context size needs both a record that reaches it
// and an architecture that reads it.
TEST(SessionParams, ThreadsCacheTypeAndTheContextOnlyWhereTheRecordAndTheArchitectureHaveIt) {
  struct Case {
    const char *name;
    bool given;
    uint64_t struct_size;
    bool reads_n_ctx;
    int32_t threads, kv_type, n_ctx;  // expected
  };
  const Case cases[] = {
      {"full record", true, sizeof(sonaro_session_params), true, 3, 1, 512},
      {"record ending at the context", true, 20, true, 3, 1, 512},
      {"record before the context", true, 16, true, 3, 1, 7},
      {"architecture without a decoder context", true, sizeof(sonaro_session_params), false, 3, 1, 7},
      {"no parameters", false, 0, true, 5, 9, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sonaro_session s;
    s.n_threads = 5;
    s.kv_type = 9;
    s.n_ctx = 7;
    sonaro_model m;
    sonaro_session_params p{};
    // A size of 16 stops before n_ctx, so 512 is ignored although the memory holds it.
    p.struct_size = c.struct_size;
    p.n_threads = 3;
    p.kv_type = 1;
    p.n_ctx = 512;
    sonaro::apply_session_params(s, &m, c.given ? &p : nullptr, c.reads_n_ctx);
    EXPECT_EQ(s.model, &m);
    EXPECT_EQ(s.n_threads, c.threads);
    EXPECT_EQ(s.kv_type, c.kv_type);
    EXPECT_EQ(s.n_ctx, c.n_ctx);
    s.model = nullptr;
  }
}

}  // namespace
