// The Options of an X.Org InputDevice section, as the subsection text the
// driver reads and the lines the X.Org log gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.hpp"

using tovan::xorg::Option;
using tovan::xorg::subsection_of;

namespace {

// Ending shared by each message for a value that is not exactly one whole number; each case
// prefixes it with the option's name and value.
constexpr const char *kNumber = " is ignored: a whole number expected, such as 225 or 0xE1";

}  // namespace

TEST(XorgOptions, EachOptionIsOneValueOfItsKind) {
    // messages holds one line per refused option, plus a single warning naming every unknown name.
    struct Case {
        const char *name;
        std::vector<Option> options;
        std::string text;
        std::vector<std::string> messages;
    };
    // In the first case PanelType comes out first, Device becomes port with its value quoted, and
    // AlwaysCore on becomes a bare keyword. In the second, underscores, spaces and case in names
    // are ignored, a flag with no value counts as on, and Off becomes beep 0.
    const Case cases[] = {
        {"the calibration block, PanelType first",
         {{"DeviceName", "touchpanel"},
          {"MinimumXPosition", "225"},
          {"AlwaysCore", "on"},
          {"Device", "/dev/ttyUSB0"},
          {"PanelType", "0"}},
         "paneltype 0\ndevicename \"touchpanel\"\nminimumxposition 225\nalwayscore\n"
         "port \"/dev/ttyUSB0\"\nEndSubSection\n",
         {}},
        {"names as X.Org compares them",
         {{"maximum_x_position", "3000"}, {"Swap XY", nullptr}, {"BEEP", "Off"}},
         "maximumxposition 3000\nswapxy\nbeep 0\ndevicename \"panel\"\nEndSubSection\n",
         {}},
        {"more than one value is refused, the rest kept",
         {{"MinimumXPosition", "0 SwapXY"}, {"MaximumXPosition", "2048"}},
         "maximumxposition 2048\ndevicename \"panel\"\nEndSubSection\n",
         {std::string("tovanpos: Option \"MinimumXPosition\" \"0 SwapXY\"") + kNumber}},
        {"numbers",
         {{"MaximumYPosition", "2x7"},
          {"Interval", " 0x1F "},
          {"ScreenNo", ""},
          {"BeepLength", nullptr},
          {"MinimumYPosition", "99999999999"},
          {"Beep", "yes"},
          {"MinimumXPosition", "-5"}},
         "interval 31\nbeep 1\nminimumxposition -5\ndevicename \"panel\"\nEndSubSection\n",
         {std::string("tovanpos: Option \"MaximumYPosition\" \"2x7\"") + kNumber,
          std::string("tovanpos: Option \"ScreenNo\" \"\"") + kNumber,
          std::string("tovanpos: Option \"BeepLength\"") + kNumber,
          std::string("tovanpos: Option \"MinimumYPosition\" \"99999999999\"") + kNumber}},
        {"flags",
         {{"SwapXY", "maybe"}, {"AlwaysCore", "off"}, {"SwapXY", "TRUE"}},
         "swapxy\ndevicename \"panel\"\nEndSubSection\n",
         {"tovanpos: Option \"SwapXY\" \"maybe\" is ignored: on or off expected"}},
        {"texts",
         {{"Device", "/dev/tty\"S0"}, {"DeviceName", "two\nlines"}, {"Port", nullptr}},
         "devicename \"panel\"\nEndSubSection\n",
         {"tovanpos: Option \"Device\" \"/dev/tty\"S0\" is ignored: a text without double "
          "quotes or line breaks expected",
          "tovanpos: Option \"DeviceName\" \"two\nlines\" is ignored: a text without double "
          "quotes or line breaks expected",
          "tovanpos: Option \"Port\" is ignored: a text without double quotes or line breaks "
          "expected"}},
        {"Options of nobody, named in one warning; X.Org's own and the binding's are not",
         {{"Driver", "tovanpos"},
          {"Identifier", "panel"},
          {"MinimumXPositon", "225"},
          {"CorePointer", nullptr},
          {"SendCoreEvents", "on"},
          {"Floating", "off"},
          {"MinX", "5"},
          {"TransformationMatrix", "1 0 0 0 1 0 0 0 1"},
          {"AccelerationProfile", "-1"},
          {"_source", "server/udev"},
          {"InputThread", "on"},
          {"BridgeGroup", "users"}},
         "devicename \"panel\"\nEndSubSection\n",
         {"tovanpos: warning: Options unknown to this driver are ignored: \"MinimumXPositon\", "
          "\"MinX\""}},
    };
    // Numbers have surrounding spaces trimmed and hex written in decimal (0x1F gives interval 31).
    // Values too large for int, empty, missing or followed by another word are refused, and Beep
    // yes becomes 1. For flags, the last valid SwapXY wins and AlwaysCore off writes nothing.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every expected text ends in EndSubSection; when no valid DeviceName option is given, a
        // devicename line holding the first argument is added before it.
        const auto subsection = subsection_of("panel", c.options);
        EXPECT_EQ(subsection.text, c.text);
        // Unknown names are reported together in one warning, in the order given; X.Org's own
        // options and names starting with an underscore pass without a message.
        EXPECT_EQ(subsection.messages, c.messages);
    }
}
