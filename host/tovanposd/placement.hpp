// Where a position that the module's conversion made lands.
#pragma once

#include "xf86host.h"

namespace tovan::daemon {

struct Placement {
    int screen = 0;
    int x = 0, y = 0;
    bool operator==(const Placement &) const = default;
};

// On the screen the conversion named (the first when it named none that
// exists), and within it, as an X server keeps its own devices: a position
// past an edge stops at the edge. XTEST's coordinates are 16 bits wide and
// would wrap; a kernel axis has its range.
Placement place(const ScreenInfo &screens, int named, int x, int y);

}  // namespace tovan::daemon
