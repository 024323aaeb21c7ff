/*
 * Picks the named screen, or screen 0 when the index is out of range, and clamps into it: on
 * 800x600, (900, -5) lands at (799, 0).
 */
#include "placement.hpp"

#include <algorithm>

namespace tovan::daemon {

Placement place(const ScreenInfo &screens, int named, int x, int y) {
    const int screen = named >= 0 && named < screens.numScreens ? named : 0;
    if (const ScreenRec *size = screens.screens[screen]) {
        x = std::clamp(x, 0, std::max(0, size->width - 1));
        y = std::clamp(y, 0, std::max(0, size->height - 1));
    }
    return {screen, x, y};
}

}  // namespace tovan::daemon
