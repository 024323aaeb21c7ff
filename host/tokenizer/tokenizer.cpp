/*
 * Splits configuration text into tokens. next() skips blanks and # comments while counting lines,
 * then read_token() classifies what follows as the end, a quoted string, a number, or a word
 * looked up in a keyword table without regard to case. Each call overwrites value_, which val.str
 * points into, and written_, the raw token text that where() uses for error messages.
 */
#include "tokenizer.hpp"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>

namespace tovan {

bool Tokenizer::from_file(const std::string &path, Tokenizer &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // An ifstream does not promise to set errno. If it is still 0 after the failed open,
        // ENOENT is set so the caller has a reason to print.
        if (errno == 0)
            errno = ENOENT;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = Tokenizer(text.str());
    return true;
}

void Tokenizer::skip_blanks_and_comments() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        // Only \n advances the line count; other whitespace, including \r, is skipped without
        // counting.
        if (c == '\n') {
            ++line_;
            ++pos_;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++pos_;
        } else if (c == '#') {
            // A comment runs up to, but not over, the newline, which the next round then counts.
            while (pos_ < text_.size() && text_[pos_] != '\n')
                ++pos_;
        } else {
            return;
        }
    }
}

// The sign is taken before any 0x prefix, so "-0x10" gives -16. A second sign, as in "--5" or
// "0x-5", is refused. The range is checked in long long after negation, so "-2147483648" is
// accepted and "2147483648" is not. "0x" alone is not longer than two characters, so it is read in
// base 10 and fails at the 'x'.
bool parse_number(std::string_view word, int &out) {
    bool negative = false;
    if (!word.empty() && (word[0] == '-' || word[0] == '+')) {
        negative = word[0] == '-';
        word.remove_prefix(1);
    }
    int base = 10;
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
    }
    if (word.empty() || word[0] == '-' || word[0] == '+')
        return false;
    long long value = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    if (ec != std::errc{} || end != word.data() + word.size())
        return false;
    if (negative)
        value = -value;
    if (value < INT_MIN || value > INT_MAX)
        return false;
    out = static_cast<int>(value);
    return true;
}

std::string Tokenizer::where() const {
    // An empty written_ means the last read reached the end of the text.
    return "line " + std::to_string(token_line_) + ", at " +
           (written_.empty() ? "the end of the file" : written_);
}

int Tokenizer::next(const SymTabRec *table, LexRec &val) {
    skip_blanks_and_comments();
    // The line is taken after skipping, so a token's line is the line it starts on.
    token_line_ = line_;
    // Cleared so that reaching the end leaves no stale string in val.
    val.str = nullptr;
    const std::size_t start = pos_;
    const int code = read_token(table, val);
    // For a string, written_ keeps the quotes.
    written_ = text_.substr(start, pos_ - start);
    return code;
}

int Tokenizer::read_token(const SymTabRec *table, LexRec &val) {
    if (pos_ >= text_.size())
        return EOF_TOKEN;

    if (text_[pos_] == '"') {
        // A string ends at the next quote. If a newline or the end of text comes first, the string
        // is unclosed: everything from the opening quote up to that point is returned as
        // kBadToken. Reading then resumes at the newline, so the line count stays right.
        const std::size_t close = text_.find_first_of("\"\n", pos_ + 1);
        if (close == std::string::npos || text_[close] != '"') {
            value_ = text_.substr(pos_, close == std::string::npos ? close : close - pos_);
            pos_ = close == std::string::npos ? text_.size() : close;
            val.str = value_.data();
            return kBadToken;
        }
        value_ = text_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        val.str = value_.data();
        return STRING;
    }

    const std::size_t start = pos_;
    // A word ends at whitespace, a quote or #, so word"x" gives two tokens and a comment may
    // follow a word directly.
    while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '#' &&
           !std::isspace(static_cast<unsigned char>(text_[pos_])))
        ++pos_;
    value_ = text_.substr(start, pos_ - start);
    val.str = value_.data();

    // Numbers are tried before keywords, so a table entry spelled like a number is never returned.
    if (parse_number(value_, val.num))
        return NUMBER;
    // The table ends at an entry with token -1. A null table makes every word that is not a number
    // a kWordToken.
    for (const SymTabRec *k = table; k != nullptr && k->token != -1; ++k)
        if (strcasecmp(k->name, value_.c_str()) == 0)
            return k->token;
    return kWordToken;
}

}  // namespace tovan
