/*
 * Exercises prompt building from the control-token check up to the finished token lists. The tests
 * share a hand-made vocabulary in which a plain byte is its own token id, so expected ids can be
 * written down as text and a budget counted in characters. One helper runs a build under a log
 * capture and hands back status, parts and log lines together. The build tests compare those with
 * exact token counts and exact warning texts. The last tests cover trimming and the collection of
 * terms from the run parameters, which needs no vocabulary.
 */
#include "prompt/prompt.h"

#include <gtest/gtest.h>

#include "sonaro.h"
#include "support/log_capture.h"

namespace sonaro {
namespace {

using parlivo::test::LogCapture;

// These two sit on either side of the length limit: 2 + 44 + 2 = 48 bytes is refused and one byte
// more is accepted. Both are put in the vocabulary, so length alone tells them apart.
const std::string kLongBarred48 = "<|" + std::string(44, 'x') + "|>";  // 48 bytes
const std::string kLongBarred49 = "<|" + std::string(45, 'x') + "|>";  // 49 bytes

// Raw bytes, one token per byte (no two-byte piece exists, so nothing merges), plus
// bracketed pieces of every kind the check tells apart.
Tokenizer prompt_vocabulary() {
  std::vector<std::string> pieces;
  // Pushed first so that ids 0 to 255 equal the byte values, which bytes_of relies on.
  for (int b = 0; b < 256; ++b) pieces.push_back(std::string(1, static_cast<char>(b)));
  // The order fixes the ids that the case table names: 256 for the first piece, then 257 and so
  // on, up to 263 and 264 for the two long ones. Insert new pieces at the end or the expected ids
  // shift.
  for (const std::string &p : {std::string("<|en|>"), std::string("<ctl>"), std::string("<s>"), std::string("</s>"),
                               std::string("[word]"), std::string("<b>"), std::string("<||>"), kLongBarred48,
                               kLongBarred49})
    pieces.push_back(p);
  Tokenizer t;
  EXPECT_EQ(t.assign_raw_bytes(std::move(pieces), {-1, 258, 259, -1}), 0);
  // Sized from the pieces, so it has to follow the assignment. The piece at 257 has no bars inside
  // its brackets; its type is what gets it refused.
  t.token_types.assign(t.pieces.size(), 1);
  t.token_types[257] = kTokenTypeControl;
  t.add_token("<|nospeech|>", 300);
  return t;
}

TEST(ControlTokens, RefusesTheModelsOwnMarkers) {
  const Tokenizer t = prompt_vocabulary();
  struct Case {
    std::string text;
    std::string span;  // empty: accepted
    int id;
  } cases[] = {
      {"say <|en|> now", "<|en|>", 256},
      {"<ctl>", "<ctl>", 257},             // control type
      {"x<s>", "<s>", 258},                // beginning of sequence
      {"</s>", "</s>", 259},               // end of sequence
      {"<||>", "<||>", 262},               // bars just inside, four bytes
      {"<|nospeech|>", "<|nospeech|>", 300},  // an added token is a piece too
      {"<<|en|>", "<|en|>", 256},          // the scan moves one byte at a time
      {"[<|en|>]", "<|en|>", 256},
      {"a <x <|en|> b", "<|en|>", 256},
      {kLongBarred48, kLongBarred48, 263},
      {kLongBarred49, "", 0},              // longer than 48 bytes: never checked
      {"[word] and <b>", "", 0},           // ordinary pieces in brackets
      {"<notapiece> <|zz|>", "", 0},
      {"<|en", "", 0},
      {"a > b < c ] [", "", 0},
      {"", "", 0},
  };
  for (const Case &c : cases) {
    // A new capture for each case keeps the line count below to that case.
    LogCapture log;
    int st = check_control_tokens(t, c.text, "prompt");
    if (c.span.empty()) {
      EXPECT_EQ(st, 0) << c.text;
      EXPECT_TRUE(log.lines().empty()) << log.dump();
      continue;
    }
    EXPECT_EQ(st, SONARO_ERR_INVALID_ARGUMENT) << c.text;
    // Rebuilt from the span and id of the case, so the whole wording is pinned, including which
    // marker is reported.
    const std::string message = "prompt contains the control token \"" + c.span + "\" (id " + std::to_string(c.id) +
                                "); control tokens are not accepted in prompting text";
    // Fatal on purpose, since the next lines index the first log line.
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].text, message);
    EXPECT_EQ(log.lines()[0].level, SONARO_LOG_ERROR);
  }
}

TEST(ControlTokens, EncodePromptTextChecksFirst) {
  const Tokenizer t = prompt_vocabulary();
  LogCapture log;
  // Starts with a leftover id, so the empty text below also shows that old contents are replaced,
  // not appended to.
  std::vector<int32_t> ids = {7};
  EXPECT_EQ(encode_prompt_text(t, "hi <|en|>", ids, "prefix"), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("prefix contains the control token \"<|en|>\" (id 256)"));
  EXPECT_EQ(encode_prompt_text(t, "", ids, "prefix"), 0);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(encode_prompt_text(t, "hi", ids, "prefix"), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{'h', 'i'}));
}

// What one build returned, with the log lines it wrote.
struct Built {
  int status;
  PromptParts parts;
  std::vector<parlivo::test::LogLine> warnings;
};

Built build(const std::vector<std::string> &terms, const TermListStyle &style, const std::string &context,
            int budget) {
  // Has to be alive while build_prompt runs; its lines are copied out before it goes out of scope.
  LogCapture log;
  Built b;
  b.status = build_prompt(prompt_vocabulary(), terms, style, context, budget, "test-model", b.parts);
  b.warnings = log.lines();
  return b;
}

// Turns text into the ids prompt_vocabulary gives it. Meant for ASCII: where char is signed, a
// byte from 0x80 up would become a negative id.
std::vector<int32_t> bytes_of(const std::string &s) { return std::vector<int32_t>(s.begin(), s.end()); }

TEST(BuildPrompt, KeepsEverythingThatFits) {
  // The budget is met exactly: "Terms: ab, cd." takes 7 + 2 + 2 + 2 + 1 = 14 tokens and "hello"
  // takes 5, together 19.
  Built b = build({"ab", "cd"}, {"Terms: ", ", ", "."}, "hello", 19);
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(b.parts.vocabulary_ids, bytes_of("Terms: ab, cd."));
  EXPECT_EQ(b.parts.context_ids, bytes_of("hello"));
  EXPECT_EQ(b.parts.n_terms_kept, 2u);
  EXPECT_EQ(b.parts.terms_text, "Terms: ab, cd.");
  EXPECT_TRUE(b.warnings.empty());

  // Without terms the opening and closing texts are left out too, so a budget of 0 cuts nothing
  // and no warning is due.
  Built none = build({}, {"[", ",", "]"}, "", 0);
  ASSERT_EQ(none.status, 0);
  EXPECT_TRUE(none.parts.vocabulary_ids.empty() && none.parts.context_ids.empty());
  EXPECT_EQ(none.parts.terms_text, "");
  EXPECT_TRUE(none.warnings.empty());
}

TEST(BuildPrompt, CutsToTheBudget) {
  std::string context;
  for (int k = 0; k < 200; ++k) context += static_cast<char>('a' + k % 26);
  // In the first case the terms take 1 + 28 + 1 = 30 of 100 tokens, which leaves 70 for the
  // context. In the second, one term takes 8 and two would take 17, over the budget of 10. The 2
  // tokens left over do not go to the context: once a term is dropped, the context is dropped
  // whole. A budget of -3 is treated and reported as 0.
  struct Case {
    const char *what;
    std::vector<std::string> terms;
    TermListStyle style;
    std::string context;
    int budget;
    std::string terms_text;
    size_t context_kept;
    std::string warning;
  } cases[] = {
      {"context tail", {std::string(28, 't')}, {"<", ",", ">"}, context, 100, "<" + std::string(28, 't') + ">", 70,
       "test-model: kept the last 70 of 200 context tokens (prompt budget: 100 tokens)"},
      {"terms cut, context dropped", {"abcdefgh", "ijklmnop", "qrstuvw"}, {"", ",", ""}, "xyz", 10, "abcdefgh", 0,
       "test-model: dropped 2 of 3 vocabulary terms; kept the last 0 of 3 context tokens (prompt budget: 10 tokens)"},
      {"single term too long", {"abcdefghijkl"}, {"", ",", ""}, "", 5, "", 0,
       "test-model: dropped 1 of 1 vocabulary terms (prompt budget: 5 tokens)"},
      {"negative budget", {"a"}, {"", ",", ""}, "b", -3, "", 0,
       "test-model: dropped 1 of 1 vocabulary terms; kept the last 0 of 1 context tokens (prompt budget: 0 tokens)"},
      {"terms fill the budget", {"abcde"}, {"", ",", ""}, "xy", 5, "abcde", 0,
       "test-model: kept the last 0 of 2 context tokens (prompt budget: 5 tokens)"},
  };
  for (const Case &c : cases) {
    Built b = build(c.terms, c.style, c.context, c.budget);
    ASSERT_EQ(b.status, 0) << c.what;
    EXPECT_EQ(b.parts.terms_text, c.terms_text) << c.what;
    EXPECT_EQ(b.parts.vocabulary_ids, bytes_of(c.terms_text)) << c.what;
    // The context keeps its end, not its start: 70 kept of 200 means the text from offset 130.
    // With 0 kept, substr starts at the very end and gives an empty string.
    EXPECT_EQ(b.parts.context_ids, bytes_of(c.context.substr(c.context.size() - c.context_kept))) << c.what;
    // Losses of terms and of context are joined in a single warning.
    ASSERT_EQ(b.warnings.size(), 1u) << c.what;
    EXPECT_EQ(b.warnings[0].text, c.warning);
    EXPECT_EQ(b.warnings[0].level, SONARO_LOG_WARN);
  }
}

TEST(BuildPrompt, KeepsTheLargestLeadingRunOfTermsThatFits) {
  // m terms "ab" joined by "," take 3m - 1 tokens.
  const std::vector<std::string> terms(1000, "ab");
  // For a budget of 100, 33 terms take 98 tokens and 34 would take 101. All 1000 terms need 2999,
  // so 2998 is still one short and keeps 999.
  struct Case {
    int budget;
    size_t kept;
  } cases[] = {{1, 0}, {2, 1}, {4, 1}, {5, 2}, {100, 33}, {2997, 999}, {2998, 999}};
  for (const Case &c : cases) {
    Built b = build(terms, {"", ",", ""}, "ctx", c.budget);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(b.parts.n_terms_kept, c.kept) << c.budget;
    // Zero terms are handled apart because 3 * 0 - 1 would wrap around in size_t.
    EXPECT_EQ(b.parts.vocabulary_ids.size(), c.kept == 0 ? 0 : 3 * c.kept - 1) << c.budget;
    EXPECT_TRUE(b.parts.context_ids.empty());
  }
}

TEST(BuildPrompt, RefusesControlTokensAndPassesEncodeFailures) {
  LogCapture log;
  PromptParts parts;
  const Tokenizer t = prompt_vocabulary();
  EXPECT_EQ(build_prompt(t, {"fine", "<|en|>"}, {"", " ", ""}, "", 50, "m", parts), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("vocabulary contains the control token \"<|en|>\""));
  EXPECT_EQ(build_prompt(t, {"fine"}, {"", " ", ""}, "ok </s>", 50, "m", parts), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("prompt contains the control token \"</s>\""));

  // The texts here hold no marker, so the failure comes from encoding, and build_prompt returns
  // that status unchanged.
  Tokenizer sentencepiece;
  sentencepiece.model_name = "unigram";
  sentencepiece.set_vocabulary({"<unk>", "a"});
  EXPECT_EQ(build_prompt(sentencepiece, {"a"}, {}, "", 50, "m", parts), SONARO_ERR_NOT_IMPLEMENTED);
}

TEST(PromptText, TrimWhitespace) {
  EXPECT_EQ(trim_whitespace("  a b \n"), "a b");
  EXPECT_EQ(trim_whitespace("   "), "");
  EXPECT_EQ(trim_whitespace(""), "");
  EXPECT_EQ(trim_whitespace("\v\f\r\tx y\t"), "x y");
  EXPECT_EQ(trim_whitespace("\xC2\xA0x"), "\xC2\xA0x");  // only ASCII white space
}

TEST(PromptText, CollectVocabularyTerms) {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  // Null and empty entries are skipped without ending the list. A count of 4 stops just before
  // "later", a count of 5 reaches it.
  const char *entries[] = {nullptr, "", "word", "", "later"};
  p.vocabulary = entries;
  p.n_vocabulary = 4;
  EXPECT_EQ(collect_vocabulary_terms(&p), std::vector<std::string>{"word"});
  p.n_vocabulary = 5;
  EXPECT_EQ(collect_vocabulary_terms(&p), (std::vector<std::string>{"word", "later"}));
  p.n_vocabulary = 0;
  EXPECT_TRUE(collect_vocabulary_terms(&p).empty());
  p.n_vocabulary = -1;
  EXPECT_TRUE(collect_vocabulary_terms(&p).empty());
  // The count is made valid again first, so the shortened struct_size alone explains the empty
  // result, although pointer and count are still set.
  p.n_vocabulary = 5;
  p.struct_size = offsetof(sonaro_run_params, vocabulary);  // a record from before the field
  EXPECT_TRUE(collect_vocabulary_terms(&p).empty());
  sonaro_run_params_default(&p);
  EXPECT_TRUE(collect_vocabulary_terms(&p).empty());
  EXPECT_TRUE(collect_vocabulary_terms(nullptr).empty());
}

}  // namespace
}  // namespace sonaro
