// What tovancal prints for each host, ready to paste where it goes: the
// XF86Config subsection (tovanposd), the xorg.conf.d file (X.Org) and the
// xinput commands that set a running X.Org driver.
#pragma once

#include <string>

#include "calibration.hpp"

namespace tovan::calib {

// The panel a calibration is for: the device's name and its port.
struct Panel {
    std::string name = "touchpanel";
    std::string port = "/dev/ttyS3";
};

inline constexpr const char *kDefaultPort = "/dev/ttyS3";
inline constexpr const char *kXorgFile = "/etc/X11/xorg.conf.d/50-tovanpos.conf";

// Section "Xinput" with the subsection: PanelType first (it replaces every
// value before it), Port when it is not the default, SwapXY when set.
std::string xf86config_block(const Calibration &calibration, const Panel &panel);

// An xorg.conf.d file X.Org takes as it stands: one InputDevice section
// that adds itself to the layout in force.
std::string xorg_file(const Calibration &calibration, const Panel &panel);

// The xinput commands that put the calibration into the running driver.
std::string xinput_commands(const Calibration &calibration, const Panel &panel);

// All three, each under a comment that says where it goes.
std::string every_host(const Calibration &calibration, const Panel &panel);

}  // namespace tovan::calib
