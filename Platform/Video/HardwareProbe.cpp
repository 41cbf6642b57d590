#include "Platform/Video/CompressionSession.h"

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

namespace Platform::Video {

// Opening the device fails in well under a millisecond when none exists,
// so one probe per process is cheap.
bool CompressionSession::hardwareEncoderAvailable() {
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] {
        if (!avcodec_find_encoder_by_name("hevc_vaapi")) return;
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) == 0 && device) {
            available = true;
            av_buffer_unref(&device);
        }
    });
    return available;
}

} // namespace Platform::Video
