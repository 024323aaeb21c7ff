/*
 * Joins words into tab-separated lines, splits lines back into words and reads a word as an int.
 * For a non-empty list w, words(line(w)) gives w back, except that tabs and line ends inside its
 * words have become blanks.
 */
#include "channel_protocol.hpp"

#include <cerrno>
#include <cstdlib>

namespace tovan::channel {

std::string session_socket() {
    const char *dir = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute folder counts: an unset, empty or relative XDG_RUNTIME_DIR gives the empty
    // string.
    return dir != nullptr && *dir == '/' ? std::string(dir) + "/tovanposd.socket" : std::string();
}

std::string line(const std::vector<std::string> &words) {
    std::string out;
    for (const std::string &word : words) {
        if (!out.empty())
            out += '\t';
        for (char c : word)
            out += c == '\t' || c == '\n' ? ' ' : c;
    }
    return out + '\n';
}

std::vector<std::string> words(const std::string &line) {
    // Starting from one empty word, a line with n tabs gives n+1 words: "\n" gives one empty word,
    // and "a\t\tb" gives a, an empty word, b.
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == '\n')
            break;
        if (c == '\t')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

bool number(const std::string &word, int &value) {
    if (word.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(word.c_str(), &end, 10);
    // end must reach the terminator, so "12x" fails; errno catches an overflow of long, and the
    // bounds catch one of int where long is wider.
    if (*end != '\0' || errno != 0 || v < -2147483647L - 1 || v > 2147483647L)
        return false;
    value = static_cast<int>(v);
    return true;
}

}  // namespace tovan::channel
