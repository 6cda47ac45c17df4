/*
 * Exercises the vocabulary database code along its whole path: parsing JSON, verifying a signed
 * envelope, loading from disk and refreshing over HTTPS. Bodies are built as JSON text by
 * database_json, signed into an envelope by a test key where a signature matters, and handed to
 * the function under test. The built-in copy, with revision 2 and 1149 entries, is what the
 * loading tests take as the sign of a fallback, so a change to the built-in data has to be carried
 * into those numbers too. The refresh tests share a fixture with a local HTTPS server and check
 * the stored file as well as the returned result.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/https_server.h"
#include "support/signing_key.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "vocabulary/correction.h"
#include "vocabulary/database.h"

namespace parlivo {
namespace {

// Pastes its arguments in without JSON escaping: an entry with a quote or backslash would break
// the text. `languages` is a ready-made JSON array, while `kind` is bare text that gets its quotes
// here.
std::string database_json(uint64_t revision, const std::vector<std::string> &entries,
                          const std::string &languages = "[\"en\",\"ro\"]",
                          const std::string &kind = "parlivo-vocabulary") {
  std::string out = "{\"kind\":\"" + kind + "\",\"revision\":" + std::to_string(revision) +
                    ",\"languages\":" + languages + ",\"entries\":[";
  // The comma goes before every entry but the first: {"a", "b"} gives "a","b" and an empty list
  // gives [].
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? ",\"" : "\"") + entries[i] + "\"";
  return out + "]}";
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails without an exception.
std::string read(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces earlier content. The stream is a temporary, closed at the end of the statement, so the
// bytes can be read back by the next one. The folder has to exist already.
void write(const std::filesystem::path &p, const std::string &bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(BuiltinVocabulary, PassesItsOwnChecksInTheStoredFormat) {
  Result<Database> db = parse_vocabulary_database(builtin_vocabulary());
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ(db->kind, "parlivo-vocabulary");
  EXPECT_EQ(db->revision, 2u);
  EXPECT_EQ(db->languages, (std::vector<std::string>{"en", "ro"}));
  // Fatal on purpose: front() and back() below need a list that is not empty.
  ASSERT_EQ(db->entries.size(), 1149u);
  EXPECT_EQ(db->entries.front(), "Parlivo");
  EXPECT_EQ(db->entries.back(), "conferința");
  // The parsed result cannot show the layout, so the raw text is searched for its CRLF line ends
  // and two-space indentation.
  EXPECT_NE(builtin_vocabulary().find("{\r\n  \"kind\": \"parlivo-vocabulary\",\r\n"),
            std::string_view::npos);

  // Its shape: words per entry, lower-case starts, the longest entry.
  size_t by_words[5] = {}, lower = 0, longest = 0;
  for (const std::string &e : db->entries) {
    // Only the side before the arrow is counted: "dot net -> .NET" gives two words. Without an
    // arrow, find returns npos and substr keeps the whole entry.
    std::string source = e.substr(0, e.find("->"));
    size_t n = split_words(source).size();
    // These two fatal checks also keep the index below within by_words, whose slots are 0 to 4.
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, 4u) << e;
    ++by_words[n];
    int32_t at = 0;
    UChar32 first;
    // Reads a whole code point, because a first letter such as "ș" takes two bytes in UTF-8 and
    // cannot be classed by one of them.
    U8_NEXT(reinterpret_cast<const uint8_t *>(e.data()), at, static_cast<int32_t>(e.size()), first);
    if (u_islower(first)) ++lower;
    size_t chars = 0;
    // Continuation bytes have the form 10xxxxxx, so counting the others counts code points: "ș" is
    // two bytes but adds one. The whole entry is measured, arrow included.
    for (unsigned char c : e) chars += (c & 0xC0) != 0x80;
    longest = std::max(longest, chars);
  }
  // The four groups add up to the entry count: 1006 + 135 + 7 + 1 = 1149.
  EXPECT_EQ(by_words[1], 1006u);
  EXPECT_EQ(by_words[2], 135u);
  EXPECT_EQ(by_words[3], 7u);
  EXPECT_EQ(by_words[4], 1u);
  EXPECT_EQ(lower, 434u);
  EXPECT_EQ(longest, 27u);
}

TEST(BuiltinVocabulary, CorrectsDictationsAsItsGroupsIntend) {
  Result<Database> db = parse_vocabulary_database(builtin_vocabulary());
  ASSERT_TRUE(db.ok());
  Result<CorrectionList> list = build_vocabulary(db->entries, "");
  ASSERT_TRUE(list.ok());
  // Words without a correction, such as "si" and "la", must come out as they went in while the
  // names gain capitals and diacritics.
  EXPECT_EQ(apply_vocabulary(*list, "am fost la brasov si la targu mures cu catalin"),
            "am fost la Brașov si la Târgu Mureș cu Cătălin");
  // The capital of "Fisier" has to survive the correction, and a two-word phrase may shrink to one
  // word.
  EXPECT_EQ(apply_vocabulary(*list, "Fisier nou in postgresql, we use dot net"),
            "Fișier nou in PostgreSQL, we use .NET");
  EXPECT_EQ(apply_vocabulary(*list, "interfata"), "interfata");  // two spellings: left alone

  // The user's own line wins over the built-in phrases it overlaps.
  Result<CorrectionList> mine = build_vocabulary(db->entries, "Bună -> Salut");
  ASSERT_TRUE(mine.ok());
  // Matching ignores case, and the replacement is written as the user gave it: "bună" in
  // mid-sentence also becomes "Salut" with its capital.
  EXPECT_EQ(apply_vocabulary(*mine, "Bună ziua, bună dimineața"), "Salut ziua, Salut dimineața");
}

// The first input is 131073 spaces, one byte over 128 KiB (131072). It is no JSON either, so
// getting the size message shows that the length is checked before the text is parsed. Revision 0
// and a foreign kind count as invalid; languages in another order or number, and 2001 entries,
// count as unsupported.
TEST(VocabularyDatabase, ChecksInTheirOrder) {
  struct Case {
    std::string json, error;
  } cases[] = {
      {std::string(131073, ' '), "Vocabulary database is too large"},
      {"{\"kind\":1}", ""},  // the JSON reader's own message
      {database_json(0, {"a"}), "Invalid vocabulary database"},
      {database_json(1, {"a"}, "[\"en\",\"ro\"]", "other"), "Invalid vocabulary database"},
      {database_json(1, {"a"}, "[\"ro\",\"en\"]"), "Unsupported vocabulary database"},
      {database_json(1, {"a"}, "[\"en\",\"ro\",\"fr\"]"), "Unsupported vocabulary database"},
      {database_json(1, std::vector<std::string>(2001, "a")), "Unsupported vocabulary database"},
      {database_json(1, {"a -> b -> c"}), "Use one arrow per correction"},
  };
  for (const Case &c : cases) {
    Result<Database> r = parse_vocabulary_database(c.json);
    // Cut to 80 characters because the first case would print 128 KiB.
    ASSERT_FALSE(r.ok()) << c.json.substr(0, 80);
    // An empty expected text means that only the failure itself is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  // The accepted counterpart, with a plain entry and a one-arrow correction: it shows that the
  // refusals above do not come from the way database_json builds its text.
  EXPECT_TRUE(parse_vocabulary_database(database_json(7, {"Brașov", "dot net -> .NET"})).ok());
}

TEST(VocabularyDatabase, EnvelopeLimitAndSignature) {
  test::SigningKey key, other;
  std::string good = key.envelope(database_json(3, {"Brașov"}));
  Result<Database> db = verify_vocabulary_envelope(good, key.public_key());
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ(db->revision, 3u);
  // The same bytes that passed above, so the key is the only thing that can cause the refusal.
  Result<Database> forged = verify_vocabulary_envelope(good, other.public_key());
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error().to_string(), "Invalid update signature");

  // Exactly at the limit the envelope is checked (and fails on its content); one
  // byte more is refused before it is read.
  std::string at_limit = good + std::string(kVocabularyEnvelopeMaxBytes - good.size(), ' ');
  // Trailing spaces after the JSON are accepted, so an envelope padded to exactly the limit still
  // verifies.
  Result<Database> padded = verify_vocabulary_envelope(at_limit, key.public_key());
  EXPECT_TRUE(padded.ok()) << padded.error().to_string();
  Result<Database> over = verify_vocabulary_envelope(at_limit + " ", key.public_key());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "Vocabulary envelope is too large");
}

// A stored file that is no ordinary file (a pipe, a link to a device) cannot hold the
// start: the built-in copy is used at once.
TEST(VocabularyDatabase, LoadFallsBackAtOnceForWhatIsNotARegularFile) {
  test::SigningKey key;
  test::TempDir dir;
  const std::filesystem::path file = dir / "vocabulary.json";
  for (bool pipe : {true, false}) {
    // mkfifo and create_symlink both fail on a path that exists, so the pipe of the first round
    // has to go before the link is made.
    std::filesystem::remove(file);
    if (pipe) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", file);
    }
    // Opening a pipe with no writer blocks and /dev/zero never ends, so a loader that simply read
    // the file would hang here. Revision 2 marks the built-in copy.
    EXPECT_EQ(load_vocabulary(dir.path(), key.public_key()).revision, 2u) << (pipe ? "pipe" : "link");
  }
}

TEST(VocabularyDatabase, LoadPrefersAStoredEnvelopeOfNoLowerRevision) {
  test::SigningKey key, other;
  test::TempDir dir;
  EXPECT_EQ(load_vocabulary(dir.path(), key.public_key()).revision, 2u);  // nothing stored

  // The entry count is needed beside the revision: a stored envelope of revision 2 and the
  // built-in copy share that number, and only 1 against 1149 entries tells them apart.
  struct Case {
    std::string stored;
    uint64_t revision;
    size_t entries;
  } cases[] = {
      {key.envelope(database_json(2, {"Only"})), 2, 1},        // equal revision wins
      {key.envelope(database_json(9, {"A", "B"})), 9, 2},
      {key.envelope(database_json(1, {"Old"})), 2, 1149},      // lower: built-in
      {other.envelope(database_json(9, {"Forged"})), 2, 1149}, // bad signature: built-in
      {"not json", 2, 1149},
  };
  for (const Case &c : cases) {
    write(dir / "vocabulary.json", c.stored);
    Database db = load_vocabulary(dir.path(), key.public_key());
    EXPECT_EQ(db.revision, c.revision);
    EXPECT_EQ(db.entries.size(), c.entries);
    EXPECT_EQ(read(dir / "vocabulary.json"), c.stored);  // never touched
  }

  // Over the size limit: refused without being read whole; only the limit and one
  // byte more of it are read.
  std::filesystem::remove(dir / "vocabulary.json");
  write(dir / "vocabulary.json", "");
  // Grows the empty file to 1 GiB of zeros without writing them; file systems with sparse files
  // use hardly any disk for it.
  std::filesystem::resize_file(dir / "vocabulary.json", uintmax_t{1} << 30);
  EXPECT_EQ(load_vocabulary(dir.path(), key.public_key()).revision, 2u);
  // The extra byte lets a caller tell a file over the limit from one that fills it exactly.
  auto head = platform::read_file_if_exists(dir / "vocabulary.json", kVocabularyEnvelopeMaxBytes);
  // Two layers to pass before the size can be read: the result may be an error, and the optional
  // inside it may be empty.
  ASSERT_TRUE(head.ok() && *head);
  EXPECT_EQ((*head)->size(), kVocabularyEnvelopeMaxBytes + 1);
}

// Gives each test a fresh data folder, signing key and HTTPS server. The certificates have a
// folder of their own, so the data folder holds only what the test or the refresh puts there.
class VocabularyRefresh : public ::testing::Test {
 protected:
  VocabularyServer server_for(const std::string &path = "/desktop/parlivo/vocabulary.json") {
    VocabularyServer s;
    s.url = https.url(path);
    // Ties the client to the fixture's key: a body signed by another key has to be refused.
    s.public_key = key.public_key();
    s.client.trust_file = https.trust_file();
    s.client.request_timeout = std::chrono::seconds(15);
    return s;
  }
  // The entry "Current" is in none of the served bodies, so a test can see whether it got this
  // database back or the downloaded one.
  Database current(uint64_t revision) {
    return Database{"parlivo-vocabulary", revision, {"en", "ro"}, {"Current"}};
  }

  test::TempDir dir;
  test::TempDir certs;
  // Takes its folder from `certs`, which therefore has to be declared before it; members are
  // destroyed in reverse, so the folder also outlives the server.
  test::HttpsServer https{certs.path()};
  test::SigningKey key;
};

TEST_F(VocabularyRefresh, HigherRevisionIsStoredByteForByte) {
  std::string body = key.envelope(database_json(5, {"Nou", "Brașov"}));
  https.serve("/desktop/parlivo/vocabulary.json", test::HttpReply::ok(body));
  // Neither folder exists yet, so the refresh has to create both.
  std::filesystem::path data = dir / "nested" / "data";
  Result<Database> db = refresh_vocabulary(current(2), data, server_for());
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ(db->revision, 5u);
  EXPECT_EQ(read(data / "vocabulary.json"), body);
  EXPECT_FALSE(std::filesystem::exists(data / "vocabulary.tmp"));
  EXPECT_EQ(load_vocabulary(data, key.public_key()).revision, 5u);
}

TEST_F(VocabularyRefresh, EqualKeepsTheCurrentAndLowerIsRejected) {
  // Not an envelope at all, just a mark that shows whether the file was written to.
  write(dir / "vocabulary.json", "previous");
  https.serve("/desktop/parlivo/vocabulary.json",
              test::HttpReply::ok(key.envelope(database_json(3, {"Other"}))));
  // Served revision 3 against current 3 is a success that hands back the caller's own database;
  // against current 5 below it is an error.
  Result<Database> same = refresh_vocabulary(current(3), dir.path(), server_for());
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->entries, (std::vector<std::string>{"Current"}));
  Result<Database> lower = refresh_vocabulary(current(5), dir.path(), server_for());
  ASSERT_FALSE(lower.ok());
  EXPECT_EQ(lower.error().to_string(), "Vocabulary database downgrade rejected");
  EXPECT_EQ(read(dir / "vocabulary.json"), "previous");
}

TEST_F(VocabularyRefresh, FailuresChangeNothing) {
  write(dir / "vocabulary.json", "previous");
  https.serve("/big", test::HttpReply::ok(std::string(kVocabularyEnvelopeMaxBytes + 10, ' ')));
  // Signed by a throwaway key but with revision 9, above the current 2, so the signature alone
  // stands in its way.
  https.serve("/forged", test::HttpReply::ok(test::SigningKey().envelope(database_json(9, {"X"}))));
  struct Case {
    std::string path, error_part;
  } cases[] = {
      {"/missing", "404"},
      {"/big", "Vocabulary envelope is too large"},
      {"/forged", "Invalid update signature"},
  };
  for (const Case &c : cases) {
    Result<Database> r = refresh_vocabulary(current(2), dir.path(), server_for(c.path));
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos)
        << r.error().to_string();
  }
  EXPECT_EQ(read(dir / "vocabulary.json"), "previous");

  VocabularyServer none = server_for();
  // With no address the refresh fails before any download, and its message names the setting to
  // fill in.
  none.url.clear();
  Result<Database> unconfigured = refresh_vocabulary(current(2), dir.path(), none);
  ASSERT_FALSE(unconfigured.ok());
  EXPECT_NE(unconfigured.error().to_string().find("PARLIVO_DOWNLOAD_SERVER"), std::string::npos);
}

}  // namespace
}  // namespace parlivo
