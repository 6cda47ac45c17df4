// The test writer's files, read back through ggml's own GGUF reader.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace {

using parlivo::test::ByteBuilder;
using parlivo::test::GgufWriter;

// Parses GGUF bytes in memory with ggml and owns both contexts that come back, one for keys and
// one for tensors. The tests build a file, hand its bytes over, check g for null and then look
// things up by name. no_alloc is false, so tensor data is loaded too and can be compared. The
// buffer is often a temporary that dies with the statement, so the tests rely on ggml having
// copied what it needs.
struct Gguf {
  gguf_context *g = nullptr;
  ggml_context *data = nullptr;
  explicit Gguf(const std::vector<uint8_t> &bytes) {
    gguf_init_params p{false, &data};
    g = gguf_init_from_buffer(bytes.data(), bytes.size(), p);
  }
  ~Gguf() {
    if (g) gguf_free(g);
    if (data) ggml_free(data);
  }
  // A missing key gives -1, and ggml's value getters abort on that instead of failing one check.
  int64_t key(const char *k) const { return gguf_find_key(g, k); }
};

TEST(GgufWriter, KeysOfEveryTypeReadBack) {
  GgufWriter w;
  // The numbers need their full type: 60000 does not fit a signed 16-bit value, and 4000000000
  // does not fit a signed 32-bit one.
  w.set_u8("u8", 200).set_i8("i8", -5).set_u16("u16", 60000).set_i16("i16", -30000);
  w.set_u32("u32", 4000000000u).set_i32("i32", -7).set_f32("f32", 1.5f);
  w.set_u64("u64", 1ull << 40).set_i64("i64", -(1ll << 40)).set_f64("f64", 0.25);
  w.set_bool("bool", true).set_str("str", "text").set_str("str", "replaced");
  w.set_i32_array("ai32", {1, -2, 3}).set_u32_array("au32", {7}).set_f32_array("af32", {0.5f, 2.0f});
  w.set_bool_array("abool", {true, false}).set_str_array("astr", {"en", "ro"});
  Gguf r(w.bytes());
  ASSERT_NE(r.g, nullptr);
  // There are 18 set calls but 17 keys, because the second "str" replaces the first instead of
  // adding a duplicate.
  EXPECT_EQ(gguf_get_n_kv(r.g), 17);
  EXPECT_EQ(gguf_get_val_u8(r.g, r.key("u8")), 200);
  EXPECT_EQ(gguf_get_val_i8(r.g, r.key("i8")), -5);
  EXPECT_EQ(gguf_get_val_u16(r.g, r.key("u16")), 60000);
  EXPECT_EQ(gguf_get_val_i16(r.g, r.key("i16")), -30000);
  EXPECT_EQ(gguf_get_val_u32(r.g, r.key("u32")), 4000000000u);
  EXPECT_EQ(gguf_get_val_i32(r.g, r.key("i32")), -7);
  EXPECT_EQ(gguf_get_val_f32(r.g, r.key("f32")), 1.5f);
  EXPECT_EQ(gguf_get_val_u64(r.g, r.key("u64")), 1ull << 40);
  EXPECT_EQ(gguf_get_val_i64(r.g, r.key("i64")), -(1ll << 40));
  EXPECT_EQ(gguf_get_val_f64(r.g, r.key("f64")), 0.25);
  EXPECT_TRUE(gguf_get_val_bool(r.g, r.key("bool")));
  EXPECT_STREQ(gguf_get_val_str(r.g, r.key("str")), "replaced");
  EXPECT_EQ(gguf_get_arr_type(r.g, r.key("ai32")), GGUF_TYPE_INT32);
  // The count is asserted first because the next check indexes the raw array data without a bounds
  // check.
  ASSERT_EQ(gguf_get_arr_n(r.g, r.key("ai32")), 3u);
  EXPECT_EQ(static_cast<const int32_t *>(gguf_get_arr_data(r.g, r.key("ai32")))[1], -2);
  EXPECT_EQ(gguf_get_arr_type(r.g, r.key("abool")), GGUF_TYPE_BOOL);
  EXPECT_EQ(gguf_get_arr_type(r.g, r.key("astr")), GGUF_TYPE_STRING);
  EXPECT_STREQ(gguf_get_arr_str(r.g, r.key("astr"), 1), "ro");
}

TEST(GgufWriter, TensorsKeepTheirTypeShapeAndValues) {
  std::vector<float> values(64);
  // The values run from -3.0 to 4.875 in steps of 1/8, few enough significant bits for a half
  // float.
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.125f * static_cast<float>(i) - 3.0f;
  GgufWriter w;
  // 64 differs from GGUF's default of 32. Tensor "a" is 8 floats, 32 bytes, so under the default
  // the next tensor could start at 32, which fails the offset check below.
  w.set_alignment(64);
  w.add_f32("a", {4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  w.add_f16("b", {64}, values);
  w.add_q8_0("c", {32, 2}, values);
  Gguf r(w.bytes());
  ASSERT_NE(r.g, nullptr);
  EXPECT_EQ(gguf_get_alignment(r.g), 64u);
  EXPECT_EQ(gguf_get_data_offset(r.g) % 64, 0u);
  struct Want { const char *name; ggml_type type; int64_t ne0, ne1; };
  for (const Want &want : {Want{"a", GGML_TYPE_F32, 4, 2}, Want{"b", GGML_TYPE_F16, 64, 1},
                           Want{"c", GGML_TYPE_Q8_0, 32, 2}}) {
    // The id is -1 for an unknown name, so it is asserted before the getters use it.
    const int64_t id = gguf_find_tensor(r.g, want.name);
    ASSERT_GE(id, 0) << want.name;
    EXPECT_EQ(gguf_get_tensor_type(r.g, id), want.type) << want.name;
    EXPECT_EQ(gguf_get_tensor_ne(r.g, id)[0], want.ne0) << want.name;
    EXPECT_EQ(gguf_get_tensor_ne(r.g, id)[1], want.ne1) << want.name;
    EXPECT_EQ(gguf_get_tensor_offset(r.g, id) % 64, 0u) << want.name;
  }
  ggml_tensor *a = ggml_get_tensor(r.data, "a");
  EXPECT_EQ(static_cast<const float *>(a->data)[7], 8.0f);
  // F16 holds these values exactly; Q8_0 only approximately, as stored_values says.
  std::vector<float> b(64), c(64);
  ggml_get_type_traits(GGML_TYPE_F16)->to_float(ggml_get_tensor(r.data, "b")->data, b.data(), 64);
  ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(ggml_get_tensor(r.data, "c")->data, c.data(), 64);
  EXPECT_EQ(b, values);
  EXPECT_EQ(c, GgufWriter::stored_values(GGML_TYPE_Q8_0, values));
  // This shows that quantizing really changed the values, so the equality above is not met by
  // plain floats.
  EXPECT_NE(c, values);
}

TEST(GgufWriter, MisuseThrowsInsteadOfAborting) {
  GgufWriter w;
  w.add_f32("t", {2}, {1, 2});
  EXPECT_THROW(w.add_f32("t", {2}, {1, 2}), std::invalid_argument);
  EXPECT_THROW(w.add_f32("u", {3}, {1, 2}), std::invalid_argument);
  // Q8_0 packs 32 values to a block, so a row of 16 cannot be stored.
  EXPECT_THROW(w.add_q8_0("q", {16}, std::vector<float>(16)), std::invalid_argument);
  // ggml tensors have at most four dimensions.
  EXPECT_THROW(w.add_f32("v", {1, 1, 1, 1, 1}, {1}), std::invalid_argument);
  // A ggml name has room for 63 characters and the terminator, so 64 is one too many.
  EXPECT_THROW(w.add_f32(std::string(64, 'n'), {1}, {1}), std::invalid_argument);
  // An alignment has to be a power of two.
  EXPECT_THROW(w.set_alignment(24), std::invalid_argument);
}

TEST(GgufWriter, BytesCanBePatchedAndBuiltByHand) {
  parlivo::test::TempDir dir;
  GgufWriter w;
  w.set_u32("n", 5);
  std::vector<uint8_t> bytes = w.bytes();
  // Both types take four bytes, so changing the type field alone keeps the rest of the file in
  // step.
  parlivo::test::patch_u32(bytes, parlivo::test::kv_type_offset(bytes, "n"), GGUF_TYPE_INT32);
  parlivo::test::write_bytes(dir / "x.gguf", bytes);
  Gguf r(parlivo::test::read_bytes(dir / "x.gguf"));
  ASSERT_NE(r.g, nullptr);
  EXPECT_EQ(gguf_get_kv_type(r.g, r.key("n")), GGUF_TYPE_INT32);

  ByteBuilder b;
  // The order is fixed by the format: magic, version, tensor count, key count, then each key's
  // name, type and value.
  b.text("GGUF").u32(3).i64(0).i64(1).gguf_str("k").u32(GGUF_TYPE_UINT32).u32(9);
  Gguf h(b.data());
  ASSERT_NE(h.g, nullptr);
  EXPECT_EQ(gguf_get_val_u32(h.g, h.key("k")), 9u);
}

}  // namespace
