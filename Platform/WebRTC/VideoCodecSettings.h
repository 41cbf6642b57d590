#pragma once
// The screen track's encoder choice and settings and its H264 decoder's, for the video sender and
// for the bare-codec baseline that is measured beside it. Included by .cpp
// files of this folder only (GStreamer headers).
#include <gst/gst.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

namespace Platform::WebRTC::CodecSettings {

inline bool elementExists(const char* name) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (f) gst_object_unref(f);
    return f != nullptr;
}

enum class EncoderKind { x264, openh264, vp8 };

inline EncoderKind availableEncoder() {
    static const EncoderKind kind = elementExists("x264enc") ? EncoderKind::x264
                                    : elementExists("openh264enc") ? EncoderKind::openh264
                                                                   : EncoderKind::vp8;
    return kind;
}

inline const char* encoderElement(EncoderKind k) {
    switch (k) {
    case EncoderKind::x264: return "x264enc";
    case EncoderKind::openh264: return "openh264enc";
    case EncoderKind::vp8: break;
    }
    return "vp8enc";
}

// Rate-control window: a frame over its share may borrow at most this much.
constexpr guint vbvMilliseconds = 250;
// Key frames come on request (PLI); this is the longest stretch without one.
constexpr guint keyFrameInterval = 300;

inline void configureEncoder(EncoderKind kind, GstElement* encoder) {
    switch (kind) {
    case EncoderKind::x264:
        // Zero latency (no B-frames, no look-ahead, sliced threads) and a
        // VBV buffer, so the bitrate is a ceiling rather than an average.
        gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
        g_object_set(encoder, "bitrate", 4000u, "vbv-buf-capacity", vbvMilliseconds, "key-int-max", keyFrameInterval, "b-adapt", FALSE,
                     "bframes", 0u, "byte-stream", TRUE, "aud", FALSE, nullptr);
        gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "veryfast");
        break;
    case EncoderKind::openh264:
        // Camera mode costs half the screen mode; frame skipping is what
        // keeps its bitrate mode near the target on hard pictures.
        g_object_set(encoder, "usage-type", 0 /* camera */, "rate-control", 1 /* bitrate */, "bitrate", 4000000u, "max-bitrate", 4000000u,
                     "enable-frame-skip", TRUE, "gop-size", keyFrameInterval, "complexity", 0 /* low */, nullptr);
        break;
    case EncoderKind::vp8:
        g_object_set(encoder, "deadline", gint64(1), "target-bitrate", 4000000, "keyframe-max-dist", gint(keyFrameInterval), "cpu-used", 8,
                     "end-usage", 1 /* cbr */, nullptr);
        break;
    }
}

inline void applyBitrate(EncoderKind kind, GstElement* encoder, std::int64_t bitsPerSecond) {
    auto bps = std::clamp<std::int64_t>(bitsPerSecond, 64000, 100000000);
    switch (kind) {
    case EncoderKind::x264: g_object_set(encoder, "bitrate", guint(bps / 1000), nullptr); break;
    case EncoderKind::openh264: g_object_set(encoder, "bitrate", guint(bps), "max-bitrate", guint(bps), nullptr); break;
    case EncoderKind::vp8: g_object_set(encoder, "target-bitrate", gint(bps), nullptr); break;
    }
}

// Speed and threads for a pixel rate; set while the encoder is still
// stopped, since x264 takes them only at start.
inline void setSpeedForPixelRate(EncoderKind kind, GstElement* encoder, int width, int height, int fps) {
    double pixelRate = double(width) * double(height) * double(std::max(fps, 1));
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    guint threads = guint(std::clamp<double>(std::ceil(pixelRate / 30e6), 1, cores));
    if (kind == EncoderKind::x264) {
        // ultrafast 1, superfast 2, veryfast 3
        int preset = pixelRate >= 90e6 ? 1 : pixelRate >= 25e6 ? 2 : 3;
        g_object_set(encoder, "speed-preset", preset, "threads", threads, nullptr);
    } else if (kind == EncoderKind::openh264) {
        g_object_set(encoder, "multi-thread", threads, nullptr);
    } else {
        g_object_set(encoder, "threads", gint(threads), nullptr);
    }
}

// libav's H264 decoder: slice threads (no frame of delay per thread) and
// corrupt pictures after a loss dropped rather than shown.
inline void configureH264Decoder(GstElement* decode) {
    g_object_set(decode, "max-threads", 0, "output-corrupt", FALSE, nullptr);
    gst_util_set_object_arg(G_OBJECT(decode), "thread-type", "slice");
    // A picture the decoder could not decode asks upstream for a key frame (a PLI from the RTP session).
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(decode), "automatic-request-sync-points"))
        g_object_set(decode, "automatic-request-sync-points", TRUE, "discard-corrupted-frames", TRUE, nullptr);
}

} // namespace Platform::WebRTC::CodecSettings
