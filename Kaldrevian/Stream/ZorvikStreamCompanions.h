#pragma once
#include "Kaldrevian/Encoding/ZorvikStreamVisualSearch.h"
#include "Kaldrevian/Protocol/Common.h"
#include "Platform/X11/ScreenCapture.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Kaldrevian {

// What the host applied for one fixed-video request.
struct ZorvikStreamFixedConfiguration {
    UUID requestID;
    bool fixed = false;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fps = 0;
    std::int64_t bitrate = 0;
    bool operator==(const ZorvikStreamFixedConfiguration&) const = default;
};


// The reference scaler: a BGRA picture scaled to a size and converted to
// full-range bi-planar BT.709 YUV ('444f' with fullChroma, else '420f'). make()
// gives one over the quality library's image object, or none when its worker
// cannot be set up.
class ZorvikQualityImages {
public:
    using Image = std::shared_ptr<const Platform::ScreenCapture::PixelBuffer>;
    virtual ~ZorvikQualityImages() = default;
    // The completion runs exactly once, on any thread, with none on failure.
    virtual void scaleImage(Image source, int width, int height, bool fullChroma, std::function<void(Image)> completion) = 0;
    static std::shared_ptr<ZorvikQualityImages> make();
};

} // namespace Kaldrevian
namespace ZorvikHEVCQuality {
class ZorvikHEVCQualityProbe;
}
namespace Kaldrevian {

// Holds the quality library's two objects and the context they would measure
// in. No visual context ever reaches it here, so it measures nothing.
class ZorvikStreamReconstructionProbe {
public:
    ZorvikStreamReconstructionProbe();

    void setContext(std::optional<ZorvikStreamVisualContext> context) {
        std::lock_guard guard(mutex_);
        if (context == context_) return; // an unchanged context restarts nothing
        context_ = std::move(context);
    }
    std::optional<ZorvikStreamVisualContext> context() const {
        std::lock_guard guard(mutex_);
        return context_;
    }
    std::shared_ptr<ZorvikQualityImages> copier() const {
        std::lock_guard guard(mutex_);
        return copier_;
    }
    std::shared_ptr<ZorvikHEVCQuality::ZorvikHEVCQualityProbe> native() const {
        std::lock_guard guard(mutex_);
        return native_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ZorvikQualityImages> copier_;
    std::shared_ptr<ZorvikHEVCQuality::ZorvikHEVCQualityProbe> native_;
    std::optional<ZorvikStreamVisualContext> context_;
};

} // namespace Kaldrevian
