#include "Platform/Video/HEVCDecoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace Platform::Video {

namespace {
AVCodecContext* openContext(int threads) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!codec) return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return nullptr;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = threads;
    if (avcodec_open2(context, codec, nullptr) < 0) avcodec_free_context(&context);
    return context;
}
} // namespace

struct HEVCDecoder::Impl {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int threads = 1;
    ~Impl() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
    // The access unit in Annex B form, written once into the packet.
    bool fill(const std::vector<Bytes>& parameterSets, ByteView data) {
        std::size_t total = 0;
        for (const auto& set : parameterSets) total += 4 + set.size();
        for (std::size_t at = 0; at < data.size();) {
            if (data.size() - at < 4) return false;
            const std::size_t n = (std::size_t(data[at]) << 24) | (std::size_t(data[at + 1]) << 16) |
                                  (std::size_t(data[at + 2]) << 8) | std::size_t(data[at + 3]);
            at += 4;
            if (n == 0 || n > data.size() - at) return false;
            total += 4 + n;
            at += n;
        }
        if (total == 0 || total > std::size_t(INT32_MAX)) return false;
        if (av_new_packet(packet, int(total)) < 0) return false;
        std::uint8_t* out = packet->data;
        static const std::uint8_t startCode[4] = {0, 0, 0, 1};
        auto put = [&](const std::uint8_t* p, std::size_t n) {
            std::memcpy(out, startCode, 4);
            std::memcpy(out + 4, p, n);
            out += 4 + n;
        };
        for (const auto& set : parameterSets) put(set.data(), set.size());
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t n = (std::size_t(data[at]) << 24) | (std::size_t(data[at + 1]) << 16) |
                                  (std::size_t(data[at + 2]) << 8) | std::size_t(data[at + 3]);
            put(data.data() + at + 4, n);
            at += 4 + n;
        }
        return true;
    }
    bool send() {
        const int sent = avcodec_send_packet(context, packet);
        return sent >= 0 && avcodec_receive_frame(context, frame) >= 0;
    }
};

HEVCDecoder::HEVCDecoder() : impl_(std::make_unique<Impl>()) {
    impl_->context = openContext(impl_->threads);
    if (!impl_->context) return;
    impl_->packet = av_packet_alloc();
    impl_->frame = av_frame_alloc();
}

HEVCDecoder::~HEVCDecoder() = default;

bool HEVCDecoder::isOpen() const { return impl_->context && impl_->packet && impl_->frame; }

int HEVCDecoder::threadCount() const { return impl_->threads; }

int HEVCDecoder::threadsFor(int width, int height) {
    const long pixels = long(width) * height, hd = 1920L * 1080;
    if (pixels <= hd) return 1;
    return int(std::min<long>(4, (pixels + hd - 1) / hd));
}

std::optional<DecodedPicture> HEVCDecoder::decode(const std::vector<Bytes>& parameterSets, ByteView data) {
    if (!isOpen()) return std::nullopt;
    if (!impl_->fill(parameterSets, data)) return std::nullopt;
    bool ok = impl_->send();
    // A key frame of a size that wants another thread count: decode it again
    // on a decoder sized for it (it starts a new sequence, so nothing is lost).
    if (ok && !parameterSets.empty()) {
        const int wanted = threadsFor(impl_->frame->width, impl_->frame->height);
        if (wanted != impl_->threads) {
            if (AVCodecContext* resized = openContext(wanted)) {
                av_frame_unref(impl_->frame);
                avcodec_free_context(&impl_->context);
                impl_->context = resized;
                impl_->threads = wanted;
                ok = impl_->send();
            }
        }
    }
    av_packet_unref(impl_->packet);
    if (!ok) return std::nullopt;
    AVFrame* f = impl_->frame;
    PixelFormat format;
    switch (f->format) {
    case AV_PIX_FMT_YUV420P: case AV_PIX_FMT_YUVJ420P: format = PixelFormat::i420; break;
    case AV_PIX_FMT_YUV444P: case AV_PIX_FMT_YUVJ444P: format = PixelFormat::i444; break;
    default: av_frame_unref(f); return std::nullopt;
    }
    const bool full = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
                      f->format == AV_PIX_FMT_YUVJ444P;
    DecodedPicture out;
    out.picture = PixelBuffer::create(format, f->width, f->height);
    if (!out.picture) { av_frame_unref(f); return std::nullopt; }
    out.picture->setRange(full ? ColorRange::full : ColorRange::video);
    // The one copy: from the decoder's picture into the caller's buffer.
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
