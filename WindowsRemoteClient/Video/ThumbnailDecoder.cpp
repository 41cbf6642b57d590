/*
 * Decodes single keyframes in software for thumbnails, and finds out by a trial decode whether the
 * displays' decoder session can turn a 4:4:4 stream into a picture. check() answers from a stored
 * value or queues its caller, and the first caller starts a probe on the utility queue. probe()
 * hands the decode to a detached job and waits for it with a time limit. The stored answer and the
 * waiting callers share one lock; the decode that tests put in has its own.
 */
#include "WindowsRemoteClient/Video/ThumbnailDecoder.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Encoding/VideoChromaReader.h"
#include "Platform/Core/DetachedJobs.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Video/HEVCDecoder.h"
#include "WindowsRemoteClient/Video/VideoDecoderSetting.h"
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace WindowsRemoteClient {

namespace {
// These outlive exit: the probe runs on its own queue, which may still be at work then.
const Platform::Log& thumbnailDecoderLogger = *new Platform::Log{"com.telvorani.kaldrevian.windows", "ZorvikStreamDisplay"};

using DecodeHook = std::function<void(const std::vector<Platform::Bytes>&, const Platform::Bytes&,
                                      std::function<void(Platform::Video::PixelBufferRef)>)>;
std::mutex& hookLock = *new std::mutex;
DecodeHook& replacedDecode = *new DecodeHook;

// value stays empty until a probe has finished. running is true from the check() that queues a
// probe until that probe stores its value, so later callers only join waiting.
struct Answer {
    std::mutex lock;
    std::optional<bool> value;
    bool running = false;
    std::vector<std::function<void(bool)>> waiting;
};
Answer& answer() {
    static auto* a = new Answer();
    return *a;
}
Platform::DispatchQueue& utilityQueue() {
    static auto* q = new Platform::DispatchQueue("zorvik.windows.chroma-probe");
    return *q;
}
} // namespace

std::atomic<int> ZorvikStreamThumbnailDecoder::decodersMade{0};
std::atomic<int> VideoChromaCapability::probesRun{0};

Platform::DispatchQueue& ZorvikStreamThumbnailDecoder::queue() {
    static auto* q = new Platform::DispatchQueue("zorvik.windows.thumbnail");
    return *q;
}

Platform::Video::PixelBufferRef ZorvikStreamThumbnailDecoder::decode(const Kaldrevian::SampleRef& sample) {
    if (!sample || !sample->format) return nullptr;
    // The decoder lives for this one call, in software and in its own picture format.
    Platform::Video::HEVCDecoder decoder;
    // Counted before the open check, so a decoder that fails to open is counted too.
    ++decodersMade;
    if (!decoder.isOpen()) return nullptr;
    auto picture = decoder.decode(sample->format->parameterSets,
                                  Platform::ByteView(sample->bytes.data(), sample->bytes.size()));
    return picture ? picture->picture : nullptr;
}

const std::vector<Platform::Bytes>& VideoChromaCapability::probeParameterSets() {
    static const auto* sets = [] {
        auto* out = new std::vector<Platform::Bytes>();
        for (const char* text : {"QAEMAf//BAgAAAMAvggAAAMAAB4VwJA=", "QgEBBAgAAAMAvggAAAMAAB6QAoQIOBh8QK9yLKpuBAQEAQ==",
                                 "RAHALLwUyQ=="})
            if (auto b = Platform::base64Decode(text)) out->push_back(std::move(*b));
        return out;
    }();
    return *sets;
}

const Platform::Bytes& VideoChromaCapability::probeAccessUnit() {
    // Text that does not decode leaves an empty unit, which probe() answers with false.
    static const auto* unit = new Platform::Bytes(
        Platform::base64Decode("AAAAO04BBTJHVkrcXExDP5TvxRE80UOoAQAAAwABAwAAAwABAgAAhwALAAADAAADAABGZAwDkSsBDf////+AAAAAKigBrxCLqOrT"
                               "aSf/H8J/fTWQD0//cck/yWO/tvcuv2ALiJErbEl6+Ab4gA==")
            .value_or(Platform::Bytes{}));
    return *unit;
}

bool VideoChromaCapability::probe(const std::vector<Platform::Bytes>& sets, const Platform::Bytes& unit) {
    ++probesRun;
    // The chroma has to be settled from the sets here: the final test looks only at the picture's
    // format and size, which a 4:2:0 stream could match as well.
    if (Kaldrevian::Chroma::fromParameterSets(sets) != Kaldrevian::VideoChroma::yuv444) return false;
    if (unit.empty() || unit.size() > 2'000'000) return false;
    auto format = Kaldrevian::makeHEVCFormatDescription(4, sets);
    if (!format) return false;
    const int width = format->width, height = format->height;
    DecodeHook hook;
    {
        // The hook is copied out so that the lock is not held while a decode runs.
        std::lock_guard guard(hookLock);
        hook = replacedDecode;
    }
    std::shared_ptr<Platform::Video::HEVCDecoderSession> session;
    bool hardware = false;
    if (!hook) {
        int status = 0;
        // BGRA is asked for because the result below counts only a BGRA picture. A null session,
        // which the hardware setting can also cause, ends the probe with false.
        session = makeWindowsDecoderSession(*format, true, &status);
        if (!session) {
            thumbnailDecoderLogger.notice("chroma_probe", {Platform::Log::pub("hardware", windowsVideoDecoder() == WindowsVideoDecoder::hardware),
                                           Platform::Log::pub("result", false)});
            return false;
        }
        hardware = session->hardware();
        // The lambda shares ownership of the session, so a decode still running after the time-out
        // keeps it alive.
        hook = [session](const std::vector<Platform::Bytes>&, const Platform::Bytes& u,
                         std::function<void(Platform::Video::PixelBufferRef)> answer) {
            using Kind = Platform::Video::HEVCDecoderSession::Result::Kind;
            auto r = session->decode(Platform::ByteView(u.data(), u.size()), 1);
            // The probe's SPS allows reordering, so libavcodec holds its one picture
            // until a next unit comes: the same unit again brings it out.
            if (r.kind == Kind::dropped) r = session->decode(Platform::ByteView(u.data(), u.size()), 2);
            answer(r.kind == Kind::picture && r.serial == 1 ? r.picture : nullptr);
        };
    }
    // The answer meets the wait through a shared box: one that comes after the time-out changes nothing.
    struct Box {
        std::mutex lock;
        std::condition_variable cv;
        bool answered = false, result = false;
    };
    // The box is shared and everything the job needs is captured by value, because the job can
    // outlast this call when the wait gives up first.
    auto box = std::make_shared<Box>();
    Platform::DetachedJobs::run([hook, sets, unit, box, width, height] {
        hook(sets, unit, [box, width, height](Platform::Video::PixelBufferRef picture) {
            std::lock_guard guard(box->lock);
            // The first answer wins. This also turns away a hook that answers twice.
            if (box->answered) return;
            box->answered = true;
            box->result = picture && picture->format() == Platform::Video::PixelFormat::bgra && picture->width() == width &&
                          picture->height() == height;
            box->cv.notify_all();
        });
    });
    bool result = false;
    {
        // The predicate is tested before the first sleep, so an answer given before the wait
        // begins is not missed.
        std::unique_lock guard(box->lock);
        if (box->cv.wait_for(guard, std::chrono::duration<double>(answerTimeout), [&] { return box->answered; }))
            result = box->result;
        else
            box->answered = true; // late answers are ignored from now on
    }
    thumbnailDecoderLogger.notice("chroma_probe", {Platform::Log::pub("hardware", hardware), Platform::Log::pub("result", result)});
    return result;
}

void VideoChromaCapability::check(std::function<void(bool)> completion) {
    auto& a = answer();
    {
        std::lock_guard guard(a.lock);
        // Even a known answer goes through the queue, so a completion does not run inside check()
        // or under its lock.
        if (a.value) {
            const bool v = *a.value;
            utilityQueue().async([completion, v] {
                if (completion) completion(v);
            });
            return;
        }
        // The caller joins the list under the same lock that guards value. It therefore either
        // finds the value above or is in the list when the probe swaps it out.
        a.waiting.push_back(std::move(completion));
        if (a.running) return;
        a.running = true;
    }
    utilityQueue().async([] {
        const bool v = probe(probeParameterSets(), probeAccessUnit());
        auto& shared = answer();
        std::vector<std::function<void(bool)>> callers;
        {
            // Value, flag and list change in one step. The callers run after the lock is released,
            // so a completion may itself call check(), which takes this non-recursive lock again.
            std::lock_guard guard(shared.lock);
            shared.value = v;
            shared.running = false;
            callers.swap(shared.waiting);
        }
        for (auto& c : callers)
            if (c) c(v);
    });
}

void VideoChromaCapability::replaceDecodeForTesting(DecodeHook decode) {
    std::lock_guard guard(hookLock);
    replacedDecode = std::move(decode);
}

void VideoChromaCapability::forgetAnswerForTesting() {
    auto& a = answer();
    std::lock_guard guard(a.lock);
    // Only the value is cleared. A probe already running still stores its answer afterwards.
    a.value.reset();
}

} // namespace WindowsRemoteClient
