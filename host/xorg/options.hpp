// The Options of an X.Org InputDevice section as the body of a "tovanpos"
// subsection: the driver reads both in its one configuration syntax.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace tovan::xorg {

struct Option {
    const char *name;
    const char *value;  // nullptr: the Option is written without a value
};

struct Subsection {
    // The keywords with their values, one a line, up to EndSubSection.
    std::string text;
    // Log lines: one for each Option whose value was refused (that Option
    // alone is left out), then one naming the Options nobody takes.
    std::vector<std::string> messages;
};

// Each Option of the driver becomes one keyword with one value of its kind:
// a number, a text, or a flag that is on or off. `identifier` names the
// device when no DeviceName Option does.
Subsection subsection_of(const std::string &identifier, std::span<const Option> options);

}  // namespace tovan::xorg
