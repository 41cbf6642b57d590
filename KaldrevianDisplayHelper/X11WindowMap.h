#pragma once
// The window map of an X server: the window manager's client list when one
// runs, else the root's mapped top-level windows; each entry's element is
// its client window, moved through the window manager where it offers
// _NET_MOVERESIZE_WINDOW.
#include "KaldrevianDisplayHelper/WindowFitting.h"

#include <memory>

namespace KaldrevianDisplayHelper {

// Over its own connection to $DISPLAY; trusted() is false when it cannot be opened.
std::unique_ptr<WindowMap> openX11WindowMap();

} // namespace KaldrevianDisplayHelper
