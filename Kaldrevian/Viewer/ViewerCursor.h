#pragma once
// The cursor the input view shows over the remote picture, free of any
// toolkit: the system arrow, or a picture the host drew. The view turns it
// into its toolkit's cursor.
#include "Kaldrevian/Protocol/SessionStatus.h"
#include "Platform/Image/PNGImage.h"
#include <memory>
#include <optional>

namespace Kaldrevian {

struct ViewerCursor {
    struct Picture {
        Platform::Image::PNGImage image; // RGBA as decoded
        double width = 0, height = 0;    // shown size in points
        double hotX = 0, hotY = 0;       // hot spot in points from the top left
    };
    // None: the system arrow. Shared so that a cursor kept is not rebuilt.
    std::shared_ptr<const Picture> picture;

    bool isArrow() const { return !picture; }
    static ViewerCursor arrow() { return {}; }
    // The host's cursor; the arrow when it has no picture or its PNG does not decode.
    static ViewerCursor from(const HostCursorAppearance& appearance);
    // The same cursor object (a rebuilt one differs).
    bool operator==(const ViewerCursor& other) const { return picture == other.picture; }
};

} // namespace Kaldrevian
