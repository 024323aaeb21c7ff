// The "tovanpos" subsection of XF86Config.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <memory>
#include <new>
#include <string>

#include "driver.hpp"

namespace topos {

namespace {

constexpr const char *kMarker = "(**)";

enum Keyword {
    kPort = 1,
    kDeviceName,
    kScreenNo,
    kUntouchDelay,
    kReportDelay,
    kMaximumX,
    kMaximumY,
    kMinimumX,
    kMinimumY,
    kDebugLevel,
    kHistorySize,
    kAlwaysCore,
    kSwapXY,
    kEmulationMode,
    kPanelType,
    kInterval,
    kBeepFrequency,
    kBeepLength,
    kBeep,
};

// What was expected where a configuration error stands, told after the
// keyword's own message: the host names the token it found there.
constexpr const char *kNumberExpected =
    " (a whole number from -2147483648 to 2147483647, such as 225 or 0xE1)";
constexpr const char *kTextExpected = " (a text in double quotes)";
constexpr const char *kKeywordExpected =
    " (a keyword of tovanpos(4), such as PanelType, Port or MinimumXPosition, or "
    "EndSubSection)";

void config_error(const char *message, const char *expected) {
    xf86ConfigError((std::string(message) + expected).c_str());
}

// Reads the number that follows a keyword. On a token of another kind the
// host is told, and the value is not to be used.
bool read_number(LexPtr val, const char *error, int &out) {
    if (xf86GetToken(nullptr) != NUMBER) {
        config_error(error, kNumberExpected);
        return false;
    }
    out = val->num;
    return true;
}

// A copy of a configured text, kept as long as the module is loaded: the
// devices point into it, whatever becomes of their records.
char *keep_text(const char *text) {
    struct Free {
        void operator()(char *p) const { std::free(p); }
    };
    static std::forward_list<std::unique_ptr<char, Free>> kept;
    char *copy = strdup(text);
    if (copy == nullptr)
        return nullptr;
    try {
        kept.emplace_front(copy);
    } catch (const std::bad_alloc &) {
        std::free(copy);
        return nullptr;
    }
    return copy;
}

// Reads the quoted text that follows a keyword and makes our own copy.
bool read_text(LexPtr val, const char *error, char *&out) {
    if (xf86GetToken(nullptr) != STRING) {
        config_error(error, kTextExpected);
        return false;
    }
    char *copy = val->str != nullptr ? keep_text(val->str) : nullptr;
    if (copy == nullptr) {
        xf86ConfigError("TOPOS: no memory to keep the configured text");
        return false;
    }
    out = copy;
    return true;
}

}  // namespace

const SymTabRec TOPOSKeywords[] = {
    {ENDSUBSECTION, "endsubsection"},
    {kPort, "port"},
    {kDeviceName, "devicename"},
    {kScreenNo, "screenno"},
    {kUntouchDelay, "untouchdelay"},
    {kReportDelay, "reportdelay"},
    {kMaximumX, "maximumxposition"},
    {kMaximumY, "maximumyposition"},
    {kMinimumX, "minimumxposition"},
    {kMinimumY, "minimumyposition"},
    {kDebugLevel, "debuglevel"},
    {kHistorySize, "historysize"},
    {kAlwaysCore, "alwayscore"},
    {kSwapXY, "swapxy"},
    {kEmulationMode, "emulationmode"},
    {kPanelType, "paneltype"},
    {kInterval, "interval"},
    {kBeepFrequency, "beepfrequency"},
    {kBeepLength, "beeplength"},
    {kBeep, "beep"},
    {-1, ""},
};

namespace {

// A keyword that stores a number into the record, with its messages.
struct NumberKeyword {
    int token;
    int TOPOSDeviceRec::*field;
    const char *error;
    const char *verbose;
};

constexpr NumberKeyword kNumberKeywords[] = {
    {kScreenNo, &TOPOSDeviceRec::screen_no, "TOPOS: screen number expected",
     "%s TOVAN POS associated screen: %d\n"},
    {kUntouchDelay, &TOPOSDeviceRec::untouch_delay, "TOPOS: untouch delay expected",
     "%s TOVAN POS untouch delay: %d ms\n"},
    {kReportDelay, &TOPOSDeviceRec::report_delay, "TOPOS: report delay expected",
     "%s TOVAN POS report delay: %d ms\n"},
    {kMaximumX, &TOPOSDeviceRec::max_x, "TOPOS: maximum x position expected",
     "%s TOVAN POS maximum x position: %d ms\n"},
    {kMaximumY, &TOPOSDeviceRec::max_y, "TOPOS: maximum y position expected",
     "%s TOVAN POS maximum y position: %d\n"},
    {kMinimumX, &TOPOSDeviceRec::min_x, "TOPOS: minimum x position expected",
     "%s TOVAN POS minimum x position: %d ms\n"},
    {kMinimumY, &TOPOSDeviceRec::min_y, "TOPOS: minimum y position expected",
     "%s TOVAN POS minimum y position: %d ms\n"},
};

// A beep value travels in the console tone request as 16 bits: on a type-1
// panel a negative value takes the profile's default and a larger one is
// limited to 0xFFFF; other panel types store it as it is.
void read_tone(LexPtr val, TOPOSDeviceRec &rec, int TOPOSDeviceRec::*field, const char *error,
               const char *verbose) {
    int value = 0;
    if (!read_number(val, error, value))
        return;
    if (rec.panel_type == 1) {
        if (value < 0)
            value = profile_for(1)->*field;
        value = std::min(value, 0xFFFF);
    }
    rec.*field = value;
    if (xf86Verbose)
        ErrorF(verbose, kMarker, rec.*field);
}

// Reads the value of one keyword of the table into the record, the local
// device or the module's debug level, and reports it when verbose. Answers
// true when it copied a panel profile over the record.
bool handle_keyword(int token, LocalDevicePtr local, TOPOSDeviceRec &rec, LexPtr val) {
    for (const NumberKeyword &k : kNumberKeywords) {
        if (k.token != token)
            continue;
        if (!read_number(val, k.error, rec.*k.field))
            return false;
        if (xf86Verbose)
            ErrorF(k.verbose, kMarker, rec.*k.field);
        return false;
    }

    int value = 0;
    switch (token) {
        case kPort: {
            char *port = nullptr;
            if (!read_text(val, "TOPOS: input port expected", port))
                return false;
            rec.port = port;
            if (xf86Verbose)
                ErrorF("%s TOVAN POS input port: %s\n", kMarker, rec.port);
            return false;
        }
        case kDeviceName:
            if (!read_text(val, "TOPOS: device name expected", local->name))
                return false;
            if (xf86Verbose)
                ErrorF("%s TOVAN POS X device name: %s\n", kMarker, local->name);
            return false;
        case kDebugLevel:
            if (!read_number(val, "TOPOS: driver debug level expected", debug_level))
                return false;
            if (xf86Verbose)
                ErrorF("%s TOVAN POS debug level sets to %d\n", kMarker, debug_level);
            return false;
        case kHistorySize:
            if (!read_number(val, "TOPOS: motion history size expected", local->history_size))
                return false;
            if (xf86Verbose)
                ErrorF("%s TOVAN POS motion history size is %d\n", kMarker, local->history_size);
            return false;
        case kAlwaysCore:
            xf86AlwaysCore(local, TRUE);
            if (xf86Verbose)
                ErrorF("%s TOVAN POS device will always stays core pointer\n", kMarker);
            return false;
        case kSwapXY:
            rec.swap_xy = 1;
            if (xf86Verbose)
                ErrorF("%s TOVAN POS device will work with X and Y axes swapped\n", kMarker);
            return false;
        case kEmulationMode:
            if (!read_number(val, "TOPOS: emulation mode number expected", rec.emulation_mode))
                return false;
            ErrorF("%s TOVAN POS device will mouse emulation mode at %d\n", kMarker,
                   rec.emulation_mode);
            return false;
        case kPanelType:
            if (!read_number(val, "TOPOS: invalid touchpanel type", value))
                return false;
            // The profile replaces the whole record; any other type changes
            // nothing.
            {
                const bool copied = apply_profile(rec, value);
                if (xf86Verbose)
                    ErrorF("%s TOVAN POS device is type %d\n", kMarker, rec.panel_type);
                return copied;
            }
        case kInterval:
            if (!read_number(val, "TOPOS: interval time expected", value))
                return false;
            rec.interval = value < 0 ? 0 : (value > 31 ? 31 : value);
            if (xf86Verbose)
                ErrorF("%s TOVAN POS device will interval time at %d\n", kMarker, rec.interval);
            return false;
        case kBeepFrequency:
            read_tone(val, rec, &TOPOSDeviceRec::beep_frequency, "TOPOS: beep frequency expected",
                      "%s TOVAN POS device will beep frequency at %d\n");
            return false;
        case kBeepLength:
            read_tone(val, rec, &TOPOSDeviceRec::beep_length, "TOPOS: beep lengtyh expected",
                      "%s TOVAN POS device will beep length at %d\n");
            return false;
        case kBeep:
            if (!read_number(val, "TOPOS: beep status expected", rec.beep))
                return false;
            if (xf86Verbose)
                ErrorF("%s TOVAN POS device will beep status %s", kMarker, rec.beep ? "On" : "Off");
            return false;
        default: return false;
    }
}

// Whether a keyword sets a field of the record that a profile replaces.
bool profile_field(int token) {
    switch (token) {
        case kDeviceName:
        case kDebugLevel:
        case kHistorySize:
        case kAlwaysCore:
        case kPanelType: return false;
        default: return true;
    }
}

const char *keyword_name(int token) {
    for (const SymTabRec *k = TOPOSKeywords; k->token != -1; ++k)
        if (k->token == token)
            return k->name;
    return "";
}

}  // namespace

int xf86TOPOSConfig(LocalDevicePtr *array, int index, int, LexPtr val) {
    LocalDevicePtr local = array != nullptr ? array[index] : nullptr;
    TOPOSDeviceRec *rec = record_of(local);
    if (rec == nullptr || val == nullptr)
        return 1;
    if (debug_level >= 0)
        ErrorF("TOPOS: entering xf86TOPOSConfig\n");

    // Keywords whose values a later PanelType wipes out, by their names.
    std::string wiped;
    for (;;) {
        const int token = xf86GetToken(TOPOSKeywords);
        if (token == ENDSUBSECTION)
            break;
        if (token == EOF_TOKEN) {
            FatalError("Unexpected EOF (missing EndSubSection)");
            return 1;  // a host that returns from FatalError gets a failure
        }
        if (token < kPort || token > kBeep) {
            config_error("TOVAN POS subsection keyword expected", kKeywordExpected);
            continue;
        }
        if (handle_keyword(token, local, *rec, val) && !wiped.empty()) {
            ErrorF(
                "TOPOS: warning: PanelType replaces the %s set before it; "
                "write PanelType first\n",
                wiped.c_str());
            wiped.clear();
        } else if (profile_field(token) && wiped.find(keyword_name(token)) == std::string::npos) {
            wiped += (wiped.empty() ? "" : ", ") + std::string(keyword_name(token));
        }
    }

    // Mirrored or empty axes are valid (the type-0 profile has both); they
    // are only reported.
    if (std::int64_t{rec->max_x} - rec->min_x < 1)
        ErrorF("%s TOVANPOS: reverse x mode\n", kMarker);
    if (std::int64_t{rec->max_y} - rec->min_y < 1)
        ErrorF("%s TOVANPOS: reverse y mode\n", kMarker);
    if (debug_level > 1)
        ErrorF("xf86TOPOSConfig port name=%s\n", rec->port);
    return Success;
}

}  // namespace topos
