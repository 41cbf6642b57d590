#pragma once
// This desktop's accessibility tree over AT-SPI.
#include "Platform/Accessibility/Element.h"

#include <memory>
#include <optional>
#include <string>

namespace Platform::Accessibility {

struct DesktopOptions {
    // The session bus that names the accessibility bus (org.a11y.Bus) and
    // holds its switch (org.a11y.Status). By default AT_SPI_BUS_ADDRESS, else
    // the session bus of DBUS_SESSION_BUS_ADDRESS, as every AT-SPI client looks.
    std::optional<std::string> sessionBus;
    // The X display whose active window names the frontmost application.
    std::optional<std::string> displayName;
};

// Opens a look at the desktop for one query. The process has one AT-SPI
// connection: queries are served one at a time, and the tree holds it until
// it goes. Blocks on the bus; never call it on the main actor.
std::unique_ptr<Tree> openDesktopTree(const DesktopOptions& options = {});

} // namespace Platform::Accessibility
