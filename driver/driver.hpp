// The driver's callbacks and entry points, as the host reaches them through
// the local device's slots and the device association.
#pragma once

#include <cstdint>

#include "record.hpp"
#include "xf86host.h"

namespace topos {

// The configuration keywords of a "tovanpos" subsection.
extern const SymTabRec TOPOSKeywords[];

// Configuration callback: reads the subsection up to EndSubSection.
int xf86TOPOSConfig(LocalDevicePtr *array, int index, int size, LexPtr val);

// Device control: DEVICE_INIT, DEVICE_ON, DEVICE_OFF, DEVICE_CLOSE. The
// switch-on of a type-1 panel sends it its commands, and waits through the
// host where the host keeps the time (xf86WaitForDevice).
int xf86TOPOSControl(DeviceIntPtr dev, int mode);

// Reads at most one report from the panel and posts its events.
void ReadInput(LocalDevicePtr local);

// Maps the two raw valuators onto the screen.
Bool TOPOSConvert(LocalDevicePtr local, int first, int num, int v0, int v1, int v2, int v3, int v4,
                  int v5, int *x, int *y);

// The pure mapping behind TOPOSConvert. Writes x, then y; answers false
// (leaving both untouched) for a degenerate calibration, and false after
// writing x only for a panel type with no vertical mapping.
bool convert_point(const TOPOSDeviceRec &rec, int v0, int v1, int &x, int &y);

// Allocates a local device with a fresh type-1 record; nullptr when memory
// runs out.
LocalDevicePtr xf86TOPOSAllocate();

// The record of a local device, or nullptr.
inline TOPOSDeviceRec *record_of(LocalDevicePtr local) {
    return local != nullptr ? static_cast<TOPOSDeviceRec *>(local->private_data) : nullptr;
}

}  // namespace topos
