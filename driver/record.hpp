// The per-panel device record, the two panel profiles and the module-wide
// debug level.
#pragma once

#include <cstdint>

namespace topos {

// The private record of one panel, hung from its local device. A profile is
// a whole record image, copied over the record whole; the unnamed members
// belong to the image and mean nothing.
struct TOPOSDeviceRec {
    const char *port;    // path of the serial device
    int min_x;           // raw x at the left screen edge
    int min_y;           // raw y reference of the vertical mapping
    int max_x;           // raw x at the right screen edge
    int max_y;           // second raw y reference
    int reserved6;       // 24 in both profiles
    int untouch_delay;   // ms, configured and reported only
    int report_delay;    // ms, configured and reported only
    int interval;        // 0..31, detection interval code of a type-1 panel
    int beep;            // click at each type-1 press
    int beep_frequency;  // console tone value, low 16 bits used
    int beep_length;     // ms, tone length and pause, low 16 bits used
    int screen_no;       // screen the panel maps onto
    int screen_width;    // filled in at init
    int screen_height;   // filled in at init
    int reserved16;
    int swap_xy;  // exchange the raw axes before mapping
    int reserved18;
    int emulation_mode;    // configured and reported only
    int press_count;       // type 0: touch reports since the last release
    int panel_type;        // 0 ASCII reports, 1 binary reports with commands
    std::uint8_t *packet;  // packet buffer, allocated at init
    char *dori;            // button-mode bridge mapping, or nullptr
    int button;            // button of the type-1 press in progress, else 1
    int reserved25;
    int reserved26;

    bool operator==(const TOPOSDeviceRec &) const = default;
};
using TOPOSDevicePtr = TOPOSDeviceRec *;

// Size of the packet buffer allocated at init.
inline constexpr unsigned long kPacketBufferSize = 20;

// The profile of a panel type, or nullptr for a type that has none.
const TOPOSDeviceRec *profile_for(int panel_type);

// Copies the profile of `panel_type` over the whole record. Answers false,
// leaving the record untouched, when the type has no profile.
bool apply_profile(TOPOSDeviceRec &rec, int panel_type);

// The module-wide debug level, set by the keyword `debuglevel`; every trace
// has a fixed threshold on it.
extern int debug_level;

}  // namespace topos
