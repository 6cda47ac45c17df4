/*
 * Builds WAV images byte by byte and checks what the reader makes of them: 16 kHz mono samples or
 * an exact error text. Small helpers nest into each other, from little-endian numbers through
 * chunks to the RIFF wrapper, and a header struct with valid defaults lets a test spoil single
 * fields. The fixture passes an image to the reader both as a file and from memory and requires
 * the same outcome. Longer recordings are compared with the in-memory conversion of the same
 * samples, and files written by sox with the file they were made from.
 */
#include "audio/wav.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audio/convert.h"
#include "support/temp_dir.h"

namespace parlivo {
namespace {

// Bytes are taken out by shifting, so the order does not depend on the machine.
std::string le16(uint32_t v) { return {char(v & 0xff), char((v >> 8) & 0xff)}; }
// The low half comes first: 0x12000001 becomes the bytes 01 00 00 12.
std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

// The size field counts the body alone. An odd body is followed by a zero byte that the size
// leaves out: "abc" has size 3 but takes 4 + 4 + 3 + 1 = 12 bytes.
std::string chunk(const std::string &id, const std::string &body, bool pad = true) {
  std::string c = id + le32(uint32_t(body.size())) + body;
  if (pad && body.size() % 2) c += '\0';
  return c;
}

// The size covers the WAVE tag and the bytes really given. In the tests that cut a chunk short, it
// is therefore the inner chunk's size that promises too much.
std::string riff(const std::string &chunks) { return "RIFF" + le32(uint32_t(4 + chunks.size())) + "WAVE" + chunks; }

// A valid header for 16-bit mono PCM at 16 kHz unless fields are changed. The fields are not kept
// in step: a test that changes channels or bits has to set align itself, or leave it wrong on
// purpose.
struct Fmt {
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t align = 2;
  uint16_t bits = 16;
  // Signed and wider than the stored field, so that -1 can mean "not given" while 0 stays a value
  // a test can store.
  int64_t byte_rate = -1;  // rate * align unless given
  std::string extra;       // bytes after the first 16

  std::string body() const {
    // The default product wraps in 32 bits, as the stored field is no wider.
    const uint32_t br = byte_rate >= 0 ? uint32_t(byte_rate) : rate * align;
    return le16(tag) + le16(channels) + le32(rate) + le32(br) + le16(align) + le16(bits) + extra;
  }
  // The qualifier is needed because this member hides the free function of the same name.
  std::string chunk() const { return parlivo::chunk("fmt ", body()); }
};

const char kPcmGuid[] = "\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71";
const char kFloatGuid[] = "\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71";

// The 24 bytes of a WAVE_FORMAT_EXTENSIBLE header after the first 16.
std::string extensible(uint16_t valid_bits, const char *guid, uint16_t size = 22) {
  // The GUID is copied by count because it may hold zero bytes, at which a plain C string would
  // end. The parts add up to 2 + 2 + 4 + 16 = 24 bytes, while the size field's usual 22 leaves out
  // its own two.
  return le16(size) + le16(valid_bits) + le32(0x3) + std::string(guid, 16);
}

std::string pcm16(std::initializer_list<int16_t> values) {
  std::string s;
  // The cast keeps the two's complement bits: -200 becomes 0xFF38 and is stored as 38 FF.
  for (int16_t v : values) s += le16(uint16_t(v));
  return s;
}

// GoogleTest makes a new fixture object for each test, so tests do not share a directory object.
// Within one test, images written under the default name replace each other.
class Wav : public ::testing::Test {
 protected:
  std::string write(const std::string &bytes, const std::string &name = "in.wav") {
    const std::string path = (dir / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a reader.
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
  }
  // Reads the image from a file and from memory; both must agree.
  Result<std::vector<float>> load(const std::string &bytes) {
    Result<std::vector<float>> from_file = load_wav(write(bytes));
    const Result<std::vector<float>> from_memory =
        load_wav_bytes({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()});
    // An EXPECT, since a fatal assertion can only be used in a function returning void. If just
    // one of the two readings fails, this line reports it and neither comparison below runs.
    EXPECT_EQ(from_file.ok(), from_memory.ok());
    if (from_file.ok() && from_memory.ok()) {
      EXPECT_EQ(*from_file, *from_memory);
    } else if (!from_file.ok() && !from_memory.ok()) {
      EXPECT_EQ(from_file.error().to_string(), from_memory.error().to_string());
    }
    return from_file;
  }
  std::string error_of(const std::string &bytes) {
    const Result<std::vector<float>> r = load(bytes);
    // A file that is read after all yields a text that matches no expected error and shows how
    // many samples came out.
    return r.ok() ? "(read " + std::to_string(r->size()) + " samples)" : r.error().to_string();
  }
  test::TempDir dir;
};

TEST_F(Wav, IllFormedFiles) {
  const std::string data = chunk("data", pcm16({1, 2}));
  auto with_fmt = [&](const Fmt &f, const std::string &d) { return riff(f.chunk() + d); };
  Fmt zero_channels;
  zero_channels.channels = 0;
  Fmt narrow;  // 24 bits in 2 bytes
  narrow.bits = 24;
  Fmt too_wide_bytes;
  // 16 bits would fit in 8192 bytes, yet the same refusal as for the narrow header is expected.
  // The slot's size in bits is 65536, one more than a 16-bit number can hold.
  too_wide_bytes.align = 8192;
  Fmt inconsistent;
  // One more than the correct 16000 * 2 = 32000.
  inconsistent.byte_rate = 32001;
  Fmt overflowing;  // rate * align wraps to 0 in 32 bits
  overflowing.rate = 0x80000000u;
  // The true product is 2^32. Zero agrees with its low 32 bits, so only a check that notices the
  // overflow can refuse this header.
  overflowing.byte_rate = 0;
  Fmt odd_bits;
  // 12 bits fit in the two bytes, so it is the multiple-of-8 rule that is tested here.
  odd_bits.bits = 12;
  Fmt no_bits;
  no_bits.bits = 0;
  Fmt pcm20;
  pcm20.extra = le16(0) + le16(0);
  Fmt float40;
  float40.tag = 3, float40.align = 4, float40.bits = 32, float40.extra = std::string(24, '\0');
  Fmt ext18;
  ext18.tag = 0xFFFE, ext18.extra = le16(0);
  Fmt pcm18_32;
  // Refused because of the 18-byte form: the same 32 bits in a 16-byte header are accepted in
  // ChunkRules.
  pcm18_32.align = 4, pcm18_32.bits = 32, pcm18_32.extra = le16(0);
  Fmt float18;
  // The size field claims 22 further bytes, but the header ends right after it.
  float18.tag = 3, float18.align = 4, float18.bits = 32, float18.extra = le16(22);
  Fmt float16bit;
  float16bit.tag = 3;
  Fmt ext_size;
  // The reverse: 22 bytes do follow, but the size field says 0.
  ext_size.tag = 0xFFFE, ext_size.extra = extensible(16, kPcmGuid, 0);
  Fmt stereo;
  stereo.channels = 2, stereo.align = 4;

  // Three bytes of data are not a whole number of 2-byte samples. A single 16-bit sample is, but
  // it fills only half of a stereo frame, so it gets a different reason.
  const struct {
    const char *name;
    std::string bytes;
    const char *reason;
  } cases[] = {
      {"RIFX", "RIFX" + le32(4) + "WAVE", "no RIFF tag found"},
      {"AVI", "RIFF" + le32(4) + "AVI ", "no WAVE tag found"},
      {"data first", riff(data + Fmt().chunk()), "missing fmt chunk"},
      {"fmt of 14 bytes", riff(chunk("fmt ", Fmt().body().substr(0, 14)) + data), "invalid fmt chunk size"},
      {"zero channels", with_fmt(zero_channels, data), "file contains zero channels"},
      {"24 bits in 2 bytes", with_fmt(narrow, data), "sample bits exceeds size of sample"},
      {"8192-byte samples", with_fmt(too_wide_bytes, data), "sample bits exceeds size of sample"},
      {"byte rate", with_fmt(inconsistent, data), "inconsistent fmt chunk"},
      {"byte rate overflow", with_fmt(overflowing, data), "inconsistent fmt chunk"},
      {"12 bits", with_fmt(odd_bits, data), "bits per sample is not a multiple of 8"},
      {"0 bits", with_fmt(no_bits, data), "bits per sample is 0"},
      {"PCM of 20 bytes", with_fmt(pcm20, data), "unexpected fmt chunk size"},
      {"float of 40 bytes", with_fmt(float40, data), "unexpected fmt chunk size"},
      {"extensible of 18 bytes", with_fmt(ext18, data), "unexpected fmt chunk size"},
      {"PCM of 18 bytes, 32 bits", with_fmt(pcm18_32, chunk("data", le32(1))), "bits per sample is not 8 or 16"},
      {"float extension size", with_fmt(float18, data), "unexpected WAVEFORMATEX size"},
      {"16-bit float", with_fmt(float16bit, data), "bits per sample is not 32"},
      {"extensible size", with_fmt(ext_size, data), "unexpected WAVEFORMATEXTENSIBLE size"},
      {"odd data", with_fmt(Fmt(), chunk("data", "abc")), "data chunk length is not a multiple of sample size"},
      {"half a frame", with_fmt(stereo, chunk("data", pcm16({1}))), "invalid data chunk length"},
  };
  // The prefix is common to the whole table, so a case gives only the reason.
  for (const auto &c : cases)
    EXPECT_EQ(error_of(c.bytes), std::string("Ill-formed WAVE file: ") + c.reason) << c.name;
}

// Errors without the "Ill-formed" prefix: encodings that are described consistently but not
// supported, files that end too early, and audio that the conversion itself refuses.
TEST_F(Wav, OtherRefusals) {
  const std::string data = chunk("data", pcm16({1, 2}));
  Fmt adpcm;
  adpcm.tag = 2;
  Fmt unknown_guid;
  unknown_guid.tag = 0xFFFE, unknown_guid.extra = extensible(16, "0123456789abcdef");
  Fmt eight_in_two;  // an 8-bit sample in a 2-byte slot
  eight_in_two.bits = 8;
  Fmt valid20;  // 20 valid bits in 4 bytes
  valid20.tag = 0xFFFE, valid20.align = 4, valid20.bits = 32, valid20.extra = extensible(20, kPcmGuid);
  Fmt float8;  // 32-bit floats in 8-byte slots
  float8.tag = 3, float8.align = 8, float8.bits = 32;
  Fmt int64;
  int64.align = 8, int64.bits = 64;
  Fmt too_fast;
  // One above the limit; the limit itself is accepted in the next test.
  too_fast.rate = kMaxWavRate + 1;
  Fmt zero_rate;
  // The byte rate is then 0 * 2 = 0 and consistent, so the refusal has the conversion's text for a
  // zero rate, not that of a malformed header.
  zero_rate.rate = 0;
  Fmt ieee;
  ieee.tag = 3, ieee.align = 4, ieee.bits = 32;
  float nan = std::nanf("");
  std::string nan_bytes(4, '\0');
  std::memcpy(nan_bytes.data(), &nan, 4);
  const std::string unsupported = "The wave format of the file is not supported.";
  // Expected wherever a chunk promises more than is there: the cut data chunk says 6 bytes and has
  // 11 - 8 = 3. It is also the error for a file that ends after fmt, where the search for data
  // runs out of input.
  const std::string short_read = "Failed to read enough bytes.";

  const struct {
    const char *name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"ADPCM", riff(adpcm.chunk() + data), unsupported},
      {"unknown sub-format", riff(unknown_guid.chunk() + data), unsupported},
      {"8 bits in 2 bytes", riff(eight_in_two.chunk() + data), unsupported},
      {"20 valid bits", riff(valid20.chunk() + chunk("data", le32(0))), unsupported},
      {"float in 8 bytes", riff(float8.chunk() + chunk("data", std::string(8, '\0'))),
       "The sample has more bits than the destination type."},
      {"64-bit integers", riff(int64.chunk() + chunk("data", std::string(8, '\0'))),
       "The sample has more bits than the destination type."},
      {"rate above the limit", riff(too_fast.chunk() + data), unsupported},
      {"rate 0", riff(zero_rate.chunk() + chunk("data", "")), "Invalid audio format"},
      {"not a number", riff(ieee.chunk() + chunk("data", nan_bytes)), "Audio contains invalid samples"},
      {"three bytes", "RIF", short_read},
      {"no data chunk", riff(Fmt().chunk()), short_read},
      {"inside a fmt chunk", riff(Fmt().chunk().substr(0, 12)), short_read},
      {"inside a skipped chunk", riff(Fmt().chunk() + chunk("LIST", "abcdef").substr(0, 10)), short_read},
      {"inside the data", riff(Fmt().chunk() + chunk("data", pcm16({1, 2, 3})).substr(0, 11)), short_read},
  };
  for (const auto &c : cases) EXPECT_EQ(error_of(c.bytes), c.error) << c.name;
}

TEST_F(Wav, AnAbsurdHeaderIsRefusedBeforeAnythingIsAllocated) {
  // A billion samples claimed at a billion hertz, in a file of a few bytes: refused
  // for its rate, neither allocated nor read.
  Fmt f;
  // The byte rate of 4000000000 still fits in 32 bits, so the header is consistent and only the
  // rate can be at fault.
  f.tag = 3, f.rate = 1000000000u, f.align = 4, f.bits = 32;
  // 0xFFFFFFFC bytes are 1073741823 samples of 4 bytes, barely 1.1 seconds at this rate. The
  // 60-second limit would let them through, so the rate limit has to stop them.
  const std::string bytes = riff(f.chunk() + "data" + le32(0xFFFFFFFCu) + "abcd");
  EXPECT_EQ(error_of(bytes), "The wave format of the file is not supported.");
  Fmt top;
  // The limit is inclusive.
  top.rate = kMaxWavRate;
  EXPECT_TRUE(load(riff(top.chunk() + chunk("data", pcm16({1, 2, 3})))).ok());
}

// All cases are mono at 16 kHz, which the conversion copies unfiltered, so the decoded values can
// be compared exactly.
TEST_F(Wav, SampleEncodings) {
  Fmt u8;
  u8.align = 1, u8.bits = 8;
  Fmt s24;
  s24.align = 3, s24.bits = 24;
  Fmt s32;
  s32.align = 4, s32.bits = 32;
  Fmt in32;  // 24 valid bits in 32-bit containers; the top byte is ignored
  in32.tag = 0xFFFE, in32.align = 4, in32.bits = 32, in32.extra = extensible(24, kPcmGuid);
  Fmt f32;
  f32.tag = 3, f32.align = 4, f32.bits = 32;
  Fmt ext_float;
  ext_float.tag = 0xFFFE, ext_float.align = 4, ext_float.bits = 32, ext_float.extra = extensible(32, kFloatGuid);
  auto floats = [](std::initializer_list<float> v) {
    std::string s;
    for (float x : v) {
      uint32_t u;
      // Copies the bits instead of converting the value: 1.5f is 0x3FC00000 and is stored as 00 00
      // C0 3F.
      std::memcpy(&u, &x, 4);
      s += le32(u);
    }
    return s;
  };
  // Signed integers are divided by 2^(bits - 1), so the lowest value gives exactly -1 and the
  // highest stays just below 1. 8-bit samples are unsigned around 128: 0xff gives 127 / 128 =
  // 0.9921875. In the 24-in-32 case 0xAB800000 keeps only 0x800000, which is -8388608 and gives
  // -1. Floats beyond full scale are not clipped.
  const struct {
    const char *name;
    Fmt fmt;
    std::string data;
    std::vector<float> want;
  } cases[] = {
      {"8-bit", u8, std::string("\x80\x00\xff", 3), {0.0f, -1.0f, 0.9921875f}},
      {"16-bit", Fmt(), pcm16({-32768, 32767, 1}), {-1.0f, 32767 / 32768.0f, 1 / 32768.0f}},
      {"24-bit", s24, std::string("\x00\x00\x80\xff\xff\x7f\x01\x00\x00", 9),
       {-1.0f, 8388607 / 8388608.0f, 1 / 8388608.0f}},
      {"32-bit", s32, le32(0x80000000u) + le32(0x40000000u), {-1.0f, 0.5f}},
      {"24 in 32", in32, le32(0xAB800000u) + le32(0x12000001u) + le32(0x00400000u),
       {-1.0f, 1 / 8388608.0f, 0.5f}},
      {"float beyond full scale", f32, floats({1.5f, -2.0f, 0.25f}), {1.5f, -2.0f, 0.25f}},
      {"extensible float", ext_float, floats({-0.75f, 3.0f}), {-0.75f, 3.0f}},
  };
  for (const auto &c : cases) {
    const Result<std::vector<float>> r = load(riff(c.fmt.chunk() + chunk("data", c.data)));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// Accepted layouts: chunks the reader does not need may stand around fmt, and header lengths may
// vary, without changing the samples.
TEST_F(Wav, ChunkRules) {
  const std::string data = chunk("data", pcm16({100, -200, 300}));
  const std::vector<float> want = {100 / 32768.0f, -200 / 32768.0f, 300 / 32768.0f};
  Fmt pcm32_16;  // a 16-byte PCM header takes 32 bits as 32-bit integers
  // The case below stores 0x20000000, which is 2^29 / 2^31 = 0.25.
  pcm32_16.align = 4, pcm32_16.bits = 32;
  Fmt pcm40;  // a 40-byte PCM header skips its 22 extension bytes
  pcm40.extra = extensible(16, kPcmGuid);
  Fmt ext48;  // an extensible header with 8 bytes more than usual
  // The valid-bits field is 0 here and in the next header, and the samples still have to be read
  // as full 16-bit values.
  ext48.tag = 0xFFFE, ext48.extra = extensible(0, kPcmGuid) + "12345678";
  Fmt ext41;  // ... or one odd byte more, and its pad byte
  ext41.tag = 0xFFFE, ext41.extra = extensible(0, kPcmGuid) + "1";
  Fmt stale;  // replaced by the later fmt chunk
  // If this header were still in force, the six data bytes would be read as six 8-bit samples
  // instead of three 16-bit ones.
  stale.bits = 8, stale.align = 1;
  // In the odd-chunk case the pad byte has to be skipped too; otherwise the next chunk's name
  // would start one byte early and data would not be found.
  const struct {
    const char *name;
    std::string bytes;
    std::vector<float> want;
  } cases[] = {
      {"LIST before and after fmt", riff(chunk("LIST", "INFOabcd") + Fmt().chunk() + chunk("LIST", "xy") + data), want},
      {"odd chunk and its pad byte", riff(Fmt().chunk() + chunk("LIST", "abc") + data), want},
      {"fact chunk", riff(Fmt().chunk() + chunk("fact", le32(3)) + data), want},
      {"a later fmt chunk wins", riff(stale.chunk() + Fmt().chunk() + data), want},
      {"PCM header of 40 bytes", riff(pcm40.chunk() + data), want},
      {"extensible header of 48 bytes", riff(ext48.chunk() + data), want},
      {"extensible header of 41 bytes", riff(ext41.chunk() + data), want},
      {"32-bit integers, 16-byte header", riff(pcm32_16.chunk() + chunk("data", le32(0x20000000u))), {0.25f}},
      {"empty data", riff(Fmt().chunk() + chunk("data", "")), {}},
  };
  for (const auto &c : cases) {
    const Result<std::vector<float>> r = load(c.bytes);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST_F(Wav, SixtySecondsPassOneFrameMoreDoesNot) {
  Fmt u8;
  // One byte per frame makes the limit 8000 * 60 = 480000 bytes. At twice the input rate these
  // become 960000 output samples.
  u8.rate = 8000, u8.align = 1, u8.bits = 8;
  const Result<std::vector<float>> ok = load(riff(u8.chunk() + chunk("data", std::string(480000, '\x90'))));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->size(), 960000u);
  // The text speaks of a WAV, unlike the conversion's own message for the same limit.
  EXPECT_EQ(error_of(riff(u8.chunk() + chunk("data", std::string(480001, '\x90')))), "WAV must be at most 60 seconds");
}

TEST_F(Wav, StereoAt44100IsMixedAndResampled) {
  Fmt f;
  f.rate = 44100, f.channels = 2, f.align = 4;
  std::string data;
  std::vector<float> interleaved;
  for (int i = 0; i < 44100; ++i) {
    // Values are cut to whole numbers before they go to either side, so the file and the expected
    // floats hold the same samples. The channels differ, so reading only one of them would show.
    const int16_t l = int16_t(10000 * std::sin(i * 0.01)), r = int16_t(-7000 * std::sin(i * 0.003));
    data += pcm16({l, r});
    interleaved.push_back(l / 32768.0f);
    interleaved.push_back(r / 32768.0f);
  }
  const Result<std::vector<float>> r = load(riff(f.chunk() + chunk("data", data)));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->size(), 16000u);
  EXPECT_EQ(*r, *prepare_engine_audio(interleaved, 44100, 2));
}

// Many channels at a high rate are read in several pieces, each mixed down and
// resampled as it comes; the result is that of the whole recording.
TEST_F(Wav, ManyChannelsAtAHighRateAreConvertedPieceByPiece) {
  Fmt f;
  f.rate = 384000, f.channels = 64, f.align = 128;
  // At 128 bytes per frame this is 4915200 bytes of data.
  const size_t frames = 38400;  // 0.1 s: more than two pieces of 64 channels
  // Protects the purpose of the test: if pieces grew to half the recording or more, it would stop
  // here instead of passing with too few piece edges.
  ASSERT_GT(frames, 2 * StreamingConversion::frames_per_piece(f.channels));
  std::string data;
  data.reserve(frames * f.align);
  std::vector<float> interleaved;
  interleaved.reserve(frames * f.channels);
  for (size_t i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < f.channels; ++c) {
      // Each channel has its own frequency, so frames put together wrongly at a piece's edge
      // change the mean.
      const int16_t v = int16_t(9000 * std::sin(i * 0.002 * (c + 1)));
      data += pcm16({v});
      interleaved.push_back(v / 32768.0f);
    }
  }
  const Result<std::vector<float>> r = load(riff(f.chunk() + chunk("data", data)));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->size(), 1600u);
  // Exact equality, so the filter has to carry its input across the edges without any rounding
  // difference.
  EXPECT_EQ(*r, *prepare_engine_audio(interleaved, f.rate, f.channels));
}

// POSIX's special files and error texts (not part of the Windows build).
#if !defined(_WIN32)
TEST_F(Wav, PathsThatAreNotRegularFiles) {
  const std::string fifo = (dir / "fifo").string();
  // Fatal, since without the fifo the first case would meet a missing file and a different error.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {fifo, "Not a regular file"},  // would block in open() if it were opened for reading
      {"/dev/zero", "Not a regular file"},
      {dir.path().string(), "Is a directory (os error 21)"},
      {(dir / "missing.wav").string(), "No such file or directory (os error 2)"},
  };
  for (const auto &c : cases) {
    // Calls load_wav directly, because load() would write a regular file of its own. Errors about
    // the path name it, while those about the contents do not.
    const Result<std::vector<float>> r = load_wav(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().to_string(), "Cannot read " + c.path + ": " + c.error);
  }
}
#endif

// Files that sox writes in each encoding it offers decode to the same samples as
// the 16-bit file they were made from (whose values every encoding holds exactly).
TEST_F(Wav, FilesMadeBySox) {
  for (int channels : {2, 3}) {
    SCOPED_TRACE(channels);
    Fmt f;
    // At 22050 Hz the conversion filters the samples, so even a small decoding difference would
    // spread into the compared output.
    f.rate = 22050, f.channels = uint16_t(channels), f.align = uint16_t(2 * channels);
    std::string data;
    // Multiples of 256 have an empty low byte and survive the 8-bit encoding unchanged; the
    // largest size is 256 * 100 = 25600, within 16 bits. The 2205 frames last 0.1 seconds and give
    // the 1600 samples checked below.
    for (int i = 0; i < 2205 * channels; ++i) data += pcm16({int16_t(256 * int(100 * std::sin(i * 0.07)))});
    const std::string source = write(riff(f.chunk() + chunk("data", data)), "source.wav");
    const Result<std::vector<float>> want = load_wav(source);
    ASSERT_TRUE(want.ok()) << want.error().to_string();
    ASSERT_EQ(want->size(), 1600u);
    const char *encodings[] = {
        "-b 8 -e unsigned-integer",         "-b 16 -e signed-integer",
        "-b 24 -e signed-integer",          "-b 32 -e signed-integer",
        "-b 32 -e floating-point",          "-t wavpcm -b 24 -e signed-integer",
        "-t wavpcm -b 32 -e signed-integer",
    };
    for (const char *encoding : encodings) {
      SCOPED_TRACE(encoding);
      const std::string out = (dir / "sox.wav").string();
      // -D turns off sox's dither, whose added noise would break the exact comparison. The options
      // stand after the source and so apply to the output file, which is overwritten for each
      // encoding.
      const std::string command = "sox -D '" + source + "' " + encoding + " '" + out + "' 2>&1";
      // Needs sox on the search path; a failed command ends the test here, before a file left by
      // the previous encoding could be read.
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      const Result<std::vector<float>> got = load_wav(out);
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(*got, *want);
    }
  }
}

}  // namespace
}  // namespace parlivo
