#include "testing/MediaClip.h"

#include <gst/gst.h>

namespace Testing {

bool writeTestClip(const std::filesystem::path& file, int frames, int width, int height, std::string* why, int keyInterval) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    const std::string description = "videotestsrc num-buffers=" + std::to_string(frames) + " ! video/x-raw,width=" +
                                    std::to_string(width) + ",height=" + std::to_string(height) +
                                    ",framerate=30/1 ! x264enc" +
                                    (keyInterval > 0 ? " key-int-max=" + std::to_string(keyInterval) : std::string()) + " ! mp4mux ! filesink location=\"" + file.string() + "\"";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline || error) {
        if (why) *why = error ? error->message : "no pipeline";
        if (error) g_error_free(error);
        if (pipeline) gst_object_unref(pipeline);
        return false;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* m = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (!ok && why) *why = m ? "the encoder failed" : "the encoder did not finish in 60 s";
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok;
}

} // namespace Testing
