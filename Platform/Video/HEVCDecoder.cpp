#include "Platform/Video/HEVCDecoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace Platform::Video {

struct HEVCDecoder::Impl {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    ~Impl() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

HEVCDecoder::HEVCDecoder() : impl_(std::make_unique<Impl>()) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!codec) return;
    impl_->context = avcodec_alloc_context3(codec);
    if (!impl_->context) return;
    impl_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    impl_->context->thread_type = FF_THREAD_SLICE;
    impl_->context->thread_count = 0;
    if (avcodec_open2(impl_->context, codec, nullptr) < 0) {
        avcodec_free_context(&impl_->context);
        return;
    }
    impl_->packet = av_packet_alloc();
    impl_->frame = av_frame_alloc();
}

HEVCDecoder::~HEVCDecoder() = default;

bool HEVCDecoder::isOpen() const { return impl_->context && impl_->packet && impl_->frame; }

std::optional<DecodedPicture> HEVCDecoder::decode(const std::vector<Bytes>& parameterSets, ByteView data) {
    if (!isOpen()) return std::nullopt;
    static const std::uint8_t startCode[4] = {0, 0, 0, 1};
    Bytes annexB;
    for (const auto& set : parameterSets) {
        annexB.insert(annexB.end(), startCode, startCode + 4);
        annexB.insert(annexB.end(), set.begin(), set.end());
    }
    std::size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 4) return std::nullopt;
        const std::size_t n = (std::size_t(data[at]) << 24) | (std::size_t(data[at + 1]) << 16) |
                              (std::size_t(data[at + 2]) << 8) | std::size_t(data[at + 3]);
        at += 4;
        if (n == 0 || n > data.size() - at) return std::nullopt;
        annexB.insert(annexB.end(), startCode, startCode + 4);
        annexB.insert(annexB.end(), data.begin() + at, data.begin() + at + n);
        at += n;
    }
    if (annexB.empty()) return std::nullopt;
    if (av_new_packet(impl_->packet, static_cast<int>(annexB.size())) < 0) return std::nullopt;
    std::memcpy(impl_->packet->data, annexB.data(), annexB.size());
    const int sent = avcodec_send_packet(impl_->context, impl_->packet);
    av_packet_unref(impl_->packet);
    if (sent < 0) return std::nullopt;
    if (avcodec_receive_frame(impl_->context, impl_->frame) < 0) return std::nullopt;
    AVFrame* f = impl_->frame;
    PixelFormat format;
    switch (f->format) {
    case AV_PIX_FMT_YUV420P: case AV_PIX_FMT_YUVJ420P: format = PixelFormat::i420; break;
    case AV_PIX_FMT_YUV444P: case AV_PIX_FMT_YUVJ444P: format = PixelFormat::i444; break;
    default: av_frame_unref(f); return std::nullopt;
    }
    DecodedPicture out;
    out.picture = PixelBuffer::create(format, f->width, f->height);
    if (!out.picture) { av_frame_unref(f); return std::nullopt; }
    for (int i = 0; i < 3; ++i) {
        const int rowBytes = (i == 0 || format == PixelFormat::i444) ? f->width : f->width / 2;
        for (int y = 0; y < out.picture->planeHeight(i); ++y)
            std::memcpy(out.picture->plane(i) + static_cast<std::size_t>(y) * out.picture->stride(i),
                        f->data[i] + static_cast<std::ptrdiff_t>(y) * f->linesize[i], rowBytes);
    }
    out.keyFrame = f->key_frame != 0;
    av_frame_unref(f);
    return out;
}

} // namespace Platform::Video
