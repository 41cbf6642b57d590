#pragma once
// The first-run records the host model keeps in the user defaults.
#include "Kaldrevian/Protocol/WireCoding.h"
#include <optional>
#include <span>
#include <string>

namespace Platform { class UserDefaults; }

namespace Kaldrevian {

// Where the owner stands in the first-run flow.
struct MacFirstSetupState {
    static constexpr const char* defaultsKey = "onboarding.firstSetup.v1";

    // The verdict on one folder of a folder-access check.
    enum class FolderCheck { readable, missing, denied, unavailable };
    enum class Step { welcome, screen, accessibility, files, background, restart, capture, login, connecting, complete };
    static const char* name(Step step);

    // What the flow knows besides the record.
    struct Facts {
        bool screenAllowed = false;
        bool accessibilityAllowed = false;
        bool fileChecksRevalidated = false; // a folder check passed in this showing
        bool backgroundReady = false;
        bool restartRequired = false;
        bool captureVerified = false;
        bool signedIn = false;
        bool acceptsAccountConnections = false;
    };

    bool active = false;
    bool started = false;
    bool fileAccessRequested = false;
    bool fileDeferred = false;
    bool fileVerified = false;
    bool backgroundDeferred = false;
    bool prerequisitesReady = false;
    bool completed = false;
    bool operator==(const MacFirstSetupState&) const = default;

    Bytes encode() const;
    // Absent or null keys read false ("fileAccessRequested": fileVerified or
    // active and started); a non-Boolean value or a non-object fails.
    static MacFirstSetupState decode(ByteView json);

    // All false when nothing is stored or it does not decode.
    static MacFirstSetupState load(const Platform::UserDefaults& defaults);
    static void save(Platform::UserDefaults& defaults, const MacFirstSetupState& state);

    // Exactly three checks, each readable or missing, with file sharing configured.
    static bool filesVerified(std::span<const FolderCheck> checks, bool configured);
    static Step currentStep(const MacFirstSetupState& record, const Facts& facts);
};

// The permission step in progress: which launch started it and what was visited.
struct MacPermissionSetupProgress {
    static constexpr const char* launchKey = "onboarding.permissionSetupLaunch";

    Platform::UserDefaults* defaults = nullptr;
    std::string launchID;
    bool screenVisited = false;
    bool accessibilityVisited = false;

    MacPermissionSetupProgress() = default;
    // Drops the marker another launch left: that launch's relaunch is done.
    MacPermissionSetupProgress(Platform::UserDefaults& defaults, std::string launchID);

    bool isCurrentLaunch() const;
    void markScreenVisited();
    void markAccessibilityVisited();
};

// The proof that a real capture worked, and whether a check is owed.
struct MacCaptureSetupProof {
    static constexpr const char* verifiedKey = "onboarding.captureVerifiedVersion";
    static constexpr const char* pendingKey = "onboarding.captureVerificationPending";

    Platform::UserDefaults* defaults = nullptr;

    bool isVerified() const;
    bool isPending() const;
    void markPending() const;
    void markVerified() const;
    // The proof goes; an owed check stays owed.
    void invalidate() const;
    void clear() const;
};

} // namespace Kaldrevian
