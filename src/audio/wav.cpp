/*
 * Decodes a WAVE image from a file or from memory into 16 kHz mono floats. Both loaders wrap their
 * input in a forward-only byte source and pass it to one parser, which walks the chunks, keeps the
 * format and stops at the sample data. Length, rate and encoding are checked there before buffers
 * are sized; then the samples are read, decoded and pushed into the streaming conversion piece by
 * piece. Since the source cannot go back, each step must consume exactly the bytes of its part, or
 * the next chunk header would be misread.
 */
#include "audio/wav.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "audio/convert.h"
#include "platform/files.h"

namespace parlivo {
namespace {

Error ill_formed(const char *what) { return Error(std::string("Ill-formed WAVE file: ") + what); }
Error unsupported() { return Error("The wave format of the file is not supported."); }
Error too_wide() { return Error("The sample has more bits than the destination type."); }
Error short_read() { return Error("Failed to read enough bytes."); }

// A sequential byte source.
class Source {
 public:
  virtual ~Source() = default;
  // Fills `dst` completely, or fails ("Failed to read enough bytes." at the end).
  virtual Status read(uint8_t *dst, size_t n) = 0;

  // Discards bytes by reading them, since a source has no seek. 1200 bytes take reads of 512, 512
  // and 176, so a huge declared length costs no memory, and one that runs past the end fails like
  // any short read.
  Status skip(uint64_t n) {
    uint8_t scratch[512];
    while (n > 0) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
      if (Status s = read(scratch, step); !s) return s;
      n -= step;
    }
    return {};
  }
};

// Reads from a span it does not own, so the bytes must outlive it.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Status read(uint8_t *dst, size_t n) override {
    // pos_ never exceeds the size, so the subtraction cannot wrap, whereas pos_ + n could. A
    // failed read moves to the end and copies nothing.
    if (bytes_.size() - pos_ < n) {
      pos_ = bytes_.size();
      return short_read();
    }
    std::memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
    return {};
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// A file read through one 8192-byte buffer.
class FileSource final : public Source {
 public:
  explicit FileSource(platform::InputFile file) : file_(std::move(file)) {}
  // Whether a read failed in the system (not at the end of the file).
  bool failed() const { return failed_; }
  FileSource(const FileSource &) = delete;
  FileSource &operator=(const FileSource &) = delete;

  // Serves a request from the buffer and refills it when empty, so one read may span several
  // refills. On failure dst may already hold part of the data.
  Status read(uint8_t *dst, size_t n) override {
    while (n > 0) {
      if (head_ == tail_) {
        if (eof_) return short_read();
        Result<size_t> got = file_.read(buf_);
        if (!got) {
          // Marks a system failure apart from a plain end of file; load_wav uses it to decide
          // whether the error should name the path.
          failed_ = true;
          return std::move(got).error();
        }
        head_ = 0;
        tail_ = *got;
        if (*got == 0) {
          // Remembered so that later reads fail at once without asking the file again.
          eof_ = true;
          return short_read();
        }
      }
      const size_t step = std::min(n, tail_ - head_);
      std::memcpy(dst, buf_.data() + head_, step);
      head_ += step;
      dst += step;
      n -= step;
    }
    return {};
  }

 private:
  platform::InputFile file_;
  std::array<uint8_t, 8192> buf_{};
  size_t head_ = 0, tail_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

// Built from shifts, so the result does not depend on the host's byte order: bytes 34 12 (hex)
// give 0x1234.
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

enum class Kind { integer, floating };

// What the parser keeps of the fmt chunk. bytes_per_sample is the size of the container, which can
// be wider than bits, and it divides by channels, so a zero channel count must be refused before
// it is called.
struct Format {
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t block_align = 0;
  uint16_t bits = 0;  // after the extensible header's valid bits, when given
  Kind kind = Kind::integer;
  uint32_t bytes_per_sample() const { return block_align / channels; }
};

// KSDATAFORMAT_SUBTYPE_PCM and KSDATAFORMAT_SUBTYPE_IEEE_FLOAT as stored in a file.
constexpr uint8_t kSubtypePcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                     0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
constexpr uint8_t kSubtypeFloat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

// Parses a "fmt " chunk of `n` bytes and leaves the source after the chunk (and
// its pad byte, when n is odd).
Result<Format> read_fmt(Source &src, uint32_t n) {
  if (n < 16) return ill_formed("invalid fmt chunk size");
  uint8_t h[16];
  if (Status s = src.read(h, sizeof h); !s) return std::move(s).error();
  const uint16_t tag = le16(h);
  Format f;
  f.channels = le16(h + 2);
  f.rate = le32(h + 4);
  const uint32_t byte_rate = le32(h + 8);
  f.block_align = le16(h + 12);
  f.bits = le16(h + 14);

  if (f.channels == 0) return ill_formed("file contains zero channels");
  const uint32_t bps = f.bytes_per_sample();
  // The container may be wider than the sample, so 24 bits in 4 bytes pass. A block_align below
  // the channel count gives bps 0; then only bits == 0 gets past this line, and the zero-bits
  // check below refuses it. That is why read_wav can divide by bps.
  if (bps > 8191 || f.bits > 8 * bps) return ill_formed("sample bits exceeds size of sample");
  // Multiplied in 64 bits because a 32-bit rate times a 16-bit block size can overflow 32 bits.
  // For 44100 Hz stereo at 16 bits, 44100 * 4 must equal the declared 176400.
  if (static_cast<uint64_t>(f.rate) * f.block_align != byte_rate)
    return ill_formed("inconsistent fmt chunk");
  if (f.bits % 8 != 0) return ill_formed("bits per sample is not a multiple of 8");
  if (f.bits == 0) return ill_formed("bits per sample is 0");

  // Counts the chunk bytes consumed so far. Each case checks n before raising it, so n - used in
  // the final skip cannot wrap.
  uint64_t used = 16;
  uint8_t ext[2];
  switch (tag) {
    case 1:
      if (n != 16 && n != 18 && n != 40) return ill_formed("unexpected fmt chunk size");
      if (n >= 18) {
        if (Status s = src.read(ext, 2); !s) return std::move(s).error();
        used = 18;
        if (f.bits != 8 && f.bits != 16 && f.bits != 24)
          return ill_formed("bits per sample is not 8 or 16");
      }
      f.kind = Kind::integer;
      break;
    case 3:
      if (n != 16 && n != 18) return ill_formed("unexpected fmt chunk size");
      if (n == 18) {
        if (Status s = src.read(ext, 2); !s) return std::move(s).error();
        used = 18;
        if (le16(ext) != 0) return ill_formed("unexpected WAVEFORMATEX size");
      }
      if (f.bits != 32) return ill_formed("bits per sample is not 32");
      f.kind = Kind::floating;
      break;
    case 0xFFFE: {
      if (n < 40) return ill_formed("unexpected fmt chunk size");
      if (Status s = src.read(ext, 2); !s) return std::move(s).error();
      if (le16(ext) != 22) return ill_formed("unexpected WAVEFORMATEXTENSIBLE size");
      uint8_t x[22];
      if (Status s = src.read(x, sizeof x); !s) return std::move(s).error();
      used = 40;
      const uint16_t valid_bits = le16(x);
      // The 22 extension bytes hold the valid bits (2), the channel mask (4, not used here) and
      // then the 16-byte subtype.
      const uint8_t *guid = x + 6;
      if (std::memcmp(guid, kSubtypePcm, 16) == 0)
        f.kind = Kind::integer;
      else if (std::memcmp(guid, kSubtypeFloat, 16) == 0)
        f.kind = Kind::floating;
      else
        return unsupported();
      // Replaces the container's width with the real one: 32-bit containers with 24 valid bits end
      // up as bits 24 with 4 bytes per sample. The new value is not checked here; check_encoding
      // refuses odd pairs such as 20 bits in 3 bytes.
      if (valid_bits != 0) f.bits = valid_bits;
      break;
    }
    default:
      return unsupported();
  }
  // The rest of the chunk (a PCM header's 22 extension bytes, anything after an
  // extensible header's 40 bytes) and the pad byte of an odd length.
  if (Status s = src.skip(n - used + (n & 1u)); !s) return std::move(s).error();
  return f;
}

// Checks that the samples can be decoded; the divisor scales integers to [-1, 1).
Status check_encoding(const Format &f) {
  // Must pass before decode or the divisor is used: decode treats any size other than 1, 2 or 3 as
  // four bytes, and the divisor's shift needs a small nonzero bit count.
  const uint32_t bps = f.bytes_per_sample();
  if (bps > 4) return too_wide();
  if (f.kind == Kind::floating) return bps == 4 && f.bits == 32 ? Status() : Status(unsupported());
  const bool known = (bps == 1 && f.bits == 8) || (bps == 2 && f.bits == 16) ||
                     (bps == 3 && f.bits == 24) || (bps == 4 && (f.bits == 24 || f.bits == 32));
  return known ? Status() : Status(unsupported());
}

float decode(const uint8_t *p, const Format &f, float divisor) {
  switch (f.bytes_per_sample()) {
    case 1:
      // 8-bit WAVE samples are unsigned around 128: 0 becomes -1, 128 becomes 0 and 255 becomes
      // 127/128.
      return static_cast<float>(static_cast<int>(p[0]) - 128) / divisor;
    case 2:
      return static_cast<float>(static_cast<int16_t>(le16(p))) / divisor;
    case 3: {
      // The three bytes go into the top of a 32-bit word so that the shift back down extends the
      // sign: FF FF FF becomes FFFFFF00 and then -1.
      const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 |
                                             static_cast<uint32_t>(p[1]) << 16 |
                                             static_cast<uint32_t>(p[2]) << 24) >> 8;
      return static_cast<float>(v) / divisor;
    }
    default: {
      const uint32_t u = le32(p);
      if (f.kind == Kind::floating) {
        float v;
        // Copies the bit pattern; float samples are returned as stored, neither scaled nor
        // clamped.
        std::memcpy(&v, &u, sizeof v);
        return v;
      }
      if (f.bits == 24) {
        const int32_t v = static_cast<int32_t>(u << 8) >> 8;  // the top byte is ignored
        return static_cast<float>(v) / divisor;
      }
      return static_cast<float>(static_cast<int32_t>(u)) / divisor;
    }
  }
}

Result<std::vector<float>> read_wav(Source &src) {
  uint8_t tag[12];
  // The first four bytes are read alone, so that short input of another kind is reported as
  // lacking the RIFF tag and not as a short read. The RIFF size that follows is read but not
  // compared with anything.
  if (Status s = src.read(tag, 4); !s) return std::move(s).error();
  if (std::memcmp(tag, "RIFF", 4) != 0) return ill_formed("no RIFF tag found");
  if (Status s = src.read(tag + 4, 8); !s) return std::move(s).error();
  if (std::memcmp(tag + 8, "WAVE", 4) != 0) return ill_formed("no WAVE tag found");

  std::optional<Format> fmt;
  uint32_t data_length = 0;
  // Runs until a data chunk turns up; input without one ends in a short read. The fmt chunk has to
  // come first, a repeated one replaces the earlier, and nothing after the data chunk is looked
  // at.
  for (;;) {
    uint8_t h[8];
    if (Status s = src.read(h, sizeof h); !s) return std::move(s).error();
    const uint32_t length = le32(h + 4);
    if (std::memcmp(h, "fmt ", 4) == 0) {
      Result<Format> f = read_fmt(src, length);
      if (!f) return std::move(f).error();
      fmt = *f;
    } else if (std::memcmp(h, "data", 4) == 0) {
      if (!fmt) return ill_formed("missing fmt chunk");
      data_length = length;
      break;
    } else {
      // Any other chunk ("fact", "LIST", ...), with its pad byte after an odd length.
      if (Status s = src.skip(static_cast<uint64_t>(length) + (length & 1u)); !s)
        return std::move(s).error();
    }
  }

  const Format f = *fmt;
  const uint32_t bps = f.bytes_per_sample();
  if (data_length % bps != 0) return ill_formed("data chunk length is not a multiple of sample size");
  const uint64_t count = data_length / bps;
  if (count % f.channels != 0) return ill_formed("invalid data chunk length");
  const uint64_t frames = count / f.channels;
  // Nothing is allocated before the rate is known to be sane.
  if (f.rate == 0) return Error("Invalid audio format");
  if (f.rate > kMaxWavRate) return unsupported();
  // Compares frames, not bytes, so the limit holds for any channel count. At 48000 Hz, 2880000
  // frames are accepted and one more is refused.
  if (frames > static_cast<uint64_t>(f.rate) * 60) return Error("WAV must be at most 60 seconds");
  if (Status s = check_encoding(f); !s) return std::move(s).error();

  // Half the integer range: 32768 for 16 bits, so -32768 becomes exactly -1. The shift is done in
  // 64 bits because 32-bit samples need 2^31, which an int cannot hold.
  const float divisor = static_cast<float>(uint64_t{1} << (f.bits - 1));
  // Converted piece by piece as it is read: a long file of many channels at a high
  // rate never lies in memory whole, only its 16 kHz result does.
  Result<StreamingConversion> conversion = StreamingConversion::create(f.rate, f.channels, frames);
  if (!conversion) return std::move(conversion).error();
  const uint64_t piece_frames = StreamingConversion::frames_per_piece(f.channels);
  std::vector<float> piece;
  piece.reserve(static_cast<size_t>(std::min(frames, piece_frames) * f.channels));
  // Sized for one piece, or for the whole recording when that is shorter. With zero frames the
  // loop is skipped and the conversion is finished at once.
  std::vector<uint8_t> raw(static_cast<size_t>(std::min(frames, piece_frames) * f.channels * bps));
  for (uint64_t done = 0; done < frames;) {
    const uint64_t take = std::min(piece_frames, frames - done);
    const size_t n = static_cast<size_t>(take * f.channels);
    // The last piece may be shorter than the buffer. If the data ends before its declared length,
    // the load fails and the part already converted is dropped.
    if (Status st = src.read(raw.data(), n * bps); !st) return std::move(st).error();
    piece.resize(n);
    for (size_t i = 0; i < n; ++i) piece[i] = decode(raw.data() + i * bps, f, divisor);
    if (Status st = conversion->push(piece); !st) return std::move(st).error();
    done += take;
  }
  return conversion->finish();
}

}  // namespace

// Checks the file kind twice: by path before opening, then on the open file, because the path may
// name something else by then.
Result<std::vector<float>> load_wav(const std::filesystem::path &path) {
  // The system's errors name the file; what its content breaks is said as it is.
  auto cannot_read = [&](Error e) { return std::move(e).context("Cannot read " + path.string()); };
  using Kind = platform::FileInfo::Kind;
  Result<platform::FileInfo> info = platform::file_info(path);
  if (!info) return cannot_read(std::move(info).error());
  if (info->kind == Kind::Directory) return cannot_read(platform::directory_error());
  if (info->kind != Kind::Regular) return cannot_read(Error("Not a regular file"));
  // Non-blocking, so that a FIFO swapped in after the check cannot hold the open.
  Result<platform::InputFile> file = platform::InputFile::open(path);
  if (!file) return cannot_read(std::move(file).error());
  info = file->info();
  if (!info) return cannot_read(std::move(info).error());
  if (info->kind != Kind::Regular) {
    return cannot_read(info->kind == Kind::Directory ? platform::directory_error()
                                                     : Error("Not a regular file"));
  }
  FileSource src(std::move(*file));
  Result<std::vector<float>> samples = read_wav(src);
  // Only failures of the system get the path added; errors about the content and a premature end
  // are returned unchanged.
  if (!samples && src.failed()) return cannot_read(std::move(samples).error());
  return samples;
}

Result<std::vector<float>> load_wav_bytes(std::span<const uint8_t> bytes) {
  MemorySource src(bytes);
  return read_wav(src);
}

}  // namespace parlivo
