#include "Zorvik/ViewerFrames.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Image/PNGImage.h"

#include <algorithm>
#include <cstring>

namespace Zorvik {

using Platform::WebRTC::FrameFormat;

void FreezeCounter::add(std::uint64_t gapMS, bool still) {
    if (!recent_.empty()) {
        const double average = double(recentSum_) / double(recent_.size());
        if (double(gapMS) >= std::max(3 * average, average + 150)) {
            if (still) {
                ++stillCount_;
                stillMS_ += gapMS;
                // A rest of seconds in the average would hide the next real freeze.
                return;
            }
            ++count_;
            frozenMS_ += gapMS;
        }
    }
    recent_.push_back(gapMS);
    recentSum_ += gapMS;
    if (recent_.size() > 30) {
        recentSum_ -= recent_.front();
        recent_.pop_front();
    }
}

void ViewerFrames::deliver(const Platform::WebRTC::VideoFrameView& frame) {
    const auto decodedAt = std::uint64_t(Platform::wallMilliseconds());
    if (!frame.data || frame.width <= 0 || frame.height <= 0) return;
    const bool bgra = frame.format == FrameFormat::bgra;
    auto brightness = [&frame, bgra](int x, int y) -> int {
        x = std::clamp(x, 0, frame.width - 1);
        y = std::clamp(y, 0, frame.height - 1);
        if (bgra) {
            const std::uint8_t* p = frame.data + std::size_t(y) * frame.stride + std::size_t(x) * 4;
            return (p[0] + p[1] + p[2]) / 3;
        }
        return frame.data[std::size_t(y) * frame.stride + x];
    };
    auto stamp = FrameStamp::read(frame.width, frame.height, brightness);

    std::lock_guard guard(lock_);
    // A picture shown again (a frozen stream: its stamp did not move) is no new frame.
    if (stamp && readings_.size() && stamp->frame == lastFrameNumber_) return;
    ++frames_;
    if (!first_) first_ = decodedAt;
    // The first second is the start's (first key frame, receive buffer).
    if (last_ && *last_ >= *first_ + 1000) {
        longestGap_ = std::max(longestGap_.value_or(0), decodedAt - *last_);
        // The test desktop numbers the pictures it draws: the next number after
        // a gap means it drew nothing in between (its screen was still), and no
        // picture of it was lost or held up on the way.
        const bool still = stamp && !readings_.empty() && stamp->frame == lastFrameNumber_ + 1;
        freezes_.add(decodedAt - *last_, still);
    }
    last_ = decodedAt;
    width_ = frame.width;
    height_ = frame.height;
    format_ = frame.format;
    stride_ = frame.stride;
    fullRange_ = frame.fullRange;
    // A whole frame's copy costs more than the decode's hand-off: only for a picture that is read.
    if (keep_) {
        luma_.assign(frame.data, frame.data + std::size_t(frame.stride) * frame.height);
        if (!bgra && frame.chroma) {
            chromaStride_ = frame.chromaStride;
            chroma_.assign(frame.chroma, frame.chroma + std::size_t(frame.chromaStride) * ((frame.height + 1) / 2));
        }
    }
    if (stamp && stamp->frame != lastFrameNumber_) {
        lastFrameNumber_ = stamp->frame;
        readings_.push_back({*stamp, decodedAt});
    }
}

void ViewerFrames::deliver(const Platform::Video::PixelBuffer& picture) {
    using Platform::Video::PixelFormat;
    Platform::WebRTC::VideoFrameView view;
    view.width = picture.width();
    view.height = picture.height();
    if (picture.format() == PixelFormat::nv12) {
        view.format = FrameFormat::nv12;
        view.data = picture.plane(0);
        view.stride = picture.stride(0);
        view.chroma = picture.plane(1);
        view.chromaStride = picture.stride(1);
        view.fullRange = picture.range() == Platform::Video::ColorRange::full;
        return deliver(view);
    }
    // The stamp is read from the luma plane; the conversion is only for a kept picture.
    if (!keep_ && picture.format() != PixelFormat::bgra) {
        view.format = FrameFormat::nv12;
        view.data = picture.plane(0);
        view.stride = picture.stride(0);
        view.fullRange = picture.range() == Platform::Video::ColorRange::full;
        return deliver(view);
    }
    const Platform::Video::PixelBuffer* bgra = &picture;
    if (picture.format() != PixelFormat::bgra) {
        if (!converted_ || converted_->width() != picture.width() || converted_->height() != picture.height())
            converted_ = Platform::Video::PixelBuffer::create(PixelFormat::bgra, picture.width(), picture.height());
        if (!converted_ || !Platform::Video::convertPixels(picture, *converted_)) return;
        bgra = converted_.get();
    }
    view.format = FrameFormat::bgra;
    view.data = bgra->plane(0);
    view.stride = bgra->stride(0);
    deliver(view);
}

std::uint64_t ViewerFrames::frames() const {
    std::lock_guard guard(lock_);
    return frames_;
}

std::optional<std::uint64_t> ViewerFrames::firstFrameAtMS() const {
    std::lock_guard guard(lock_);
    return first_;
}

std::optional<std::uint64_t> ViewerFrames::lastFrameAtMS() const {
    std::lock_guard guard(lock_);
    return last_;
}

std::optional<std::uint64_t> ViewerFrames::longestGapMS() const {
    std::lock_guard guard(lock_);
    return longestGap_;
}

FreezeCounter ViewerFrames::freezes() const {
    std::lock_guard guard(lock_);
    return freezes_;
}

std::pair<int, int> ViewerFrames::size() const {
    std::lock_guard guard(lock_);
    return {width_, height_};
}

std::vector<ViewerFrames::Reading> ViewerFrames::readings() const {
    std::lock_guard guard(lock_);
    return readings_;
}

std::optional<ViewerFrames::Reading> ViewerFrames::latest() const {
    std::lock_guard guard(lock_);
    if (readings_.empty()) return std::nullopt;
    return readings_.back();
}

bool ViewerFrames::latestRGBA(std::vector<std::uint8_t>& rgba, int& width, int& height) const {
    std::lock_guard guard(lock_);
    if (!frames_ || luma_.empty()) return false;
    width = width_;
    height = height_;
    rgba.resize(std::size_t(width_) * height_ * 4);
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            std::uint8_t* out = &rgba[(std::size_t(y) * width_ + x) * 4];
            if (format_ == FrameFormat::bgra) {
                const std::uint8_t* p = &luma_[std::size_t(y) * stride_ + std::size_t(x) * 4];
                out[0] = p[2], out[1] = p[1], out[2] = p[0];
            } else {
                // NV12, BT.601.
                const double l = luma_[std::size_t(y) * stride_ + x];
                const std::uint8_t* c = chroma_.empty() ? nullptr : &chroma_[std::size_t(y / 2) * chromaStride_ + (x / 2) * 2];
                const double cb = (c ? c[0] : 128) - 128.0, cr = (c ? c[1] : 128) - 128.0;
                const double yy = fullRange_ ? l : (l - 16) * 255.0 / 219.0;
                const double k = fullRange_ ? 1.0 : 255.0 / 224.0;
                auto clip = [](double v) { return std::uint8_t(std::clamp(v, 0.0, 255.0)); };
                out[0] = clip(yy + 1.402 * k * cr);
                out[1] = clip(yy - 0.344136 * k * cb - 0.714136 * k * cr);
                out[2] = clip(yy + 1.772 * k * cb);
            }
            out[3] = 255;
        }
    return true;
}

bool ViewerFrames::savePicture(const std::filesystem::path& file) const {
    Platform::Image::PNGImage image;
    int w = 0, h = 0;
    if (!latestRGBA(image.rgba, w, h)) return false;
    image.width = std::uint32_t(w);
    image.height = std::uint32_t(h);
    auto png = Platform::Image::encodePNG(image);
    if (!png) return false;
    try {
        Platform::Files::writeFileAtomically(file, *png, 0644);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

} // namespace Zorvik
