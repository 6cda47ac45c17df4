// The JSON reader and writer of the application's records.
//
// Reading is strict and typed: the caller says what it expects at each place and the
// reader answers with a value or one error message in a fixed wording that ends with
// " at line L column C" (lines from 1, columns counted in bytes from 0: the position
// where reading stopped). Records are read through one member list that also drives
// their writer (see Member, read_record and write_record below).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace parlivo::json {

// What an absent record member reads as.
enum class Absent {
  Required,      // missing: "missing field" (object) or "invalid length" (array)
  Default,       // keeps the value the record was created with, in both forms
  NullInObject,  // a nullable member: null when left out of an object; required in an array
};

struct MemberShape {
  std::string_view name;
  Absent absent;
};

// Where an error is placed.
enum class Place { Here, Next, Later };

class Reader {
 public:
  explicit Reader(std::string_view input);
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Every read returns false on the first error; error() then holds the message and
  // later reads do nothing.
  bool string(std::string &out, std::string_view expected = "a string");
  bool path(std::filesystem::path &out);
  bool boolean(bool &out);
  bool unsigned_int(uint64_t &out, uint64_t max, std::string_view expected);
  bool signed_int(int64_t &out, int64_t min, int64_t max, std::string_view expected);
  template <typename T>
  bool unsigned_as(T &out, std::string_view expected) {
    uint64_t v = 0;
    if (!unsigned_int(v, static_cast<uint64_t>(static_cast<T>(-1)), expected)) return false;
    out = static_cast<T>(v);
    return true;
  }

  // A nullable value: null, or what read_value reads.
  template <typename T, typename F>
  bool nullable(std::optional<T> &out, F &&read_value) {
    bool is_null = false;
    if (!take_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    T value{};
    if (!read_value(value)) return false;
    out = std::move(value);
    return true;
  }
  bool nullable_string(std::optional<std::string> &out) {
    return nullable(out, [this](std::string &s) { return string(s); });
  }

  // A JSON array; element() reads one element each time it is called.
  bool sequence(std::string_view expected, const std::function<bool()> &element);
  // A list of strings ("a sequence" of "a string").
  bool strings(std::vector<std::string> &out);
  // A JSON object with string keys; value(key) reads the value of each member. A key
  // given twice is no error here.
  bool map(std::string_view expected, const std::function<bool(std::string key)> &value);
  // A record, as an object or as an array of its member values in order. `name` is
  // the record's name in messages ("struct Message"); member(i) reads member i.
  // Members left out keep what the target held unless they are required.
  bool record(std::string_view name, std::span<const MemberShape> members,
              const std::function<bool(size_t)> &member);
  // An externally tagged enumeration: a variant name as a string (unit variants) or an
  // object holding one member named by the variant. `unit[i]` tells whether variant i
  // carries nothing; content(i) reads the content of a variant that does.
  bool enumeration(std::span<const std::string_view> names, std::span<const bool> unit,
                   size_t &index, const std::function<bool(size_t)> &content);
  // Any well-formed JSON value, read and dropped.
  bool skip();
  // Only whitespace may follow the value.
  bool finish();

  bool failed() const { return failed_; }
  // The message with its position.
  std::string message() const;
  Error error() const { return Error(message()); }

 private:
  struct Number {
    enum Kind { Unsigned, Signed, Float } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  bool fail(std::string message, Place place);
  void place_here();  // places an error that has no position yet
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  void eat() { ++pos_; }
  int next() { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : -1; }
  int whitespace();
  bool ident(std::string_view rest);
  bool enter();  // one level deeper; fails at the depth limit
  void leave() { ++depth_left_; }
  bool parse_string(std::string &out);
  bool skip_string();
  bool escape(std::string &out);
  bool hex4(uint32_t &out);
  bool number(Number &out, bool positive);
  bool typed_number(Number &out, std::string_view expected);
  bool number_refused(const Number &n, std::string_view expected);
  bool skip_number();
  bool scan_number(bool skipping);
  bool invalid_type(std::string_view expected);
  bool take_null(bool &is_null);
  int seq_next(bool &first);
  bool end_seq();
  bool end_map();
  bool map_key(bool &first, bool &done);
  bool object_colon();

  std::string_view in_;
  size_t pos_ = 0;
  int depth_left_ = 128;
  bool failed_ = false;
  bool placed_ = false;
  std::string message_;
  size_t error_at_ = 0;
};

// Writes compact JSON, or the indented form of the settings file.
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();
  void string(std::string_view s);
  // Fails the writer when the path is not valid UTF-8.
  void path(const std::filesystem::path &p);
  void boolean(bool b);
  void unsigned_int(uint64_t v);
  void signed_int(int64_t v);
  void null();
  template <typename T, typename F>
  void nullable(const std::optional<T> &v, F &&write_value) {
    if (v) write_value(*v); else null();
  }
  void nullable_string(const std::optional<std::string> &v) {
    if (v) string(*v); else null();
  }
  void strings(const std::vector<std::string> &list);

  // The text written, or the first error.
  Result<std::string> take();

 private:
  void before_value();
  void newline();

  bool pretty_;
  std::string out_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
  std::optional<Error> error_;
};

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Appends the JSON form of a string, quotes included.
void append_quoted(std::string &out, std::string_view s);

// One member of a record: its name, what absence means, and how its value is read
// and written. A list of these is the whole definition of a record.
template <typename T>
struct Member {
  std::string_view name;
  Absent absent;
  bool (*read)(Reader &, T &);
  void (*write)(Writer &, const T &);
};

template <typename T, size_t N>
bool read_record(Reader &r, std::string_view name, const std::array<Member<T>, N> &members,
                 T &out) {
  std::array<MemberShape, N> shapes;
  for (size_t i = 0; i < N; ++i) shapes[i] = {members[i].name, members[i].absent};
  return r.record(name, shapes, [&](size_t i) { return members[i].read(r, out); });
}

template <typename T, size_t N>
void write_record(Writer &w, const std::array<Member<T>, N> &members, const T &value) {
  w.begin_object();
  for (const auto &m : members) {
    w.key(m.name);
    m.write(w, value);
  }
  w.end_object();
}

// Reads one whole JSON text as a T with read(reader, value); only whitespace may
// follow. The value starts as T{} (the absence values of its members).
template <typename T, typename F>
Result<T> parse(std::string_view text, F &&read) {
  Reader r(text);
  T value{};
  if (!read(r, value) || !r.finish()) return r.error();
  return value;
}

// Writes one value as compact JSON with write(writer, value).
template <typename T, typename F>
Result<std::string> to_json(const T &value, F &&write) {
  Writer w;
  write(w, value);
  return w.take();
}

}  // namespace parlivo::json
