/*
 * Pins down how the JSON records are read and written, including the exact error texts with line
 * and column. Most tests are tables: each input goes through one parser, and the result is reduced
 * to "ok" or its message for comparison. Columns count bytes from 1, so editing an input or a
 * shared prefix shifts the expected positions. Further checks compare the written text and read it
 * back into equal records.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/database.h"
#include "records/records.h"

using namespace parlivo;

namespace {

// Part of the expected message for an unknown action name. Names and order must match the parser's
// own list, so a new action has to be added here as well.
constexpr const char *kVariants =
    "one of `Boot`, `RefreshVocabulary`, `Shutdown`, `PlayLast`, `PlayLastFiltered`, "
    "`StopPlayback`, `ListMicrophones`, `CompareLast`, `Release`, `Start`, `StartTest`, `Stop`, "
    "`Toggle`, `Cancel`, `Transcribe`, `Show`, `Status`";

// Reduces any parser's result to one string, so that a single table can hold both accepted and
// refused inputs.
template <typename T>
std::string error_of(const Result<T> &r) {
  return r.ok() ? "ok" : r.error().to_string();
}

struct Case {
  std::string input;
  std::string expected;  // "ok" or the message
};

TEST(MessageRecord, ReadsOrRefusesWithThePlaceOfTheFault) {
  // What is appended starts at column 23. For {"Start":0} the brace is at 23, the name spans 24 to
  // 30, the colon is 31, and the refused 0 is at 32.
  const std::string p = R"({"token":"a","action":)";  // 22 bytes
  // An action without data may be a bare string or an object with a null value; Transcribe needs
  // its two members, by name or by position. A wrong value is reported where it ends, a missing
  // member at the closing brace: {"token":"a"} has 13 bytes, hence column 13. Unknown members are
  // skipped, and white space may follow the record but nothing else. Columns restart on each line,
  // as the last case shows.
  const Case cases[] = {
      {p + R"("Start","extra":{"x":[1,{"y":null}]}})", "ok"},
      {R"({"token":"a","token":"b","action":"Start"})", "duplicate field `token` at line 1 column 20"},
      {p + R"({"Start":null}})", "ok"},
      {p + R"({"Start":0}})", "invalid type: integer `0`, expected unit at line 1 column 32"},
      {p + R"({"Start":null,"Stop":null}})", "expected value at line 1 column 35"},
      {p + R"("Transcribe"})", "invalid type: unit variant, expected struct variant at line 1 column 35"},
      {p + R"({"Transcribe":{"path":"/x"}}})", "missing field `type_output` at line 1 column 49"},
      {p + R"({"Transcribe":["/x"]}})",
       "invalid length 1, expected struct variant Action::Transcribe with 2 elements at line 1 column 42"},
      {p + R"("start"})", std::string("unknown variant `start`, expected ") + kVariants + " at line 1 column 29"},
      {p + R"({"Nope":null}})", std::string("unknown variant `Nope`, expected ") + kVariants + " at line 1 column 29"},
      {p + R"(5})", "expected value at line 1 column 23"},
      {p + R"([]})", "expected value at line 1 column 23"},
      {p + R"({}})", "expected value at line 1 column 24"},
      {p + R"({5:null}})", "invalid type: integer `5`, expected variant identifier at line 1 column 24"},
      {R"({"token":"a"})", "missing field `action` at line 1 column 13"},
      {R"({"action":"Stop"})", "missing field `token` at line 1 column 17"},
      {R"({"token":5,"action":"Start"})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"(["a","Stop"])", "ok"},
      {R"(["a"])", "invalid length 1, expected struct Message with 2 elements at line 1 column 5"},
      {R"(["a","Stop","x"])", "trailing characters at line 1 column 13"},
      {R"("a")", "invalid type: string \"a\", expected struct Message at line 1 column 3"},
      {p + R"({"Transcribe":{"path":"/x","type_output":1}}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 64"},
      {p + R"({"Transcribe":{"path":7,"type_output":true}}})",
       "invalid type: integer `7`, expected path string at line 1 column 45"},
      {p + R"("Status"}x)", "trailing characters at line 1 column 32"},
      {p + "\"Status\"}\r\n", "ok"},
      {"{\"token\":\"a\",\n\"action\":\"Shutdown\",\n\"x\":tru}", "expected ident at line 3 column 8"},
  };
  for (const auto &c : cases) EXPECT_EQ(error_of(parse_message(c.input)), c.expected) << c.input;
}

TEST(MessageRecord, EveryVariantRoundTrips) {
  // Relies on the kinds being numbered from 0 without gaps and on Status being the last one; a
  // kind added after it would not be covered.
  for (int k = 0; k <= static_cast<int>(Action::Kind::Status); ++k) {
    auto kind = static_cast<Action::Kind>(k);
    // Transcribe is the one kind that carries data. The quotes and the space in its path test the
    // escaping.
    Message m{"tok", kind == Action::Kind::Transcribe ? Action::transcribe("/a \"b\".wav", true)
                                                      : Action::of(kind)};
    auto text = message_to_json(m);
    ASSERT_TRUE(text.ok());
    auto back = parse_message(*text);
    ASSERT_TRUE(back.ok()) << *text;
    EXPECT_EQ(*back, m);
  }
  // Equality after a round trip would not notice a changed notation, so the written form is fixed
  // here: a bare string without data, an object with it.
  EXPECT_EQ(*message_to_json(Message{"t", Action::of(Action::Kind::Start)}),
            R"({"token":"t","action":"Start"})");
  EXPECT_EQ(*message_to_json(Message{"t", Action::transcribe("/x.wav", false)}),
            R"({"token":"t","action":{"Transcribe":{"path":"/x.wav","type_output":false}}})");
  // Arrays are accepted when reading, although the writer produces objects.
  auto arr = parse_message(R"(["t",{"Transcribe":["/y",true]}])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->action, Action::transcribe("/y", true));
}

TEST(ResponseRecord, AbsentMembersAndArrayForm) {
  // In the array form the last two elements, permissions and application, may be left out, but
  // detail may not. The length in a message counts optional elements that were passed over: [true]
  // as permissions is reported as length 2, because the absent microphone_mode is counted and the
  // third element is the first one required. A null output or error is accepted, yet a second
  // error member is a duplicate even when the first was null.
  const Case cases[] = {
      {R"({"phase":"Ready","detail":"d"})", "ok"},
      {R"({"output":null,"error":null,"detail":"d"})", "missing field `phase` at line 1 column 41"},
      {R"([null,null,"Ready","d"])", "ok"},
      {R"([null,null,"Ready"])", "invalid length 3, expected struct Response with 6 elements at line 1 column 19"},
      {R"({"phase":"R","detail":"d","permissions":[true]})",
       "invalid length 2, expected struct Permissions with 5 elements at line 1 column 46"},
      {R"({"phase":"R","detail":"d","permissions":{"microphone":true,"accessibility":true}})",
       "missing field `accessibility_client` at line 1 column 80"},
      {R"({"phase":"R","detail":"d","permissions":{"microphone":true,"microphone_mode":{"preferred":1},"accessibility":true,"accessibility_client":true}})",
       "missing field `active` at line 1 column 92"},
      {R"({"phase":"R","detail":"d","error":null,"error":"x"})", "duplicate field `error` at line 1 column 46"},
      {R"({"phase":"R","detail":"d","output":{"text":"t","language":"en","experimental":false}})",
       "missing field `uncertain` at line 1 column 84"},
  };
  for (const auto &c : cases) EXPECT_EQ(error_of(parse_response(c.input)), c.expected) << c.input;

  // The table only shows that this input is accepted; here the absent members are checked for
  // their empty or default values.
  auto r = parse_response(R"({"phase":"Ready","detail":"d"})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->output);
  EXPECT_FALSE(r->error);
  EXPECT_EQ(r->permissions, Permissions{});
  EXPECT_TRUE(r->application.empty());
}

TEST(ResponseRecord, WritesCompactlyAndReadsBack) {
  Response r;
  // The line break and the quotes must leave the writer escaped; the search for a raw line break
  // below depends on this text.
  r.output = Output{"line one\nline \"two\"", "ro", false, true};
  r.phase = "Ready";
  // The two escaped bytes are one UTF-8 character, which the writer is expected to pass through as
  // it is.
  r.detail = "Typed \xc2\xb7 ready";
  r.permissions = {false, MicrophoneMode{-3, 9}, true, true, true};
  r.application = "/opt/parlivo/bin/parlivo";
  auto text = response_to_json(r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find('\n'), std::string::npos);
  // An absent error is written as null, not left out. The literal is split around the two bytes
  // because escapes have no meaning inside a raw string.
  EXPECT_EQ(*text,
            R"({"output":{"text":"line one\nline \"two\"","language":"ro","experimental":false,"uncertain":true},)"
            R"("error":null,"phase":"Ready","detail":"Typed )" "\xc2\xb7" R"( ready","permissions":{"microphone":false,)"
            R"("microphone_mode":{"preferred":-3,"active":9},"accessibility":true,"accessibility_client":true,)"
            R"("event_posting":true},"application":"/opt/parlivo/bin/parlivo"})");
  auto back = parse_response(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);

  EXPECT_EQ(*output_to_json(Output{"hi", "en", false, false}),
            R"({"text":"hi","language":"en","experimental":false,"uncertain":false})");
#if defined(_WIN32)
  // A lone surrogate has no UTF-8 form, just as the byte 0xff in the other branch never occurs in
  // UTF-8.
  r.application = std::filesystem::path(std::wstring(L"/opt/\xD800"));  // a lone surrogate
#else
  r.application = "/opt/\xff";
#endif
  // A path that cannot be written as UTF-8 fails the whole record; it is not replaced by a similar
  // one, which would name another file.
  EXPECT_EQ(error_of(response_to_json(r)), "path contains invalid UTF-8 characters");
}

TEST(EndpointRecord, PortRangeAndTypes) {
  // Closes the record after the port. The port value starts at column 9, so 65536 ends at 13 and
  // -1 at 10, the columns expected below.
  const std::string t = R"(,"token":"t"})";
  // Integers outside 0 to 65535 are an invalid value; anything that is not an integer is an
  // invalid type, even 8080.0, which is whole. Port 0 is accepted. In the case with a lone 0xc3
  // byte, the fault is reported at the closing quote in column 21, where the second byte of the
  // character should stand.
  const Case cases[] = {
      {R"({"port":0)" + t, "ok"},
      {R"({"port":65535)" + t, "ok"},
      {R"({"port":65536)" + t, "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"port":-1)" + t, "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":8080.0)" + t, "invalid type: floating point `8080.0`, expected u16 at line 1 column 14"},
      {R"({"port":"80")" + t, "invalid type: string \"80\", expected u16 at line 1 column 12"},
      {R"({"port":null)" + t, "invalid type: null, expected u16 at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"port":1 "token":"t"})", "expected `,` or `}` at line 1 column 11"},
      {R"({"port":1,"token":"t",})", "trailing comma at line 1 column 23"},
      {R"({"port":1,"token":"t"} x)", "trailing characters at line 1 column 24"},
      {"{\n  \"port\": 70000,\n  \"token\": \"t\"\n}", "invalid value: integer `70000`, expected u16 at line 2 column 15"},
      {R"({"port":1,"token":"\q"})", "invalid escape at line 1 column 21"},
      {"{\"port\":1,\"token\":\"\xc3\"}", "invalid unicode code point at line 1 column 21"},
      // A member the record does not have is skipped, but its strings must be UTF-8 too.
      {"{\"port\":1,\"token\":\"t\",\"x\":[\"\xff\"]}", "invalid unicode code point at line 1 column 30"},
  };
  for (const auto &c : cases) EXPECT_EQ(error_of(parse_endpoint(c.input)), c.expected) << c.input;
  EXPECT_EQ(endpoint_to_json(Endpoint{4321, "ab"}), R"({"port":4321,"token":"ab"})");
}

TEST(Records, NestingDepthIsLimitedEvenInSkippedMembers) {
  // The member "x" is not part of a response, so its value is skipped; the first bracket is at
  // column 31.
  const std::string p = R"({"phase":"a","detail":"b","x":)";  // 30 bytes
  // The outer object counts as a level too, so 126 arrays make 127 levels, the deepest nesting
  // accepted.
  EXPECT_EQ(error_of(parse_response(p + std::string(126, '[') + std::string(126, ']') + "}")), "ok");
  // The 127th array would be level 128. It is refused at its opening bracket, column 30 + 127 =
  // 157, before anything inside it is read.
  EXPECT_EQ(error_of(parse_response(p + std::string(127, '[') + std::string(127, ']') + "}")),
            "recursion limit exceeded at line 1 column 157");
}

TEST(DatabaseRecord, ReadsEitherFormAndRefusesBadRevisions) {
  // Named members may come in any order; the array form is fixed as kind, revision, languages,
  // entries, and none of them may be missing. The revision covers the whole unsigned 64-bit range
  // from 0 but must be written as an integer. The message shows the number as parsed and not as
  // written, so 2e0 appears as 2.0. A kind of "k" is accepted, so reading does not compare the
  // name with the expected one.
  const Case cases[] = {
      {R"({"kind":"parlivo-vocabulary","revision":2,"languages":["en","ro"],"entries":["a","dot net -> .NET"]})", "ok"},
      {R"({"entries":["a","dot net -> .NET"],"x":[1],"languages":["en","ro"],"revision":2,"kind":"parlivo-vocabulary"})", "ok"},
      {R"(["parlivo-vocabulary",2,["en","ro"],["a","dot net -> .NET"]])", "ok"},
      {R"({"kind":"k","revision":0,"languages":[],"entries":[]})", "ok"},
      {R"({"kind":"k","revision":2.0,"languages":[],"entries":[]})",
       "invalid type: floating point `2.0`, expected u64 at line 1 column 26"},
      {R"({"kind":"k","revision":2e0,"languages":[],"entries":[]})",
       "invalid type: floating point `2.0`, expected u64 at line 1 column 26"},
      {R"({"kind":"k","revision":-1,"languages":[],"entries":[]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 25"},
      {R"({"kind":"k","revision":18446744073709551615,"languages":[],"entries":[]})", "ok"},
      {R"({"kind":"k","revision":1,"languages":"en","entries":[]})",
       "invalid type: string \"en\", expected a sequence at line 1 column 41"},
      {R"({"kind":"k","revision":1,"languages":[],"entries":[3]})",
       "invalid type: integer `3`, expected a string at line 1 column 52"},
      {R"({"kind":"k","revision":1,"languages":[]})", "missing field `entries` at line 1 column 40"},
      {R"(["k",1,[]])", "invalid length 3, expected struct Database with 4 elements at line 1 column 10"},
  };
  for (const auto &c : cases) EXPECT_EQ(error_of(read_database(c.input)), c.expected) << c.input;
  // Checks that the positions of the array form land in the right members, which an "ok" in the
  // table does not show.
  auto d = read_database(R"(["parlivo-vocabulary",2,["en","ro"],["a","dot net -> .NET"]])");
  ASSERT_TRUE(d.ok());
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(*d, (Database{"parlivo-vocabulary", 2, {"en", "ro"}, {"a", "dot net -> .NET"}}));
}

}  // namespace
