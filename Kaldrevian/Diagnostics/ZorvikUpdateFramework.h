#pragma once
// The project's own update framework: the feed at <feed> with its Ed25519
// signature at <feed>.sig, fetched through the service HTTPS client (no
// redirects) and verified over its exact bytes before it is parsed; the
// archive downloaded into a staging folder beside the install folder,
// length-bounded, its signature verified before it is opened, extracted
// with libarchive, and exchanged atomically with the install folder when
// the relaunch block runs. Main actor.
#include "Kaldrevian/Diagnostics/UpdateFramework.h"
#include "Kaldrevian/Diagnostics/UpdateInstaller.h"
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Task.h"
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform::Web { class HTTPSClient; }

namespace Kaldrevian {

// The framework's own user interface of the interactive check.
class UpdateUserDriver {
public:
    virtual ~UpdateUserDriver() = default;
    // "Zorvik 업데이트": install now or later. With installableHere false the
    // install folder is another user's and the dialog says how to install.
    virtual void showUpdateFound(const UpdateItem& item, bool installableHere, std::function<void(bool install)> reply) = 0;
    virtual void showDownloading() = 0;
    virtual void showUpToDate() = 0;
    virtual void showError(const std::string& text) = 0;
    virtual void dismiss() = 0;
};

class ZorvikUpdateFramework : public UpdateFramework {
public:
    struct Options {
        std::string feedURL;
        Platform::Bytes publicKey;
        std::string runningVersion; // CFBundleVersion of this build
        std::filesystem::path installFolder; // libexec/zorvik
        Platform::Web::HTTPSClient* client = nullptr;
        std::shared_ptr<UpdateUserDriver> userDriver;
        // Starts the new executable with this process's arguments and ends this
        // process; false (with the reason) when it could not start.
        std::function<bool(const std::filesystem::path& executable, std::string* why)> relaunch;
    };
    explicit ZorvikUpdateFramework(Options options);
    ~ZorvikUpdateFramework() override;

    void setDelegate(std::weak_ptr<UpdateFrameworkDelegate> delegate) override { delegate_ = std::move(delegate); }
    void start() override;
    void checkForUpdateInformation() override;
    void checkForUpdates() override;
    bool sessionInProgress() const override { return inProgress_; }
    std::optional<std::string> feedURL() const override { return options_.feedURL; }
    std::optional<UpdateItem> foundItem() const override { return found_; }

    // The steps, for `zorvik update`. The newest item when it is newer than
    // the running version, none when not; throws UpdateError.
    Platform::Task<std::optional<UpdateItem>> fetchItem();
    // Downloads, verifies and extracts into a new staging folder (removed
    // again on any failure); throws UpdateError.
    Platform::Task<UpdateInstaller::Staging> download(UpdateItem item);

private:
    Platform::Task<void> quietCycle();
    Platform::Task<void> interactiveCycle();
    std::shared_ptr<UpdateFrameworkDelegate> delegate() const { return delegate_.lock(); }
    std::function<void()> relaunchBlock(UpdateInstaller::Staging staging);
    void finish(const std::optional<UpdateError>& error);
    Options options_;
    std::weak_ptr<UpdateFrameworkDelegate> delegate_;
    bool started_ = false;
    bool inProgress_ = false;
    std::optional<UpdateItem> found_;
    std::optional<Platform::TaskHandle> cycle_;
    std::shared_ptr<ZorvikUpdateFramework*> self_;
};

} // namespace Kaldrevian
