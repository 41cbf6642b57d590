#include "Platform/Video/CompressionSession.h"
#include "Platform/Core/Bytes.h"

#include "Platform/Core/Log.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

extern "C" {
#include <libyuv.h>
#include <x265.h>
}

namespace Platform::Video {

std::optional<double> PropertyValue::number() const {
    if (auto i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (auto d = std::get_if<double>(&value)) return *d;
    return std::nullopt;
}

std::optional<std::int64_t> PropertyValue::integer() const {
    if (auto i = std::get_if<std::int64_t>(&value)) return *i;
    if (auto d = std::get_if<double>(&value)) {
        if (!std::isfinite(*d) || std::fabs(*d) > 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::int32_t FormatDescription::parameterSetAtIndex(std::size_t index, const std::uint8_t** data, std::size_t* size,
                                                    std::size_t* count, int* headerLength) const {
    if (count) *count = parameterSets.size();
    if (headerLength) *headerLength = nalUnitHeaderLength;
    if (index >= parameterSets.size()) return SessionStatus::parameter;
    if (data) *data = parameterSets[index].data();
    if (size) *size = parameterSets[index].size();
    return SessionStatus::ok;
}

namespace {

std::atomic<int> softwareWorkerThreads{0};

const Platform::Log& logger() {
    static const Platform::Log log("com.telvorani.kaldrevian", "CompressionSession");
    return log;
}

// Once per process: a running change that made the encoder open again (its
// next frame is a key frame).
void noteReopen(std::string_view reason) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) logger().notice("encoder_reopened_for_change", {Platform::Log::pub("reason", reason)});
}

// The process's threads by id.
std::set<pid_t> processThreads() {
    std::set<pid_t> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const auto name = entry.path().filename().string();
        char* end = nullptr;
        const long id = std::strtol(name.c_str(), &end, 10);
        if (end && *end == 0 && id > 0) ids.insert(pid_t(id));
    }
    return ids;
}

// What the thread that opens an encoder runs at; libx265's pool workers are
// put back to it.
struct Scheduling {
    int nice = 0;
    cpu_set_t cpus{};
    bool haveCPUs = false;
    std::string name; // libx265 names no thread: its workers carry their creator's name
    static Scheduling ofCallingThread() {
        Scheduling s;
        errno = 0;
        const int n = ::getpriority(PRIO_PROCESS, 0); // the calling thread on Linux
        if (errno == 0) s.nice = n;
        s.haveCPUs = ::sched_getaffinity(0, sizeof s.cpus, &s.cpus) == 0;
        s.name = threadName(::gettid());
        return s;
    }
    static std::string threadName(pid_t id) {
        std::ifstream f("/proc/self/task/" + std::to_string(id) + "/comm");
        std::string line;
        std::getline(f, line);
        return line;
    }
};

// libx265's pool workers lower themselves by nice 10, and its threads move to
// every core of their NUMA node as they start. Beside the rest of the session
// that starves the encoder whenever the machine is busy, and it undoes the CPU
// set the process was given. Of the threads that appeared since `before` with
// the opener's name, those at the opener's priority or exactly 10 below it
// (its frame thread keeps it, the pool's workers lower themselves) are given
// the priority of the thread that encodes (`encoding`: they do that thread's
// work, at its quality of service), and those spread beyond the opener's cores
// are brought back to them. Returns how many could not be raised (no permission
// to lower a nice value).
int restoreWorkers(const std::set<pid_t>& before, const Scheduling& opener, const Scheduling& encoding) {
    const int lowered = std::min(opener.nice + 10, 19);
    int refused = 0;
    for (const pid_t id : processThreads()) {
        if (before.count(id)) continue;
        errno = 0;
        const int n = ::getpriority(PRIO_PROCESS, id_t(id));
        if (errno == 0 && (n == lowered || n == opener.nice) && n != encoding.nice && Scheduling::threadName(id) == opener.name &&
            ::setpriority(PRIO_PROCESS, id_t(id), encoding.nice) != 0)
            ++refused;
        cpu_set_t cpus;
        if (!opener.haveCPUs || ::sched_getaffinity(id, sizeof cpus, &cpus) != 0 || CPU_EQUAL(&cpus, &opener.cpus)) continue;
        cpu_set_t both;
        CPU_AND(&both, &cpus, &opener.cpus);
        if (CPU_EQUAL(&both, &opener.cpus)) ::sched_setaffinity(id, sizeof opener.cpus, &opener.cpus);
    }
    return refused;
}

void noteWorkersLeftLow(int refused) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        logger().notice("encoder_workers_left_low",
                        {Platform::Log::pub("threads", std::to_string(refused)),
                         Platform::Log::pub("reason", "no permission to raise a thread's priority (RLIMIT_NICE, CAP_SYS_NICE)")});
}

std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}
CompressionSession::Factory& installedFactory() {
    static CompressionSession::Factory f;
    return f;
}

// The properties a caller asked for; the x265 parameters are rebuilt from them
// until the encoder opens, so read-back always reflects what x265 will hold.
struct Requested {
    bool realTime = true;
    std::string profile = std::string(ProfileLevel::hevcMainAutoLevel);
    bool allowReordering = false;
    int keyframeMax = 250;
    std::uint32_t fpsNum = 30, fpsDenom = 1;
    int bitrateKbps = 1000;
    int vbvBufferKbit = 0;
    int vbvMaxKbps = 0;
    bool speed = false;
    bool fullRange = false; // follows the pictures: the stream says the range its samples are in
};

bool isIrap(int nalType) { return nalType >= 16 && nalType <= 23; }

// x265's pool text for `threads`; it keeps the pointer in the parameters of
// every encoder opened with it, so the text lives as long as the process.
std::mutex poolTextsMutex;
std::map<int, std::string> poolTexts;

const char* poolText(int threads) {
    std::lock_guard lock(poolTextsMutex);
    auto [it, added] = poolTexts.try_emplace(threads, std::to_string(threads));
    return it->second.c_str();
}

// x265_encoder_parameters duplicates the pool text into its copy and
// x265_param_free leaves that behind: a copy's text that is not one of ours is
// freed and cleared, so an x265 that frees it itself finds nothing to free.
void freeCopiedParameters(x265_param* p) {
    if (p->numaPools) {
        std::lock_guard lock(poolTextsMutex);
        const bool ours = std::any_of(poolTexts.begin(), poolTexts.end(),
                                      [&](const auto& t) { return t.second.c_str() == p->numaPools; });
        if (!ours) std::free(const_cast<char*>(p->numaPools));
        p->numaPools = nullptr;
    }
    x265_param_free(p);
}

class X265Session final : public CompressionSession {
public:
    X265Session(int width, int height) : width_(width), height_(height), pool_(softwareWorkerThreads.load()) {
        x265_param_default(&pictureDefaults_);
    }
    ~X265Session() override { invalidate(); }

    std::int32_t setProperty(std::string_view key, const PropertyValue& v) override {
        std::lock_guard lock(mutex_);
        if (invalid_) return SessionStatus::invalidSession;
        Requested next = requested_;
        const bool open = encoder_ != nullptr;
        if (key == PropertyKey::realTime) {
            if (!v.boolean()) return SessionStatus::parameter;
            if (open) return SessionStatus::propertyReadOnly;
            next.realTime = *v.boolean();
        } else if (key == PropertyKey::profileLevel) {
            if (!v.text()) return SessionStatus::parameter;
            if (*v.text() != ProfileLevel::hevcMainAutoLevel && *v.text() != ProfileLevel::hevcMain444AutoLevel)
                return SessionStatus::parameter;
            if (open) return SessionStatus::propertyReadOnly;
            next.profile = *v.text();
        } else if (key == PropertyKey::allowFrameReordering) {
            if (!v.boolean()) return SessionStatus::parameter;
            if (open) return SessionStatus::propertyReadOnly;
            next.allowReordering = *v.boolean();
        } else if (key == PropertyKey::maxKeyFrameInterval) {
            auto n = v.integer();
            if (!n || *n < 1 || *n > 100000) return SessionStatus::parameter;
            if (open) return SessionStatus::propertyReadOnly;
            next.keyframeMax = static_cast<int>(*n);
        } else if (key == PropertyKey::expectedFrameRate) {
            auto f = v.number();
            if (!f || !(*f > 0) || *f > 1000) return SessionStatus::parameter;
            if (open) return SessionStatus::propertyReadOnly;
            if (std::floor(*f) == *f) { next.fpsNum = static_cast<std::uint32_t>(*f); next.fpsDenom = 1; }
            else { next.fpsNum = static_cast<std::uint32_t>(std::llround(*f * 1000)); next.fpsDenom = 1000; }
        } else if (key == PropertyKey::averageBitRate) {
            auto b = v.integer();
            if (!b || *b < 1 || *b > 2'000'000'000) return SessionStatus::parameter;
            // x265 holds whole kilobits per second.
            next.bitrateKbps = static_cast<int>(std::max<std::int64_t>(1, (*b + 500) / 1000));
        } else if (key == PropertyKey::dataRateLimits) {
            auto a = v.array();
            if (!a || a->size() != 2 || !(*a)[0].number() || !(*a)[1].number()) return SessionStatus::parameter;
            const double bytes = *(*a)[0].number(), secs = *(*a)[1].number();
            if (!(bytes > 0) || !(secs > 0) || !std::isfinite(bytes) || !std::isfinite(secs))
                return SessionStatus::parameter;
            // A budget below what x265's kilobit units can hold rounds to "no limit"
            // and reads back so.
            next.vbvBufferKbit = static_cast<int>(std::llround(bytes * 8 / 1000));
            next.vbvMaxKbps = static_cast<int>(std::llround(bytes * 8 / secs / 1000));
            if (next.vbvBufferKbit == 0 || next.vbvMaxKbps == 0) next.vbvBufferKbit = next.vbvMaxKbps = 0;
        } else if (key == PropertyKey::prioritizeEncodingSpeedOverQuality) {
            if (!v.boolean()) return SessionStatus::parameter;
            next.speed = *v.boolean();
        } else if (key == PropertyKey::usingHardwareAcceleratedVideoEncoder) {
            return SessionStatus::propertyReadOnly;
        } else {
            return SessionStatus::propertyNotSupported;
        }
        if (!open) {
            requested_ = next;
            return SessionStatus::ok;
        }
        return applyRunning(next);
    }

    std::int32_t copyProperty(std::string_view key, std::optional<PropertyValue>& out) override {
        out.reset();
        std::lock_guard lock(mutex_);
        if (invalid_) return SessionStatus::invalidSession;
        x265_param* p = x265_param_alloc();
        if (!p) return SessionStatus::allocationFailed;
        if (encoder_) {
            x265_encoder_parameters(encoder_, p);
            // The rate the session took, which may still wait for the next frame.
            p->rc.bitrate = requested_.bitrateKbps;
            p->rc.vbvBufferSize = requested_.vbvBufferKbit;
            p->rc.vbvMaxBitrate = requested_.vbvMaxKbps;
        } else if (!build(requested_, p)) { x265_param_free(p); return SessionStatus::parameter; }
        std::int32_t status = SessionStatus::ok;
        if (key == PropertyKey::realTime) out = PropertyValue(p->bframes == 0 && p->lookaheadDepth == 0);
        else if (key == PropertyKey::profileLevel)
            out = PropertyValue(p->internalCsp == X265_CSP_I444 ? ProfileLevel::hevcMain444AutoLevel
                                                                : ProfileLevel::hevcMainAutoLevel);
        else if (key == PropertyKey::allowFrameReordering) out = PropertyValue(p->bframes > 0);
        else if (key == PropertyKey::maxKeyFrameInterval) out = PropertyValue(static_cast<std::int64_t>(p->keyframeMax));
        else if (key == PropertyKey::expectedFrameRate) {
            if (p->fpsDenom == 1) out = PropertyValue(static_cast<std::int64_t>(p->fpsNum));
            else out = PropertyValue(static_cast<double>(p->fpsNum) / p->fpsDenom);
        } else if (key == PropertyKey::averageBitRate)
            out = PropertyValue(static_cast<std::int64_t>(p->rc.bitrate) * 1000);
        else if (key == PropertyKey::dataRateLimits) {
            if (p->rc.vbvBufferSize > 0 && p->rc.vbvMaxBitrate > 0)
                out = PropertyValue(PropertyValue::Array{
                    PropertyValue(static_cast<std::int64_t>(p->rc.vbvBufferSize) * 1000 / 8),
                    PropertyValue(static_cast<double>(p->rc.vbvBufferSize) / p->rc.vbvMaxBitrate)});
            else out = PropertyValue(PropertyValue::Array{});
        } else if (key == PropertyKey::prioritizeEncodingSpeedOverQuality) out = PropertyValue(requested_.speed);
        else if (key == PropertyKey::usingHardwareAcceleratedVideoEncoder) out = PropertyValue(false);
        else status = SessionStatus::propertyNotSupported;
        freeCopiedParameters(p);
        return status;
    }

    std::optional<std::map<std::string, SupportedProperty>> supportedProperties() override {
        std::lock_guard lock(mutex_);
        if (invalid_) return std::nullopt;
        const bool before = encoder_ == nullptr;
        std::map<std::string, SupportedProperty> m;
        m[std::string(PropertyKey::realTime)] = {before, std::nullopt};
        m[std::string(PropertyKey::profileLevel)] = {
            before, std::vector<std::string>{std::string(ProfileLevel::hevcMainAutoLevel),
                                             std::string(ProfileLevel::hevcMain444AutoLevel)}};
        m[std::string(PropertyKey::allowFrameReordering)] = {before, std::nullopt};
        m[std::string(PropertyKey::maxKeyFrameInterval)] = {before, std::nullopt};
        m[std::string(PropertyKey::expectedFrameRate)] = {before, std::nullopt};
        m[std::string(PropertyKey::averageBitRate)] = {true, std::nullopt};
        m[std::string(PropertyKey::dataRateLimits)] = {true, std::nullopt};
        m[std::string(PropertyKey::prioritizeEncodingSpeedOverQuality)] = {true, std::nullopt};
        m[std::string(PropertyKey::usingHardwareAcceleratedVideoEncoder)] = {false, std::nullopt};
        return m;
    }

    std::int32_t prepareToEncodeFrames() override {
        std::lock_guard lock(mutex_);
        if (invalid_) return SessionStatus::invalidSession;
        if (encoder_) return SessionStatus::ok;
        return open(requested_);
    }

    std::int32_t encodeFrame(PixelBufferRef picture, MediaTime pts, MediaTime duration, bool forceKeyFrame,
                             OutputHandler handler) override {
        if (!picture || picture->width() != width_ || picture->height() != height_) return SessionStatus::parameter;
        {
            std::lock_guard lock(mutex_);
            if (invalid_) return SessionStatus::invalidSession;
            if (!encoder_) {
                const auto status = open(requested_);
                if (status != 0) return status;
            }
        }
        std::lock_guard lock(jobsMutex_);
        if (stopping_) return SessionStatus::invalidSession;
        jobs_.push_back({std::move(picture), pts, duration, forceKeyFrame, std::move(handler)});
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        jobsChanged_.notify_all();
        return SessionStatus::ok;
    }

    std::int32_t completeFrames() override {
        std::unique_lock lock(jobsMutex_);
        if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) return SessionStatus::parameter;
        jobsChanged_.wait(lock, [&] { return (jobs_.empty() && !busy_) || stopping_; });
        return SessionStatus::ok;
    }

    void invalidate() override {
        std::deque<Job> dropped;
        std::thread worker;
        {
            std::lock_guard lock(jobsMutex_);
            if (!stopping_) {
                stopping_ = true;
                dropped.swap(jobs_);
                jobsChanged_.notify_all();
            }
            if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker = std::move(worker_);
        }
        // The worker ends first: a dropped job's handler is told only once no
        // frame of this session can still come out after it.
        if (worker.joinable()) worker.join();
        for (auto& job : dropped)
            if (job.handler) job.handler(SessionStatus::invalidSession, infoFrameDropped, nullptr);
        std::lock_guard lock(mutex_);
        invalid_ = true;
        closeEncoder();
    }

private:
    struct Job {
        PixelBufferRef picture;
        MediaTime pts, duration;
        bool force;
        OutputHandler handler;
    };

    bool build(const Requested& r, x265_param* p) const {
        const char* preset = r.speed ? "ultrafast" : "superfast";
        if (x265_param_default_preset(p, preset, "zerolatency") < 0) return false;
        p->sourceWidth = width_;
        p->sourceHeight = height_;
        const bool full = r.profile == ProfileLevel::hevcMain444AutoLevel;
        p->internalCsp = full ? X265_CSP_I444 : X265_CSP_I420;
        p->internalBitDepth = 8;
        p->fpsNum = r.fpsNum;
        p->fpsDenom = r.fpsDenom;
        p->keyframeMax = r.keyframeMax;
        p->keyframeMin = 1;
        p->bOpenGOP = 0;
        p->bframes = r.allowReordering ? 3 : 0;
        if (!r.realTime) p->lookaheadDepth = std::max(p->lookaheadDepth, 10);
        // One frame thread: more would add frames of delay; the pool does the work.
        p->frameNumThreads = 1;
        // A pool of every core costs more in waking and handing rows over than
        // it gains at a desktop's pixel rate (1080p30: about 18 % more CPU a
        // frame than four threads, and no sooner out).
        const double fps = double(r.fpsNum) / std::max<std::uint32_t>(1, r.fpsDenom);
        p->numaPools = poolText(pool_ > 0 ? pool_ : softwareWorkerThreadsFor(width_, height_, fps, std::thread::hardware_concurrency()));
        p->bRepeatHeaders = 1;
        p->bAnnexB = 1;
        p->bEmitInfoSEI = 0;
        p->logLevel = X265_LOG_NONE;
        p->rc.rateControlMode = X265_RC_ABR;
        p->rc.bitrate = r.bitrateKbps;
        p->rc.vbvBufferSize = r.vbvBufferKbit;
        p->rc.vbvMaxBitrate = r.vbvMaxKbps;
        // BT.601 (what libyuv converts with) in the range of the pictures given.
        p->vui.bEnableVideoSignalTypePresentFlag = 1;
        p->vui.bEnableColorDescriptionPresentFlag = 1;
        p->vui.colorPrimaries = 6;
        p->vui.transferCharacteristics = 6;
        p->vui.matrixCoeffs = 6;
        p->vui.bEnableVideoFullRangeFlag = r.fullRange ? 1 : 0;
        const char* profile = full ? "main444-8" : "main";
        return x265_param_apply_profile(p, profile) == 0;
    }

    // Under mutex_.
    std::int32_t open(const Requested& r) {
        x265_param* p = x265_param_alloc();
        if (!p) return SessionStatus::allocationFailed;
        if (!build(r, p)) { x265_param_free(p); return SessionStatus::parameter; }
        auto threadsBefore = processThreads();
        const auto opener = Scheduling::ofCallingThread();
        x265_encoder* e = x265_encoder_open(p);
        x265_param_free(p);
        if (!e) return SessionStatus::encoderMalfunction;
        closeEncoder();
        encoder_ = e;
        threadsBefore_ = std::move(threadsBefore);
        opener_ = opener;
        framesSinceOpen_ = 0;
        requested_ = r;
        ratePending_ = false;
        ownRate_ = false;
        auto format = std::make_shared<FormatDescription>();
        format->width = width_;
        format->height = height_;
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        if (x265_encoder_headers(encoder_, &nals, &count) >= 0)
            for (std::uint32_t i = 0; i < count; ++i)
                if (nals[i].type >= 32 && nals[i].type <= 34) format->parameterSets.push_back(stripStartCode(nals[i]));
        format_ = format;
        return SessionStatus::ok;
    }

    void closeEncoder() {
        if (encoder_) x265_encoder_close(encoder_);
        encoder_ = nullptr;
    }

    // Under mutex_, encoder open. A rate change is taken in place (no key
    // frame): it reaches x265 through its reconfiguration before the next
    // frame, both rate properties in one call, since x265 refuses a second
    // rate change until a frame has taken the first. The preset can only
    // change by opening the encoder again.
    std::int32_t applyRunning(const Requested& next) {
        if (next.speed != requested_.speed) {
            noteReopen("preset");
            return open(next);
        }
        requested_ = next;
        ratePending_ = true;
        return SessionStatus::ok;
    }

    // Under mutex_, before a frame. Refused by x265: open again with the rate.
    std::int32_t reconfigureRate() {
        ratePending_ = false;
        x265_param* p = x265_param_alloc();
        if (!p) return SessionStatus::allocationFailed;
        x265_encoder_parameters(encoder_, p);
        const bool vbvOpen = p->rc.vbvBufferSize > 0 && p->rc.vbvMaxBitrate > 0;
        const bool vbvNext = requested_.vbvBufferKbit > 0 && requested_.vbvMaxKbps > 0;
        p->rc.bitrate = requested_.bitrateKbps;
        p->rc.vbvBufferSize = requested_.vbvBufferKbit;
        p->rc.vbvMaxBitrate = requested_.vbvMaxKbps;
        // x265 cannot turn its buffer model on or off while it runs.
        const int r = vbvOpen == vbvNext ? x265_encoder_reconfig(encoder_, p) : -1;
        freeCopiedParameters(p);
        if (r != 0) {
            noteReopen("rate");
            return open(requested_);
        }
        // libx265 3.5 takes the values but its rate control goes on at the
        // opening target, so from here on the session picks each frame's QP.
        if (!ownRate_) {
            ownRate_ = true;
            rateQp_ = lastQp_;
            rateDebt_ = 0;
        }
        return SessionStatus::ok;
    }

    // Under mutex_: after a frame of `bits`, the QP of the next one. The
    // debt is what went out beyond the target, held within a window's worth.
    void updateOwnRate(double bits) {
        const double fps = double(requested_.fpsNum) / std::max<std::uint32_t>(1, requested_.fpsDenom);
        const double perFrame = requested_.bitrateKbps * 1000.0 / std::max(1.0, fps);
        const double window = requested_.vbvBufferKbit > 0 ? requested_.vbvBufferKbit * 1000.0
                                                           : requested_.bitrateKbps * 1000.0;
        rateDebt_ = std::clamp(rateDebt_ + bits - perFrame, -window, 4 * window);
        const double step = 0.5 * std::log2(std::max(bits, 1.0) / perFrame) + rateDebt_ / window;
        // Never below 18: a still picture would otherwise walk the QP so low
        // that the next moving frame comes out huge.
        rateQp_ = std::clamp(rateQp_ + std::clamp(step, -1.0, 2.0), 18.0, 51.0);
    }

    // NV12's interleaved chroma into an I420 picture's two chroma planes, in the source's range.
    static bool splitChroma(const PixelBuffer& nv12, PixelBuffer& i420) {
        if (nv12.width() != i420.width() || nv12.height() != i420.height()) return false;
        libyuv::SplitUVPlane(nv12.plane(1), nv12.stride(1), i420.plane(1), i420.stride(1), i420.plane(2), i420.stride(2),
                             nv12.width() / 2, nv12.height() / 2);
        i420.setRange(nv12.range());
        return true;
    }

    static Bytes stripStartCode(const x265_nal& nal) {
        const std::uint8_t* d = nal.payload;
        std::size_t n = nal.sizeBytes;
        std::size_t skip = 0;
        if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) skip = 4;
        else if (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) skip = 3;
        return Bytes(d + skip, d + n);
    }

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(jobsMutex_);
                jobsChanged_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
                if (stopping_) { busy_ = false; jobsChanged_.notify_all(); return; }
                job = std::move(jobs_.front());
                jobs_.pop_front();
                busy_ = true;
            }
            std::int32_t status = SessionStatus::ok;
            std::uint32_t flags = 0;
            std::shared_ptr<EncodedSample> sample;
            encodeOne(job, status, flags, sample);
            if (job.handler) job.handler(status, flags, std::move(sample));
            {
                std::lock_guard lock(jobsMutex_);
                busy_ = false;
                jobsChanged_.notify_all();
            }
        }
    }

    void encodeOne(const Job& job, std::int32_t& status, std::uint32_t& flags, std::shared_ptr<EncodedSample>& out) {
        std::lock_guard lock(mutex_);
        if (!encoder_ || invalid_) { status = SessionStatus::invalidSession; flags = infoFrameDropped; return; }
        const bool full = requested_.profile == ProfileLevel::hevcMain444AutoLevel;
        const PixelFormat want = full ? PixelFormat::i444 : PixelFormat::i420;
        const PixelBuffer* planes = job.picture.get();
        // NV12 (the capture's) already has x265's luma plane: only its chroma is parted into the
        // scratch picture, and the luma is read where it is (x265 copies the picture in as it takes it).
        const bool lumaInPlace = job.picture->format() == PixelFormat::nv12 && want == PixelFormat::i420;
        if (job.picture->format() != want) {
            if (!scratch_ || scratch_->format() != want) scratch_ = PixelBuffer::create(want, width_, height_);
            const bool converted = scratch_ && (lumaInPlace ? splitChroma(*job.picture, *scratch_) : convertPixels(*job.picture, *scratch_));
            if (!converted) {
                status = SessionStatus::parameter;
                flags = infoFrameDropped;
                return;
            }
            planes = scratch_.get();
        }
        // The samples go in as they are; the stream signals their range. A
        // change of range opens the encoder again (the next frame is an IDR).
        const bool fullRange = planes->range() == ColorRange::full;
        if (fullRange != requested_.fullRange) {
            Requested next = requested_;
            next.fullRange = fullRange;
            noteReopen("range");
            const auto reopened = open(next);
            if (reopened != 0) { status = reopened; flags = infoFrameDropped; return; }
        }
        if (ratePending_) {
            const auto changed = reconfigureRate();
            if (changed != 0) { status = changed; flags = infoFrameDropped; return; }
        }
        // x265's defaults, not the encoder's parameters: reading those copies
        // their texts, which x265_param_free never frees (a leak per frame),
        // and the picture's layout is set right below anyway.
        x265_picture in;
        x265_picture pic;
        x265_picture_init(&pictureDefaults_, &in);
        x265_picture_init(&pictureDefaults_, &pic);
        in.colorSpace = full ? X265_CSP_I444 : X265_CSP_I420;
        in.bitDepth = 8;
        for (int i = 0; i < 3; ++i) {
            in.planes[i] = const_cast<std::uint8_t*>(planes->plane(i));
            in.stride[i] = planes->stride(i);
        }
        if (lumaInPlace) {
            in.planes[0] = const_cast<std::uint8_t*>(job.picture->plane(0));
            in.stride[0] = job.picture->stride(0);
        }
        in.pts = frameCounter_++;
        in.sliceType = job.force ? X265_TYPE_IDR : X265_TYPE_AUTO;
        // x265 takes a forced QP as QP + 1 (0 leaves the choice to it).
        if (ownRate_) in.forceqp = static_cast<int>(std::lround(rateQp_)) + 1;
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        const int r = x265_encoder_encode(encoder_, &nals, &count, &in, &pic);
        // The workers start while the encoder opens and lower themselves as
        // they first run; by the first frames they all have.
        if (++framesSinceOpen_ == 1 || framesSinceOpen_ == 30)
            if (const int refused = restoreWorkers(threadsBefore_, opener_, Scheduling::ofCallingThread())) noteWorkersLeftLow(refused);
        if (r < 0) { status = SessionStatus::encoderMalfunction; return; }
        if (r > 0) {
            double bits = 0;
            for (std::uint32_t i = 0; i < count; ++i) bits += 8.0 * nals[i].sizeBytes;
            lastQp_ = pic.frameData.qp;
            if (ownRate_) updateOwnRate(bits);
        }
        if (r == 0 || count == 0) { flags = infoFrameDropped; return; }
        auto sample = std::make_shared<EncodedSample>();
        bool key = false;
        std::shared_ptr<FormatDescription> fresh;
        for (std::uint32_t i = 0; i < count; ++i) {
            const int type = static_cast<int>(nals[i].type);
            Bytes nal = stripStartCode(nals[i]);
            if (type >= 32 && type <= 34) {
                if (!fresh) {
                    fresh = std::make_shared<FormatDescription>();
                    fresh->width = width_;
                    fresh->height = height_;
                }
                fresh->parameterSets.push_back(std::move(nal));
                continue;
            }
            if (isIrap(type)) key = true;
            appendBE32(sample->data, static_cast<std::uint32_t>(nal.size()));
            sample->data.insert(sample->data.end(), nal.begin(), nal.end());
        }
        if (fresh && fresh->parameterSets.size() >= 3) format_ = fresh;
        sample->notSync = !key;
        sample->format = format_;
        sample->presentationTime = job.pts;
        sample->duration = job.duration;
        out = std::move(sample);
    }

    const int width_, height_;
    const int pool_; // set for the process; 0: sized to the pixel rate
    std::mutex mutex_; // encoder, requested properties, format
    x265_encoder* encoder_ = nullptr;
    x265_param pictureDefaults_{};
    Requested requested_;
    std::shared_ptr<const FormatDescription> format_;
    std::shared_ptr<PixelBuffer> scratch_;
    std::int64_t frameCounter_ = 0;
    bool invalid_ = false;
    bool ratePending_ = false; // a rate change waits for the next frame
    bool ownRate_ = false;     // the session, not x265, picks the QP
    double rateQp_ = 0, rateDebt_ = 0, lastQp_ = 30;
    std::set<pid_t> threadsBefore_; // the process's threads before the encoder opened
    Scheduling opener_;
    int framesSinceOpen_ = 0;

    std::mutex jobsMutex_;
    std::condition_variable jobsChanged_;
    std::deque<Job> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

std::pair<std::int32_t, std::shared_ptr<CompressionSession>>
builtInCreate(std::int32_t width, std::int32_t height, const std::optional<EncoderSpecification>& specification) {
    if (width < 2 || height < 2 || width > 16384 || height > 16384) return {SessionStatus::parameter, nullptr};
    if (specification && specification->requireHardwareAcceleratedVideoEncoder.value_or(false)) {
        // No hardware encode path is built; with no device this is the honest answer too.
        return {SessionStatus::encoderNotFound, nullptr};
    }
    return {SessionStatus::ok, std::make_shared<X265Session>(width, height)};
}

} // namespace

std::pair<std::int32_t, std::shared_ptr<CompressionSession>>
CompressionSession::create(std::int32_t width, std::int32_t height, const std::optional<EncoderSpecification>& specification) {
    Factory factory;
    {
        std::lock_guard lock(factoryMutex());
        factory = installedFactory();
    }
    if (factory) return factory(width, height, specification);
    return builtInCreate(width, height, specification);
}

CompressionSession::Factory CompressionSession::installFactory(Factory factory) {
    std::lock_guard lock(factoryMutex());
    auto previous = std::move(installedFactory());
    installedFactory() = std::move(factory);
    return previous;
}

void CompressionSession::setSoftwareWorkerThreads(int threads) { softwareWorkerThreads = std::max(0, threads); }

int CompressionSession::softwareWorkerThreadsFor(int width, int height, double fps, unsigned cores) {
    const double pixelRate = double(std::max(width, 0)) * double(std::max(height, 0)) * std::max(fps, 1.0);
    const int wanted = int(std::ceil(pixelRate / 16e6));
    return std::clamp(wanted, 2, std::max(2, int(cores)));
}

} // namespace Platform::Video
