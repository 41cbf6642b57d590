#pragma once
// What the updater relies on of an application-update framework, by role:
// the framework checks a signed feed, downloads, verifies and installs, and
// reports through its delegate. Main actor.
#include "Platform/Core/Error.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {

// One update the feed offers.
struct UpdateItem {
    std::string archiveURL;
    std::string displayVersion; // shortVersion
    std::string version;
    std::uint64_t length = 0;
    std::string signature; // Base64 Ed25519 over the archive's bytes
    bool operator==(const UpdateItem&) const = default;
};

// An error of an update cycle: a domain, a code and the text a user reads.
class UpdateError : public Platform::Error {
public:
    static constexpr const char* frameworkDomain = "ZorvikUpdate";
    static constexpr const char* updaterDomain = "Quorrelix.Update";
    enum Code : int {
        noUpdateFound = 1001,
        feedFailed = 2001,     // fetching the feed or its signature
        feedSignature = 2002,  // missing or wrong feed signature
        feedInvalid = 2003,    // not a feed, or an item without its fields or signature
        downloadFailed = 3001,
        archiveSignature = 3002,
        archiveInvalid = 3003, // refused entries or a tree without the application
        installFailed = 4001,
        notWritable = 4002,    // the install folder belongs to another user
        cancelledByUser = 4003,
    };
    // description: what a user reads; detail: what the log says (the description when empty).
    UpdateError(std::string domain, int code, std::string description, const std::string& detail = {})
        : Platform::Error(detail.empty() ? description : detail), domain_(std::move(domain)), code_(code),
          description_(std::move(description)) {}
    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    std::string localizedDescription() const override { return description_; }

private:
    std::string domain_;
    int code_;
    std::string description_;
};

class UpdateFrameworkDelegate {
public:
    virtual ~UpdateFrameworkDelegate() = default;
    // Before downloading: none allows, an error refuses.
    virtual std::optional<UpdateError> shouldProceedWithUpdate(const UpdateItem& item) = 0;
    virtual void didFindValidUpdate(const UpdateItem& item) = 0;
    virtual void didNotFindUpdate() = 0;
    virtual void didFinishUpdateCycle(const std::optional<UpdateError>& error) = 0;
    // The framework is ready to relaunch into the update; true postpones it
    // (the delegate then owns the block).
    virtual bool shouldPostponeRelaunch(std::function<void()> relaunch) = 0;
    virtual void didAbortWithError(const UpdateError& error) = 0;
    virtual bool shouldPromptForPermissionToCheckAutomatically() = 0;
};

class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;
    // Held weakly.
    virtual void setDelegate(std::weak_ptr<UpdateFrameworkDelegate> delegate) = 0;
    // Throws UpdateError when the framework cannot run.
    virtual void start() = 0;
    // Finds out whether a valid update exists, without any user interface.
    virtual void checkForUpdateInformation() = 0;
    // The check with the framework's own user interface (found, download, install).
    virtual void checkForUpdates() = 0;
    virtual bool sessionInProgress() const = 0;
    virtual std::optional<std::string> feedURL() const = 0;
    virtual std::optional<UpdateItem> foundItem() const = 0;
};

} // namespace Kaldrevian
