#pragma once
// The first-run records the host model keeps in the user defaults.
#include "Kaldrevian/Protocol/WireCoding.h"
#include <optional>
#include <string>

namespace Platform { class UserDefaults; }

namespace Kaldrevian {

// Where the owner stands in the first-run flow.
struct MacFirstSetupState {
    static constexpr const char* defaultsKey = "onboarding.firstSetup.v1";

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

    // None when nothing is stored or it does not decode.
    static std::optional<MacFirstSetupState> load(const Platform::UserDefaults& defaults);
    static void save(Platform::UserDefaults& defaults, const MacFirstSetupState& state);
};

// The permission step in progress: which launch started it and what was visited.
struct MacPermissionSetupProgress {
    static constexpr const char* launchKey = "onboarding.permissionSetupLaunch";

    Platform::UserDefaults* defaults = nullptr;
    std::string launchID;
    bool screenVisited = false;
    bool accessibilityVisited = false;

    // Removes the marker when another launch left it.
    void clearIfOtherLaunch() const;
    // Marks this launch's setup in progress.
    void markLaunch() const;
};

// The proof that a real capture worked, per installed version.
struct MacCaptureSetupProof {
    static constexpr const char* verifiedKey = "onboarding.captureVerifiedVersion";

    Platform::UserDefaults* defaults = nullptr;

    std::optional<std::int64_t> verifiedVersion() const;
    void clear() const;
};

} // namespace Kaldrevian
