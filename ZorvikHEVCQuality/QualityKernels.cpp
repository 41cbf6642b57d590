/*
 * Runs picture copying, scaling to Y, Cb, Cr planes and an error measurement between a source and
 * a decoded picture on the CPU. Each of these three requests is checked on the calling thread,
 * then queued on one worker, where the heavy loops are split into rows or groups by parallelFor.
 * The result goes through deliver, where an installed hook can take over the callback; requests
 * refused before or at queueing call back directly. Scaled pictures borrow their memory from a
 * Pool, so a caller that holds too many gets null until it lets one go. planarYUVToBGRA stands
 * apart: it works on the caller's thread and returns when the picture is written. The paths share
 * one sampling rule and one pair of colour formulas, so changing either shifts the measured errors
 * too.
 */
#include "ZorvikHEVCQuality/QualityKernels.h"
#include "ZorvikHEVCQuality/SerialWorker.h"
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace ZorvikHEVCQuality {

namespace {

// Equals 8192 x 4096. As each side may reach 8192 on its own, this is what refuses 8192 x 8192.
constexpr long long maxPixels = 33'554'432;
// The compare grid has 128 groups of 256 cells, and each cell takes 4 samples: 128 * 256 * 4 =
// 131072, the count compare expects at its end.
constexpr int groups = 128;
constexpr int groupThreads = 256;
constexpr char matrix709[] = "ITU_R_709_2";
constexpr char primaries709[] = "ITU_R_709_2";
constexpr char transferSRGB[] = "sRGB";

// The second plane holds Cb and Cr interleaved, hence two bytes per texel there and one for luma.
int bytesPerTexel(PictureFormat f, int plane) {
    if (f == PictureFormat::bgra) return 4;
    return plane == 0 ? 1 : 2;
}

int planeCountOf(PictureFormat f) { return f == PictureFormat::bgra ? 1 : 2; }

// Halved sides round up so that an odd last column or row still has a chroma texel: 17 x 17 gives
// a 9 x 9 chroma plane.
void planeSize(PictureFormat f, int plane, int width, int height, int& w, int& h) {
    if (plane == 0 || f == PictureFormat::yuv444f) { w = width; h = height; return; }
    w = (width + 1) / 2;
    h = (height + 1) / 2;
}

// One plane seen as a texture: unorm texels, normalized coordinates.
struct View {
    // Borrowed pointer: a View keeps nothing alive, so whoever makes one has to hold the picture
    // for as long as the View is read. The stride is in bytes, width and height are in texels.
    const std::uint8_t* data;
    int stride, width, height, bpp;
};

View viewOf(const QualityPicture& p, int plane) {
    const auto& pl = p.planes[plane];
    return {pl.data, pl.stride, pl.width, pl.height, bytesPerTexel(p.format, plane)};
}

// The one sampler: texel centres, clamp to edge, bilinear. Channels are read
// as stored (BGRA byte order gives b, g, r in 0, 1, 2).
template <int N>
inline void linearSample(const View& v, float u, float t, float* out) {
    // Texel i has its centre at (i + 0.5) / width, so subtracting 0.5 makes centres land on whole
    // numbers. With width 4, u = 0.5 gives x = 1.5: texels 1 and 2, half each.
    const float x = u * float(v.width) - 0.5f;
    const float y = t * float(v.height) - 0.5f;
    // floor rather than a cast, since x can be negative near the left or top edge: u = 0 gives x =
    // -0.5, floor -1 and weight 0.5, while a cast would give index 0 and a negative weight.
    const float fx0 = std::floor(x), fy0 = std::floor(y);
    const float ax = x - fx0, ay = y - fy0;
    const int x0 = int(fx0), y0 = int(fy0);
    // Both taps are clamped separately, after the weight is fixed. At an edge they meet on the
    // same texel, so the weight no longer matters and the edge value comes out unchanged.
    const int ix0 = std::clamp(x0, 0, v.width - 1), ix1 = std::clamp(x0 + 1, 0, v.width - 1);
    const int iy0 = std::clamp(y0, 0, v.height - 1), iy1 = std::clamp(y0 + 1, 0, v.height - 1);
    const std::uint8_t* r0 = v.data + std::size_t(iy0) * std::size_t(v.stride);
    const std::uint8_t* r1 = v.data + std::size_t(iy1) * std::size_t(v.stride);
    const std::uint8_t* a = r0 + ix0 * v.bpp;
    const std::uint8_t* b = r0 + ix1 * v.bpp;
    const std::uint8_t* c = r1 + ix0 * v.bpp;
    const std::uint8_t* d = r1 + ix1 * v.bpp;
    constexpr float k = 1.0f / 255.0f;
    for (int i = 0; i < N; ++i) {
        const float top = float(a[i]) + (float(b[i]) - float(a[i])) * ax;
        const float bottom = float(c[i]) + (float(d[i]) - float(c[i])) * ax;
        // The blend runs on the 0..255 scale and is multiplied by k once at the end; sampleRow and
        // PlaneRows keep this order so that their rounding agrees.
        out[i] = (top + (bottom - top) * ay) * k;
    }
}

inline RGB sampleRGB(const View& bgra, float u, float t) {
    float s[3];
    linearSample<3>(bgra, u, t, s);
    // The stored order is b, g, r, so the channels are swapped here, and code using RGB need not
    // know the byte order.
    return {s[2], s[1], s[0]};
}

// The sampler's taps along one axis for every destination texel centre, with
// the same arithmetic as linearSample, for the regular grids of the scalers.
struct Axis {
    std::vector<int> i0, i1;
    std::vector<float> a;
    Axis(int dst, int src) : i0(std::size_t(dst)), i1(std::size_t(dst)), a(std::size_t(dst)) {
        for (int d = 0; d < dst; ++d) {
            // Halving 4 texels to 2 gives x = 0.5 and 2.5, so taps 0, 1 and 2, 3 with weight 0.5.
            // Doubling 2 to 4 starts at x = -0.25: floor -1, weight 0.75, and both taps clamped to
            // texel 0.
            const float x = ((float(d) + 0.5f) / float(dst)) * float(src) - 0.5f;
            const float f = std::floor(x);
            a[std::size_t(d)] = x - f;
            i0[std::size_t(d)] = std::clamp(int(f), 0, src - 1);
            i1[std::size_t(d)] = std::clamp(int(f) + 1, 0, src - 1);
        }
    }
};

// One row of bilinear samples of N channels; out gets N floats per texel.
template <int N>
inline void sampleRow(const View& v, const Axis& xs, const Axis& ys, int row, float* out) {
    constexpr float k = 1.0f / 255.0f;
    // The row must be below the size ys was built for, and both axes must have been built with
    // this View's width and height as their source sizes; the taps are not checked again here.
    const std::uint8_t* r0 = v.data + std::size_t(ys.i0[std::size_t(row)]) * std::size_t(v.stride);
    const std::uint8_t* r1 = v.data + std::size_t(ys.i1[std::size_t(row)]) * std::size_t(v.stride);
    const float ay = ys.a[std::size_t(row)];
    const int n = int(xs.a.size());
    for (int x = 0; x < n; ++x) {
        const int o0 = xs.i0[std::size_t(x)] * v.bpp, o1 = xs.i1[std::size_t(x)] * v.bpp;
        const float ax = xs.a[std::size_t(x)];
        for (int i = 0; i < N; ++i) {
            const float top = float(r0[o0 + i]) + (float(r0[o1 + i]) - float(r0[o0 + i])) * ax;
            const float bottom = float(r1[o0 + i]) + (float(r1[o1 + i]) - float(r1[o0 + i])) * ax;
            out[x * N + i] = (top + (bottom - top) * ay) * k;
        }
    }
}

int workerThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, which is treated as one thread.
    // The result is 1 to 4 and includes the calling thread.
    return int(std::clamp<unsigned>(n == 0 ? 1 : n, 1, 4));
}

// Helper threads kept for the process: a step used to start and join threads
// of its own, and a window makes a dozen steps. Never destroyed, as a
// helper may still be waiting for work when the process ends.
class Helpers {
public:
    static Helpers& shared() {
        // One fewer than workerThreads, because the thread that calls parallelFor computes chunks
        // as well. The static initialisation is thread-safe in C++, so concurrent first calls
        // still create one set.
        static auto* helpers = new Helpers(workerThreads() - 1);
        return *helpers;
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard guard(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    explicit Helpers(int count) {
        for (int i = 0; i < count; ++i)
            std::thread([this] {
                // Linux accepts at most 15 characters for a thread name; this one has 14, and a
                // longer one would be refused.
                pthread_setname_np(pthread_self(), "Zorvik.quality");
                for (;;) {
                    std::function<void()> job;
                    {
                        std::unique_lock guard(mutex_);
                        // The predicate covers spurious wake-ups and also a job posted before this
                        // helper began to wait, whose notification would otherwise be missed.
                        wake_.wait(guard, [&] { return !jobs_.empty(); });
                        job = std::move(jobs_.front());
                        jobs_.pop_front();
                    }
                    // Runs after the lock is released, so other helpers can fetch jobs meanwhile.
                    // An exception leaving the job would end the process, which is why parallelFor
                    // catches what fn throws inside the job itself.
                    job();
                }
            }).detach();
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

// Rows or groups spread over a few threads; fn(begin, end). The range is cut
// into a few chunks per thread that the caller and the helpers take in turn,
// so a helper that starts late (a busy machine) leaves its share to the others
// instead of holding up the step. Every row or group is computed alone, so
// the result does not depend on which thread or chunk computes it.
void parallelFor(int n, const std::function<void(int, int)>& fn) {
    const int threads = std::min(n, workerThreads());
    // Also taken for n = 0, where fn is called once with an empty range, so fn has to accept begin
    // == end.
    if (threads <= 1) { fn(0, n); return; }
    struct Batch {
        // Points at the caller's function, which lives only until parallelFor returns. It is read
        // only after a valid chunk was taken, and the caller waits for all of those, so a late
        // helper does not touch it.
        const std::function<void(int, int)>* fn = nullptr;
        int n = 0, size = 0, count = 0;
        std::atomic<int> next{0};
        std::mutex mutex;
        std::condition_variable done;
        int finished = 0;
        std::exception_ptr failure;
    };
    // Shared with the helpers: one that wakes after the step has ended finds
    // no chunk left and touches only this.
    auto batch = std::make_shared<Batch>();
    batch->fn = &fn;
    batch->n = n;
    // Aims at four chunks per thread, rounding up. For n = 1080 and 4 threads: size (1080 + 15) /
    // 16 = 68, count (1080 + 67) / 68 = 16, and the last chunk is cut to 1020..1080.
    batch->size = (n + threads * 4 - 1) / (threads * 4);
    batch->count = (n + batch->size - 1) / batch->size;
    auto work = [](Batch& b) {
        for (;;) {
            // fetch_add hands each chunk number out once. It keeps growing past count as threads
            // run dry, which is harmless because every such value means there is nothing left.
            const int c = b.next.fetch_add(1);
            if (c >= b.count) return;
            std::exception_ptr failure;
            try {
                (*b.fn)(c * b.size, std::min(b.n, (c + 1) * b.size));
            } catch (...) {
                failure = std::current_exception(); // rethrown on the caller's thread
            }
            // Counting under the mutex does two things: the caller cannot miss the last
            // notification, and the rows written by a helper are visible to the caller once it has
            // seen the final count.
            std::lock_guard guard(b.mutex);
            // Only the first failure is kept. A failed chunk still counts as finished, otherwise
            // the caller would wait forever, and the other chunks are still computed.
            if (failure && !b.failure) b.failure = failure;
            if (++b.finished == b.count) b.done.notify_all();
        }
    };
    for (int i = 1; i < threads; ++i) Helpers::shared().post([batch, work] { work(*batch); });
    // The caller works through the same chunks, so the step completes even if every helper is busy
    // elsewhere.
    work(*batch);
    std::unique_lock guard(batch->mutex);
    // No chunk is left to take at this point, but helpers may still be computing theirs, and those
    // use the caller's buffers and fn.
    batch->done.wait(guard, [&] { return batch->finished == batch->count; });
    if (batch->failure) std::rethrow_exception(batch->failure);
}

[[gnu::always_inline]] inline YUV toYUVInline(RGB c) {
    // BT.709 luma weights, which add up to 1, so a grey keeps its value as y and gets cb = cr =
    // 0.5.
    const float y = 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
    // The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), which fit both differences into 0..1
    // after the shift. Pure blue has y = 0.0722, so cb = 0.9278 / 1.8556 + 0.5 = 1.
    return {y, (c.b - y) / 1.8556f + 0.5f, (c.r - y) / 1.5748f + 0.5f};
}

[[gnu::always_inline]] inline float clamp01(float v) {
    // NaN fails this comparison and becomes 0, so it would not pass through to the result.
    v = v > 0.0f ? v : 0.0f;
    return v < 1.0f ? v : 1.0f;
}

[[gnu::always_inline]] inline RGB fromYUVInline(YUV c) {
    const float cb = c.cb - 0.5f, cr = c.cr - 0.5f;
    // Inverse of toYUVInline. The green factors follow from the others: 0.0722 * 1.8556 / 0.7152 =
    // 0.187324 and 0.2126 * 1.5748 / 0.7152 = 0.468124. The clamp is needed because many y, cb, cr
    // triples lie outside the RGB cube.
    return {clamp01(c.y + 1.5748f * cr), clamp01(c.y - 0.187324f * cb - 0.468124f * cr), clamp01(c.y + 1.8556f * cb)};
}

// Running sums of compare: x is the squared colour error, y the squared edge error, z the squared
// gradient of the source and w the number of samples.
struct Float4 {
    float x = 0, y = 0, z = 0, w = 0;
    Float4& operator+=(const Float4& o) { x += o.x; y += o.y; z += o.z; w += o.w; return *this; }
};

} // namespace

// Xor-shifts and multiplications by odd constants can each be undone, so different inputs give
// different outputs. Zero maps to zero. The multiplications rely on unsigned wrap-around; changing
// any constant moves every sample position in compare.
std::uint32_t qualityMix(std::uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

YUV toYUV(RGB c) { return toYUVInline(c); }

RGB fromYUV(YUV c) { return fromYUVInline(c); }

std::shared_ptr<QualityPicture> QualityPicture::wrap(PictureFormat format, int width, int height, int planeCount,
                                                     const Plane* planes, std::shared_ptr<void> storage) {
    // The count is checked before the loop because a picture has room for two planes. Sizes and
    // strides are taken as given here; valid looks at them when the picture is handed to a kernel.
    if (!storage || !planes || planeCount < 1 || planeCount > 2) return nullptr;
    auto p = std::make_shared<QualityPicture>();
    p->format = format;
    p->width = width;
    p->height = height;
    p->planeCount = planeCount;
    for (int i = 0; i < planeCount; ++i) p->planes[i] = planes[i];
    // The planes are bare pointers, so this holder is what keeps their memory alive for as long as
    // the picture exists.
    p->storage = std::move(storage);
    return p;
}

namespace {
// Places the planes one behind the other without padding and returns the total size. A 16 x 16
// yuv420f picture takes 256 bytes of luma plus 8 * 2 * 8 = 128 of chroma, 384 in all.
std::size_t layout(PictureFormat format, int width, int height, QualityPicture::Plane* planes) {
    std::size_t offset = 0;
    for (int i = 0; i < planeCountOf(format); ++i) {
        int w, h;
        planeSize(format, i, width, height, w, h);
        planes[i].width = w;
        planes[i].height = h;
        planes[i].stride = w * bytesPerTexel(format, i);
        // For the moment this is an offset from the start of the buffer, not an address, so that
        // the size is known before there is memory. It must not be read until rebase has run.
        planes[i].data = reinterpret_cast<std::uint8_t*>(offset); // rebased below
        offset += std::size_t(planes[i].stride) * std::size_t(h);
    }
    return offset;
}
// To be called exactly once after layout: a second call would add the base to real addresses.
void rebase(QualityPicture& p, std::uint8_t* base) {
    for (int i = 0; i < p.planeCount; ++i)
        p.planes[i].data = base + reinterpret_cast<std::uintptr_t>(p.planes[i].data);
}
} // namespace

std::shared_ptr<QualityPicture> QualityPicture::allocate(PictureFormat format, int width, int height) {
    if (width <= 0 || height <= 0) return nullptr;
    auto p = std::make_shared<QualityPicture>();
    p->format = format;
    p->width = width;
    p->height = height;
    p->planeCount = planeCountOf(format);
    const std::size_t bytes = layout(format, width, height, p->planes);
    // A failed allocation throws bad_alloc from here, so a caller has to handle both that and the
    // null for sizes of zero or less.
    auto memory = std::make_shared<std::vector<std::uint8_t>>(bytes);
    rebase(*p, memory->data());
    p->storage = std::move(memory);
    return p;
}

// Scaled outputs: buffers of one size and format, at most `threshold` out at
// once. Buffers go back here when their last holder lets go, also after the
// kernels moved on to another pool.
struct QualityKernels::Pool : std::enable_shared_from_this<QualityKernels::Pool> {
    PictureFormat format;
    int width, height, threshold;
    std::mutex mutex;
    // Counts buffers held by pictures, not those waiting in free. Both are guarded by the mutex,
    // as the last holder may let go on any thread.
    int out = 0;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> free;

    Pool(PictureFormat f, int w, int h, int t) : format(f), width(w), height(h), threshold(t) {}

    QualityPixel take() {
        auto p = std::make_shared<QualityPicture>();
        p->format = format;
        p->width = width;
        p->height = height;
        p->planeCount = planeCountOf(format);
        // Size and format are fixed for a pool, so every buffer in free has this many bytes and
        // fits without a check.
        const std::size_t bytes = layout(format, width, height, p->planes);
        std::unique_ptr<std::vector<std::uint8_t>> buffer;
        {
            std::lock_guard guard(mutex);
            // With a threshold of 3 and three pictures still held, the fourth request gets null at
            // once instead of waiting.
            if (out >= threshold) return nullptr;
            // The place is reserved before allocating, so the allocation can run without the lock
            // and parallel calls still cannot exceed the threshold. If it fails, the place is
            // given back.
            ++out;
            if (!free.empty()) {
                buffer = std::move(free.back());
                free.pop_back();
            }
        }
        try {
            if (!buffer) buffer = std::make_unique<std::vector<std::uint8_t>>(bytes);
        } catch (const std::bad_alloc&) {
            std::lock_guard guard(mutex);
            --out;
            return nullptr;
        }
        // A reused buffer still holds the previous picture, so whoever takes it has to write every
        // texel.
        rebase(*p, buffer->data());
        auto self = shared_from_this();
        // The deleter holds the pool itself, which keeps it alive until its last picture is gone,
        // even after scale has replaced pool_.
        p->storage = std::shared_ptr<void>(buffer.release(), [self](void* raw) {
            // Declared before the guard, so a buffer that is not kept is freed after the mutex is
            // released.
            std::unique_ptr<std::vector<std::uint8_t>> back(static_cast<std::vector<std::uint8_t>*>(raw));
            std::lock_guard guard(self->mutex);
            --self->out;
            if (int(self->free.size()) < self->threshold) self->free.push_back(std::move(back));
        });
        // The tags are the same for every scaled picture; those of the source are not consulted.
        p->colour = {true, matrix709, primaries709, transferSRGB};
        return p;
    }
};

struct QualityKernels::Worker {
    SerialWorker queue;
    // The scaled BGRA picture before conversion; used by one job at a time.
    std::vector<std::uint8_t> scratch;
    explicit Worker(const char* name) : queue(name, 2) {}
};

namespace {

// libyuv's bilinear filter samples a downscale (or an axis kept at its size)
// at texel centres like the one sampler; an upscale it aligns by corners, so
// that stays with the sampler's own arithmetic.
bool libyuvSamplesLikeTheSampler(int srcW, int srcH, int dstW, int dstH) { return dstW <= srcW && dstH <= srcH; }

// BGRA scaled by libyuv in bands of rows, then converted in float as the
// sampler's taps would be.
bool scaleRGBByBands(const QualityPicture& source, QualityPicture& out, bool fullChroma, std::vector<std::uint8_t>& scratch) {
    const int W = out.width, H = out.height;
    const std::size_t rowBytes = std::size_t(W) * 4;
    const auto& src = source.planes[0];
    // At the source's size libyuv only copies the rows: they are read where
    // they are instead.
    const bool copy = W == source.width && H == source.height;
    // The buffer only grows and is kept between jobs. It has to reach its full size before the
    // bands start, since they all write through the same pointer.
    if (!copy && scratch.size() < rowBytes * std::size_t(H)) scratch.resize(rowBytes * std::size_t(H));
    std::uint8_t* scaled = copy ? nullptr : scratch.data();
    const std::uint8_t* rowsAt = copy ? src.data : scaled;
    const std::size_t rowStride = copy ? std::size_t(src.stride) : rowBytes;
    auto& luma = out.planes[0];
    auto& chroma = out.planes[1];
    constexpr float k = 1.0f / 255.0f;
    // With halved chroma a step is a pair of rows, so the two rows averaged into one chroma row
    // always fall into the same band. This relies on the even sizes that scale insists on.
    const int rowsPerStep = fullChroma ? 1 : 2;
    std::atomic<bool> failed{false};
    parallelFor(H / rowsPerStep, [&](int b, int e) {
        const int y0 = b * rowsPerStep, rows = (e - b) * rowsPerStep;
        // The destination is the whole picture and the clip selects rows y0 to y0 + rows. Each
        // band is therefore sampled at its position in the full picture, without seams, and bands
        // write separate rows.
        if (!copy && libyuv::ARGBScaleClip(src.data, src.stride, source.width, source.height, scaled, int(rowBytes), W, H, 0, y0,
                                           W, rows, libyuv::kFilterBilinear) != 0) {
            // Set by whichever band fails; the others run on, and the whole picture is then
            // reported as failed.
            failed = true;
            return;
        }
        if (fullChroma) {
            for (int y = y0; y < y0 + rows; ++y) {
                const std::uint8_t* t = rowsAt + std::size_t(y) * rowStride;
                std::uint8_t* ly = luma.data + std::size_t(y) * luma.stride;
                std::uint8_t* cy = chroma.data + std::size_t(y) * chroma.stride;
                for (int x = 0; x < W; ++x) {
                    const YUV c = toYUVInline({float(t[4 * x + 2]) * k, float(t[4 * x + 1]) * k, float(t[4 * x]) * k});
                    ly[x] = toUnorm8(c.y);
                    cy[2 * x] = toUnorm8(c.cb);
                    cy[2 * x + 1] = toUnorm8(c.cr);
                }
            }
            return;
        }
        // Rows converted through planar float arrays so the loops vectorize;
        // the operations and their order are those of one texel at a time.
        const int CW = W / 2;
        // One block per chunk, cut into rows of W floats. Both rows of a pair keep their Cb and Cr
        // at full width here until they are averaged.
        std::vector<float> plane(std::size_t(W) * 6);
        float* Y = plane.data();
        float* Cb[2] = {Y + W, Y + 2 * W};
        float* Cr[2] = {Y + 3 * W, Y + 4 * W};
        float* Yrow = Y + 5 * W;
        for (int py = b; py < e; ++py) {
            for (int dy = 0; dy < 2; ++dy) {
                const std::uint8_t* t = rowsAt + std::size_t(2 * py + dy) * rowStride;
                float* cb = Cb[dy];
                float* cr = Cr[dy];
                for (int x = 0; x < W; ++x) {
                    const YUV c = toYUVInline({float(t[4 * x + 2]) * k, float(t[4 * x + 1]) * k, float(t[4 * x]) * k});
                    Yrow[x] = c.y;
                    cb[x] = c.cb;
                    cr[x] = c.cr;
                }
                std::uint8_t* ly = luma.data + std::size_t(2 * py + dy) * luma.stride;
                for (int x = 0; x < W; ++x) ly[x] = toUnorm8(Yrow[x]);
            }
            std::uint8_t* cy = chroma.data + std::size_t(py) * chroma.stride;
            // The sums keep the order (0,0), (1,0), (0,1), (1,1).
            for (int px = 0; px < CW; ++px) {
                // Chroma is the mean of the four unrounded values and is rounded once: 0.5, 0.5,
                // 0.6 and 0.6 give 0.55. Averaging already rounded bytes would add error, and
                // another order of the sums could change the last bit.
                cy[2 * px] = toUnorm8((((Cb[0][2 * px] + Cb[0][2 * px + 1]) + Cb[1][2 * px]) + Cb[1][2 * px + 1]) / 4.0f);
                cy[2 * px + 1] = toUnorm8((((Cr[0][2 * px] + Cr[0][2 * px + 1]) + Cr[1][2 * px]) + Cr[1][2 * px + 1]) / 4.0f);
            }
        }
    });
    return !failed;
}

} // namespace

// The number of scaled pictures that may be out at once is held to 3..5: a count of 1 becomes 3, a
// count of 8 becomes 5.
QualityKernels::QualityKernels(int count) : poolThreshold_(std::clamp(count, 3, 5)) {
    try {
        worker_ = std::make_unique<Worker>("Zorvik.quality.kernels");
    } catch (const std::exception&) {
        // Callers see one exception type, whether memory or the thread could not be had.
        throw QualityFailure("Quality probe queue unavailable");
    }
}

// Defined here because Worker has to be a complete type where its owner is destroyed.
QualityKernels::~QualityKernels() = default;

void QualityKernels::setCallbackHook(CallbackHook hook) {
    std::lock_guard guard(hookMutex_);
    hook_ = std::move(hook);
}

// The hook is copied under the lock and called outside it, so it may call setCallbackHook without
// a deadlock. Once it has d, the callback runs only if and when the hook calls it.
void QualityKernels::deliver(Stage stage, Deliver d) {
    CallbackHook hook;
    {
        std::lock_guard guard(hookMutex_);
        hook = hook_;
    }
    if (hook) hook(stage, std::move(d));
    else d();
}

bool QualityKernels::valid(const QualityPixel& p, PictureFormat format) {
    if (!p || !p->storage || p->format != format) return false;
    // The lower bound of 16 also keeps the upper limits W - 2 and H - 2 in compare positive.
    if (p->width < 16 || p->width > 8192 || p->height < 16 || p->height > 8192) return false;
    if (static_cast<long long>(p->width) * p->height > maxPixels) return false;
    // Checked before the loop, so the loop reads only planes that the format has.
    if (p->planeCount != planeCountOf(format)) return false;
    for (int i = 0; i < p->planeCount; ++i) {
        int w, h;
        planeSize(format, i, p->width, p->height, w, h);
        const auto& pl = p->planes[i];
        // A stride may be larger than the row but not smaller, which also refuses negative
        // strides, so the kernels can compute row addresses without further tests.
        if (!pl.data || pl.width != w || pl.height != h || pl.stride < w * bytesPerTexel(format, i)) return false;
    }
    return true;
}

void QualityKernels::copyRGB(QualityPixel source, std::function<void(QualityPixel)> callback) {
    if (!valid(source, PictureFormat::bgra)) { callback(nullptr); return; }
    QualityPixel copy;
    try {
        copy = QualityPicture::allocate(PictureFormat::bgra, source->width, source->height);
    } catch (const std::bad_alloc&) {
        copy = nullptr;
    }
    if (!copy) { callback(nullptr); return; }
    // The job uses this object, so it must outlive the queued jobs. The callback is captured as a
    // copy, which leaves the original usable below if the queue refuses the job.
    auto job = [this, source, copy, callback]() mutable {
        bool done = true;
        try {
            const auto& s = source->planes[0];
            auto& d = copy->planes[0];
            for (int y = 0; y < source->height; ++y)
                std::memcpy(d.data + std::size_t(y) * d.stride, s.data + std::size_t(y) * s.stride, std::size_t(source->width) * 4);
        } catch (const std::exception&) {
            done = false;
        }
        // Drops this job's hold on the source before the callback runs, so its memory can be
        // released or reused by then if nobody else holds it.
        source.reset();
        QualityPixel result = done ? std::move(copy) : nullptr;
        deliver(Stage::copy, [callback = std::move(callback), result = std::move(result)] { callback(result); });
    };
    if (!worker_->queue.submit(std::move(job))) callback(nullptr);
}

void QualityKernels::scale(QualityPixel source, int width, int height, std::function<void(QualityPixel)> callback,
                           bool fullChroma) {
    const bool fromRGB = valid(source, PictureFormat::bgra);
    const bool from420 = !fromRGB && valid(source, PictureFormat::yuv420f);
    // The target sides must be even since one chroma texel covers two by two pixels, and full
    // chroma is offered only for BGRA sources, as a 4:2:0 source has no finer chroma to give.
    if ((!fromRGB && !from420) || width < 16 || width > 8192 || height < 16 || height > 8192 || width % 2 || height % 2 ||
        static_cast<long long>(width) * height > maxPixels || (fullChroma && !fromRGB)) {
        callback(nullptr);
        return;
    }
    const PictureFormat format = fullChroma ? PictureFormat::yuv444f : PictureFormat::yuv420f;
    QualityPixel out;
    try {
        // A change of size or format starts a new pool, and pictures from the old one stay usable.
        // These fields are read and replaced without a lock, so calls of scale must not overlap.
        if (!pool_ || poolWidth_ != width || poolHeight_ != height || poolFormat_ != format) {
            pool_ = std::make_shared<Pool>(format, width, height, poolThreshold_);
            poolWidth_ = width;
            poolHeight_ = height;
            poolFormat_ = format;
        }
        out = pool_->take();
    } catch (const std::bad_alloc&) {
        out = nullptr;
    }
    // Covers both a failed allocation and a pool whose pictures are all still held; the callback
    // then runs before scale returns.
    if (!out) { callback(nullptr); return; }
    auto job = [this, source, out, fromRGB, fullChroma, callback]() mutable {
        bool done = true;
        try {
            const int W = out->width, H = out->height;
            auto& luma = out->planes[0];
            auto& chroma = out->planes[1];
            if (libyuvSamplesLikeTheSampler(source->width, source->height, W, H)) {
                if (fromRGB) {
                    done = scaleRGBByBands(*source, *out, fullChroma, worker_->scratch);
                } else if (libyuv::NV12Scale(source->planes[0].data, source->planes[0].stride, source->planes[1].data,
                                             source->planes[1].stride, source->width, source->height, luma.data, luma.stride,
                                             chroma.data, chroma.stride, W, H, libyuv::kFilterBilinear) != 0) {
                    done = false;
                }
            } else if (fromRGB) {
                const View src = viewOf(*source, 0);
                // The taps are worked out once and then only read, so all chunks can share them.
                const Axis xs(W, src.width), ys(H, src.height);
                if (fullChroma) {
                    parallelFor(H, [&](int b, int e) {
                        std::vector<float> rgb(std::size_t(W) * 3);
                        for (int y = b; y < e; ++y) {
                            std::uint8_t* ly = luma.data + std::size_t(y) * luma.stride;
                            std::uint8_t* cy = chroma.data + std::size_t(y) * chroma.stride;
                            sampleRow<3>(src, xs, ys, y, rgb.data());
                            for (int x = 0; x < W; ++x) {
                                const float* t = &rgb[std::size_t(x) * 3];
                                // sampleRow delivers b, g, r as stored, hence the reversed
                                // indices.
                                const YUV c = toYUVInline({t[2], t[1], t[0]});
                                ly[x] = toUnorm8(c.y);
                                cy[2 * x] = toUnorm8(c.cb);
                                cy[2 * x + 1] = toUnorm8(c.cr);
                            }
                        }
                    });
                } else {
                    const int CW = W / 2, CH = H / 2;
                    parallelFor(CH, [&](int b, int e) {
                        std::vector<float> rgb(std::size_t(W) * 3);
                        std::vector<float> cb(static_cast<std::size_t>(CW)), cr(static_cast<std::size_t>(CW));
                        for (int py = b; py < e; ++py) {
                            // Rows 2py then 2py + 1: the sums keep the order (0,0), (1,0), (0,1), (1,1).
                            for (int dy = 0; dy < 2; ++dy) {
                                // For py = 3 these are output rows 6 and 7, both feeding chroma
                                // row 3. No other step writes them, so the chunks need no locking.
                                const int qy = 2 * py + dy;
                                sampleRow<3>(src, xs, ys, qy, rgb.data());
                                std::uint8_t* ly = luma.data + std::size_t(qy) * luma.stride;
                                for (int px = 0; px < CW; ++px) {
                                    for (int dx = 0; dx < 2; ++dx) {
                                        const int qx = 2 * px + dx;
                                        const float* t = &rgb[std::size_t(qx) * 3];
                                        const YUV c = toYUVInline({t[2], t[1], t[0]});
                                        ly[qx] = toUnorm8(c.y);
                                        // The first of the four values is assigned rather than
                                        // added, which clears what the previous pair of rows left
                                        // in the sums.
                                        if (dy == 0 && dx == 0) {
                                            cb[std::size_t(px)] = c.cb;
                                            cr[std::size_t(px)] = c.cr;
                                        } else {
                                            cb[std::size_t(px)] += c.cb;
                                            cr[std::size_t(px)] += c.cr;
                                        }
                                    }
                                }
                            }
                            std::uint8_t* cy = chroma.data + std::size_t(py) * chroma.stride;
                            for (int px = 0; px < CW; ++px) {
                                cy[2 * px] = toUnorm8(cb[std::size_t(px)] / 4.0f);
                                cy[2 * px + 1] = toUnorm8(cr[std::size_t(px)] / 4.0f);
                            }
                        }
                    });
                }
            } else {
                for (int plane = 0; plane < 2; ++plane) {
                    // Each plane is scaled on its own with its own axes and no colour conversion.
                    // Normalized coordinates let a rounded-up chroma plane, such as 9 texels for a
                    // width of 17, map onto the target without a special case.
                    const View src = viewOf(*source, plane);
                    auto& dst = out->planes[plane];
                    const int DW = dst.width, DH = dst.height;
                    const Axis xs(DW, src.width), ys(DH, src.height);
                    parallelFor(DH, [&](int b, int e) {
                        // Sized for two channels so that the same length serves both planes; luma
                        // fills only the first half.
                        std::vector<float> row(std::size_t(DW) * 2);
                        for (int y = b; y < e; ++y) {
                            std::uint8_t* d = dst.data + std::size_t(y) * dst.stride;
                            if (plane == 0) {
                                sampleRow<1>(src, xs, ys, y, row.data());
                                for (int x = 0; x < DW; ++x) d[x] = toUnorm8(row[std::size_t(x)]);
                            } else {
                                sampleRow<2>(src, xs, ys, y, row.data());
                                for (int x = 0; x < 2 * DW; ++x) d[x] = toUnorm8(row[std::size_t(x)]);
                            }
                        }
                    });
                }
            }
        } catch (const std::exception&) {
            done = false;
        }
        source.reset();
        QualityPixel result = done ? std::move(out) : nullptr;
        deliver(Stage::scale, [callback = std::move(callback), result = std::move(result)] { callback(result); });
    };
    if (!worker_->queue.submit(std::move(job))) callback(nullptr);
}

void QualityKernels::compare(QualityPixel source, QualityPixel decoded, std::uint32_t phase,
                             std::function<void(QualityError)> callback) {
    const bool sourceRGB = valid(source, PictureFormat::bgra);
    // Both pictures are checked by themselves and their sizes need not match, as positions are
    // passed on as fractions of the source's size.
    if ((!sourceRGB && !valid(source, PictureFormat::yuv420f)) || !valid(decoded, PictureFormat::bgra)) {
        callback(QualityError{});
        return;
    }
    auto job = [this, source, decoded, phase, sourceRGB, callback]() mutable {
        QualityError result;
        try {
            const auto started = std::chrono::steady_clock::now();
            const View y = viewOf(*source, 0);
            // For a BGRA source this merely repeats y, and reference returns before reading it.
            const View uv = sourceRGB ? y : viewOf(*source, 1);
            const View dec = viewOf(*decoded, 0);
            const float W = float(y.width), H = float(y.height);
            auto reference = [&](float u, float t) -> RGB {
                if (sourceRGB) return sampleRGB(y, u, t);
                float l, c[2];
                linearSample<1>(y, u, t, &l);
                linearSample<2>(uv, u, t, c);
                // Chroma is interpolated at the luma position and then converted, so a 4:2:0
                // source is compared in RGB like the decoded picture.
                return fromYUVInline({l, c[0], c[1]});
            };
            std::vector<Float4> partial(groups);
            parallelFor(groups, [&](int b, int e) {
                Float4 totals[groupThreads];
                for (int group = b; group < e; ++group) {
                    for (int thread = 0; thread < groupThreads; ++thread) {
                        const std::uint32_t index = std::uint32_t(group * groupThreads + thread);
                        // As a group has 256 cells, its number is the row of the grid and thread
                        // is the column: group 2, thread 5 is index 517, cell (5, 2).
                        const float cellX = float(index % 256u), cellY = float(index / 256u);
                        Float4 total;
                        for (std::uint32_t s = 0; s < 4; ++s) {
                            // The positions depend only on phase, cell and sample number, so a
                            // repeated call with the same phase hits the same pixels. s + 1 is
                            // used because qualityMix maps 0 to 0.
                            const std::uint32_t h = qualityMix(phase ^ qualityMix(index) ^ qualityMix(s + 1));
                            // The low and high 16 bits give two separate offsets; dividing by
                            // 65536 keeps both below 1.
                            const float jx = float(h & 0xFFFFu) / 65536.0f, jy = float(h >> 16) / 65536.0f;
                            // The four samples each get a quarter of the cell, which spreads them
                            // more evenly than four free positions. s = 1 falls in x 0.5..1 and y
                            // 0..0.5.
                            const float ox = (float(s & 1u) + jx) * 0.5f, oy = (float(s >> 1) + jy) * 0.5f;
                            // With W = 1920, column 10 and ox = 0.25 this is floor(10.25 * 7.5) =
                            // 76. The limit W - 2 leaves room for the right neighbour, as a
                            // clamped neighbour would show a false gradient of zero.
                            const float px = std::clamp(std::floor((cellX + ox) * W / 256.0f), 0.0f, W - 2.0f);
                            const float py = std::clamp(std::floor((cellY + oy) * H / 128.0f), 0.0f, H - 2.0f);
                            // These are texel centres of the source, so its full-size plane is
                            // read practically without blending. A decoded picture of another size
                            // is interpolated at the same place.
                            const float u0 = (px + 0.5f) / W, t0 = (py + 0.5f) / H;
                            const float u1 = (px + 1.5f) / W, t2 = (py + 1.5f) / H;
                            const RGB r = reference(u0, t0);
                            const RGB r1 = reference(u1, t0);
                            const RGB r2 = reference(u0, t2);
                            const RGB d = sampleRGB(dec, u0, t0);
                            const RGB d1 = sampleRGB(dec, u1, t0);
                            const RGB d2 = sampleRGB(dec, u0, t2);
                            auto luma = [](float a, float g, float bl) { return 0.2126f * a + 0.7152f * g + 0.0722f * bl; };
                            const float rxr = r1.r - r.r, rxg = r1.g - r.g, rxb = r1.b - r.b;
                            const float ryr = r2.r - r.r, ryg = r2.g - r.g, ryb = r2.b - r.b;
                            const float dxr = d1.r - d.r, dxg = d1.g - d.g, dxb = d1.b - d.b;
                            const float dyr = d2.r - d.r, dyg = d2.g - d.g, dyb = d2.b - d.b;
                            // Compares the steps to the right and lower neighbours, not the
                            // values. If the decoded picture is darker by 0.1 in all channels, the
                            // colour error is 0.01 but the edge error is 0.
                            const float ex = luma(rxr - dxr, rxg - dxg, rxb - dxb);
                            const float ey = luma(ryr - dyr, ryg - dyg, ryb - dyb);
                            // The source's own gradient, independent of the decoded picture, so
                            // the edge error can be judged against how much detail there was.
                            const float gx = luma(rxr, rxg, rxb);
                            const float gy = luma(ryr, ryg, ryb);
                            const float er = r.r - d.r, eg = r.g - d.g, eb = r.b - d.b;
                            total += Float4{(er * er + eg * eg + eb * eb) / 3.0f, (ex * ex + ey * ey) / 2.0f,
                                            (gx * gx + gy * gy) / 2.0f, 1.0f};
                        }
                        totals[thread] = total;
                    }
                    // Adds the upper half onto the lower, 128, 64 and so on down to 1, until
                    // totals[0] holds the group. Adding in pairs keeps float rounding small, and
                    // the fixed order makes the sum independent of the threads.
                    for (int n = groupThreads / 2; n >= 1; n /= 2)
                        for (int t = 0; t < n; ++t) totals[t] += totals[t + n];
                    partial[std::size_t(group)] = totals[0];
                }
            });
            // The same folding over the groups, after parallelFor has returned, so all partial
            // sums are complete.
            for (int n = groups / 2; n >= 1; n /= 2)
                for (int t = 0; t < n; ++t) partial[std::size_t(t)] += partial[std::size_t(t + n)];
            const Float4 sum = partial[0];
            const float m = std::max(1.0f, sum.w);
            const float x = sum.x / m, yv = sum.y / m, z = sum.z / m;
            // 131072 is 2 to the power of 17 and exact in float, so the test for equality is
            // sound. If a sample is missing or a mean is not finite, the result stays as it was
            // constructed.
            if (sum.w == 131072.0f && std::isfinite(x) && std::isfinite(yv) && std::isfinite(z)) {
                result.ok = true;
                result.mse = x;
                result.edgeMSE = yv;
                result.gradientEnergy = z;
                const auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
                // Wall-clock time of this CPU pass in microseconds; time spent waiting in the
                // queue is not part of it.
                result.gpuUS = std::max(0.0, us);
            }
        } catch (const std::exception&) {
            result = QualityError{};
        }
        source.reset();
        decoded.reset();
        deliver(Stage::compare, [callback = std::move(callback), result] { callback(result); });
    };
    if (!worker_->queue.submit(std::move(job))) callback(QualityError{});
}

namespace {

// The bilinear samples of one 8-bit plane, row after row, with sampleRow's
// arithmetic: along x first, then along y. The pass along x of a source row is
// kept, since the next output rows read the same source rows again.
class PlaneRows {
public:
    // Keeps references to the View and the axes, so they must outlive it. The row cache changes
    // with every call, so each thread needs an object of its own.
    PlaneRows(const View& v, const Axis& xs, const Axis& ys)
        : v_(v), xs_(xs), ys_(ys), along_{std::vector<float>(xs.a.size()), std::vector<float>(xs.a.size())} {}

    void sample(int row, float* out) {
        const float* top = alongX(ys_.i0[std::size_t(row)], -1);
        // The upper source row is named as the one to keep, since computing the lower one must not
        // overwrite the data top points to.
        const float* bottom = alongX(ys_.i1[std::size_t(row)], ys_.i0[std::size_t(row)]);
        const float ay = ys_.a[std::size_t(row)];
        constexpr float k = 1.0f / 255.0f;
        const std::size_t n = xs_.a.size();
        for (std::size_t x = 0; x < n; ++x) out[x] = (top[x] + (bottom[x] - top[x]) * ay) * k;
    }

private:
    // Source row r along x, in a slot other than the one holding row keep.
    const float* alongX(int r, int keep) {
        // When a 2-row plane is stretched to 4 rows, the output rows read source rows 0,0 then 0,1
        // then 0,1 then 1,1, yet each source row is computed just once.
        for (int i = 0; i < 2; ++i)
            if (row_[i] == r) return along_[i].data();
        // If neither slot has to be kept, the lower row number is replaced, because output rows
        // are asked for from top to bottom and that row is the one already passed.
        const int slot = row_[0] == keep ? 1 : row_[1] == keep ? 0 : (row_[0] < row_[1] ? 0 : 1);
        row_[slot] = r;
        float* out = along_[slot].data();
        const std::uint8_t* src = v_.data + std::size_t(r) * std::size_t(v_.stride);
        const std::size_t n = xs_.a.size();
        for (std::size_t x = 0; x < n; ++x) {
            const float a = float(src[xs_.i0[x]]), b = float(src[xs_.i1[x]]);
            // Stays on the 0..255 scale; sample applies k after the second blend, as sampleRow
            // does.
            out[x] = a + (b - a) * xs_.a[x];
        }
        return out;
    }

    const View& v_;
    const Axis& xs_;
    const Axis& ys_;
    std::vector<float> along_[2];
    // -1 marks an empty slot; source rows start at 0, so it cannot be taken for a cached row.
    int row_[2] = {-1, -1};
};

} // namespace

void planarYUVToBGRA(const PlanarYUV& in, QualityPicture& out) {
    const View cb{in.cb, in.cStride, in.cWidth, in.cHeight, 1};
    const View cr{in.cr, in.cStride, in.cWidth, in.cHeight, 1};
    const View y{in.y, in.yStride, in.width, in.height, 1};
    // Nothing is checked here: out must be a BGRA picture of at least the input's size, and the
    // input planes must match their stated sizes.
    auto& dst = out.planes[0];
    const Axis lx(in.width, in.width), ly(in.height, in.height);
    // Chroma is stretched to the luma size by the axes alone, so halved, half-width and full-size
    // chroma all take the same path.
    const Axis cx(in.width, in.cWidth), cyAxis(in.height, in.cHeight);
    parallelFor(in.height, [&](int b, int e) {
        const std::size_t w = std::size_t(in.width);
        std::vector<float> l(w), u(w), v(w);
        std::vector<std::uint32_t> bgra(w);
        // Made anew for each chunk, which costs at most a few source rows computed twice at the
        // chunk borders.
        PlaneRows luma(y, lx, ly), blue(cb, cx, cyAxis), red(cr, cx, cyAxis);
        for (int row = b; row < e; ++row) {
            luma.sample(row, l.data());
            blue.sample(row, u.data());
            red.sample(row, v.data());
            // Packed as the bytes b, g, r, 255 in memory order.
            static_assert(std::endian::native == std::endian::little);
            for (std::size_t x = 0; x < w; ++x) {
                const RGB c = fromYUVInline({l[x], u[x], v[x]});
                // Blue goes into the lowest byte and alpha into the highest: r = 255, g = 0, b = 0
                // packs to 0xFFFF0000 and lies in memory as 00 00 FF FF.
                bgra[x] = std::uint32_t(toUnorm8(c.b)) | std::uint32_t(toUnorm8(c.g)) << 8 |
                          std::uint32_t(toUnorm8(c.r)) << 16 | 0xFF000000u;
            }
            // Writes only the pixels of the row, so any padding up to the stride keeps its
            // contents.
            std::memcpy(dst.data + std::size_t(row) * dst.stride, bgra.data(), w * 4);
        }
    });
}

} // namespace ZorvikHEVCQuality
