#include "record.hpp"

namespace topos {

int debug_level = 0;

namespace {

constexpr TOPOSDeviceRec kProfiles[] = {
    // Type 0: ASCII panel; its raw x and y fall from left to right and from
    // top to bottom, so both axes map mirrored.
    {.port = "/dev/ttyS3",
     .min_x = 1010,
     .min_y = 994,
     .max_x = 24,
     .max_y = 24,
     .reserved6 = 24,
     .untouch_delay = 5,
     .report_delay = 1,
     .interval = 0,
     .beep = 0,
     .beep_frequency = 0,
     .beep_length = 0,
     .screen_no = 0,
     .screen_width = -1,
     .screen_height = -1,
     .reserved16 = 0,
     .swap_xy = 0,
     .reserved18 = 0,
     .emulation_mode = 0,
     .press_count = 0,
     .panel_type = 0,
     .packet = nullptr,
     .dori = nullptr,
     .button = 1,
     .reserved25 = 0,
     .reserved26 = 0},
    // Type 1: binary panel over the full 12-bit range.
    {.port = "/dev/ttyS3",
     .min_x = 0,
     .min_y = 0,
     .max_x = 4095,
     .max_y = 4095,
     .reserved6 = 24,
     .untouch_delay = 5,
     .report_delay = 1,
     .interval = 20,
     .beep = 1,
     .beep_frequency = 1000,
     .beep_length = 100,
     .screen_no = 0,
     .screen_width = -1,
     .screen_height = -1,
     .reserved16 = 0,
     .swap_xy = 0,
     .reserved18 = 0,
     .emulation_mode = 0,
     .press_count = 0,
     .panel_type = 1,
     .packet = nullptr,
     .dori = nullptr,
     .button = 1,
     .reserved25 = 0,
     .reserved26 = 0},
};

}  // namespace

const TOPOSDeviceRec *profile_for(int panel_type) {
    if (panel_type == 0 || panel_type == 1)
        return &kProfiles[panel_type];
    return nullptr;
}

bool apply_profile(TOPOSDeviceRec &rec, int panel_type) {
    const TOPOSDeviceRec *profile = profile_for(panel_type);
    if (profile == nullptr)
        return false;
    rec = *profile;
    return true;
}

}  // namespace topos
