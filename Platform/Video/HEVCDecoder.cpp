/*
 * Turns length-prefixed HEVC access units into pixel buffers through libavcodec, in two ways. Both
 * rewrite the unit with start codes in fillAnnexB, send it as one packet and then ask for one
 * frame, reusing a single packet and frame from call to call. HEVCDecoder works in software,
 * copies the planes out and reopens itself when a key frame needs another thread count.
 * HEVCDecoderSession fixes its thread count at creation, may decode on a VAAPI device and wraps
 * the decoded planes instead of copying them, unless BGRA is asked for.
 */
#include "Platform/Video/HEVCDecoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}
#include <mutex>

namespace Platform::Video {

namespace {
// Slice threads split the work inside one picture, whereas frame threads would hold pictures back.
// The flag and the thread settings have to be in place before avcodec_open2, which reads them. A
// failed open also returns null, because avcodec_free_context clears the pointer.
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
// The access unit in Annex B form, written once into the packet.
bool fillAnnexB(AVPacket* packet, const std::vector<Bytes>& parameterSets, ByteView data) {
    // First pass: check each length and add up the output size. Nothing is allocated until the
    // whole unit has proved well formed, so the second pass needs no checks.
    std::size_t total = 0;
    for (const auto& set : parameterSets) total += 4 + set.size();
    for (std::size_t at = 0; at < data.size();) {
        if (data.size() - at < 4) return false;
        const std::size_t n = (std::size_t(data[at]) << 24) | (std::size_t(data[at + 1]) << 16) |
                              (std::size_t(data[at + 2]) << 8) | std::size_t(data[at + 3]);
        at += 4;
        // Comparing n with what is left avoids a sum that could overflow. With 6 bytes in all and
        // a prefix of 9, at is 4 and 2 bytes remain, so the unit is refused.
        if (n == 0 || n > data.size() - at) return false;
        total += 4 + n;
        at += n;
    }
    // av_new_packet takes an int, so a larger total is refused before the cast.
    if (total == 0 || total > std::size_t(INT32_MAX)) return false;
    if (av_new_packet(packet, int(total)) < 0) return false;
    std::uint8_t* out = packet->data;
    static const std::uint8_t startCode[4] = {0, 0, 0, 1};
    // Length and start code are both 4 bytes, so a NAL unit keeps its size: a prefix of 5 and its
    // 5 bytes become 9 bytes again.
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
    bool fill(const std::vector<Bytes>& parameterSets, ByteView data) { return fillAnnexB(packet, parameterSets, data); }
    // Leaves the packet as it is, so decode can send it again to a new context. False means either
    // a refused packet or one that gave no picture.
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

// Defined here, where Impl is complete, because unique_ptr cannot destroy an incomplete type.
HEVCDecoder::~HEVCDecoder() = default;

bool HEVCDecoder::isOpen() const { return impl_->context && impl_->packet && impl_->frame; }

int HEVCDecoder::threadCount() const { return impl_->threads; }

int HEVCDecoder::threadsFor(int width, int height) {
    // Rounds up to whole 1080p areas: 2560x1440 is 3686400 pixels, and (3686400 + 2073599) /
    // 2073600 gives 2. 7680x4320 gives 16, which is cut to 4.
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
        // The size is known only once a picture is out. A first 2560x1440 key frame is therefore
        // decoded on one thread, wanted becomes 2, and the packet, still held, is sent again.
        const int wanted = threadsFor(impl_->frame->width, impl_->frame->height);
        if (wanted != impl_->threads) {
            // The new context is opened before the old one is freed. If that fails, the picture
            // already decoded is used and the old thread count stays.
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
    // The YUVJ formats mean full range by themselves, whatever color_range says.
    const bool full = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
                      f->format == AV_PIX_FMT_YUVJ444P;
    DecodedPicture out;
    out.picture = PixelBuffer::create(format, f->width, f->height);
    if (!out.picture) { av_frame_unref(f); return std::nullopt; }
    out.picture->setRange(full ? ColorRange::full : ColorRange::video);
    // The one copy: from the decoder's picture into the caller's buffer.
    for (int i = 0; i < 3; ++i) {
        // For a 1920 wide i420 picture this is 1920 bytes of luma and 960 for each chroma plane.
        // The copy goes row by row because linesize and stride may both be larger than the row.
        const int rowBytes = (i == 0 || format == PixelFormat::i444) ? f->width : f->width / 2;
        for (int y = 0; y < out.picture->planeHeight(i); ++y)
            std::memcpy(out.picture->plane(i) + static_cast<std::size_t>(y) * out.picture->stride(i),
                        f->data[i] + static_cast<std::ptrdiff_t>(y) * f->linesize[i], rowBytes);
    }
    out.keyFrame = f->key_frame != 0;
    av_frame_unref(f);
    return out;
}

// ---- the display's decoder session ----

namespace {

// libavcodec calls this with the formats it offers, in a list ended by AV_PIX_FMT_NONE. Choosing a
// software format lets the same context go on without the device, so decode looks at each frame's
// format and not at hardware().
enum AVPixelFormat pickVAAPI(AVCodecContext*, const enum AVPixelFormat* offered) {
    for (const enum AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == AV_PIX_FMT_VAAPI) return *f;
    // The device cannot take this stream: the first software format.
    for (const enum AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f);
        if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *f;
    }
    return AV_PIX_FMT_NONE;
}

// A VAAPI device on the default render node, or null.
AVBufferRef* openVAAPIDevice() {
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) return nullptr;
    return device;
}

// Ties the life of a decoded frame to the shared pointer given to PixelBuffer::wrap. Copying is
// forbidden since two owners would free the same frame twice.
struct FrameOwner {
    AVFrame* frame = nullptr;
    FrameOwner() = default;
    FrameOwner(const FrameOwner&) = delete;
    FrameOwner& operator=(const FrameOwner&) = delete;
    ~FrameOwner() { av_frame_free(&frame); }
};

} // namespace

struct HEVCDecoderSession::Impl {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVBufferRef* device = nullptr;
    std::vector<Bytes> parameterSets;
    bool setsSent = false;
    bool bgra = false;
    ~Impl() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        av_buffer_unref(&device);
    }
    // A failed call leaves context null, so create can call this a second time for its software
    // attempt.
    int open(int threads, AVBufferRef* hardware) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        if (!codec) return AVERROR_DECODER_NOT_FOUND;
        context = avcodec_alloc_context3(codec);
        if (!context) return AVERROR(ENOMEM);
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context->thread_type = FF_THREAD_SLICE;
        context->thread_count = threads;
        // Caps the area at 16384 * 16384 = 268435456 pixels. This does not bound a side:
        // 20000x1000 passes here and is caught by the size check in decode.
        context->max_pixels = std::int64_t(maximumSide) * maximumSide;
        if (hardware) {
            context->hw_device_ctx = av_buffer_ref(hardware);
            context->get_format = pickVAAPI;
        }
        const int opened = avcodec_open2(context, codec, nullptr);
        if (opened < 0) avcodec_free_context(&context);
        return opened;
    }
};

bool HEVCDecoderSession::hardwareAvailable() {
    // A function-local static is initialised once even with concurrent callers. The probe's device
    // is closed again; create opens its own.
    static const bool available = [] {
        AVBufferRef* device = openVAAPIDevice();
        const bool ok = device != nullptr;
        av_buffer_unref(&device);
        return ok;
    }();
    return available;
}

std::unique_ptr<HEVCDecoderSession> HEVCDecoderSession::create(const FormatDescription& format, Options options,
                                                               int* status) {
    auto fail = [status](int code) -> std::unique_ptr<HEVCDecoderSession> {
        if (status) *status = code;
        return nullptr;
    };
    if (format.width < 1 || format.height < 1 || format.width > maximumSide || format.height > maximumSide)
        return fail(AVERROR(EINVAL));
    std::unique_ptr<HEVCDecoderSession> session(new HEVCDecoderSession());
    session->impl_ = std::make_unique<Impl>();
    auto& impl = *session->impl_;
    impl.parameterSets = format.parameterSets;
    impl.bgra = options.bgra;
    const int threads = HEVCDecoder::threadsFor(format.width, format.height);
    int opened = -1;
    if (options.hardware && hardwareAvailable()) {
        impl.device = openVAAPIDevice();
        if (impl.device) opened = impl.open(threads, impl.device);
        // Dropping the device makes hardware() report false for the software decoder opened next.
        if (opened < 0) av_buffer_unref(&impl.device);
    }
    if (opened < 0) opened = impl.open(threads, nullptr);
    if (opened < 0) return fail(opened);
    impl.packet = av_packet_alloc();
    impl.frame = av_frame_alloc();
    if (!impl.packet || !impl.frame) return fail(AVERROR(ENOMEM));
    if (status) *status = 0;
    return session;
}

HEVCDecoderSession::~HEVCDecoderSession() = default;

bool HEVCDecoderSession::hardware() const { return impl_->device != nullptr; }

HEVCDecoderSession::Result HEVCDecoderSession::decode(ByteView sample, std::uint64_t serial) {
    Result out;
    out.serial = serial;
    auto& impl = *impl_;
    static const std::vector<Bytes> none;
    if (!fillAnnexB(impl.packet, impl.setsSent ? none : impl.parameterSets, sample)) {
        out.kind = Result::Kind::error;
        out.status = AVERROR_INVALIDDATA;
        return out;
    }
    // Reached only when the packet was built, so a malformed first unit leaves the parameter sets
    // for the next one.
    impl.setsSent = true;
    // The serial travels as the timestamp. Clearing the top bit keeps it non-negative, so it
    // cannot equal AV_NOPTS_VALUE.
    impl.packet->pts = std::int64_t(serial & 0x7fffffffffffffffULL);
    const int sent = avcodec_send_packet(impl.context, impl.packet);
    av_packet_unref(impl.packet);
    if (sent < 0) {
        out.kind = Result::Kind::error;
        out.status = sent;
        return out;
    }
    const int received = avcodec_receive_frame(impl.context, impl.frame);
    if (received == AVERROR(EAGAIN)) return out; // no picture for this access unit
    if (received < 0) {
        out.kind = Result::Kind::error;
        out.status = received;
        return out;
    }
    AVFrame* decoded = impl.frame;
    AVFrame* software = nullptr;
    if (decoded->format == AV_PIX_FMT_VAAPI) {
        software = av_frame_alloc();
        if (!software) {
            av_frame_unref(decoded);
            out.kind = Result::Kind::error;
            out.status = AVERROR(ENOMEM);
            return out;
        }
        // Setting the format first makes the transfer allocate an NV12 frame in system memory.
        software->format = AV_PIX_FMT_NV12;
        const int moved = av_hwframe_transfer_data(software, decoded, 0);
        av_frame_unref(decoded);
        if (moved < 0) {
            av_frame_free(&software);
            out.kind = Result::Kind::error;
            out.status = moved;
            return out;
        }
    } else {
        // A clone is a second reference to the same pixels, not a copy, and it frees impl.frame
        // for the next call.
        software = av_frame_clone(decoded);
        av_frame_unref(decoded);
        if (!software) {
            out.kind = Result::Kind::error;
            out.status = AVERROR(ENOMEM);
            return out;
        }
    }
    // From here on the owner frees the frame on every return path.
    auto owner = std::make_shared<FrameOwner>();
    owner->frame = software;
    out.kind = Result::Kind::picture;
    if (software->pts != AV_NOPTS_VALUE) out.serial = std::uint64_t(software->pts);
    out.width = software->width;
    out.height = software->height;
    if (const char* name = av_get_pix_fmt_name(AVPixelFormat(software->format))) out.pixelFormat = name;
    if (out.width < 1 || out.height < 1 || out.width > maximumSide || out.height > maximumSide) {
        out.kind = Result::Kind::error;
        out.status = AVERROR(EINVAL);
        return out;
    }
    PixelFormat format;
    switch (software->format) {
    case AV_PIX_FMT_YUV420P: case AV_PIX_FMT_YUVJ420P: format = PixelFormat::i420; break;
    case AV_PIX_FMT_YUV444P: case AV_PIX_FMT_YUVJ444P: format = PixelFormat::i444; break;
    case AV_PIX_FMT_NV12: format = PixelFormat::nv12; break;
    default: return out; // a format the caller cannot take
    }
    std::vector<PixelBuffer::ExternalPlane> planes;
    const int planeCount = format == PixelFormat::nv12 ? 2 : 3;
    for (int i = 0; i < planeCount; ++i) {
        // A 320x180 i420 picture gives 180, 90 and 90 rows. NV12 gives 180 and 90, with both
        // chroma channels in the second plane.
        const int rows = i == 0 || format == PixelFormat::i444 ? software->height : software->height / 2;
        planes.push_back({software->data[i], software->linesize[i], rows});
    }
    // The planes point into the decoded frame, so owner goes along to keep that memory alive.
    auto picture = PixelBuffer::wrap(format, software->width, software->height, std::move(planes), owner);
    if (!picture) return out;
    const bool full = software->color_range == AVCOL_RANGE_JPEG || software->format == AV_PIX_FMT_YUVJ420P ||
                      software->format == AV_PIX_FMT_YUVJ444P;
    picture->setRange(full ? ColorRange::full : ColorRange::video);
    if (!impl.bgra) {
        out.picture = std::move(picture);
        return out;
    }
    // The range has to be set before this step, as the conversion takes it from the picture.
    auto converted = PixelBuffer::create(PixelFormat::bgra, software->width, software->height);
    if (converted && convertPixels(*picture, *converted)) out.picture = std::move(converted);
    return out;
}

} // namespace Platform::Video
