#pragma once
#include "Kaldrevian/Encoding/ZorvikStreamVisualSearch.h"
#include "Kaldrevian/Protocol/Common.h"
#include <cstdint>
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

// One encoder preparation at a time: a result counts only while its revision
// is still the current one. Owned by the stream queue.
struct ZorvikStreamAsyncPreparation {
    std::uint64_t revision = 0;
};

// Holds the quality framework's probe and the context it would measure in.
// No visual context ever reaches it here, so it measures nothing.
class ZorvikStreamReconstructionProbe {
public:
    void setContext(std::optional<ZorvikStreamVisualContext> context) {
        std::lock_guard guard(mutex_);
        context_ = std::move(context);
    }
    std::optional<ZorvikStreamVisualContext> context() const {
        std::lock_guard guard(mutex_);
        return context_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<ZorvikStreamVisualContext> context_;
};

// The GPU reference scaler of the quality framework. There is none on this
// system: make() answers nothing (logged once), and the stream runs without one.
class ZorvikQualityImages {
public:
    static std::shared_ptr<ZorvikQualityImages> make();
};

} // namespace Kaldrevian
