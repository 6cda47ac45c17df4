// Version and status texts, the record-size table, extension checks, initialisers
// and the caller-owned record rules.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "api/records.h"
#include "sonaro.h"
#include "support/guard_bytes.h"

using parlivo::test::GuardedRecord;

TEST(Interface, VersionTexts) {
  EXPECT_STREQ(sonaro_version(), "0.4.1");
  EXPECT_STREQ(sonaro_version_commit(), "unknown");
}

// A known code has its own text, and a code outside the range gives "unknown status", down to
// negative values and both ends of int32.
TEST(Interface, StatusTexts) {
  const struct {
    sonaro_status status;
    const char *text;
  } cases[] = {
      {0, "ok"},
      {1, "invalid argument"},
      {4, "gguf load error"},
      {7, "out of memory"},
      {8, "backend error"},
      {14, "caller-owned struct missing or has bad struct_size"},
      {15, "model does not support runtime PNC control (reserved; not currently returned)"},
      {16, "model does not support runtime ITN control (reserved; not currently returned)"},
      {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
      {19, "output repetition: decode stopped when the output began repeating itself"},
      {20, "model does not serve the requested role"},
      {21, "input audio too short"},
      {22, "unknown status"},
      {-1, "unknown status"},
      {INT32_MIN, "unknown status"},
      {INT32_MAX, "unknown status"},
  };
  for (const auto &c : cases) EXPECT_STREQ(sonaro_status_string(c.status), c.text) << c.status;
  // The table above names only some of the codes. This loop requires a text of its own for each
  // one from 0 to 21, which makes 22 the first unknown code.
  for (sonaro_status s = 0; s < 22; ++s) {
    ASSERT_NE(sonaro_status_string(s), nullptr);
    EXPECT_STRNE(sonaro_status_string(s), "unknown status") << s;
  }
}

TEST(Interface, RecordSizeTable) {
  // The position in the array is the record kind. Compiled callers depend on these sizes, so a
  // difference here means a changed binary layout.
  const uint64_t sizes[29] = {32, 24, 104, 24, 56, 24, 56, 48, 48, 48, 64, 32, 16, 64, 32,
                              24, 16, 16, 16, 24, 16, 24, 16, 40, 16, 16, 40, 32, 24};
  for (uint32_t k = 0; k < 29; ++k) {
    EXPECT_EQ(sonaro_abi_struct_size(k), sizes[k]) << "kind " << k;
    EXPECT_EQ(sonaro_abi_struct_align(k), 8u) << "kind " << k;
  }
  EXPECT_EQ(sonaro_abi_struct_size(SONARO_ABI_RUN_PARAMS), 104u);
  // 29 is the first kind past the table. An unknown kind answers 0 for both size and alignment.
  for (uint32_t k : {29u, 30u, 0xFFFFFFFFu}) {
    EXPECT_EQ(sonaro_abi_struct_size(k), 0u);
    EXPECT_EQ(sonaro_abi_struct_align(k), 0u);
  }
}

// The order is the 16-byte header size, then the tag, then the minimum. The row with size 20, a
// foreign tag and minimum 24 breaks the last two rules and must report the tag. With the right tag
// the same size reports the minimum instead.
TEST(Interface, ExtensionCheckOrder) {
  struct {
    uint64_t size;
    uint32_t tag;
    uint64_t min;
    sonaro_status want;
  } cases[] = {
      {8, SONARO_EXT_TAG_SORTFORMER, 24, SONARO_ERR_STRUCT_SIZE},        // below the header
      {15, 0, 0, SONARO_ERR_STRUCT_SIZE},                               // below the header, any tag
      {20, SONARO_EXT_TAG_WHISPER_RUN, 24, SONARO_ERR_INVALID_ARGUMENT}, // tag before minimum
      {20, SONARO_EXT_TAG_SORTFORMER, 24, SONARO_ERR_STRUCT_SIZE},
      {24, SONARO_EXT_TAG_SORTFORMER, 24, SONARO_OK},
      {16, SONARO_EXT_TAG_SORTFORMER, 0, SONARO_OK},
  };
  // A null extension counts as none given and passes.
  EXPECT_EQ(sonaro_ext_check(nullptr, SONARO_EXT_TAG_SORTFORMER, 24), SONARO_OK);
  for (const auto &c : cases) {
    // Aligned to 8 because the record starts with a 64-bit size. The sizes claimed in the table
    // reach 24 at most, within these 32 bytes.
    alignas(8) unsigned char buf[32] = {};
    sonaro_ext_header h{c.size, c.tag, 0};
    std::memcpy(buf, &h, sizeof h);
    EXPECT_EQ(sonaro_ext_check(buf, SONARO_EXT_TAG_SORTFORMER, c.min), c.want)
        << "size " << c.size << " tag " << std::hex << c.tag;
  }
  // An 8-byte extension is checked without reading past its size field.
  uint64_t tiny = 8;
  EXPECT_EQ(sonaro_ext_check(&tiny, SONARO_EXT_TAG_SORTFORMER, 24), SONARO_ERR_STRUCT_SIZE);
  // The first letter goes into the lowest byte: W is 0x57, H 0x48, R 0x52 and N 0x4E, which gives
  // 0x4E524857. In little-endian memory the tag then reads as its own text, which the memcmp
  // checks below rely on.
  EXPECT_EQ(SONARO_EXT_TAG('W', 'H', 'R', 'N'), 0x4E524857u);
  EXPECT_EQ(SONARO_EXT_TAG('S', 'F', 'D', 'R'), SONARO_EXT_TAG_SORTFORMER);
  EXPECT_FALSE(sonaro_model_accepts_ext(nullptr, SONARO_EXT_RUN, SONARO_EXT_TAG_WHISPER_RUN));
}

namespace {

// Runs an initialiser over a record filled with the guard pattern and checks that it
// wrote struct_size = the full size and exactly the bytes of the record.
template <class Rec>
GuardedRecord initialised(void (*init)(Rec *)) {
  GuardedRecord rec(sizeof(Rec));
  init(rec.as<Rec>());
  init(nullptr);  // ignored
  return rec;
}

// For records whose defaults are all zero: after the 8 bytes of struct_size, each byte up to
// sizeof(Rec) must be zero, padding included, and the bytes behind the record must be unchanged.
template <class Rec>
void expect_zero_record(void (*init)(Rec *), const char *name) {
  GuardedRecord rec = initialised(init);
  EXPECT_EQ(rec.read<uint64_t>(0), sizeof(Rec)) << name;
  EXPECT_TRUE(rec.zero(8, sizeof(Rec))) << name;
  EXPECT_TRUE(rec.guard_intact()) << name;
}

}  // namespace

TEST(Interface, ZeroInitialisers) {
// Pastes _default onto the record's name to get its initialiser. The record type is deduced from
// that function's parameter, and the name as text labels a failure.
#define ZERO(name) expect_zero_record(name##_default, #name)
  ZERO(sonaro_model_load_params);
  ZERO(sonaro_session_params);
  ZERO(sonaro_capabilities);
  ZERO(sonaro_segment);
  ZERO(sonaro_word);
  ZERO(sonaro_token);
  ZERO(sonaro_speaker_segment);
  ZERO(sonaro_timings);
  ZERO(sonaro_session_limits);
  ZERO(sonaro_stream_params);
  ZERO(sonaro_stream_update);
  ZERO(sonaro_stream_transcript);
  ZERO(sonaro_langid_session_params);
  ZERO(sonaro_langid_params);
  ZERO(sonaro_langid_result);
  ZERO(sonaro_langid_entry);
  ZERO(sonaro_diarize_session_params);
  ZERO(sonaro_diarize_params);
  ZERO(sonaro_whisper_decode_info);
  ZERO(sonaro_device_info);
#undef ZERO
}

// These records have defaults other than zero. Such fields are read at their byte offsets and the
// remaining bytes are checked for zero, so a moved field or an unexpected default shows up.
TEST(Interface, InitialisersWithDefaults) {
  {
    GuardedRecord rec = initialised(sonaro_run_params_default);
    const auto *p = rec.as<sonaro_run_params>();
    EXPECT_EQ(p->struct_size, 104u);
    EXPECT_EQ(p->timestamps, SONARO_TIMESTAMPS_AUTO);
    // This is speculative_tokens, the last field of the 68-byte version 1 record. With timestamps
    // at offset 12, it is the only other default here that is not zero.
    EXPECT_EQ(rec.read<int32_t>(64), -1);
    EXPECT_TRUE(rec.zero(8, 12));
    EXPECT_TRUE(rec.zero(16, 64));
    EXPECT_TRUE(rec.zero(68, 104));
    EXPECT_TRUE(rec.guard_intact());
  }
  {
    GuardedRecord rec = initialised(sonaro_whisper_run_ext_default);
    EXPECT_EQ(rec.read<uint64_t>(0), 80u);
    EXPECT_EQ(std::memcmp(static_cast<const char *>(rec.data()) + 8, "WHRN", 4), 0);
    EXPECT_EQ(rec.read<int32_t>(48), 223);
    const float floats[] = {0.0f, 0.2f, 2.4f, -1.0f, 0.6f, 0.0f, 1.0f};  // offsets 52..76
    // Seven floats of 4 bytes from offset 52 end at 80, the full size of the record.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(rec.read<float>(52 + 4 * i), floats[i]) << 52 + 4 * i;
    EXPECT_TRUE(rec.zero(12, 48));
    EXPECT_TRUE(rec.guard_intact());
  }
  {
    GuardedRecord rec = initialised(sonaro_backend_init_params_default);
    EXPECT_EQ(rec.read<uint64_t>(0), 24u);
    EXPECT_EQ(rec.read<uint64_t>(8), 0u);
    EXPECT_EQ(rec.read<uint32_t>(16), 0xFFFFFFFFu);
    EXPECT_TRUE(rec.zero(20, 24));
  }
  {
    GuardedRecord rec = initialised(sonaro_langid_info_default);
    EXPECT_EQ(rec.read<uint64_t>(0), 24u);
    EXPECT_EQ(rec.read<int32_t>(8), 16000);
    EXPECT_EQ(rec.read<int32_t>(12), 0);
    EXPECT_EQ(rec.read<int32_t>(16), 500);
    EXPECT_EQ(rec.read<int32_t>(20), 30000);
    GuardedRecord d = initialised(sonaro_diarize_info_default);
    EXPECT_EQ(d.read<uint64_t>(0), 16u);
    EXPECT_EQ(d.read<int32_t>(8), 16000);
    EXPECT_EQ(d.read<int32_t>(12), 0);
  }
}

TEST(Interface, ExtensionInitialisers) {
  struct Case {
    const char *tag;
    uint64_t size;
    GuardedRecord rec;
    // Entries a case leaves out are zero. A 24-byte record uses only the first two of the four.
    int32_t want[4];  // int32 fields from offset 16
  };
  Case cases[] = {
      {"VRST", 24, initialised(sonaro_voxtral_realtime_params_default), {-1, -1}},
      {"MSST", 24, initialised(sonaro_moonshine_streaming_params_default), {-1, 0}},
      {"PKST", 24, initialised(sonaro_parakeet_stream_params_default), {-1, 0}},
      {"PKBS", 32, initialised(sonaro_parakeet_buffered_params_default), {-1, -1, -1, 0}},
      {"SFDR", 24, initialised(sonaro_sortformer_params_default), {0, 0}},
  };
  for (Case &c : cases) {
    EXPECT_EQ(c.rec.read<uint64_t>(0), c.size) << c.tag;
    EXPECT_EQ(std::memcmp(static_cast<const char *>(c.rec.data()) + 8, c.tag, 4), 0) << c.tag;
    EXPECT_EQ(c.rec.read<uint32_t>(12), 0u) << c.tag;
    // Size 32 visits offsets 16, 20, 24 and 28, which are want[0] to want[3]; size 24 stops after
    // want[1].
    for (uint64_t off = 16; off < c.size; off += 4)
      EXPECT_EQ(c.rec.read<int32_t>(off), c.want[(off - 16) / 4]) << c.tag << " @" << off;
    EXPECT_TRUE(c.rec.guard_intact()) << c.tag;
    // The record's own tag and size serve as the expected ones, so a freshly initialised extension
    // has to pass the check as it is.
    EXPECT_EQ(sonaro_ext_check(c.rec.data(), c.rec.read<uint32_t>(8), c.size), SONARO_OK);
  }
}

// The output-record rules: the caller's struct_size kept, zeros up to
// min(struct_size, full size), the filled fields, nothing past that.
TEST(Interface, OutputRecordIsWrittenUpToTheCallersSize) {
  // Sets speaker_id whatever the caller's size is; keeping it out of a record too short for it is
  // the task of fill_out_record.
  auto fill_segment = [](sonaro_segment &s) {
    s.t0_ms = 1;
    s.t1_ms = 2;
    s.n_words = 3;
    s.text = "x";
    s.speaker_id = 7;
  };
  {
    // The field speaker_id begins at offset 48, just where this record ends, so the 7 must not
    // appear behind it.
    GuardedRecord rec(48);  // version 1: ends before speaker_id
    ASSERT_EQ(sonaro::api::fill_out_record(rec.as<sonaro_segment>(), 48, fill_segment), SONARO_OK);
    EXPECT_TRUE(rec.struct_size_kept());
    EXPECT_EQ(rec.read<int64_t>(16), 2);
    EXPECT_EQ(rec.read<int32_t>(28), 3);
    EXPECT_TRUE(rec.zero(32, 40));
    EXPECT_TRUE(rec.untouched(48, 56));  // the 8 bytes after it
    EXPECT_TRUE(rec.guard_intact());
  }
  {
    // The full record has 56 bytes, so min(64, 56) = 56 are written: speaker_id at 48, then 4 zero
    // bytes of padding. The caller's struct_size stays 64.
    GuardedRecord rec(64);  // larger than ours: its last 8 bytes stay
    ASSERT_EQ(sonaro::api::fill_out_record(rec.as<sonaro_segment>(), 48, fill_segment), SONARO_OK);
    EXPECT_EQ(rec.read<uint64_t>(0), 64u);
    EXPECT_EQ(rec.read<int32_t>(48), 7);
    EXPECT_TRUE(rec.zero(52, 56));
    EXPECT_TRUE(rec.untouched(56, 64));
  }
  {
    // Byte 30 is the last one written and holds streaming. The 9 put into pad0 must leave no trace
    // from byte 31 on.
    GuardedRecord rec(31);  // not a multiple of 8: exactly 31 bytes written
    ASSERT_EQ(sonaro::api::fill_out_record(rec.as<sonaro_capabilities>(), 31,
                                           [](sonaro_capabilities &c) {
                                             c.sample_rate = 16000;
                                             c.streaming = 1;
                                             c.pad0 = 9;
                                           }),
              SONARO_OK);
    EXPECT_EQ(rec.read<int32_t>(8), 16000);
    EXPECT_EQ(rec.byte(30), 1);
    EXPECT_TRUE(rec.untouched(31, 64));
  }
  // 40 is below the minimum of 48, so the call fails before it writes anything. A null record has
  // a status of its own, invalid argument.
  GuardedRecord small(40);
  EXPECT_EQ(sonaro::api::fill_out_record(small.as<sonaro_segment>(), 48, fill_segment),
            SONARO_ERR_STRUCT_SIZE);
  EXPECT_TRUE(small.untouched(8, 72));
  EXPECT_EQ(sonaro::api::fill_out_record(static_cast<sonaro_segment *>(nullptr), 48, fill_segment),
            SONARO_ERR_INVALID_ARGUMENT);
}

TEST(Interface, ParameterCopyTakesDefaultsBeyondTheCallersSize) {
  sonaro_run_params caller;
  // With 0x11 in each byte, a copied int32 reads 0x11111111 and a copied pointer is not null, so
  // both differ from the defaults. The pointers are only compared, not followed.
  std::memset(&caller, 0x11, sizeof caller);
  // 68 bytes end right after speculative_tokens. The later fields must come from the defaults,
  // although the caller's memory holds 0x11 there.
  caller.struct_size = 68;  // version 1
  caller.timestamps = SONARO_TIMESTAMPS_WORD;
  sonaro_run_params copy = sonaro::api::copy_params(&caller, sonaro_run_params_default);
  EXPECT_EQ(copy.struct_size, 68u);
  EXPECT_EQ(copy.timestamps, SONARO_TIMESTAMPS_WORD);
  EXPECT_EQ(copy.speculative_tokens, 0x11111111);  // inside 68 bytes
  EXPECT_EQ(copy.vocabulary, nullptr);             // beyond: default
  EXPECT_EQ(copy.n_vocabulary, 0);
  EXPECT_EQ(copy.prompt, nullptr);

  // A null caller yields the plain defaults, with struct_size at the full 104.
  sonaro_run_params defaults = sonaro::api::copy_params<sonaro_run_params>(nullptr, sonaro_run_params_default);
  EXPECT_EQ(defaults.struct_size, 104u);
  EXPECT_EQ(defaults.timestamps, 1);
  EXPECT_EQ(defaults.speculative_tokens, -1);

  caller.struct_size = 1000;  // larger than ours: only our 104 bytes are read
  copy = sonaro::api::copy_params(&caller, sonaro_run_params_default);
  // The caller's 1000 is kept although only 104 bytes were copied. The field n_vocabulary, a
  // default in the first copy, now comes from the caller.
  EXPECT_EQ(copy.struct_size, 1000u);
  EXPECT_EQ(copy.n_vocabulary, 0x11111111);
}
