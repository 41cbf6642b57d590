/*
 * Encodes a generated test pattern to an MP4 file and plays a file back while counting its decoded
 * frames. Both functions start GStreamer if needed, run a pipeline and block the calling thread
 * until the bus reports an error, the end of the stream or a time limit. They share no state
 * beyond the library's own, and each takes its pipeline to NULL before dropping it, as GStreamer
 * requires.
 */
#include "testing/MediaClip.h"

#include <gst/gst.h>

namespace Testing {

bool writeTestClip(const std::filesystem::path& file, int frames, int width, int height, std::string* why, int keyInterval) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    // num-buffers ends the source after the wanted frames, which sends the end of stream down the
    // pipeline; mp4mux needs it to finish the file's index.
    const std::string description = "videotestsrc num-buffers=" + std::to_string(frames) + " ! video/x-raw,width=" +
                                    std::to_string(width) + ",height=" + std::to_string(height) +
                                    ",framerate=30/1 ! x264enc" +
                                    (keyInterval > 0 ? " key-int-max=" + std::to_string(keyInterval) : std::string()) + " ! mp4mux ! filesink location=\"" + file.string() + "\"";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // The parser can return a pipeline and an error together, so either one counts as failure and
    // both are released.
    if (!pipeline || error) {
        if (why) *why = error ? error->message : "no pipeline";
        if (error) g_error_free(error);
        if (pipeline) gst_object_unref(pipeline);
        return false;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // A minute, and half a second more for each full-HD frame.
    const std::int64_t limit = 60 + std::int64_t(frames) * width * height / (1920 * 1080) / 2;
    GstMessage* m = gst_bus_timed_pop_filtered(bus, GstClockTime(limit) * GST_SECOND, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (!ok && why) *why = m ? "the encoder failed" : "the encoder did not finish in " + std::to_string(limit) + " s";
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok;
}

// frames must not be null, as it is reset at once; after a failed run it holds the frames counted
// so far.
bool decodeClipFromFile(const std::filesystem::path& file, std::uint64_t* frames, std::string* why, int limitSeconds) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    *frames = 0;
    GstElement* player = gst_element_factory_make("playbin", nullptr);
    GstElement* video = gst_element_factory_make("fakesink", nullptr);
    GstElement* audio = gst_element_factory_make("fakesink", nullptr);
    if (!player || !video || !audio) {
        if (why) *why = "playbin or fakesink is not installed";
        for (GstElement* e : {player, video, audio})
            if (e) gst_object_unref(e);
        return false;
    }
    // fakesink emits handoff only with signal-handoffs on; without it the count would stay 0.
    g_object_set(video, "sync", FALSE, "signal-handoffs", TRUE, nullptr);
    g_object_set(audio, "sync", FALSE, nullptr);
    // Runs on a streaming thread and writes straight into the caller's counter.
    g_signal_connect(video, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer counter) {
                         ++*static_cast<std::uint64_t*>(counter);
                     }),
                     frames);
    gchar* uri = gst_filename_to_uri(std::filesystem::absolute(file).c_str(), nullptr);
    g_object_set(player, "uri", uri, "video-sink", video, "audio-sink", audio, nullptr);
    g_free(uri);
    gst_element_set_state(player, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(player);
    GstMessage* m = gst_bus_timed_pop_filtered(bus, GstClockTime(limitSeconds) * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    const bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    // A null message means the wait timed out; otherwise the message was an error.
    if (!ok && why) *why = m ? "the player failed" : "the player did not finish in " + std::to_string(limitSeconds) + " s";
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
    // Stops the streaming threads, so no handoff touches the counter after the return.
    gst_element_set_state(player, GST_STATE_NULL);
    gst_object_unref(player);
    return ok;
}

} // namespace Testing
