/*
 * Turns a Calibration and its Panel into the text each host takes: a tovanposd XF86Config
 * subsection, an X.Org InputDevice file and two xinput commands, which every_host joins in that
 * order under comments. Numbers are written in decimal through number(). The name and port go in
 * double quotes through quoted() for both configuration syntaxes. For xinput, the name goes
 * through sh_word() so that a shell reads it as one word.
 */
#include "output.hpp"

namespace tovan::calib {

namespace {

std::string number(int value) {
    return std::to_string(value);
}

// A text in the double quotes of both configuration syntaxes.
std::string quoted(const std::string &text) {
    return "\"" + text + "\"";
}

// An argument for sh: in single quotes, a single quote closed and escaped.
std::string sh_word(const std::string &text) {
    // For the text it's, this gives 'it'\''s': the open quote ends, an escaped quote follows, and
    // a new quote opens for the rest.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string xf86config_block(const Calibration &c, const Panel &panel) {
    // PanelType 1 is written straight after the subsection opens, so that it replaces nothing this
    // block sets after it.
    std::string out = "Section \"Xinput\"\n    SubSection \"tovanpos\"\n        PanelType 1\n";
    // A std::string compared with a const char pointer compares contents, so a port spelled as the
    // default is left out and the host's own default applies.
    if (panel.port != kDefaultPort)
        out += "        Port " + quoted(panel.port) + "\n";
    out += "        DeviceName " + quoted(panel.name) + "\n";
    out += "        MinimumXPosition " + number(c.min_x) + "\n";
    out += "        MinimumYPosition " + number(c.min_y) + "\n";
    out += "        MaximumXPosition " + number(c.max_x) + "\n";
    out += "        MaximumYPosition " + number(c.max_y) + "\n";
    // SwapXY takes no value here: present means swapped, and absent means not.
    if (c.swap_xy)
        out += "        SwapXY\n";
    out += "        AlwaysCore\n    EndSubSection\nEndSection\n";
    return out;
}

std::string xorg_file(const Calibration &c, const Panel &panel) {
    const auto option = [](const char *name, const std::string &value) {
        return std::string("    Option \"") + name + "\" " + quoted(value) + "\n";
    };
    // Unlike the XF86Config block, this file always writes the port as Device and always writes
    // SwapXY, as on or off.
    return "Section \"InputDevice\"\n    Identifier " + quoted(panel.name) +
           "\n    Driver \"tovanpos\"\n" + option("AutoServerLayout", "on") +
           option("Device", panel.port) + option("PanelType", "1") +
           option("MinimumXPosition", number(c.min_x)) +
           option("MinimumYPosition", number(c.min_y)) +
           option("MaximumXPosition", number(c.max_x)) +
           option("MaximumYPosition", number(c.max_y)) +
           option("SwapXY", c.swap_xy ? "on" : "off") + "EndSection\n";
}

std::string xinput_commands(const Calibration &c, const Panel &panel) {
    const std::string device = sh_word(panel.name);
    // The property takes the bounds as min_x, max_x, min_y, max_y, while both configuration texts
    // give both minimums before both maximums.
    return "xinput set-prop " + device + " 'TOVAN POS Axis Calibration' " + number(c.min_x) + " " +
           number(c.max_x) + " " + number(c.min_y) + " " + number(c.max_y) + "\n" +
           "xinput set-prop " + device + " 'TOVAN POS Swap Axes' " + (c.swap_xy ? "1" : "0") + "\n";
}

std::string every_host(const Calibration &c, const Panel &panel) {
    return "# tovanposd: the subsection in its XF86Config\n" + xf86config_block(c, panel) +
           "\n# X.Org: the file " + kXorgFile + "\n" + xorg_file(c, panel) +
           "\n# X.Org, at once and until it restarts:\n" + xinput_commands(c, panel);
}

}  // namespace tovan::calib
