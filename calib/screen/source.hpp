// Where the on-screen mode learns the raw positions of touches, with the
// panel in use and its port left to the driver that holds it, and where it
// puts the result: the X.Org driver through its device properties, or
// tovanposd through its calibration channel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "calibration.hpp"
#include "output.hpp"

namespace tovan::calib {

class Source {
public:
    virtual ~Source() = default;

    // The descriptor the window's loop watches for the touches.
    virtual int fd() const = 0;
    // Reads what is waiting and adds the raw position of each touch that
    // ended (a button released) to `lifts`. False, with why, when the
    // source is gone.
    virtual bool read(std::vector<RawPoint> &lifts, std::string &why) = 0;
    // Puts the calibration into force. False, with why, when it was not.
    virtual bool apply(const Calibration &calibration, std::string &why) = 0;
    // Leaves the calibration in force as it was before this source was
    // opened; calling it again does nothing.
    virtual void restore() = 0;

    // The panel, and who drives it ("the X.Org driver", "tovanposd").
    virtual const Panel &panel() const = 0;
    virtual const char *host() const = 0;
};

// The X.Org driver's panel on the display `display` (nullptr: $DISPLAY),
// named `device` (nullptr: the only one), set to the panel's whole range
// while it measures. nullptr when there is none; `why` then says what was
// found instead, or is empty when the display has no tovanpos device at all.
std::unique_ptr<Source> open_xorg(const char *display, const char *device, std::string &why);

// The panel `device` (nullptr: the only one) of the tovanposd that listens
// at `socket`, measured: its events go to this source alone. nullptr, with
// why, when there is none.
std::unique_ptr<Source> open_tovanposd(const std::string &socket, const char *device,
                                       std::string &why);

}  // namespace tovan::calib
