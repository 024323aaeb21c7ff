// The XF86Config tokenizer that every host hands to xf86GetToken.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "xf86host.h"

namespace tovan {

// Token code for a word that is no keyword of the table given (or any word
// when no table is given); its text is in the value record.
inline constexpr int kWordToken = 10002;
// Token code for text that cannot be read: a quote that is never closed.
inline constexpr int kBadToken = 10003;

// Reads tokens from a configuration text: words matched against a keyword
// table without regard to case, double-quoted strings, decimal and 0x
// hexadecimal numbers (with an optional sign), `#` comments to the end of the
// line. Keeps the line number of the last token for error messages.
class Tokenizer {
public:
    explicit Tokenizer(std::string text) : text_(std::move(text)) {}

    // Reads the whole file; false (errno set) when it cannot be read.
    static bool from_file(const std::string &path, Tokenizer &out);

    // The next token's code: EOF_TOKEN at the end, NUMBER (value in
    // val.num), STRING (text in val.str), a keyword's token number, or
    // kWordToken / kBadToken (text in val.str). val.str stays valid until the
    // next call.
    int next(const SymTabRec *table, LexRec &val);

    // Line of the last token read, from 1.
    int line() const { return token_line_; }

    // Where the last token stands, for an error message about it: its line
    // and the token as it is written ("line 5, at MinimumXPositon"), or the
    // end of the file.
    std::string where() const;

private:
    void skip_blanks_and_comments();
    int read_token(const SymTabRec *table, LexRec &val);

    std::string text_;
    std::size_t pos_ = 0;
    int line_ = 1;
    int token_line_ = 1;
    std::string value_;
    std::string written_;  // the last token as it stands in the text
};

// Parses a number token: decimal or 0x hexadecimal, with an optional sign,
// the whole word, within the range of int.
bool parse_number(std::string_view word, int &out);

}  // namespace tovan
