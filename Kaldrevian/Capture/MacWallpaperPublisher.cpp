/*
 * A coroutine worker publishes a small JPEG of the desktop picture to the account service and
 * remembers the acknowledged SHA-256 digest in the settings. The scope key made from the account
 * both names that stored digest and decides whether update replaces the running worker. A pass
 * goes from picture URL to file attributes, thumbnail, digest and, where needed, a request, then
 * sleeps for 60 s or a growing back-off. The worker holds the account weakly and keeps comparing
 * its user and device with those it started for, so it ends by itself when they change.
 */
#include "Kaldrevian/Capture/MacWallpaperPublisher.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Account/CloudAccount.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Settings.h"
#include "Platform/Session/DesktopPicture.h"
#include "Platform/X11/ScreenCapture.h"

#include <algorithm>
#include <sys/stat.h>

namespace Kaldrevian {

using Platform::Task;

namespace {

std::optional<std::string> systemDesktopPictureURL() {
    // The setting names one picture for every screen; a screen must exist.
    if (Platform::ScreenCapture::mainDisplayID() == 0) return std::nullopt;
    return Platform::Session::desktopPictureURI();
}

Platform::DispatchQueue& thumbnailQueue() {
    static Platform::DispatchQueue queue("Kaldrevian.wallpaper.thumbnail");
    return queue;
}

// The file's modification date and size; read = false when stat fails.
MacWallpaperPublisher::Source readSource(const std::string& url, bool& read) {
    MacWallpaperPublisher::Source source{url, std::nullopt, std::nullopt};
    read = false;
    auto path = MacWallpaperPublisher::filePath(url);
    struct stat st{};
    // stat follows symlinks, so date and size belong to the picture itself, and a link aimed at
    // another file shows as a change under the same URL once either differs.
    if (!path || ::stat(path->c_str(), &st) != 0) return source;
    read = true;
    // The nanoseconds are kept so that two saves within one second still differ.
    source.date = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    source.size = std::int64_t(st.st_size);
    return source;
}

bool macWallpaperPublisherIdentityHolds(const std::weak_ptr<CloudAccount>& weak, const std::string& userId, const std::string& deviceId) {
    auto account = weak.lock();
    if (!account) return false;
    const auto& first = account->credential.get();
    if (!first || first->userId != userId) return false;
    const auto& second = account->credential.get();
    return second && second->deviceId == deviceId;
}

using PublisherServices = MacWallpaperPublisher::Services;

// The parameters are taken by value because the coroutine outlives the call that starts it;
// references would dangle after the first suspension.
Task<void> macWallpaperPublisherRun(std::weak_ptr<CloudAccount> weakAccount, std::string userId, std::string deviceId, std::string key,
               std::shared_ptr<const PublisherServices> services) {
    // The settings are borrowed through a raw pointer and must outlive the worker, not just the
    // publisher.
    Platform::UserDefaults& defaults = services->defaults ? *services->defaults : Platform::UserDefaults::standard();
    const std::string path = MacWallpaperPublisher::path;
    // The wait the back-off grows from: doubled after a failure, up to 3600 s, and back at 60 s
    // after a pass that found the picture published.
    double interval = MacWallpaperPublisher::period;
    // True once the service has confirmed a digest in this run; from then on the stored digest is
    // believed without asking.
    bool knownChecked = false;
    // Set only when the service is known to hold this picture, so a failed pass leaves it
    // different from the file and the work is done again.
    std::optional<MacWallpaperPublisher::Source> lastSource;
    double delay = 0;
    auto stillValid = [&]() -> Task<bool> {
        if (co_await Platform::isCancelled()) co_return false;
        co_return macWallpaperPublisherIdentityHolds(weakAccount, userId, deviceId);
    };

    for (;;) {
        if (!co_await stillValid()) co_return;
        auto url = services->desktopPictureURL();
        if (!url) {
            delay = interval;
        } else {
            bool attributesRead = false;
            // Read before the encoding: a file replaced meanwhile no longer matches on the next
            // pass and is encoded again.
            const auto source = readSource(*url, attributesRead);
            if (lastSource == source) {
                delay = MacWallpaperPublisher::period;
            } else {
                auto thumbnail = services->thumbnail;
                // A named awaiter: g++ 12 may destroy a co_await temporary twice.
                auto encoding = thumbnailQueue().run([thumbnail, u = *url] { return thumbnail(u); });
                auto jpeg = co_await encoding;
                // The main actor went on during the encoding, so the account may have changed;
                // nothing may be read or sent under the old key then.
                if (!co_await stillValid()) co_return;
                const auto stored = defaults.string(key);
                if (!jpeg) {
                    // A picture that gives no thumbnail is withdrawn only if one was published and
                    // its file still exists; a file that cannot be examined leaves the service's
                    // copy alone.
                    if (stored && attributesRead) {
                        try {
                            auto account = weakAccount.lock();
                            if (!account) co_return;
                            auto reply = co_await account->requestDecoded<std::optional<MacWallpaperPublisher::Cleared>>(
                                path, "DELETE");
                            // A JSON null decodes to an empty optional and keeps the digest, so
                            // the withdrawal is tried again; any decoded record counts as done,
                            // whatever digest it names.
                            if (reply) defaults.remove(key);
                        } catch (const std::exception&) {
                            // Withdrawn on a later pass, after the delay rule.
                        }
                    }
                } else {
                    const std::string digest = Platform::hexString(Platform::Crypto::sha256Bytes(*jpeg));
                    bool upload = false;
                    if (stored == digest && !knownChecked) {
                        Platform::Json::Value body = Platform::Json::Value::object();
                        body.set("deviceId", deviceId);
                        body.set("known", digest);
                        body.set("metadataOnly", true);
                        std::optional<MacWallpaperPublisher::Current> reply;
                        try {
                            auto account = weakAccount.lock();
                            if (!account) co_return;
                            reply = co_await account->requestDecoded<MacWallpaperPublisher::Current>(path, "POST", body);
                        } catch (const std::exception&) {
                            reply.reset();
                        }
                        if (!reply) {
                            try {
                                // This path sleeps first and doubles afterwards, giving 60, 120,
                                // 240 s, while a failed upload doubles first and starts at 120 s.
                                co_await services->sleep(Platform::seconds(interval));
                            } catch (const Platform::CancellationError&) {
                                co_return;
                            }
                            interval = std::min(2 * interval, MacWallpaperPublisher::maximumDelay);
                            knownChecked = false;
                            continue;
                        }
                        knownChecked = true;
                        if (!co_await stillValid()) co_return;
                        if (reply->digest == digest) {
                            lastSource = source;
                        } else {
                            // The service holds another picture: forget ours, so a
                            // refused upload is tried again instead of counting as done.
                            defaults.remove(key);
                            upload = true;
                        }
                    } else {
                        if (!co_await stillValid()) co_return;
                        // Same thumbnail from a file with new attributes, as after a touch:
                        // remember the attributes and send nothing.
                        if (stored == digest) lastSource = source;
                        else upload = true;
                    }
                    if (upload) {
                        Platform::Json::Value body = Platform::Json::Value::object();
                        body.set("jpeg", Platform::base64Encode(*jpeg));
                        try {
                            auto account = weakAccount.lock();
                            if (!account) co_return;
                            auto ack = co_await account->requestDecoded<std::optional<MacWallpaperPublisher::Ack>>(
                                path, "PUT", body);
                            // An acknowledgement of another digest does not count, so the settings
                            // never name a picture the service did not confirm.
                            if (ack && ack->digest == digest) {
                                defaults.set(key, digest);
                                lastSource = source;
                                knownChecked = true;
                            }
                        } catch (const std::exception&) {
                            // Uploaded again on a later pass, after the delay rule.
                        }
                    }
                }
                // From 60 s, repeated failures wait 120, 240, 480, 960, 1920 and then 3600 s,
                // where 3840 is capped.
                delay = lastSource == source ? MacWallpaperPublisher::period
                                             : std::min(2 * interval, MacWallpaperPublisher::maximumDelay);
            }
        }
        try {
            co_await services->sleep(Platform::seconds(delay));
        } catch (const Platform::CancellationError&) {
            co_return;
        }
        interval = delay;
    }
}

} // namespace

MacWallpaperPublisher::MacWallpaperPublisher() : MacWallpaperPublisher(PublisherServices{}) {}

MacWallpaperPublisher::MacWallpaperPublisher(PublisherServices services) {
    if (!services.desktopPictureURL) services.desktopPictureURL = systemDesktopPictureURL;
    // The lambda is needed because thumbnailJPEG has a second parameter, and its default value is
    // not part of the function's type.
    if (!services.thumbnail) services.thumbnail = [](const std::string& url) { return thumbnailJPEG(url); };
    if (!services.sleep) services.sleep = Platform::sleepOnContinuousClock;
    // Shared with the worker, which may still be finishing after the publisher is gone.
    services_ = std::make_shared<const PublisherServices>(std::move(services));
}

MacWallpaperPublisher::~MacWallpaperPublisher() { worker.cancel(); }

std::optional<std::string> MacWallpaperPublisher::scopeKey(const CloudAccount& account) {
    if (!account.baseURL || account.requiresReauthentication.get()) return std::nullopt;
    const auto& credential = account.credential.get();
    if (!credential) return std::nullopt;
    return scopePrefix + account.baseURL->absoluteString() + "|" + credential->userId + "|" + credential->deviceId;
}

void MacWallpaperPublisher::update(const std::shared_ptr<CloudAccount>& account) {
    auto key = account ? scopeKey(*account) : std::nullopt;
    // Repeated calls for the same user, device and base URL leave the worker and its back-off
    // undisturbed.
    if (key == scope) return;
    worker.cancel();
    // An empty handle shows that no worker belongs to the scope if the function returns below.
    worker = {};
    scope = key;
    if (!key) return;
    const auto& credential = account->credential.get();
    if (!credential) return;
    worker = Platform::spawn(macWallpaperPublisherRun(account, credential->userId, credential->deviceId, *key, services_));
}

} // namespace Kaldrevian
