/*
 * Tests how the driver reads a configuration subsection: each test passes subsection text to the
 * fixture's configure, then checks the stored record, the host log and any reported config errors.
 * The test binary defines its own strdup, so a test can make the driver's copies of text values
 * fail. Tests that check several cases call SetUp again before each case, because one fixture
 * object is reused. Each case must end with EndSubSection; without it the read is fatal.
 */
#include <cstdlib>
#include <cstring>
#include <functional>

#include "driver_fixture.hpp"

using namespace topos;
using tovan::CallKind;

namespace {

// Lets a test make the C library's strdup fail; the driver's copies of
// configured texts are made with it.
bool fail_strdup = false;

}  // namespace

// A definition with C linkage in the test binary takes the place of the C library's strdup. It
// returns null while fail_strdup is set, and also when malloc fails. Otherwise it returns a
// malloc'd copy, which the caller releases with free.
extern "C" char *strdup(const char *s) {
    if (fail_strdup)
        return nullptr;
    // The count includes the terminating zero, so "/dev/ttyUSB0" (12 characters) gives n = 13, and
    // memcpy copies the terminator too.
    const std::size_t n = std::strlen(s) + 1;
    auto *copy = static_cast<char *>(std::malloc(n));
    if (copy != nullptr)
        std::memcpy(copy, s, n);
    return copy;
}

namespace {

// Every configure call that logs starts with this line, so each expected log below is this text
// followed by whatever the keywords add.
constexpr const char *kEntry = "TOPOS: entering xf86TOPOSConfig\n";

class Config : public DriverTest {};

}  // namespace

// A subsection holding nothing but EndSubSection leaves the record exactly as profile_for(1)
// describes it. It also makes no host call beyond the entry line.
TEST_F(Config, EndOnlyLeavesTheAllocatedRecord) {
    EXPECT_EQ(configure("EndSubSection"), 0);
    EXPECT_EQ(rec(), *profile_for(1));
    EXPECT_EQ(host.take_log(), kEntry);
    host.expect_no_more_calls();
}

// Each keyword stores its value and reports it only when xf86Verbose is set;
// emulationmode reports always.
TEST_F(Config, EveryKeywordStoresAndReports) {
    using Get = std::function<int()>;
    // get reads the value back after configuring. always marks a message that appears even when
    // xf86Verbose is 0.
    struct Case {
        const char *config;
        Get get;
        int want;
        const char *message;
        bool always = false;
    };
    // Some cases show limits and parsing rules. Interval is held to 0..31, so -5 becomes 0 and 40
    // becomes 31. BeepFrequency -1 falls back to 1000, and values above 65535 are cut to 65535.
    // PanelType 2 keeps type 1. 0x5A is read as hex and stored as 90. Keywords match in any letter
    // case. Both Beep messages lack a line end.
    const Case cases[] = {
        {"ScreenNo 2", [this] { return rec().screen_no; }, 2,
         "(**) TOVAN POS associated screen: 2\n"},
        {"untouchdelay 7", [this] { return rec().untouch_delay; }, 7,
         "(**) TOVAN POS untouch delay: 7 ms\n"},
        {"ReportDelay 3", [this] { return rec().report_delay; }, 3,
         "(**) TOVAN POS report delay: 3 ms\n"},
        {"MaximumXPosition 4000", [this] { return rec().max_x; }, 4000,
         "(**) TOVAN POS maximum x position: 4000 ms\n"},
        {"MAXIMUMYPOSITION 3900", [this] { return rec().max_y; }, 3900,
         "(**) TOVAN POS maximum y position: 3900\n"},
        {"MinimumXPosition 100", [this] { return rec().min_x; }, 100,
         "(**) TOVAN POS minimum x position: 100 ms\n"},
        {"MinimumYPosition 0x5A", [this] { return rec().min_y; }, 90,
         "(**) TOVAN POS minimum y position: 90 ms\n"},
        {"DebugLevel 1", [] { return debug_level; }, 1, "(**) TOVAN POS debug level sets to 1\n"},
        {"HistorySize 50", [this] { return local->history_size; }, 50,
         "(**) TOVAN POS motion history size is 50\n"},
        {"AlwaysCore", [this] { return local->always_core; }, 1,
         "(**) TOVAN POS device will always stays core pointer\n"},
        {"SwapXY", [this] { return rec().swap_xy; }, 1,
         "(**) TOVAN POS device will work with X and Y axes swapped\n"},
        {"EmulationMode 3", [this] { return rec().emulation_mode; }, 3,
         "(**) TOVAN POS device will mouse emulation mode at 3\n", true},
        {"PanelType 1", [this] { return rec().panel_type; }, 1,
         "(**) TOVAN POS device is type 1\n"},
        {"PanelType 2", [this] { return rec().panel_type; }, 1,
         "(**) TOVAN POS device is type 1\n"},
        {"Interval 7", [this] { return rec().interval; }, 7,
         "(**) TOVAN POS device will interval time at 7\n"},
        {"Interval -5", [this] { return rec().interval; }, 0,
         "(**) TOVAN POS device will interval time at 0\n"},
        {"Interval 40", [this] { return rec().interval; }, 31,
         "(**) TOVAN POS device will interval time at 31\n"},
        {"BeepFrequency 2000", [this] { return rec().beep_frequency; }, 2000,
         "(**) TOVAN POS device will beep frequency at 2000\n"},
        {"BeepFrequency -1", [this] { return rec().beep_frequency; }, 1000,
         "(**) TOVAN POS device will beep frequency at 1000\n"},
        {"BeepFrequency 70000", [this] { return rec().beep_frequency; }, 65535,
         "(**) TOVAN POS device will beep frequency at 65535\n"},
        {"BeepLength -1", [this] { return rec().beep_length; }, 100,
         "(**) TOVAN POS device will beep length at 100\n"},
        {"BeepLength 70000", [this] { return rec().beep_length; }, 65535,
         "(**) TOVAN POS device will beep length at 65535\n"},
        {"BeepLength 65535", [this] { return rec().beep_length; }, 65535,
         "(**) TOVAN POS device will beep length at 65535\n"},
        {"Beep 0", [this] { return rec().beep; }, 0, "(**) TOVAN POS device will beep status Off"},
        {"Beep 2", [this] { return rec().beep; }, 2, "(**) TOVAN POS device will beep status On"},
    };
    for (const Case &c : cases) {
        for (int verbose : {0, 1}) {
            SCOPED_TRACE(std::string(c.config) + (verbose ? " verbose" : " quiet"));
            // Resets the fixture so that each keyword and verbosity pair starts from a fresh
            // record and an empty call list.
            SetUp();
            xf86Verbose = verbose;
            ASSERT_EQ(configure(std::string(c.config) + "\nEndSubSection"), 0);
            EXPECT_EQ(c.get(), c.want);
            EXPECT_EQ(host.take_log(),
                      std::string(kEntry) + (verbose || c.always ? c.message : ""));
            // Removes any AlwaysCore calls so that expect_no_more_calls judges only the remaining
            // calls.
            host.drop(CallKind::AlwaysCore);
            host.expect_no_more_calls();
        }
    }
}

// Both text values are stored as copies made with strdup. With xf86Verbose set, each one is
// reported in the order it was read.
TEST_F(Config, TextKeywordsKeepACopy) {
    xf86Verbose = 1;
    ASSERT_EQ(configure("Port \"/dev/ttyUSB0\"\nDeviceName \"touchpanel\"\nEndSubSection"), 0);
    EXPECT_STREQ(rec().port, "/dev/ttyUSB0");
    EXPECT_STREQ(local->name, "touchpanel");
    EXPECT_EQ(host.take_log(), std::string(kEntry) +
                                   "(**) TOVAN POS input port: /dev/ttyUSB0\n"
                                   "(**) TOVAN POS X device name: touchpanel\n");
    host.expect_no_more_calls();
}

TEST_F(Config, PanelTypeReplacesTheWholeRecord) {
    // PanelType 0 comes after other settings and resets the whole record to the type-0 profile;
    // only the keywords after it (Interval, BeepFrequency, BeepLength) change that profile. The
    // warning names only the record fields written before PanelType. The reverse notices come from
    // the type-0 profile's own bounds, since no keyword here sets them.
    ASSERT_EQ(configure("Port \"/dev/ttyUSB0\" MinimumXPosition 5 BeepFrequency 9 SwapXY\n"
                        "DeviceName \"panel\" HistorySize 9\n"
                        "PanelType 0\n"
                        "Interval 3 BeepFrequency -1 BeepLength 70000\n"
                        "EndSubSection"),
              0);
    TOPOSDeviceRec want = *profile_for(0);
    want.interval = 3;
    want.beep_frequency = -1;  // no type-1 default or limit after type 0
    want.beep_length = 70000;
    EXPECT_EQ(rec(), want);
    // What lives outside the record stays.
    EXPECT_STREQ(local->name, "panel");
    EXPECT_EQ(local->history_size, 9);
    // The values it wiped out are named, those outside the record not.
    EXPECT_EQ(host.take_log(), std::string(kEntry) +
                                   "TOPOS: warning: PanelType replaces the port, minimumxposition, "
                                   "beepfrequency, swapxy set before it; write PanelType first\n"
                                   "(**) TOVANPOS: reverse x mode\n"
                                   "(**) TOVANPOS: reverse y mode\n");

    SetUp();
    // After PanelType 1 the earlier Port is lost, and the type-1 profile's port /dev/ttyS3 takes
    // its place.
    ASSERT_EQ(configure("Port \"/dev/ttyUSB0\" PanelType 1 EndSubSection"), 0);
    EXPECT_STREQ(rec().port, "/dev/ttyS3");
    EXPECT_NE(host.take_log().find("PanelType replaces the port set before it"), std::string::npos);

    // Another type copies nothing, and wipes nothing out.
    SetUp();
    // An unknown type leaves the record untouched, so settings made earlier survive and the type
    // stays 1.
    ASSERT_EQ(configure("Interval 3 SwapXY PanelType 2 EndSubSection"), 0);
    TOPOSDeviceRec kept = *profile_for(1);
    kept.interval = 3;
    kept.swap_xy = 1;
    EXPECT_EQ(rec(), kept);
    EXPECT_EQ(host.take_log(), kEntry);

    // Written first, as tovancal writes it: no warning.
    SetUp();
    // Keywords that follow PanelType only change the new record, so no warning is logged.
    ASSERT_EQ(configure("DeviceName \"p\" PanelType 1 Port \"/dev/ttyUSB0\" EndSubSection"), 0);
    EXPECT_EQ(host.take_log(), kEntry);
}

TEST_F(Config, ReverseNoticesAndClosingTrace) {
    struct Case {
        const char *config;
        std::string log;
    };
    // Equal bounds (100 and 100) count as reversed, and the full int range does not. Only
    // DebugLevel 2 adds the closing trace with the port name; level 1 does not.
    const Case cases[] = {
        {"MinimumXPosition 100 MaximumXPosition 100",
         std::string(kEntry) + "(**) TOVANPOS: reverse x mode\n"},
        {"MinimumYPosition 5000", std::string(kEntry) + "(**) TOVANPOS: reverse y mode\n"},
        {"MinimumXPosition -2147483648 MaximumXPosition 2147483647", kEntry},
        {"DebugLevel 2", std::string(kEntry) + "xf86TOPOSConfig port name=/dev/ttyS3\n"},
        {"DebugLevel 1", kEntry},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        SetUp();
        ASSERT_EQ(configure(std::string(c.config) + " EndSubSection"), 0);
        EXPECT_EQ(host.take_log(), c.log);
    }
}

// debug_level is global and outlives the call. At -1 the next configure logs nothing, not even the
// entry line.
TEST_F(Config, NegativeDebugLevelSilencesLaterSubsections) {
    ASSERT_EQ(configure("DebugLevel -1 EndSubSection"), 0);
    EXPECT_EQ(host.take_log(), kEntry);
    ASSERT_EQ(configure("EndSubSection"), 0);
    EXPECT_EQ(host.take_log(), "");
}

// The Beep message has no newline, so the Interval message that follows runs on the same log line.
TEST_F(Config, BeepMessageHasNoLineEnd) {
    xf86Verbose = 1;
    ASSERT_EQ(configure("Beep 1 Interval 5 EndSubSection"), 0);
    EXPECT_EQ(host.take_log(), std::string(kEntry) +
                                   "(**) TOVAN POS device will beep status On"
                                   "(**) TOVAN POS device will interval time at 5\n");
}

// What the messages tell was expected.
constexpr const char *kNumber =
    " (a whole number from -2147483648 to 2147483647, such as 225 or 0xE1)";
// These hints are added to each keyword's own message to say what kind of value was expected.
constexpr const char *kText = " (a text in double quotes)";

// A value of the wrong kind is reported with the keyword's message and what
// was expected, never stored, and the next keyword is read as usual.
TEST_F(Config, WrongKindValues) {
    struct Case {
        const char *keyword;
        const char *message;
    };
    const Case text_keywords[] = {
        {"Port", "TOPOS: input port expected"},
        {"DeviceName", "TOPOS: device name expected"},
    };
    const Case number_keywords[] = {
        {"ScreenNo", "TOPOS: screen number expected"},
        {"UntouchDelay", "TOPOS: untouch delay expected"},
        {"ReportDelay", "TOPOS: report delay expected"},
        {"MaximumXPosition", "TOPOS: maximum x position expected"},
        {"MaximumYPosition", "TOPOS: maximum y position expected"},
        {"MinimumXPosition", "TOPOS: minimum x position expected"},
        {"MinimumYPosition", "TOPOS: minimum y position expected"},
        {"DebugLevel", "TOPOS: driver debug level expected"},
        {"HistorySize", "TOPOS: motion history size expected"},
        {"EmulationMode", "TOPOS: emulation mode number expected"},
        {"PanelType", "TOPOS: invalid touchpanel type"},
        {"Interval", "TOPOS: interval time expected"},
        {"BeepFrequency", "TOPOS: beep frequency expected"},
        {"BeepLength", "TOPOS: beep lengtyh expected"},
        {"Beep", "TOPOS: beep status expected"},
    };
    auto check = [&](const Case &c, const char *value, const char *expected) {
        SCOPED_TRACE(std::string(c.keyword) + " " + value);
        SetUp();
        xf86Verbose = 1;
        const std::string config = std::string(c.keyword) + " " + value + "\nSwapXY\nEndSubSection";
        ASSERT_EQ(configure(config), 0);
        EXPECT_EQ(host.take(CallKind::ConfigError), std::vector<std::string>{tovan::config_error(
                                                        std::string(c.message) + expected, 1)});
        TOPOSDeviceRec want = *profile_for(1);
        want.swap_xy = 1;
        EXPECT_EQ(rec(), want);
        EXPECT_STREQ(local->name, "TOUCHSCREEN");
        EXPECT_EQ(local->history_size, 0);
        EXPECT_EQ(debug_level, 0);
        EXPECT_EQ(
            host.take_log(),
            std::string(kEntry) + "(**) TOVAN POS device will work with X and Y axes swapped\n");
        host.expect_no_more_calls();
    };
    for (const Case &c : text_keywords) {
        check(c, "5", kText);
        check(c, "word", kText);
    }
    // A quoted "12" is text, a bare word is no number, and 99999999999 lies outside int's range;
    // all three are refused.
    for (const Case &c : number_keywords) {
        check(c, "\"12\"", kNumber);
        check(c, "abc", kNumber);
        check(c, "99999999999", kNumber);
    }
}

TEST_F(Config, UnknownWordsWhereAKeywordBelongs) {
    ASSERT_EQ(configure("Bogus\n42 \"text\"\nInterval 3\nEndSubSection"), 0);
    const std::string expected =
        "TOVAN POS subsection keyword expected (a keyword of tovanpos(4), such as PanelType, "
        "Port or MinimumXPosition, or EndSubSection)";
    EXPECT_EQ(host.take(CallKind::ConfigError),
              (std::vector<std::string>{tovan::config_error(expected, 1),
                                        tovan::config_error(expected, 2),
                                        tovan::config_error(expected, 2)}));
    EXPECT_EQ(rec().interval, 3);
}

TEST_F(Config, EndOfFileIsFatal) {
    // When the text ends before EndSubSection, configure returns nonzero and reports one fatal
    // message. At the default verbosity only the entry line is logged.
    EXPECT_NE(configure("Port \"/dev/ttyS0\"\nInterval 3\n"), 0);
    EXPECT_EQ(host.take(CallKind::Fatal),
              std::vector<std::string>{tovan::fatal("Unexpected EOF (missing EndSubSection)")});
    EXPECT_EQ(host.take_log(), kEntry);
    host.expect_no_more_calls();
}

// While strdup fails, both text keywords report an error, so there are two. The port keeps its
// earlier copy, and the name keeps the default TOUCHSCREEN. configure still returns 0.
TEST_F(Config, FailedCopyKeepsThePreviousText) {
    ASSERT_EQ(configure("Port \"/dev/ttyUSB0\" EndSubSection"), 0);
    fail_strdup = true;
    const int result = configure("Port \"/dev/ttyUSB1\" DeviceName \"x\" EndSubSection");
    // The flag is cleared before any ASSERT, so an assertion that ends the test early cannot leave
    // strdup failing for later tests.
    fail_strdup = false;
    ASSERT_EQ(result, 0);
    EXPECT_STREQ(rec().port, "/dev/ttyUSB0");
    EXPECT_STREQ(local->name, "TOUCHSCREEN");
    EXPECT_EQ(host.take(CallKind::ConfigError).size(), 2u);
}
