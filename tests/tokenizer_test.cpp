/*
 * Tests tovan::Tokenizer against a keyword table shaped like the calibration block. all_tokens
 * calls next() until EOF_TOKEN and records each token's code, text, number and the line the
 * tokenizer reports just after reading it. The tests compare whole token lists and check that
 * keyword matching ignores case. They also cover numbers, quoted strings, comments and unmatched
 * words, and check the position text where() gives for error messages.
 */
#include "tokenizer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using tovan::Tokenizer;

namespace {

// Codes handed to next() paired with lowercase keyword names; the table ends with a -1 entry with
// an empty name.
const SymTabRec kTable[] = {
    {1, "section"},          {2, "subsection"},
    {3, "paneltype"},        {4, "devicename"},
    {5, "minimumxposition"}, {6, "minimumyposition"},
    {7, "maximumxposition"}, {8, "maximumyposition"},
    {9, "alwayscore"},       {ENDSUBSECTION, "endsubsection"},
    {11, "endsection"},      {-1, ""},
};

// The block the calibration tool prints.
const char *kCalibrationBlock =
    "Section \"Xinput\"\n"
    "    SubSection \"tovanpos\"\n"
    "        PanelType 1\n"
    "        DeviceName \"touchpanel\"\n"
    "        MinimumXPosition 225\n"
    "        MinimumYPosition 175\n"
    "        MaximumXPosition 3900\n"
    "        MaximumYPosition -3\n"
    "        AlwaysCore\n"
    "    EndSubSection\n"
    "EndSection\n";

// Equality is defaulted so EXPECT_EQ compares lists field by field; as all_tokens fills it, text
// is empty for NUMBER and num is 0 for every other code.
struct Token {
    int code;
    std::string text;
    int num;
    int line;
    bool operator==(const Token &) const = default;
};

std::vector<Token> all_tokens(const std::string &text) {
    Tokenizer tok(text);
    std::vector<Token> out;
    for (;;) {
        // Value-initialised on each pass, so a token that sets no str leaves nullptr, which is
        // recorded as "".
        LexRec val{};
        const int code = tok.next(kTable, val);
        if (code == EOF_TOKEN)
            return out;
        // The text is copied out of val.str before the next call; line() is read after next(), so
        // it is the line of the token just read.
        out.push_back({code, code == NUMBER || val.str == nullptr ? "" : val.str,
                       code == NUMBER ? val.num : 0, tok.line()});
    }
}

// Each char goes through unsigned char first, because toupper and tolower take only EOF or
// unsigned-char values.
std::string transform(std::string s, int (*f)(int)) {
    for (char &c : s)
        c = static_cast<char>(f(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TEST(Tokenizer, ReadsTheCalibrationBlockInAnyCase) {
    const std::vector<Token> want = {
        {1, "Section", 0, 1},          {STRING, "Xinput", 0, 1},
        {2, "SubSection", 0, 2},       {STRING, "tovanpos", 0, 2},
        {3, "PanelType", 0, 3},        {NUMBER, "", 1, 3},
        {4, "DeviceName", 0, 4},       {STRING, "touchpanel", 0, 4},
        {5, "MinimumXPosition", 0, 5}, {NUMBER, "", 225, 5},
        {6, "MinimumYPosition", 0, 6}, {NUMBER, "", 175, 6},
        {7, "MaximumXPosition", 0, 7}, {NUMBER, "", 3900, 7},
        {8, "MaximumYPosition", 0, 8}, {NUMBER, "", -3, 8},
        {9, "AlwaysCore", 0, 9},       {ENDSUBSECTION, "EndSubSection", 0, 10},
        {11, "EndSection", 0, 11},
    };
    // MaximumYPosition -3 comes back as one NUMBER with -3, so a leading minus belongs to the
    // number.
    EXPECT_EQ(all_tokens(kCalibrationBlock), want);

    // Keywords match in any case; quoted text and numbers keep theirs.
    auto codes = [](const std::vector<Token> &tokens) {
        std::vector<int> out;
        for (const Token &t : tokens)
            out.push_back(t.code);
        return out;
    };
    // Only codes are compared: upper- or lower-casing the block also changes the text fields of
    // the tokens.
    for (auto f : {::toupper, ::tolower}) {
        const auto tokens = all_tokens(transform(kCalibrationBlock, f));
        EXPECT_EQ(codes(tokens), codes(want));
    }
}

// 0x1F reads as 31; 2147483648 is over INT_MAX and stays a word, while -2147483648 is INT_MIN and
// is a number. 12ab is a word, a # inside quotes is text, an unclosed quote gives kBadToken with
// the quote in its text, and a word found in the table gives its code.
TEST(Tokenizer, NumbersStringsCommentsAndWords) {
    const std::vector<Token> want = {
        {NUMBER, "", 0x1F, 1},
        {NUMBER, "", -12, 1},
        {STRING, "a # not a comment", 0, 2},
        {tovan::kWordToken, "bogus", 0, 3},
        {tovan::kWordToken, "12ab", 0, 3},
        {tovan::kWordToken, "2147483648", 0, 3},
        {NUMBER, "", -2147483647 - 1, 3},
        {STRING, "", 0, 4},
        {tovan::kBadToken, "\"open", 0, 5},
        {9, "alwayscore", 0, 6},
    };
    EXPECT_EQ(all_tokens("0x1F -12 # comment \"text\"\n"
                         "\"a # not a comment\"\n"
                         "bogus 12ab 2147483648 -2147483648\n"
                         "\"\"\n"
                         "\"open\n"
                         "alwayscore"),
              want);
}

TEST(Tokenizer, ValuesWithoutATableAreWords) {
    Tokenizer tok("AlwaysCore");
    LexRec val{};
    // With no table every word is kWordToken, even one the table would match.
    EXPECT_EQ(tok.next(nullptr, val), tovan::kWordToken);
    EXPECT_STREQ(val.str, "AlwaysCore");
    EXPECT_EQ(tok.next(nullptr, val), EOF_TOKEN);
}

// An error message names the token as it stands in the file.
TEST(Tokenizer, WhereTheLastTokenStands) {
    Tokenizer tok("Port /dev/ttyUSB0\n  \"12\" 0x1F # a comment\n\"open\nMinimumXPositon");
    LexRec val{};
    std::vector<std::string> where;
    // where() is taken after each next() and once more after EOF_TOKEN. Quoted strings keep their
    // quotes, 0x1F is not shown as 31, and a misspelt keyword appears as written.
    while (tok.next(kTable, val) != EOF_TOKEN)
        where.push_back(tok.where());
    where.push_back(tok.where());
    EXPECT_EQ(where, (std::vector<std::string>{"line 1, at Port", "line 1, at /dev/ttyUSB0",
                                               "line 2, at \"12\"", "line 2, at 0x1F",
                                               "line 3, at \"open", "line 4, at MinimumXPositon",
                                               "line 4, at the end of the file"}));
}
