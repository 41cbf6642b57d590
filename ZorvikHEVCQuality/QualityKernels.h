#pragma once
// The quality library's image kernels on the CPU, in float32: copy, scale to
// full-range YCbCr and the reconstruction metric. Operations run on the
// instance's worker and report through a callback.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace ZorvikHEVCQuality {

// Four-character codes, as the capture and the stream engine name them.
enum class PictureFormat : std::uint32_t {
    bgra = 0x42475241,     // "BGRA"
    yuv420f = 0x34323066,  // "420f": Y plane, interleaved CbCr at half width and height
    yuv444f = 0x34343466,  // "444f": Y plane, interleaved CbCr at full size
};

struct ColourDescription {
    bool present = false; // only the scaler's outputs carry one
    // BT.709 matrix and primaries with the sRGB transfer.
    const char* matrix = "";
    const char* primaries = "";
    const char* transfer = "";
};

struct QualityPicture {
    struct Plane {
        std::uint8_t* data = nullptr;
        int stride = 0; // bytes per row
        int width = 0;  // texels (CbCr pairs count as one)
        int height = 0;
    };
    PictureFormat format = PictureFormat::bgra;
    int width = 0;
    int height = 0;
    int planeCount = 0;
    Plane planes[2];
    ColourDescription colour;
    // Whatever keeps the planes' memory alive: a reference to the caller's
    // storage, or a buffer of a pool that goes back when the last holder lets go.
    std::shared_ptr<void> storage;

    // A picture over memory that storage keeps alive (adds a reference).
    static std::shared_ptr<QualityPicture> wrap(PictureFormat format, int width, int height, int planeCount,
                                                const Plane* planes, std::shared_ptr<void> storage);
    // A new picture on the heap, not from a pool.
    static std::shared_ptr<QualityPicture> allocate(PictureFormat format, int width, int height);
};
using QualityPixel = std::shared_ptr<QualityPicture>;

struct QualityError {
    bool ok = false;
    double mse = 0;
    double edgeMSE = 0;
    double gradientEnergy = 0;
    double gpuUS = 0; // time of the metric's work in microseconds
};

// The text of every failure the kernels raise (construction only).
class QualityFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::uint32_t qualityMix(std::uint32_t v);

// BT.709 full range, values in 0...1.
struct RGB { float r, g, b; };
struct YUV { float y, cb, cr; };
YUV toYUV(RGB c);
RGB fromYUV(YUV c); // clamped to 0...1

// 8-bit unorm write: rounded to nearest, clamped.
inline std::uint8_t toUnorm8(float v) {
    float s = v * 255.0f + 0.5f;
    s = s > 0.0f ? s : 0.0f; // NaN too
    s = s < 255.0f ? s : 255.0f;
    return static_cast<std::uint8_t>(static_cast<int>(s));
}

// 4:2:0 pictures with Cb and Cr in separate planes (a decoder's output)
// converted to BGRA with the reference conversion, chroma sampled bilinearly.
struct PlanarYUV {
    const std::uint8_t* y;
    int yStride;
    const std::uint8_t* cb;
    const std::uint8_t* cr;
    int cStride;
    int width, height;       // luma size
    int cWidth, cHeight;     // chroma size
};
void planarYUVToBGRA(const PlanarYUV& in, QualityPicture& out);

class QualityKernels {
public:
    // Stages whose callback a test may hold back or drop.
    enum class Stage { copy, scale, compare };
    using Deliver = std::function<void()>;
    // Called instead of delivering a callback directly; it must call deliver
    // at most once (never means the callback is dropped).
    using CallbackHook = std::function<void(Stage, Deliver deliver)>;

    // count: pool threshold, clamped to 3...5. Throws QualityFailure with
    // "Quality probe queue unavailable" when the worker cannot start.
    explicit QualityKernels(int count);
    ~QualityKernels();
    QualityKernels(const QualityKernels&) = delete;
    QualityKernels& operator=(const QualityKernels&) = delete;

    static bool valid(const QualityPixel& picture, PictureFormat format);

    // Each calls back exactly once, at once on the calling thread for an early
    // failure, else on the worker; none of them throws.
    void copyRGB(QualityPixel source, std::function<void(QualityPixel)> callback);
    void scale(QualityPixel source, int width, int height, std::function<void(QualityPixel)> callback, bool fullChroma);
    void compare(QualityPixel source, QualityPixel decoded, std::uint32_t phase, std::function<void(QualityError)> callback);

    int poolThreshold() const { return poolThreshold_; }
    void setCallbackHook(CallbackHook hook);

    struct Pool;
    struct Worker;

private:
    void deliver(Stage stage, Deliver d);

    const int poolThreshold_;
    std::shared_ptr<Pool> pool_; // touched only by the caller's one thread
    int poolWidth_ = 0, poolHeight_ = 0;
    PictureFormat poolFormat_ = PictureFormat::bgra;
    std::mutex hookMutex_;
    CallbackHook hook_;
    std::unique_ptr<Worker> worker_;
};

} // namespace ZorvikHEVCQuality
