// Weight placement: mapped in place or copied, with the summary line, and the values
// read back equal the values written either way.
#include "weights/weights.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <tuple>

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "loader/model_file.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace parlivo::test;
using sonaro::load_common::WeightStorage;

// Element i is step * i - 1, so step 0.25 gives -1, -0.75, -0.5 and so on, with both signs
// present. With a power-of-two step the values here are exact in float, which lets tests compare
// them with ==.
std::vector<float> ramp(size_t n, float step) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = step * static_cast<float>(i) - 1.0f;
  return v;
}

// Returns the tensor's values as floats whatever its type. The bytes are fetched through the
// backend call, not through t->data, and types other than F32 are expanded by ggml's own to_float,
// so a quantized tensor yields its rounded values.
std::vector<float> read_back(const ggml_tensor *t) {
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32)
    std::memcpy(out.data(), raw.data(), raw.size());
  else
    ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), ggml_nelements(t));
  return out;
}

// A file with F32, F16 and Q8_0 tensors, opened as a loader would open it.
class Placement : public ::testing::Test {
 protected:
  // The writer stays a member so that a test can write the same file again for another load.
  void SetUp() override {
    writer_.set_str("general.architecture", "test_arch");
    writer_.add_f32("f32", {8, 4}, ramp(32, 0.25f));
    writer_.add_f16("f16", {64}, ramp(64, 0.125f));
    writer_.add_q8_0("q8", {32, 2}, ramp(64, 0.03125f));
    write(writer_);
  }
  // The switches are cleared here too, because a test that stops at a failed ASSERT would
  // otherwise leave them set for the tests after it.
  void TearDown() override {
    sonaro::load_common::free_weight_storage(storage_);
    if (weights_) ggml_free(weights_);
    unsetenv("SONARO_NO_MMAP");
    unsetenv("SONARO_NO_REPACK");
  }
  // Writes the file, reopens it and replaces the weight context. A test that has already placed
  // weights frees storage_ first, since the storage belongs to the old context's tensors. An
  // ASSERT in here returns from this helper only, not from the test that called it.
  void write(const GgufWriter &w) {
    w.write(dir_ / "m.gguf");
    file_ = std::make_unique<sonaro::ModelFile>();
    ASSERT_EQ(sonaro::open_model_file(*file_, (dir_ / "m.gguf").string().c_str()), 0);
    if (weights_) ggml_free(weights_);
    weights_ = sonaro::open_weight_context(*file_, "t");
    ASSERT_NE(weights_, nullptr);
  }
  // Runs the load under test and returns its status, 0 on success. The products are names of
  // weights to offer for repacking. They must exist in weights_, as ggml_get_tensor gives null for
  // an unknown name.
  int place(bool no_mmap = false, const std::vector<const char *> &products = {}) {
    EXPECT_EQ(sonaro::plan_model_devices(1, nullptr, "t", plan_), 0);
    sonaro_model_load_params p;
    sonaro_model_load_params_default(&p);
    p.no_mmap = no_mmap;
    std::vector<ggml_tensor *> listed;
    for (const char *name : products) listed.push_back(ggml_get_tensor(weights_, name));
    return sonaro::load_common::load_model_weights(file_->gguf, weights_, plan_, *file_, &p, "t", storage_,
                                                   &listed);
  }
  // The f16 and q8 ramps are compared after a trip through their stored type, since that is what
  // the file holds. As read_back returns floats, the check also holds when a tensor was declared
  // in another type than the file's.
  void expect_values() {
    EXPECT_EQ(read_back(ggml_get_tensor(weights_, "f32")), ramp(32, 0.25f));
    EXPECT_EQ(read_back(ggml_get_tensor(weights_, "f16")), GgufWriter::stored_values(GGML_TYPE_F16, ramp(64, 0.125f)));
    EXPECT_EQ(read_back(ggml_get_tensor(weights_, "q8")),
              GgufWriter::stored_values(GGML_TYPE_Q8_0, ramp(64, 0.03125f)));
  }

  // Declared before file_ and so destroyed after it: the directory outlives the open model file.
  TempDir dir_;
  GgufWriter writer_;
  std::unique_ptr<sonaro::ModelFile> file_;
  // Owned by the fixture as a raw pointer. A test that puts its own context here frees the old one
  // first, and TearDown frees the last.
  ggml_context *weights_ = nullptr;
  sonaro::DevicePlan plan_;
  // Filled by place(). It must be emptied with free_weight_storage before a second load.
  WeightStorage storage_;
};

TEST_F(Placement, OnTheCpuEverythingIsMappedInPlace) {
  LogCapture log;
  ASSERT_EQ(place(), 0);
  // The three tensors take 128, 128 and 68 bytes, which print as 0.0 MiB.
  EXPECT_TRUE(log.contains("t: weights memory-mapped: 0.0 MiB in CPU_Mapped")) << log.dump();
  EXPECT_FALSE(log.contains("copied")) << log.dump();
  EXPECT_NE(storage_.mapped, nullptr);
  EXPECT_EQ(storage_.copy, nullptr);
  ggml_tensor *t = ggml_get_tensor(weights_, "f16");
  EXPECT_TRUE(storage_.in_mapped_buffer(t));
  EXPECT_FALSE(storage_.in_copy_buffer(t));
  EXPECT_FALSE(storage_.in_mapped_buffer(nullptr));
  // The data pointer itself must lie inside the file's view, which a buffer merely named as mapped
  // would not show.
  const char *base = static_cast<const char *>(storage_.view.base);
  EXPECT_TRUE(static_cast<const char *>(t->data) >= base && static_cast<const char *>(t->data) < base + storage_.view.size);
  expect_values();
}

// The load flag alone or the environment variable alone is enough to turn mapping off. The
// variable is not read as a yes or no word: "false" disables mapping just like "1", and of the
// values tried only "0" leaves it on.
TEST_F(Placement, TheLoadFlagAndTheSwitchCopyEverything) {
  struct Case {
    bool flag;
    const char *env;
    bool mapped;
  };
  for (const Case &c : {Case{true, nullptr, false}, Case{false, "1", false}, Case{false, "false", false},
                        Case{false, "0", true}}) {
    if (c.env) setenv("SONARO_NO_MMAP", c.env, 1);
    // The previous case's storage goes before write() frees the tensors it was made for. On the
    // first pass it is still empty.
    sonaro::load_common::free_weight_storage(storage_);
    write(writer_);
    LogCapture log;
    ASSERT_EQ(place(c.flag), 0);
    // Comparing the two truth values also checks that the line is absent when the file is mapped.
    EXPECT_EQ(log.contains("t: weights copied: 0.0 MiB in CPU (memory mapping disabled)"), !c.mapped) << log.dump();
    EXPECT_EQ(storage_.mapped != nullptr, c.mapped);
    EXPECT_EQ(storage_.in_copy_buffer(ggml_get_tensor(weights_, "q8")), !c.mapped);
    EXPECT_EQ(storage_.view.base != nullptr, c.mapped) << "an unused mapping is released";
    expect_values();
    unsetenv("SONARO_NO_MMAP");
  }
}

// A model that keeps its own copy of a weight lets the original's pages go: a mapped
// tensor still reads its values (back from the file), a copied one is left alone.
TEST_F(Placement, ReleasedPagesReadBackTheirValues) {
  // 65536 floats are 256 KiB, or 64 pages of 4 KiB, so the tensor covers whole pages. The f16
  // tensor beside it has only 128 bytes and cannot fill a page.
  constexpr size_t kBig = 64 * 1024;  // several pages
  GgufWriter w;
  w.set_str("general.architecture", "test_arch");
  w.add_f32("big", {1024, 64}, ramp(kBig, 1.0f / 4096));
  w.add_f16("f16", {64}, ramp(64, 0.125f));
  for (bool no_mmap : {false, true}) {
    sonaro::load_common::free_weight_storage(storage_);
    write(w);
    ASSERT_EQ(place(no_mmap), 0);
    ggml_tensor *big = ggml_get_tensor(weights_, "big");
    EXPECT_EQ(storage_.in_mapped_buffer(big), !no_mmap);
    // Pages let go are read back by faults, or made resident again in one request.
    for (int pass = 0; pass < 4; ++pass) {
      // Releasing covers every tensor, so the small one is also asked to let go of memory that it
      // may share with its neighbour. Its values are checked below for that reason.
      for (ggml_tensor *t = ggml_get_first_tensor(weights_); t; t = ggml_get_next_tensor(weights_, t))
        storage_.release_pages(t);
      // Passes 0 and 1 leave the pages to be faulted in by the read, passes 2 and 3 ask for them
      // first. Each way runs twice, so that pages already brought back are released again.
      if (pass >= 2)
        for (ggml_tensor *t = ggml_get_first_tensor(weights_); t; t = ggml_get_next_tensor(weights_, t))
          storage_.populate_pages(t);
      EXPECT_EQ(read_back(big), ramp(kBig, 1.0f / 4096)) << "no_mmap " << no_mmap << ", pass " << pass;
      EXPECT_EQ(read_back(ggml_get_tensor(weights_, "f16")), GgufWriter::stored_values(GGML_TYPE_F16, ramp(64, 0.125f)));
    }
  }
  // Both calls accept a null tensor.
  storage_.release_pages(nullptr);
  storage_.populate_pages(nullptr);
}

// y = w x on the CPU backend, x of `cols` columns.
std::vector<float> product(ggml_backend_t cpu, ggml_tensor *w, const std::vector<float> &x, int64_t cols) {
  // The context holds only the descriptions of the input, the result and the graph, so its size
  // needs no room for data. w stays in its own context and buffer, and is only referred to by the
  // graph.
  ggml_init_params ip{ggml_tensor_overhead() * 2 + ggml_graph_overhead(), nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  ggml_tensor *in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, w->ne[0], cols);
  ggml_tensor *out = ggml_mul_mat(ctx, w, in);
  ggml_cgraph *graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, out);
  // This gives memory to both new tensors. The input can be filled only after it, and x must hold
  // w->ne[0] * cols floats because the copy takes its size from the tensor.
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ggml_backend_tensor_set(in, x.data(), 0, ggml_nbytes(in));
  EXPECT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
  std::vector<float> y(static_cast<size_t>(ggml_nelements(out)));
  ggml_backend_tensor_get(out, y.data(), 0, ggml_nbytes(out));
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  return y;
}

// Returns the bytes a file would store for `rows` rows of k values. k must be a multiple of the
// type's block size. For Q4_0 a block of 32 values takes 18 bytes, so a row of 64 takes 36 and 16
// rows take 576.
std::vector<uint8_t> quantized(ggml_type type, int64_t k, int64_t rows, const std::vector<float> &values) {
  std::vector<uint8_t> out(ggml_row_size(type, k) * static_cast<size_t>(rows));
  ggml_quantize_chunk(type, values.data(), out.data(), 0, rows, k, nullptr);
  return out;
}

// Listed product weights of a type and shape the CPU's repacked layout takes are read
// into it back to back (a gate beside its up); every other weight is placed as
// before. A product with a repacked weight equals the plain kernel's to rounding, for
// one column and for several; so does one with the repacked copy of a mapped weight.
TEST_F(Placement, ListedProductWeightsOfARepackableLayoutAreRepacked) {
  if (!ggml_cpu_has_avx2()) GTEST_SKIP() << "ggml repacks these types only with AVX2";
  struct Weight {
    const char *name;
    ggml_type type;
    int64_t k, rows;
    bool listed;
  };
  // Only gate, up and q4k meet every condition. The others miss one each: rows12 has 12 rows,
  // which do not divide into groups of eight, q8 and f32 have types that stay plain, and embd is
  // not listed.
  const Weight weights[] = {
      {"gate", GGML_TYPE_Q4_0, 64, 16, true},  {"up", GGML_TYPE_Q4_0, 64, 16, true},
      {"q4k", GGML_TYPE_Q4_K, 256, 8, true},   {"rows12", GGML_TYPE_Q4_0, 64, 12, true},
      {"q8", GGML_TYPE_Q8_0, 64, 8, true},     {"embd", GGML_TYPE_Q4_0, 64, 8, false},
      {"f32", GGML_TYPE_F32, 32, 8, true},
  };
  GgufWriter w;
  w.set_str("general.architecture", "test_arch");
  std::vector<const char *> listed;
  for (const Weight &t : weights) {
    // Values rise by about 0.37 along a row and go on rising into the next, so rows differ and a
    // product with rows out of order would not match.
    const std::vector<float> v = ramp(static_cast<size_t>(t.k * t.rows), 0.37f / static_cast<float>(t.k));
    if (t.type == GGML_TYPE_F32)
      w.add_f32(t.name, {t.k, t.rows}, v);
    else
      w.add_raw(t.name, t.type, {t.k, t.rows}, quantized(t.type, t.k, t.rows, v));
    if (t.listed) listed.push_back(t.name);
  }
  struct Case {
    const char *what;
    bool no_mmap;
    const char *no_repack;
    bool repacks;
  };
  // The switch comes first: its plain products are the reference.
  const Case cases[] = {{"switched off", false, "1", false},
                        {"file mapped", false, nullptr, true},
                        {"file copied", true, nullptr, true},
                        {"switch given as 0", false, "0", true}};
  // Products of the first case, in the order of the weights with one column and then five for
  // each. Entry 0 is therefore gate with one column, and entry 4 is q4k with one column.
  std::vector<std::vector<float>> plain;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.no_repack) setenv("SONARO_NO_REPACK", c.no_repack, 1);
    sonaro::load_common::free_weight_storage(storage_);
    write(w);
    LogCapture log;
    ASSERT_EQ(place(c.no_mmap, listed), 0);
    EXPECT_EQ(log.contains("t: 3 product weights (0.0 MiB) repacked in CPU_REPACK"), c.repacks) << log.dump();
    EXPECT_EQ(storage_.repacked != nullptr, c.repacks);
    size_t i = 0;
    for (const Weight &t : weights) {
      SCOPED_TRACE(t.name);
      ggml_tensor *tensor = ggml_get_tensor(weights_, t.name);
      // The expected set is spelled out by name, not worked out from type and shape, so the test
      // does not repeat the rule it checks.
      const bool repacked = c.repacks && (std::strcmp(t.name, "gate") == 0 || std::strcmp(t.name, "up") == 0 ||
                                          std::strcmp(t.name, "q4k") == 0);
      EXPECT_EQ(storage_.in_repacked_buffer(tensor), repacked);
      EXPECT_EQ(storage_.in_mapped_buffer(tensor), !repacked && !c.no_mmap);
      for (int64_t cols : {1, 5}) {
        const std::vector<float> x = ramp(static_cast<size_t>(t.k * cols), 1.0f / 64);
        const std::vector<float> y = product(plan_.primary, tensor, x, cols);
        // During the first case the list is still too short and the result is stored. In the later
        // cases the entry exists and is compared with.
        if (plain.size() <= i) {
          plain.push_back(y);
        } else {
          ASSERT_EQ(y.size(), plain[i].size());
          // The margin is absolute near zero and relative for large values: 1e-4 at 0, 1.1e-3 at
          // 10. Exact equality cannot be asked for, as the two kernels may round differently.
          for (size_t j = 0; j < y.size(); ++j) EXPECT_NEAR(y[j], plain[i][j], 1e-4f * (1.0f + std::fabs(plain[i][j])));
        }
        ++i;
      }
    }
    if (c.repacks) {
      const ggml_tensor *gate = ggml_get_tensor(weights_, "gate"), *up = ggml_get_tensor(weights_, "up");
      // The 576 bytes of gate are a multiple of 32 and of 64, so alignment to either leaves no gap
      // before up.
      EXPECT_EQ(static_cast<const char *>(gate->data) + ggml_nbytes(gate), up->data);
    }
    // A repacked copy of the unlisted (gathered) weight, only beside its mapped original.
    int status = -1;
    ggml_tensor *embd = ggml_get_tensor(weights_, "embd");
    // The status starts at -1, so a 0 afterwards shows that the call set it. A null result with
    // status 0 means that no copy was called for, not that making one failed. The environment
    // variable is cleared only after this call because the twin obeys the switch as well.
    ggml_tensor *twin = sonaro::load_common::repacked_twin(file_->gguf, *file_, plan_, embd, "t", storage_, &status);
    unsetenv("SONARO_NO_REPACK");
    EXPECT_EQ(status, 0);
    // Of the four cases, the mapped file and the switch given as 0 give a twin. With the switch
    // on, or with the file copied, there is none.
    ASSERT_EQ(twin != nullptr, c.repacks && !c.no_mmap);
    // The original keeps its place in either case, since the twin is an additional tensor.
    EXPECT_TRUE(storage_.in_mapped_buffer(embd) || storage_.in_copy_buffer(embd));
    if (twin != nullptr) {
      EXPECT_STREQ(twin->name, "embd");
      // The twin is found by its buffer type, and it carries the original's name, so the name
      // alone does not tell the two apart.
      EXPECT_EQ(ggml_backend_buffer_get_type(twin->buffer), sonaro::load_common::cpu_repack_buffer_type());
      const std::vector<float> x = ramp(64 * 3, 1.0f / 64);
      const std::vector<float> want = product(plan_.primary, embd, x, 3), got = product(plan_.primary, twin, x, 3);
      ASSERT_EQ(got.size(), want.size());
      for (size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], want[j], 1e-4f * (1.0f + std::fabs(want[j])));
    }
  }
  // Values the plain kernels give are not trivially zero.
  EXPECT_GT(std::fabs(plain[0][3]) + std::fabs(plain[4][7]), 1e-3f);
}

// Tensors of a repacked buffer, declared as `weights` declares them.
struct RepackTargets {
  struct Weight {
    const char *name;
    ggml_type type;
    int64_t k, rows;
  };
  // The context has room for exactly the listed tensors and holds no data. The memory comes from
  // the repack buffer type below, and buffer is null if that allocation fails, which the test
  // asserts on for its reference set.
  explicit RepackTargets(const std::vector<Weight> &weights) {
    ggml_init_params ip{ggml_tensor_overhead() * weights.size(), nullptr, true};
    ctx = ggml_init(ip);
    for (const Weight &w : weights) {
      tensors.push_back(ggml_new_tensor_2d(ctx, w.type, w.k, w.rows));
      ggml_set_name(tensors.back(), w.name);
    }
    buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, sonaro::load_common::cpu_repack_buffer_type());
  }
  // The object owns the buffer and the context. Keep it as a local variable, since a copy would
  // free both twice.
  ~RepackTargets() {
    if (buffer) ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
  }
  ggml_context *ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  std::vector<ggml_tensor *> tensors;
};

// The repacked layout made in slices on several workers has the bits of one write of
// each whole tensor: slices of 16 rows and more, tails of 8 rows, tensor and slice
// counts that are no multiple of the worker count, more workers than slices. A read
// that fails part-way stops the work with the tensor's name.
TEST(WeightFiles, RepackingInSlicesOnSeveralWorkersGivesTheBitsOfWholeWrites) {
  if (!ggml_cpu_has_avx2()) GTEST_SKIP() << "ggml repacks these types only with AVX2";
  ASSERT_NE(sonaro::load_common::cpu_repack_buffer_type(), nullptr);
  // Row counts are multiples of eight, and most are not multiples of 16, which leaves the 8-row
  // tails. The largest tensor is d, with 56 rows of 288 bytes, 16128 in all.
  const std::vector<RepackTargets::Weight> weights = {{"a", GGML_TYPE_Q4_K, 256, 40},
                                                      {"b", GGML_TYPE_Q4_0, 64, 24},
                                                      {"c", GGML_TYPE_IQ4_NL, 64, 8},
                                                      {"d", GGML_TYPE_Q4_K, 512, 56},
                                                      {"e", GGML_TYPE_Q4_0, 128, 72}};
  // The "file": the tensors' stored bytes back to back behind a header's worth of bytes.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // The leading bytes keep the first tensor away from offset 0, so a job that ignored its offset
  // would read the wrong data.
  std::vector<uint8_t> file(96, 0);
  std::vector<uint64_t> offsets;
  for (const auto &w : weights) {
    std::vector<float> v(static_cast<size_t>(w.k * w.rows));
    // &x - v.data() is the element's index. The factor grows from 1 to nearly 4 across the tensor,
    // so its blocks get different scales and a misplaced block changes the result.
    for (float &x : v) x = value(rng) * (1.0f + 3.0f * static_cast<float>(&x - v.data()) / v.size());
    offsets.push_back(file.size());
    const std::vector<uint8_t> q = quantized(w.type, w.k, w.rows, v);
    file.insert(file.end(), q.begin(), q.end());
  }
  // Atomic because several workers call the reader at once. The count before each read is its
  // index, so a fail_at of -1 matches none.
  std::atomic<int> reads{0};
  int fail_at = -1;
  const sonaro::load_common::FileRead read = [&](uint64_t offset, size_t size, void *out) {
    // The offset is compared first, so that the subtraction after it cannot wrap around.
    if (reads.fetch_add(1) == fail_at || offset > file.size() || size > file.size() - offset) return false;
    std::memcpy(out, file.data() + offset, size);
    return true;
  };
  // The reference layout: each tensor is written in a single call, and the buffer type turns the
  // plain bytes into its own layout on the way in.
  RepackTargets whole(weights);
  ASSERT_NE(whole.buffer, nullptr);
  for (size_t i = 0; i < weights.size(); ++i)
    ggml_backend_tensor_set(whole.tensors[i], file.data() + offsets[i], 0, ggml_nbytes(whole.tensors[i]));

  struct Case {
    int workers;
    size_t slice_bytes;
  };
  // A slice size of 1 MiB exceeds every tensor, so each is one slice, while a size of 1 byte falls
  // back to the smallest slice. A worker count of 0 is accepted and must still do all the work.
  for (const Case &c : {Case{1, 1u << 20}, Case{3, 2048}, Case{8, 2048}, Case{2, 1}, Case{16, 4096}, Case{0, 2048}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, slices of " << c.slice_bytes << " bytes");
    RepackTargets sliced(weights);
    std::vector<sonaro::load_common::RepackJob> jobs;
    for (size_t i = 0; i < weights.size(); ++i) jobs.push_back({sliced.tensors[i], offsets[i]});
    LogCapture log;
    ASSERT_EQ(sonaro::load_common::repack_from_file(jobs, read, c.workers, "t", c.slice_bytes), 0);
    EXPECT_TRUE(log.contains("t: 5 tensors (0.0 MiB) laid out in the repacked layout on ")) << log.dump();
    for (size_t i = 0; i < weights.size(); ++i)
      EXPECT_EQ(std::memcmp(sliced.tensors[i]->data, whole.tensors[i]->data, ggml_nbytes(whole.tensors[i])), 0)
          << weights[i].name;
  }
  // The slices of 2048 bytes: 3, 1, 1, 4 and 5 of the tensors in order; the ninth is d's last.
  for (int at : {0, 8, 13}) {
    SCOPED_TRACE(at);
    RepackTargets sliced(weights);
    std::vector<sonaro::load_common::RepackJob> jobs;
    for (size_t i = 0; i < weights.size(); ++i) jobs.push_back({sliced.tensors[i], offsets[i]});
    reads = 0;
    // The reader holds this variable by reference, so the new value takes effect without building
    // another reader.
    fail_at = at;
    LogCapture log;
    EXPECT_EQ(sonaro::load_common::repack_from_file(jobs, read, 1, "t", 2048), 4);
    // One worker reads the slices in order: 0 to 2 belong to a, 3 to b, 4 to c, 5 to 8 to d and 9
    // to 13 to e. Index 13 is thus the last read of all.
    const char *name = at == 0 ? "a" : at == 8 ? "d" : "e";
    EXPECT_TRUE(log.contains(std::string("t: reading tensor \"") + name + "\"")) << log.dump();
    EXPECT_FALSE(log.contains("laid out")) << log.dump();
    // An exact count holds only for one worker. With several, others may already be reading when
    // one fails, so the run below checks just the status.
    EXPECT_EQ(reads.load(), at + 1) << "the work stops at the failed read";
    // With several workers the failure is still reported.
    reads = 0;
    // All 14 slices are needed for success, so the failing index is reached however the workers
    // share them.
    EXPECT_EQ(sonaro::load_common::repack_from_file(jobs, read, 4, "t", 2048), 4);
  }
  // No jobs is a success, but a missing reader is an error even then.
  EXPECT_EQ(sonaro::load_common::repack_from_file({}, read, 4, "t"), 0);
  EXPECT_EQ(sonaro::load_common::repack_from_file({}, {}, 4, "t"), 4);
}

// A weight context declared by hand, as a loader that changes types would declare it.
ggml_context *declare(const std::vector<std::tuple<const char *, ggml_type, std::vector<int64_t>>> &tensors) {
  // The caller owns the returned context, which has no tensor data. The tests hand it to weights_,
  // and TearDown or a later ggml_free releases it.
  ggml_init_params ip{ggml_tensor_overhead() * tensors.size(), nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  for (const auto &[name, type, ne] : tensors) {
    ggml_tensor *t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name);
  }
  return ctx;
}

TEST_F(Placement, ATensorDeclaredInAnotherTypeIsConvertedAndCopied) {
  ggml_free(weights_);
  // Only f16 differs from the file, where it is stored as F16. It needs new memory for its wider
  // values, while the other two can stay in the mapping.
  weights_ = declare({{"f32", GGML_TYPE_F32, {8, 4}}, {"f16", GGML_TYPE_F32, {64}}, {"q8", GGML_TYPE_Q8_0, {32, 2}}});
  LogCapture log;
  ASSERT_EQ(place(), 0);
  // The text starts with a semicolon because the copied part follows the mapped part in one
  // summary line.
  EXPECT_TRUE(log.contains("; 1 tensors (0.0 MiB) copied (converted at load)")) << log.dump();
  EXPECT_TRUE(storage_.in_copy_buffer(ggml_get_tensor(weights_, "f16")));
  EXPECT_TRUE(storage_.in_mapped_buffer(ggml_get_tensor(weights_, "q8")));
  expect_values();
}

TEST_F(Placement, TensorsOffTheDevicesAlignmentAreCopied) {
  // With 8-byte alignment in the file, three of four consecutive 8-byte tensors miss
  // the CPU buffer's 32-byte alignment.
  GgufWriter w;
  // t1 to t4 lie 8 bytes apart, so their four offsets cover the four remainders modulo 32 that are
  // possible (0, 8, 16 and 24). Exactly one is aligned, whatever the length of the header before
  // them.
  w.set_alignment(8);
  w.set_str("general.architecture", "test_arch");
  w.add_f16("conv", {16}, ramp(16, 0.5f));
  for (const char *name : {"t1", "t2", "t3", "t4"}) w.add_f32(name, {2}, {1.5f, -2.5f});
  write(w);
  // The context from write() has conv as F16. The one declared here asks for F32, so conv is
  // counted as converted, and it makes the fourth copied tensor beside the three misaligned ones.
  ggml_free(weights_);
  weights_ = declare({{"conv", GGML_TYPE_F32, {16}}, {"t1", GGML_TYPE_F32, {2}}, {"t2", GGML_TYPE_F32, {2}},
                      {"t3", GGML_TYPE_F32, {2}}, {"t4", GGML_TYPE_F32, {2}}});
  LogCapture log;
  ASSERT_EQ(place(), 0);
  EXPECT_TRUE(log.contains("; 4 tensors (0.0 MiB) copied (1 converted at load, 3 misaligned in the file)"))
      << log.dump();
  for (const char *name : {"t1", "t2", "t3", "t4"})
    EXPECT_EQ(read_back(ggml_get_tensor(weights_, name)), (std::vector<float>{1.5f, -2.5f})) << name;
  EXPECT_EQ(read_back(ggml_get_tensor(weights_, "conv")), GgufWriter::stored_values(GGML_TYPE_F16, ramp(16, 0.5f)));
}

TEST_F(Placement, DeclarationsTheFileCannotFillAreRefusedBeforeAllocating) {
  struct Case {
    const char *name;
    ggml_type type;
    std::vector<int64_t> ne;
    const char *message;
  };
  // The first case declares 8 * 5 floats, 160 bytes, over 128 stored. The second has the right
  // number of elements, 32 * 2 for 64, so only the comparison of row lengths catches it.
  const Case cases[] = {
      {"f32", GGML_TYPE_F32, {8, 5}, "t: tensor \"f32\" holds 128 bytes in the file, 160 declared"},
      {"f16", GGML_TYPE_F32, {32, 2}, "t: tensor \"f16\" has ne[0]=64 in the file, 32 declared"},
      {"gone", GGML_TYPE_F32, {4}, "t: tensor \"gone\" not in gguf data"},
  };
  for (const Case &c : cases) {
    sonaro::load_common::free_weight_storage(storage_);
    ggml_free(weights_);
    weights_ = declare({{c.name, c.type, c.ne}});
    LogCapture log;
    // Each refusal gives the same status 4, so the log text is what tells them apart.
    EXPECT_EQ(place(), 4) << c.name;
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(WeightFiles, MappingAnEmptyFileFailsWithItsReason) {
  TempDir dir;
  write_bytes(dir / "empty", {});
  sonaro::load_common::MappedView view;
  std::string error;
  // A mapping of length zero is not possible, so an empty file is reported in words of its own
  // instead of a system error number.
  EXPECT_FALSE(sonaro::load_common::map_model_file(view, (dir / "empty").string().c_str(), &error));
  EXPECT_EQ(error, "empty file");
  EXPECT_FALSE(sonaro::load_common::map_model_file(view, (dir / "missing").string().c_str(), &error));
#if defined(_WIN32)
  EXPECT_EQ(error, "CreateFileW failed: error 2");  // ERROR_FILE_NOT_FOUND
#else
  // rfind with position 0 matches only at the start of the string, which leaves the system's error
  // number open.
  EXPECT_EQ(error.rfind("open failed: error ", 0), 0u) << error;
#endif
  // A failed call leaves the view without a base, so a null base can be read as not mapped.
  EXPECT_EQ(view.base, nullptr);
}

// The codes are 0 for success, 1 for an absent tensor, 2 for a type other than F32, 3 for a wrong
// element count and 4 for a failed read. An expected count of 0 accepts any length.
TEST(WeightFiles, ReadF32TensorCodes) {
  TempDir dir;
  GgufWriter w;
  w.set_str("general.architecture", "test_arch");
  w.add_f16("half", {4}, {1, 2, 3, 4}).add_f32("ten", {10}, ramp(10, 1.0f));
  w.write(dir / "m.gguf");
  sonaro::ModelFile file;
  ASSERT_EQ(sonaro::open_model_file(file, (dir / "m.gguf").string().c_str()), 0);
  LogCapture log;
  // Starts with a leftover value to show that the result replaces the vector's contents and is not
  // appended.
  std::vector<float> out{9};
  EXPECT_EQ(sonaro::load_common::read_f32_tensor(file.gguf, file, "ten", 0, "t", out), 0);
  EXPECT_EQ(out, ramp(10, 1.0f));
  EXPECT_EQ(sonaro::load_common::read_f32_tensor(file.gguf, file, "ten", 10, "t", out), 0);
  EXPECT_EQ(sonaro::load_common::read_f32_tensor(file.gguf, file, "ten", 12, "t", out), 3);
  EXPECT_TRUE(log.contains("t: tensor \"ten\" has 10 elements, expected 12")) << log.dump();
  // The successful read before had filled the vector, so this shows that a failure empties it.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(sonaro::load_common::read_f32_tensor(file.gguf, file, "half", 0, "t", out), 2);
  EXPECT_TRUE(log.contains("t: tensor \"half\" has type 1, expected F32 (0)")) << log.dump();
  // Cleared so that the next check sees only what the lookup of an absent name logs. That is
  // nothing, as code 1 leaves it to the caller whether the tensor was required.
  log.clear();
  EXPECT_EQ(sonaro::load_common::read_f32_tensor(file.gguf, file, "none", 0, "t", out), 1);
  EXPECT_EQ(log.lines().size(), 0u);

  // The stored bytes cut short: a read error, and no vector beyond the file's size.
  std::vector<uint8_t> bytes = read_bytes(dir / "m.gguf");
  // ten comes last and has 40 bytes. Even if 24 bytes of padding follow it to reach a multiple of
  // 32, the cut takes at least 16 bytes of its data. The header was parsed before the cut and
  // still gives the full size, so the loss shows only when reading.
  bytes.resize(bytes.size() - 40);
  write_bytes(dir / "m.gguf", bytes);
  EXPECT_EQ(sonaro::load_common::read_f32_tensor(file.gguf, file, "ten", 0, "t", out), 4);
  EXPECT_TRUE(log.contains("t: short read for tensor \"ten\"")) << log.dump();
  EXPECT_TRUE(out.empty());
}

TEST(WeightFiles, PointwiseWeightsArePromotedToF32OnTheCpu) {
  ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context *src = ggml_init(ip);
  ggml_tensor *pw = ggml_new_tensor_2d(src, GGML_TYPE_F16, 8, 2);
  ggml_set_name(pw, "enc.pw");
  sonaro::DevicePlan plan;
  ASSERT_EQ(sonaro::plan_model_devices(1, nullptr, "t", plan), 0);
  ggml_backend_buffer_t src_buf = ggml_backend_alloc_ctx_tensors(src, plan.primary);
  // Multiples of 0.5 from -1 to 6.5 are exact in half precision, so the promoted values can be
  // compared for equality.
  const std::vector<float> values = ramp(16, 0.5f);
  std::vector<ggml_fp16_t> half(16);
  ggml_fp32_to_fp16_row(values.data(), half.data(), 16);
  ggml_backend_tensor_set(pw, half.data(), 0, half.size() * sizeof(ggml_fp16_t));

  // The slot stands for a model's pointer to its weight. It starts at the F16 tensor, and the call
  // must redirect it to the new F32 one, with the same name and shape.
  ggml_tensor *slot = pw;
  ggml_context *ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  LogCapture log;
  ASSERT_EQ(sonaro::load_common::promote_conv_pw_f32(plan, {{&slot, pw}}, "t", &ctx, &buf), 0);
  ASSERT_NE(slot, pw);
  EXPECT_EQ(slot->type, GGML_TYPE_F32);
  EXPECT_STREQ(slot->name, "enc.pw");
  EXPECT_EQ(slot->ne[0], 8);
  EXPECT_EQ(slot->ne[1], 2);
  EXPECT_EQ(read_back(slot), values);
  EXPECT_TRUE(log.contains("t: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));
  // The caller owns the new context and buffer, and frees them apart from the source pair, which
  // the promotion leaves in place.
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_buffer_free(src_buf);
  ggml_free(src);
}

}  // namespace
