/*
 * Takes four pictures one at a time through scaling, encoding and decoding for each requested
 * edge, then compares the last decoded picture with its source and adds up modelled bytes and mean
 * times. Control stays in measureHEVCWindowWith, which starts a step elsewhere and blocks on a
 * Slot until the result arrives or one deadline, shared by the whole call, passes. Encode and
 * decode jobs run on one SerialWorker per candidate and use a Codec held by shared_ptr, so a late
 * job still finds live memory. A failure at any step throws, and the results of earlier candidates
 * are lost with it.
 */
#include "ZorvikHEVCQuality/HEVCWindow.h"
#include "Platform/Core/Bytes.h"
#include "ZorvikHEVCQuality/SerialWorker.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <libyuv/planar_functions.h>
#include <x265.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace ZorvikHEVCQuality {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Timeouts, codec errors and rejected input all end here with the same message, so a caller can't
// tell them apart by the text.
[[noreturn]] void unavailable() { throw QualityFailure(observationUnavailable); }

std::int64_t wholeUS(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// A result handed over from another thread. A late callback finds the
// measurement gone and only drops what it carries.
template <class T>
struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    // The first value wins: a second put is ignored, so a value can't change under a reader. The
    // lock is released before the notify so that the woken thread can take it at once.
    void put(T v) {
        {
            std::lock_guard guard(mutex);
            if (value) return;
            value = std::move(v);
        }
        ready.notify_all();
    }
};

template <class T>
T await(const std::shared_ptr<Slot<T>>& slot, Clock::time_point deadline) {
    // The deadline is a point in time, not a duration, so a chain of waits can't add up to more
    // than the budget. The predicate covers both a value that was put before the wait began and a
    // spurious wakeup.
    std::unique_lock guard(slot->mutex);
    if (!slot->ready.wait_until(guard, deadline, [&] { return slot->value.has_value(); })) unavailable();
    // The value is moved out but the optional stays engaged, so a slot is good for one await; a
    // second would return a moved-from value.
    return std::move(*slot->value);
}

// The HEVC NAL unit types 32, 33 and 34 are VPS, SPS and PPS. openEncoder keeps these units and
// encode leaves them out, so they travel apart from the frames.
bool isParameterSet(int type) { return type >= 32 && type <= 34; }

// A NAL unit without its start code.
std::pair<const std::uint8_t*, std::size_t> nalBody(const x265_nal& nal) {
    // Annex-B start codes come in four and three bytes, so both are tried; a unit without either
    // is returned whole. The pointer still refers to the encoder's memory, so callers copy the
    // bytes before the next encoder call.
    const std::uint8_t* p = nal.payload;
    std::size_t n = nal.sizeBytes;
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) { p += 4; n -= 4; }
    else if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) { p += 3; n -= 3; }
    return {p, n};
}

// Most significant byte first, as decode reads it back: 300 becomes 00 00 01 2C.
void appendBE32(Bytes& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 24));
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

struct Encoded {
    bool ok = false;
    Bytes sample; // 4-byte lengths, no start codes
    bool sync = false;
};

struct Decoded {
    bool ok = false;
    QualityPixel picture; // only the frame that is compared is converted to BGRA
};

// One candidate's encoder and decoder. Their calls run on the candidate's
// codec thread; a call that hangs keeps this record until it returns.
struct Codec {
    x265_encoder* encoder = nullptr;
    x265_param* param = nullptr;
    AVCodecContext* decoder = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<Bytes> parameterSets;
    Bytes i420; // the encoder's input chroma planes
    int width = 0, height = 0;

    // Runs when the last shared_ptr goes, which may be the one captured by a job on the codec
    // thread. Each pointer is tested because an open that failed halfway leaves the rest null. The
    // encoder is closed before the param it was opened with is freed.
    ~Codec() {
        if (encoder) x265_encoder_close(encoder);
        if (param) x265_param_free(param);
        if (decoder) avcodec_free_context(&decoder);
        if (frame) av_frame_free(&frame);
        if (packet) av_packet_free(&packet);
    }

    // Fills in the param, opens the encoder and collects the parameter sets. On false the object
    // is partly built and only fit to be destroyed; the destructor releases what was made.
    bool openEncoder(const EncoderSettings& s, int w, int h) {
        width = w;
        height = h;
        param = x265_param_alloc();
        if (!param) return false;
        if (x265_param_default_preset(param, s.preset.c_str(), s.tune.c_str()) < 0) return false;
        param->sourceWidth = w;
        param->sourceHeight = h;
        param->internalCsp = X265_CSP_I420;
        param->internalBitDepth = 8;
        param->fpsNum = std::uint32_t(s.fpsNum);
        param->fpsDenom = std::uint32_t(s.fpsDenom);
        param->keyframeMax = s.keyframeMax;
        param->bOpenGOP = 0;
        param->bframes = s.bframes;
        param->frameNumThreads = s.frameThreads;
        // Only the pointer is assigned here, so the settings string has to stay alive while the
        // encoder is being opened.
        param->numaPools = s.pools.c_str();
        // Without repeated headers the parameter sets are absent from the frames, so they are
        // fetched once through x265_encoder_headers below and counted once by wireTotal.
        param->bRepeatHeaders = 0;
        param->bAnnexB = 1;
        param->bEmitInfoSEI = 0;
        param->logLevel = X265_LOG_NONE;
        param->rc.rateControlMode = X265_RC_ABR;
        param->rc.bitrate = s.bitrateKbps;
        param->rc.vbvMaxBitrate = s.vbvMaxKbps;
        param->rc.vbvBufferSize = s.vbvBufferKbit;
        param->vui.bEnableVideoSignalTypePresentFlag = 1;
        param->vui.bEnableColorDescriptionPresentFlag = 1;
        param->vui.colorPrimaries = 1;           // BT.709
        param->vui.transferCharacteristics = 13; // sRGB
        param->vui.matrixCoeffs = 1;             // BT.709
        param->vui.bEnableVideoFullRangeFlag = 1;
        if (x265_param_apply_profile(param, "main") != 0) return false;
        encoder = x265_encoder_open(param);
        if (!encoder) return false;
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        if (x265_encoder_headers(encoder, &nals, &count) < 0) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!isParameterSet(int(nals[i].type))) continue;
            auto [p, n] = nalBody(nals[i]);
            parameterSets.emplace_back(p, p + n);
        }
        // Two quarter-size planes, U then V. 960 x 540 needs 2 x 480 x 270 = 259,200 bytes.
        // candidateSize yields even sides, so halving loses nothing.
        i420.resize(2 * std::size_t(w / 2) * (h / 2));
        return true;
    }

    // Encodes one NV12 picture and expects its frame from the same call, which relies on the
    // settings without B-frames or lookahead. The result stays not ok if the encoder fails, holds
    // the picture back or returns another one.
    Encoded encode(const QualityPicture& nv12, std::int64_t pts, bool forceIDR) {
        Encoded out;
        const int w = width, h = height;
        // The encoder copies its input: luma is read where the scaler left
        // it, and only chroma is split into the planes it takes.
        std::uint8_t* u = i420.data();
        std::uint8_t* v = u + std::size_t(w / 2) * (h / 2);
        libyuv::SplitUVPlane(nv12.planes[1].data, nv12.planes[1].stride, u, w / 2, v, w / 2, w / 2, h / 2);
        x265_picture in, pic;
        x265_picture_init(param, &in);
        x265_picture_init(param, &pic);
        in.colorSpace = X265_CSP_I420;
        in.bitDepth = 8;
        // The cast only satisfies the type of the x265 field; the picture stays const for everyone
        // else holding it.
        in.planes[0] = const_cast<std::uint8_t*>(nv12.planes[0].data);
        in.planes[1] = u;
        in.planes[2] = v;
        in.stride[0] = nv12.planes[0].stride;
        in.stride[1] = in.stride[2] = w / 2;
        in.pts = pts;
        // AUTO leaves the choice to the encoder, which may still pick a key frame on its own. The
        // type it really used is read back into sync below.
        in.sliceType = forceIDR ? X265_TYPE_IDR : X265_TYPE_AUTO;
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        const int r = x265_encoder_encode(encoder, &nals, &count, &in, &pic);
        // Kept only when a frame came out for this very picture.
        if (r <= 0 || count == 0 || pic.pts != pts) return out;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (isParameterSet(int(nals[i].type))) continue;
            auto [p, n] = nalBody(nals[i]);
            // The length prefix has four bytes whatever start code the unit had, so frame sizes
            // don't depend on which one x265 chose.
            appendBE32(out.sample, std::uint32_t(n));
            out.sample.insert(out.sample.end(), p, p + n);
        }
        out.sync = pic.sliceType == X265_TYPE_IDR || pic.sliceType == X265_TYPE_I;
        out.ok = !out.sample.empty();
        return out;
    }

    bool openDecoder() {
        const AVCodec* hevc = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        if (!hevc) return false;
        decoder = avcodec_alloc_context3(hevc);
        if (!decoder) return false;
        // decode takes a frame directly after sending one packet. Frame threading would hold
        // frames back and make that receive fail, hence low delay and a single thread.
        decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
        decoder->thread_count = 1;
        if (avcodec_open2(decoder, hevc, nullptr) < 0) return false;
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        return frame && packet;
    }

    // The sample in Annex-B form, the parameter sets before the first frame.
    Decoded decode(const Bytes& sample, std::int64_t pts, bool first, bool convert) {
        // Each early return leaves ok false. The first pass checks the lengths and sums the size,
        // and the second copies without checks because it walks the same units.
        Decoded out;
        static const std::uint8_t startCode[4] = {0, 0, 0, 1};
        // Written straight into the packet: each 4-byte length becomes a
        // start code of the same size.
        std::size_t size = 0;
        if (first)
            for (const auto& ps : parameterSets) size += 4 + ps.size();
        std::size_t units = 0;
        for (std::size_t at = 0; at + 4 <= sample.size(); ++units) {
            const std::size_t n = (std::size_t(sample[at]) << 24) | (std::size_t(sample[at + 1]) << 16) |
                                  (std::size_t(sample[at + 2]) << 8) | sample[at + 3];
            at += 4;
            // Compared with the bytes that remain rather than as at + n, so a huge length can't
            // wrap around and pass.
            if (n > sample.size() - at) return out;
            size += 4 + n;
            at += n;
        }
        // av_new_packet takes an int, so a larger size is refused before the cast could cut it.
        if (size > std::size_t(INT32_MAX) || av_new_packet(packet, int(size)) < 0) return out;
        std::uint8_t* to = packet->data;
        if (first)
            for (const auto& ps : parameterSets) {
                to = std::copy(startCode, startCode + 4, to);
                to = std::copy(ps.begin(), ps.end(), to);
            }
        // Counts units instead of testing the size again, so it ends exactly where the first pass
        // did. A 5-byte unit is 00 00 00 05 plus 5 bytes here and 00 00 00 01 plus the same 5 in
        // the packet.
        for (std::size_t at = 0; units > 0; --units) {
            const std::size_t n = (std::size_t(sample[at]) << 24) | (std::size_t(sample[at + 1]) << 16) |
                                  (std::size_t(sample[at + 2]) << 8) | sample[at + 3];
            at += 4;
            to = std::copy(startCode, startCode + 4, to);
            to = std::copy(sample.begin() + std::ptrdiff_t(at), sample.begin() + std::ptrdiff_t(at + n), to);
            at += n;
        }
        packet->pts = pts;
        const int sent = avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        if (sent < 0) return out;
        if (avcodec_receive_frame(decoder, frame) < 0) return out;
        // The one AVFrame is reused for each call, so its buffers are released on every way out
        // from here, after the conversion below has read them.
        struct Unref {
            AVFrame* f;
            ~Unref() { av_frame_unref(f); }
        } unref{frame};
        // The pts ties the frame to the packet just sent, so a frame left from an earlier call
        // isn't taken for this one.
        if (frame->pts != pts || frame->width != width || frame->height != height) return out;
        // YUVJ420P is the full-range name for the same layout, and the encoder signals full range,
        // so both are accepted.
        if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) return out;
        out.ok = true;
        if (!convert) return out;
        auto bgra = QualityPicture::allocate(PictureFormat::bgra, width, height);
        PlanarYUV yuv{frame->data[0], frame->linesize[0], frame->data[1], frame->data[2], frame->linesize[1],
                      width, height, (width + 1) / 2, (height + 1) / 2};
        planarYUVToBGRA(yuv, *bgra);
        out.picture = std::move(bgra);
        return out;
    }
};

// Guards only the creation of the cache. The reference returned by measurementKernels is used
// after the lock is gone.
std::mutex cacheMutex;
std::unique_ptr<QualityKernels> cache;

} // namespace

EncodedSize candidateSize(int width, int height, int edge) {
    // The cap at 1 means a window is never enlarged. 1001 x 701 at 1280 keeps s = 1 and only loses
    // the odd pixel: 1000 x 700.
    const double s = std::min(double(edge) / double(std::max(width, height)), 1.0);
    auto side = [s](int v) {
        int n = int(std::floor(double(v) * s));
        n -= n % 2;
        // The minimum is applied to each side alone, so very flat windows lose their proportions.
        // 4096 x 16 at 960 gives 3.75 for the height, then 3, 2 and finally 16.
        return std::max(16, n);
    };
    return {side(width), side(height)};
}

// Frames of 1000, 200, 200 and 200 bytes with sets of 24, 40 and 8 make 1600 + 4 x 14 + 16 + 72 +
// 3 x 2 = 1750. Without frames the total is 0, whatever the parameter sets.
std::uint64_t wireTotal(const std::vector<std::size_t>& frameSizes, const std::vector<std::size_t>& parameterSets) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < frameSizes.size(); ++i) {
        total += frameSizes[i] + 14;
        if (i == 0) {
            total += 16;
            for (auto p : parameterSets) total += p + 2;
        }
    }
    return total;
}

EncoderSettings encoderSettings(int fps, std::int64_t bitrate, bool rateWindow, bool prioritizeSpeed) {
    EncoderSettings s;
    s.preset = prioritizeSpeed ? "ultrafast" : "superfast";
    s.tune = "zerolatency";
    s.bframes = 0;
    // With fps of 1 or more this is at least 4, so the interval alone can't put a second key frame
    // among frames 0 to 3, which the measurement would reject.
    s.keyframeMax = fps * 4;
    s.fpsNum = fps;
    s.fpsDenom = 1;
    // Whole kilobits, rounded down, but at least 1: a bitrate of 999 would otherwise become 0.
    s.bitrateKbps = int(std::max<std::int64_t>(1, bitrate / 1000));
    if (rateWindow) {
        s.dataRateBytes = bitrate / 8;
        s.vbvMaxKbps = int(s.dataRateBytes * 8 / 1000);
        // A buffer as large as the rate holds one second of data. Without rateWindow both stay 0,
        // which leaves VBV off in x265.
        s.vbvBufferKbit = s.vbvMaxKbps;
    }
    s.frameThreads = 1;
    // hardware_concurrency may return 0 when the count is unknown; that counts as one core. More
    // than four cores still give a pool of 4.
    const unsigned cores = std::thread::hardware_concurrency();
    s.pools = std::to_string(std::clamp<unsigned>(cores == 0 ? 1 : cores, 1, 4));
    return s;
}

QualityKernels& measurementKernels() {
    std::lock_guard guard(cacheMutex);
    if (!cache) cache = std::make_unique<QualityKernels>(5);
    return *cache;
}

std::vector<Measurement> measureHEVCWindow(const std::vector<QualityPixel>& images, const std::vector<std::int64_t>& timestamps,
                                           const std::vector<std::int32_t>& edges, int fps, int bitrate, bool rateWindow,
                                           bool prioritizeSpeed, const std::function<bool()>& isCurrent,
                                           const WindowHooks& hooks) {
    // Checked before the kernels are touched, so a cancelled call doesn't build them. Building
    // them also falls outside the time budget, which starts in measureHEVCWindowWith.
    if (!isCurrent()) throw QualityCancelled();
    QualityKernels& kernels = measurementKernels();
    return measureHEVCWindowWith(kernels, images, timestamps, edges, fps, bitrate, rateWindow, prioritizeSpeed, isCurrent,
                                 hooks);
}

std::vector<Measurement> measureHEVCWindowWith(QualityKernels& kernels, const std::vector<QualityPixel>& images,
                                               const std::vector<std::int64_t>& timestamps, const std::vector<std::int32_t>& edges,
                                               int fps, int bitrate, bool rateWindow, bool prioritizeSpeed,
                                               const std::function<bool()>& isCurrent, const WindowHooks& hooks) {
    const auto started = Clock::now();
    const std::int64_t budgetUS = hooks.budgetUS;
    const auto deadline = started + std::chrono::microseconds(budgetUS);
    // Cancellation is tested first, so a call that is both cancelled and late reports
    // QualityCancelled. The budget covers all candidates together, and exactly budgetUS still
    // passes.
    auto checkpoint = [&] {
        if (!isCurrent()) throw QualityCancelled();
        if (wholeUS(Clock::now()) - wholeUS(started) > budgetUS) unavailable();
    };
    checkpoint();
    if (images.size() != 4 || timestamps.size() != 4 || edges.empty() || !images[0]) unavailable();
    const EncoderSettings settings = encoderSettings(fps, bitrate, rateWindow, prioritizeSpeed);
    std::vector<Measurement> results;
    for (const std::int32_t e : edges) {
        checkpoint();
        const EncodedSize size = candidateSize(images[0]->width, images[0]->height, e);
        if (hooks.encodedSize) hooks.encodedSize(size.width, size.height);
        auto codec = std::make_shared<Codec>();
        if (!codec->openEncoder(settings, size.width, size.height)) unavailable();
        SerialWorker thread("Zorvik.quality.codec");
        // Declared after the worker and so destroyed before it: if an exception leaves this scope,
        // the worker is abandoned before its own destructor runs.
        struct Abandon {
            SerialWorker& t;
            bool done = false;
            ~Abandon() { if (!done) t.abandon(); }
        } abandon{thread};
        std::vector<std::size_t> frameSizes;
        std::vector<std::size_t> parameterSizes;
        std::int64_t encodeTotal = 0, decodeTotal = 0;
        QualityPixel lastDecoded;
        for (int i = 0; i < 4; ++i) {
            checkpoint();
            // The encode time starts before the scale, so encodeUS covers scaling, encoding and
            // the waits for both.
            const std::int64_t t0 = wholeUS(Clock::now());
            auto scaled = std::make_shared<Slot<QualityPixel>>();
            kernels.scale(images[std::size_t(i)], size.width, size.height, [scaled](QualityPixel p) { scaled->put(std::move(p)); }, false);
            QualityPixel picture = await(scaled, deadline);
            checkpoint();
            if (!picture) unavailable();
            // Times count from the first picture: 5,000,000 and 5,016,667 become 0 and 16,667.
            // encode and decode both use this value to match output to input.
            const std::int64_t pts = timestamps[std::size_t(i)] - timestamps[0];
            const bool force = hooks.forceKeyFrame ? hooks.forceKeyFrame(i) : i == 0;
            auto encoded = std::make_shared<Slot<Encoded>>();
            if (!thread.submit([codec, picture, pts, force, encoded] { encoded->put(codec->encode(*picture, pts, force)); })) unavailable();
            Encoded sample = await(encoded, deadline);
            const std::int64_t t1 = wholeUS(Clock::now());
            checkpoint();
            picture.reset();
            if (!sample.ok) unavailable();
            // Frame 0 must be a key frame and the other three must not, or the byte total wouldn't
            // describe one key frame followed by dependent frames.
            if ((i == 0) != sample.sync) unavailable(); // a missing or an extra key frame
            if (sample.sample.empty() || sample.sample.size() > 33'554'432) unavailable();
            frameSizes.push_back(sample.sample.size());
            if (i == 0) {
                if (codec->parameterSets.size() < 3 || codec->parameterSets.size() > 8) unavailable();
                for (const auto& ps : codec->parameterSets) {
                    if (ps.empty() || ps.size() > 16'384) unavailable();
                    parameterSizes.push_back(ps.size());
                }
                // Opened on this thread while no codec job is running, since the encode was
                // awaited. It lies between t1 and t2, so neither timing includes it.
                if (!codec->openDecoder()) unavailable();
            }
            const std::int64_t t2 = wholeUS(Clock::now());
            auto decoded = std::make_shared<Slot<Decoded>>();
            // Shared so that the job can be copied without copying the sample, and so that the
            // bytes outlive this call if the job does. The size was recorded above, before this
            // move empties the sample.
            auto bytes = std::make_shared<Bytes>(std::move(sample.sample));
            if (!thread.submit([codec, bytes, pts, i, decoded] { decoded->put(codec->decode(*bytes, pts, i == 0, i == 3)); })) unavailable();
            Decoded d = await(decoded, deadline);
            // For the fourth frame this span also holds the conversion to BGRA, which then enters
            // the decode mean.
            const std::int64_t t3 = wholeUS(Clock::now());
            checkpoint();
            if (!d.ok || (i == 3 && !d.picture)) unavailable();
            if (d.picture) lastDecoded = std::move(d.picture);
            encodeTotal += t1 - t0;
            decodeTotal += t3 - t2;
        }
        auto metric = std::make_shared<Slot<QualityError>>();
        // The source picture goes in unscaled, so detail lost by scaling counts in the error as
        // well as detail lost by coding.
        kernels.compare(images[3], lastDecoded, std::uint32_t(timestamps[3] / 1000), [metric](QualityError r) { metric->put(r); });
        const QualityError m = await(metric, deadline);
        checkpoint();
        if (!m.ok) unavailable();
        results.push_back({e, m.mse, m.edgeMSE, wireBytesOf(wireTotal(frameSizes, parameterSizes)), meanOfFour(encodeTotal), meanOfFour(decodeTotal)});
        // Set only after the last step that can throw for this candidate, so the worker is
        // abandoned on every failure but not after a success.
        abandon.done = true;
    }
    return results;
}

} // namespace ZorvikHEVCQuality
