/*
 * Drives pictures through encoder and decoder in one GStreamer pipeline and measures delay and
 * encoded size. The calling thread converts each picture to I420, stamps it by its frame number
 * and pushes it in real time, while the pipeline's threads run the callbacks that record into a
 * shared Run. The frame number, recovered from the timestamp, links a decoded picture to the time
 * it was fed.
 */
#include "Platform/WebRTC/CodecBaseline.h"
#include "Platform/WebRTC/VideoCodecSettings.h"
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <libyuv/convert.h>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace Platform::WebRTC {

namespace {

using namespace CodecSettings;
using SteadyClock = std::chrono::steady_clock;

struct Run {
    std::mutex mutex;
    // Filled by the feeding thread and emptied by the decoded callback, both under the mutex. A
    // frame the queue drops stays here and yields no latency.
    std::map<std::uint64_t, SteadyClock::time_point> fed; // by frame number
    std::vector<double> latencies;
    std::atomic<std::uint64_t> decoded{0}, bytes{0};
    double fps = 30;
};

GstFlowReturn decoded(GstAppSink* sink, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    // Taken before the lock, so waiting for the mutex doesn't count as latency.
    auto at = SteadyClock::now();
    // Rounding undoes the truncated timestamp: at 30 fps frame 7 is stamped 233333333 ns, which
    // gives 6.99999999 and so 7. The numbers are unique only in runs shorter than an hour.
    if (GstBuffer* b = gst_sample_get_buffer(sample); b && GST_BUFFER_PTS_IS_VALID(b)) {
        // Within the hour: x264enc moves its timestamps by a thousand hours.
        auto n = std::uint64_t(std::llround(double(GST_BUFFER_PTS(b) % (3600 * GST_SECOND)) * run.fps / 1e9));
        std::lock_guard lock(run.mutex);
        if (auto it = run.fed.find(n); it != run.fed.end()) {
            run.latencies.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
            run.fed.erase(it);
        }
    }
    // Counts pictures without a matching fed entry too, so this can exceed the number of
    // latencies.
    ++run.decoded;
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

GstPadProbeReturn countBytes(GstPad*, GstPadProbeInfo* info, gpointer data) {
    if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) static_cast<Run*>(data)->bytes += gst_buffer_get_size(b);
    return GST_PAD_PROBE_OK;
}

} // namespace

CodecBaselineResult runCodecBaseline(const CodecBaselineOptions& o) {
    CodecBaselineResult result;
    // The stride is in bytes, four per pixel: a width of 1280 needs at least 5120, and the default
    // stride of 0 is refused. The result then keeps ran false.
    if (!o.picture || o.width < 2 || o.height < 2 || o.stride < o.width * 4 || o.fps <= 0) return result;
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
    const auto kind = availableEncoder();
    const bool h264 = kind != EncoderKind::vp8;
    result.encoder = encoderElement(kind);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    GstElement* encoder = gst_element_factory_make(result.encoder.c_str(), nullptr);
    GstElement* parse = gst_element_factory_make(h264 ? "h264parse" : "identity", nullptr);
    GstElement* decoder = gst_element_factory_make(h264 ? "avdec_h264" : "vp8dec", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!pipeline || !src || !queue || !encoder || !parse || !decoder || !sink) {
        // New elements hold a floating reference; sinking it first makes it ours to release.
        for (auto* e : {src, queue, encoder, parse, decoder, sink})
            if (e) gst_object_unref(gst_object_ref_sink(e));
        if (pipeline) gst_object_unref(pipeline);
        return result;
    }
    // One whole rate serves the caps, the timestamps and the pacing, so 29.97 runs as 30 and 0.4
    // as 1. The callback needs the same rate to recover frame numbers.
    const int fps = std::max(1, int(std::lround(o.fps)));
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, o.width, "height", G_TYPE_INT,
                                        o.height, "framerate", GST_TYPE_FRACTION, fps, 1, "colorimetry", G_TYPE_STRING, "bt601", nullptr);
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", caps, "block", FALSE, nullptr);
    gst_caps_unref(caps);
    // As the sender's queue: two frames in flight, the oldest dropped.
    g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", guint64(0), "leaky", 2, nullptr);
    configureEncoder(kind, encoder);
    applyBitrate(kind, encoder, o.bitrateBps);
    setSpeedForPixelRate(kind, encoder, o.width, o.height, fps);
    if (h264) configureH264Decoder(decoder);
    // The callback and the probe keep plain pointers to this local, so the pipeline must reach the
    // NULL state before any return below.
    Run run;
    run.fps = fps;
    GstCaps* out = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
    // Without sync the sink hands over a picture once it is decoded instead of holding it until
    // its timestamp is due.
    g_object_set(sink, "sync", FALSE, "caps", out, nullptr);
    gst_caps_unref(out);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = decoded;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &run, nullptr);
    // The bin now owns the elements, so releasing the pipeline is enough on a later failure.
    gst_bin_add_many(GST_BIN(pipeline), src, queue, encoder, parse, decoder, sink, nullptr);
    GstPad* encoded = gst_element_get_static_pad(encoder, "src");
    gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, countBytes, &run, nullptr);
    gst_object_unref(encoded);
    if (!gst_element_link_many(src, queue, encoder, parse, decoder, sink, nullptr) ||
        gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return result;
    }
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, guint(o.width), guint(o.height));
    const auto period = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / fps));
    const auto start = SteadyClock::now();
    const auto end = start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(o.seconds));
    auto next = start;
    std::uint64_t n = 0;
    for (; SteadyClock::now() < end; ++n) {
        // The picture source counts from 1, while timestamps and the fed map count from 0.
        const std::uint8_t* bgra = o.picture(std::uint32_t(n + 1));
        // The sender converts on the submitting thread too.
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        auto plane = [&](int p) { return map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, p); };
        auto stride = [&](int p) { return GST_VIDEO_INFO_PLANE_STRIDE(&info, p); };
        libyuv::ARGBToI420(bgra, o.stride, plane(0), stride(0), plane(1), stride(1), plane(2), stride(2), o.width, o.height);
        gst_buffer_unmap(buffer, &map);
        GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(n, GST_SECOND, guint64(fps));
        GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, guint64(fps));
        {
            std::lock_guard lock(run.mutex);
            // Recorded before the push, since the decoded callback may run before the push
            // returns. The conversion above is left out of the latency.
            run.fed[n] = SteadyClock::now();
        }
        // The push takes the buffer even when it fails. Leaving here skips the increment, so a
        // refused frame isn't counted as fed.
        if (gst_app_src_push_buffer(GST_APP_SRC(src), buffer) != GST_FLOW_OK) break;
        // Steps from the planned time, not the current one, so a late frame doesn't shift the
        // schedule and the following ones catch up.
        next += period;
        std::this_thread::sleep_until(next);
    }
    // Measured before the drain, so the wait below doesn't lengthen the feeding window.
    result.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    result.framesFed = n;
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(pipeline);
    // Waits at most five seconds for the frames still inside to come out; an error ends the wait
    // as well, and the figures gathered so far are still returned.
    if (GstMessage* m = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))) gst_message_unref(m);
    gst_object_unref(bus);
    // Stops the streaming threads, so the counters read below no longer change.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    result.ran = true;
    result.framesDecoded = run.decoded;
    result.encodedBytes = run.bytes;
    std::lock_guard lock(run.mutex);
    result.latenciesMS = std::move(run.latencies);
    return result;
}

} // namespace Platform::WebRTC
