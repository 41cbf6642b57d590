#pragma once
// Where the remote picture lies in a view: the one rule that both the
// drawing and the mapping of view points to the remote screen use, so a
// point over the picture is the remote point drawn under it.
#include "Platform/XInput/ViewInput.h"
#include <algorithm>

namespace Platform::XInput {

// The largest rectangle of the aspect (width / height) inside the box,
// centred in it; empty for an empty box or no aspect.
inline ViewRect fittedPicture(const ViewRect& box, double aspect) {
    if (!(aspect > 0) || box.width <= 0 || box.height <= 0) return ViewRect{box.x + std::max(box.width, 0.0) / 2,
                                                                            box.y + std::max(box.height, 0.0) / 2, 0, 0};
    const double width = std::min(box.width, box.height * aspect);
    const double height = width / aspect;
    return ViewRect{box.x + (box.width - width) / 2, box.y + (box.height - height) / 2, width, height};
}

} // namespace Platform::XInput
