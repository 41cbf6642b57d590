#pragma once
// One window with every settings control over scratch values and no host
// model (zorvik app --control-gallery).
#include <filesystem>
#include <optional>
#include <string>

namespace Kaldrevian::Interface {

struct ControlGalleryOptions {
    std::optional<std::filesystem::path> screenshot; // saved once the first frame is a second old
    std::optional<double> quitAfter;
    std::string urlOpener;
};
// Runs the window until it is closed (or quitAfter); the application must be started.
int runControlGallery(const ControlGalleryOptions& options);

} // namespace Kaldrevian::Interface
