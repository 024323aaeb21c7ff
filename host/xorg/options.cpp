#include "options.hpp"

#include <strings.h>

#include <cctype>
#include <optional>
#include <string_view>

#include "driver.hpp"
#include "tokenizer.hpp"

namespace tovan::xorg {

namespace {

enum class Kind { Text, Flag, Number };

// How an Option's value becomes the value of a driver keyword.
Kind kind_of(const std::string &keyword) {
    if (keyword == "port" || keyword == "devicename")
        return Kind::Text;
    if (keyword == "swapxy" || keyword == "alwayscore")
        return Kind::Flag;
    return Kind::Number;
}

// An Option name as X.Org compares them: case, blanks and underscores do
// not count.
std::string option_key(const char *name) {
    std::string key;
    for (const char *p = name; *p != '\0'; ++p)
        if (*p != '_' && *p != ' ')
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return key;
}

// The driver keyword an Option names, or empty. "Device" is the port, as
// every X.Org serial driver names it.
std::string keyword_of(const std::string &key) {
    if (key == "device")
        return "port";
    for (const SymTabRec *k = topos::TOPOSKeywords; k->token != -1; ++k)
        if (k->token != ENDSUBSECTION && key == k->name)
            return key;
    return {};
}

// Options that X.Org takes for every input device (xorg.conf(5) and its
// xf86Xinput: the section's own entries and what a hot-plug backend adds,
// the core-event switches, the transformation matrix, pointer
// acceleration), and the binding's own (glue.c), by option_key.
constexpr std::string_view kTakenElsewhere[] = {
    "driver",
    "identifier",
    "name",
    "source",
    "path",
    "configinfo",
    "major",
    "minor",
    "corepointer",
    "corekeyboard",
    "sendcoreevents",
    "floating",
    "autoserverlayout",
    "ignore",
    "transformationmatrix",
    "accelerationprofile",
    "accelerationscheme",
    "accelerationnumerator",
    "accelerationdenominator",
    "accelerationthreshold",
    "accelerationprofileaveraging",
    "constantdeceleration",
    "adaptivedeceleration",
    "expectedrate",
    "softening",
    "velocityscale",
    "velocitytrackercount",
    "velocityinitialrange",
    "velocityabsdiff",
    "velocityreldiff",
    "velocityreset",
    "bridgegroup",
    "inputthread",
};

bool taken_elsewhere(const std::string &key) {
    for (std::string_view name : kTakenElsewhere)
        if (key == name)
            return true;
    return false;
}

// A boolean Option value as X.Org reads them; -1 when it is none.
int boolean_value(const char *value) {
    if (value == nullptr || *value == '\0')
        return 1;  // a bare Option "SwapXY" switches it on
    for (const char *yes : {"1", "on", "true", "yes"})
        if (strcasecmp(value, yes) == 0)
            return 1;
    for (const char *no : {"0", "off", "false", "no"})
        if (strcasecmp(value, no) == 0)
            return 0;
    return -1;
}

// Text that fits between the double quotes of a subsection's line.
bool fits_quotes(std::string_view text) {
    return text.find_first_of("\"\n") == std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The subsection's line for a keyword and an Option's value: empty for a
// flag that is off; nothing, with what was expected, when the value is not
// one value of the keyword's kind.
std::optional<std::string> line_of(const std::string &keyword, const char *value,
                                   const char *&expected) {
    switch (kind_of(keyword)) {
        case Kind::Text:
            expected = "a text without double quotes or line breaks expected";
            if (value == nullptr || !fits_quotes(value))
                return std::nullopt;
            return keyword + " \"" + value + "\"\n";
        case Kind::Flag: {
            expected = "on or off expected";
            const int on = boolean_value(value);
            if (on < 0)
                return std::nullopt;
            return on == 1 ? keyword + "\n" : std::string();
        }
        case Kind::Number: {
            expected = "a whole number expected, such as 225 or 0xE1";
            if (value == nullptr || *value == '\0')
                return std::nullopt;
            int number = 0;
            if (!parse_number(trimmed(value), number)) {
                number = boolean_value(value);  // "on", "off", ... as 1 and 0
                if (number < 0)
                    return std::nullopt;
            }
            return keyword + " " + std::to_string(number) + "\n";
        }
    }
    return std::nullopt;
}

}  // namespace

Subsection subsection_of(const std::string &identifier, std::span<const Option> options) {
    // X.Org keeps no order among Options: PanelType, which replaces the
    // whole record, comes first, so that it wipes none of the others.
    Subsection out;
    std::string type_line, unknown;
    bool named = false;
    for (const Option &option : options) {
        const std::string key = option_key(option.name);
        const std::string keyword = keyword_of(key);
        if (keyword.empty()) {
            if (!taken_elsewhere(key))
                unknown += (unknown.empty() ? "\"" : ", \"") + std::string(option.name) + "\"";
            continue;
        }
        const char *expected = "";
        const auto line = line_of(keyword, option.value, expected);
        if (!line) {
            std::string refused = std::string("tovanpos: Option \"") + option.name + "\"";
            if (option.value != nullptr)
                refused += " \"" + std::string(option.value) + "\"";
            out.messages.push_back(refused + " is ignored: " + expected);
            continue;
        }
        named |= keyword == "devicename";
        (keyword == "paneltype" ? type_line : out.text) += *line;
    }
    if (!named && fits_quotes(identifier))
        out.text += "devicename \"" + identifier + "\"\n";
    out.text = type_line + out.text + "EndSubSection\n";
    if (!unknown.empty())
        out.messages.push_back("tovanpos: warning: Options unknown to this driver are ignored: " +
                               unknown);
    return out;
}

}  // namespace tovan::xorg
