/*
 * Checks a signed feed for a newer version, stages its archive and swaps it into the install
 * folder. start() validates the options and opens the gate; until then both checks return at once.
 * A check sets inProgress_ and spawns a coroutine that awaits fetchItem(); the interactive one
 * goes on through the user's answer, the delegate's consent, download() and relaunchBlock(). The
 * steps report trouble by throwing UpdateError, which the cycles turn into delegate and driver
 * calls, with finish() last. After each co_await a cycle tests a weak reference to self_ before it
 * touches members, since the framework may be gone.
 */
#include "Kaldrevian/Diagnostics/ZorvikUpdateFramework.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Diagnostics/UpdateFeed.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Log.h"
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Web/URL.h"

#include <unistd.h>

namespace Kaldrevian {

namespace {

const Platform::Log& zorvikUpdateFrameworkLog() {
    static const Platform::Log l("com.telvorani.kaldrevian", "UpdateFramework");
    return l;
}

// The texts a user reads: feedError() carries this one for a failed check, updateError() the next
// for start, download and relaunch. The technical detail travels beside them for the log.
constexpr const char* checkFailedText = "업데이트를 확인하지 못했어요. 다시 시도해 주세요.";
constexpr const char* installFailedText = "업데이트를 완료하지 못했습니다. 다시 확인하세요.";

UpdateError feedError(int code, const std::string& detail) {
    return UpdateError(UpdateError::frameworkDomain, code, checkFailedText, detail);
}
UpdateError updateError(int code, const std::string& detail) {
    return UpdateError(UpdateError::frameworkDomain, code, installFailedText, detail);
}
// A result rather than a fault: it is never thrown, only handed to the delegate, so that "nothing
// newer" differs from a cycle that ended with no error.
UpdateError noUpdate() {
    return UpdateError(UpdateError::frameworkDomain, UpdateError::noUpdateFound, "최신 버전을 사용하고 있어요.", "no update found");
}

// Strips outer blanks only, so a .sig file may end in a newline: "QUJD\n" has first 0 and last 3,
// which keeps 4 characters. A blank body gives an empty string.
std::string zorvikUpdateFrameworkTrimmed(const Platform::Bytes& body) {
    std::string s(body.begin(), body.end());
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

ZorvikUpdateFramework::ZorvikUpdateFramework(Options options)
    : options_(std::move(options)), self_(std::make_shared<ZorvikUpdateFramework*>(this)) {}

ZorvikUpdateFramework::~ZorvikUpdateFramework() {
    // Dropped before the cancel, so a cycle that resumes during or after destruction finds its
    // weak reference expired and returns without touching members.
    self_.reset();
    if (cycle_) cycle_->cancel();
}

void ZorvikUpdateFramework::start() {
    const auto feed = Platform::Web::URL::parse(options_.feedURL);
    if (!feed || feed->scheme != "https" || !feed->host) throw updateError(UpdateError::feedFailed, "the feed address is not https");
    if (options_.publicKey.size() != 32) throw updateError(UpdateError::feedSignature, "the public key is not 32 bytes");
    // Comparing the version with itself tests only its form: "1.a" yields no order, while any
    // dotted number yields 0. A malformed one would otherwise make every later comparison come out
    // as "no update".
    if (!UpdateFeed::compareVersions(options_.runningVersion, options_.runningVersion))
        throw updateError(UpdateError::feedInvalid, "the running version '" + options_.runningVersion + "' is not dotted numbers");
    if (!options_.client) throw updateError(UpdateError::feedFailed, "no HTTPS client");
    started_ = true;
}

Platform::Task<std::optional<UpdateItem>> ZorvikUpdateFramework::fetchItem() {
    using Platform::Web::URLError;
    auto feed = Platform::Web::URL::parse(options_.feedURL);
    auto signatureURL = Platform::Web::URL::parse(options_.feedURL + ".sig");
    if (!feed || !signatureURL) throw feedError(UpdateError::feedFailed, "the feed address does not parse");
    Platform::Web::Request request;
    request.url = *feed;
    request.maxBodyBytes = UpdateFeed::maxFeedBytes;
    request.timeout = Platform::seconds(60);
    Platform::Web::Response response;
    std::optional<UpdateError> failure;
    try {
        response = co_await options_.client->fetch(request);
    } catch (const URLError& e) {
        failure = e.code() == URLError::dataLengthExceedsMaximum ? feedError(UpdateError::feedInvalid, "the feed is larger than 1 MiB")
                                                                  : feedError(UpdateError::feedFailed, std::string("feed: ") + e.what());
    }
    if (failure) throw *failure;
    if (response.status != 200)
        throw feedError(UpdateError::feedFailed, "the feed answered " + std::to_string(response.status));
    Platform::Web::Request signatureRequest;
    signatureRequest.url = *signatureURL;
    // A 64-byte Ed25519 signature is 88 characters in Base64, so this leaves ample room and still
    // bounds the read.
    signatureRequest.maxBodyBytes = 1024;
    signatureRequest.timeout = Platform::seconds(60);
    Platform::Web::Response signature;
    try {
        signature = co_await options_.client->fetch(signatureRequest);
    } catch (const URLError& e) {
        // Any trouble in getting the signature counts as feedSignature, not feedFailed: an
        // unsigned feed is treated like a wrongly signed one.
        failure = feedError(UpdateError::feedSignature, std::string("feed signature: ") + e.what());
    }
    if (failure) throw *failure;
    if (signature.status != 200)
        throw feedError(UpdateError::feedSignature, "the feed signature answered " + std::to_string(signature.status));
    // Verified over the exact bytes as served, before a byte of it is parsed.
    if (!UpdateFeed::verify(response.body, zorvikUpdateFrameworkTrimmed(signature.body), options_.publicKey))
        throw feedError(UpdateError::feedSignature, "the feed signature does not verify");
    auto item = UpdateFeed::parse(std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
    const auto order = UpdateFeed::compareVersions(item.version, options_.runningVersion);
    zorvikUpdateFrameworkLog().info("update_feed", {Platform::Log::pub("version", item.version), Platform::Log::pub("running", options_.runningVersion)});
    // No order (a version that is not dotted numbers) and an equal or lower version end alike.
    // With "1" running, "1.0" compares as 0 and is no update; "58" gives 1 and is returned.
    if (!order || *order <= 0) co_return std::nullopt;
    co_return item;
}

Platform::Task<UpdateInstaller::Staging> ZorvikUpdateFramework::download(UpdateItem item) {
    using Platform::Web::URLError;
    if (!UpdateInstaller::canReplace(options_.installFolder))
        throw updateError(UpdateError::notWritable, options_.installFolder.string() + " is not writable by this user");
    const auto url = Platform::Web::URL::parse(item.archiveURL);
    if (!url || url->scheme != "https") throw updateError(UpdateError::downloadFailed, "the archive address is not https");
    // Made outside the try: if this throws there is no folder to remove yet. From here on every
    // exit by exception discards it, and success hands it to the caller.
    auto staging = UpdateInstaller::makeStaging(options_.installFolder);
    std::optional<UpdateError> failure;
    try {
        Platform::Web::Request request;
        request.url = *url;
        // Nothing past the announced length is read.
        request.maxBodyBytes = size_t(item.length);
        request.timeout = Platform::seconds(900);
        Platform::Web::Response response;
        try {
            response = co_await options_.client->fetch(request);
        } catch (const URLError& e) {
            failure = e.code() == URLError::dataLengthExceedsMaximum
                          ? updateError(UpdateError::archiveInvalid, "the archive is longer than its length")
                          : updateError(UpdateError::downloadFailed, std::string("archive: ") + e.what());
        }
        // Each step runs only while failure is empty, so the first failure is the one reported and
        // nothing later touches the archive.
        if (!failure && response.status != 200)
            failure = updateError(UpdateError::downloadFailed, "the archive answered " + std::to_string(response.status));
        // The body limit above stops a longer body; this catches a shorter one. With an announced
        // length of 10, 11 bytes fail in the client and 9 fail here.
        if (!failure && response.body.size() != item.length)
            failure = updateError(UpdateError::archiveInvalid, "the archive is shorter than its length");
        if (!failure) {
            UpdateInstaller::writeArchive(staging, response.body);
            const auto signature = Platform::base64Decode(item.signature);
            // Nothing of the archive is opened before its signature holds.
            if (!signature || !Platform::Crypto::ed25519Verify(options_.publicKey, response.body, *signature))
                failure = updateError(UpdateError::archiveSignature, "the archive signature does not verify");
        }
        if (!failure) {
            // Extracts from the bytes in memory that were just verified, not from the file written
            // to the staging folder.
            UpdateInstaller::extract(staging, response.body, item.version);
            std::error_code ec;
            // The error code is dropped on purpose of the call: a leftover archive does not undo a
            // good extraction.
            std::filesystem::remove(staging.archive(), ec);
        }
    } catch (const UpdateError& e) {
        failure = updateError(e.code(), e.what());
    } catch (const Platform::CancellationError&) {
        // Rethrown as it is, ahead of the std::exception handler, so a cancelled download is not
        // reported as a failed installation.
        UpdateInstaller::discard(staging);
        throw;
    } catch (const std::exception& e) {
        // Out of memory or a file-system failure: the staging folder goes all the same.
        failure = updateError(UpdateError::installFailed, e.what());
    }
    if (failure) {
        zorvikUpdateFrameworkLog().error("update_download", {Platform::Log::pub("code", failure->code()), Platform::Log::pub("reason", std::string(failure->what()))});
        UpdateInstaller::discard(staging);
        throw *failure;
    }
    zorvikUpdateFrameworkLog().notice("update_staged", {Platform::Log::pub("version", item.version), Platform::Log::pub("folder", staging.folder.string())});
    co_return staging;
}

// The block may run long after the cycle ended, even after the framework is destroyed, so it works
// on its own copies and holds the delegate weakly.
std::function<void()> ZorvikUpdateFramework::relaunchBlock(UpdateInstaller::Staging staging) {
    std::weak_ptr<ZorvikUpdateFramework*> weak = self_;
    auto delegate = delegate_;
    auto installFolder = options_.installFolder;
    auto relaunch = options_.relaunch;
    return [weak, delegate, installFolder, relaunch, staging] {
        auto abort = [&](const UpdateError& e) {
            zorvikUpdateFrameworkLog().error("update_relaunch", {Platform::Log::pub("reason", std::string(e.what()))});
            if (auto d = delegate.lock()) d->didAbortWithError(e);
        };
        try {
            UpdateInstaller::exchange(staging, installFolder);
        } catch (const UpdateError& e) {
            abort(updateError(e.code(), e.what()));
            return;
        }
        std::string why = "no relaunch";
        // The exchange came first, so this path already names the new executable. An empty
        // relaunch counts as a failed start: the old tree goes back and the reason stays "no
        // relaunch".
        if (relaunch && relaunch(installFolder / "zorvik", &why)) return;
        try {
            UpdateInstaller::exchangeBack(staging, installFolder);
        } catch (const UpdateError& e) {
            zorvikUpdateFrameworkLog().error("update_exchange_back", {Platform::Log::pub("reason", std::string(e.what()))});
        }
        abort(updateError(UpdateError::installFailed, "the new version did not start: " + why));
    };
}

void ZorvikUpdateFramework::finish(const std::optional<UpdateError>& error) {
    // Cleared before the delegate is told, so sessionInProgress() is already false inside
    // didFinishUpdateCycle().
    inProgress_ = false;
    if (auto d = delegate()) d->didFinishUpdateCycle(error);
}

void ZorvikUpdateFramework::checkForUpdateInformation() {
    if (!started_ || inProgress_) return;
    inProgress_ = true;
    cycle_ = Platform::spawn(quietCycle());
}

void ZorvikUpdateFramework::checkForUpdates() {
    if (!started_ || inProgress_) return;
    inProgress_ = true;
    // Without a driver there is nobody to ask, so the check stays quiet; interactiveCycle() may
    // therefore rely on a non-null driver.
    cycle_ = Platform::spawn(options_.userDriver ? interactiveCycle() : quietCycle());
}

Platform::Task<void> ZorvikUpdateFramework::quietCycle() {
    std::weak_ptr<ZorvikUpdateFramework*> weak = self_;
    std::optional<UpdateItem> item;
    std::optional<UpdateError> failure;
    try {
        item = co_await fetchItem();
    } catch (const UpdateError& e) {
        failure = e;
    }
    // The lock proves only that the framework was alive at this moment; it does not keep it alive.
    // That suffices until the next co_await.
    if (!weak.lock()) co_return;
    auto d = delegate();
    if (failure) {
        zorvikUpdateFrameworkLog().error("update_check", {Platform::Log::pub("code", failure->code()), Platform::Log::pub("reason", std::string(failure->what()))});
        if (d) d->didAbortWithError(*failure);
        finish(failure);
        co_return;
    }
    // Also clears an earlier find when nothing is newer now. A failed check returns above and
    // leaves the previous item in place.
    found_ = item;
    if (!item) {
        if (d) d->didNotFindUpdate();
        finish(noUpdate());
        co_return;
    }
    if (d) d->didFindValidUpdate(*item);
    finish(std::nullopt);
}

Platform::Task<void> ZorvikUpdateFramework::interactiveCycle() {
    std::weak_ptr<ZorvikUpdateFramework*> weak = self_;
    auto driver = options_.userDriver;
    std::optional<UpdateItem> item;
    std::optional<UpdateError> failure;
    try {
        item = co_await fetchItem();
    } catch (const UpdateError& e) {
        failure = e;
    }
    if (!weak.lock()) co_return;
    auto fail = [&](const UpdateError& e) {
        driver->showError(e.localizedDescription());
        if (auto d = delegate()) d->didAbortWithError(e);
        finish(e);
    };
    if (failure) {
        fail(*failure);
        co_return;
    }
    found_ = item;
    if (!item) {
        if (auto d = delegate()) d->didNotFindUpdate();
        driver->showUpToDate();
        const auto none = noUpdate();
        // Unlike the quiet cycle, this one also sends didAbortWithError when nothing is newer.
        if (auto d = delegate()) d->didAbortWithError(none);
        finish(none);
        co_return;
    }
    if (auto d = delegate()) d->didFindValidUpdate(*item);
    const bool here = UpdateInstaller::canReplace(options_.installFolder);
    // A named function, not a lambda temporary inside the co_await (g++ 12 destroys those twice).
    std::function<void(Platform::Completion<bool>)> ask = [driver, shown = *item, here](Platform::Completion<bool> done) {
        driver->showUpdateFound(shown, here, [done](bool yes) { done.resolve(yes); });
    };
    const bool install = co_await Platform::awaitCallback<bool>(std::move(ask));
    if (!weak.lock()) co_return;
    // Waiting is no error. A "yes" for a folder this user may not change also ends here, before
    // any download.
    if (!install || !here) {
        finish(std::nullopt);
        co_return;
    }
    auto d = delegate();
    if (!d) {
        finish(std::nullopt);
        co_return;
    }
    // Asked before the archive is requested; a refusal is shown to the user and ends the cycle as
    // a failure.
    if (auto refusal = d->shouldProceedWithUpdate(*item)) {
        fail(*refusal);
        co_return;
    }
    driver->showDownloading();
    std::optional<UpdateInstaller::Staging> staging;
    try {
        staging = co_await download(*item);
    } catch (const UpdateError& e) {
        failure = e;
    }
    if (!weak.lock()) co_return;
    if (failure) {
        fail(*failure);
        co_return;
    }
    driver->dismiss();
    auto block = relaunchBlock(*staging);
    // Read again, since the delegate may have gone during the download. If it postpones, the cycle
    // finishes with the old version still installed until it runs the block; otherwise the
    // exchange happens now.
    d = delegate();
    if (!d || !d->shouldPostponeRelaunch(block)) block();
    finish(std::nullopt);
}

} // namespace Kaldrevian
