#include "Kaldrevian/Agent/MacFirstSetupState.h"
#include "Platform/Core/Settings.h"

namespace Kaldrevian {
namespace {
using Platform::Json::Value;

constexpr std::pair<const char*, bool MacFirstSetupState::*> keys[] = {
    {"active", &MacFirstSetupState::active},
    {"started", &MacFirstSetupState::started},
    {"fileAccessRequested", &MacFirstSetupState::fileAccessRequested},
    {"fileVerified", &MacFirstSetupState::fileVerified},
    {"fileDeferred", &MacFirstSetupState::fileDeferred},
    {"backgroundDeferred", &MacFirstSetupState::backgroundDeferred},
    {"prerequisitesReady", &MacFirstSetupState::prerequisitesReady},
    {"completed", &MacFirstSetupState::completed},
};
} // namespace

Bytes MacFirstSetupState::encode() const {
    Value out = Value::object();
    for (const auto& [key, member] : keys) out.set(key, Value(this->*member));
    return Platform::Json::writeBytes(out, {.sortedKeys = true});
}

MacFirstSetupState MacFirstSetupState::decode(ByteView json) {
    Value v;
    try {
        v = Platform::Json::parse(json);
    } catch (const std::exception& e) {
        throw Wire::DecodingError(std::string("dataCorrupted: ") + e.what());
    }
    if (!v.isObject()) throw Wire::DecodingError("typeMismatch: expected an object");
    MacFirstSetupState s;
    bool requestedGiven = false;
    for (const auto& [key, member] : keys) {
        const Value* field = v.find(key);
        if (!field || field->isNull()) continue;
        if (!field->isBool()) throw Wire::DecodingError(std::string("typeMismatch: ") + key);
        s.*member = field->asBool();
        if (member == &MacFirstSetupState::fileAccessRequested) requestedGiven = true;
    }
    if (!requestedGiven) s.fileAccessRequested = s.fileVerified || (s.active && s.started);
    return s;
}

MacFirstSetupState MacFirstSetupState::load(const Platform::UserDefaults& defaults) {
    auto data = defaults.data(defaultsKey);
    if (!data) return {};
    try {
        return decode(*data);
    } catch (const Wire::DecodingError&) {
        return {}; // left in place until the next save replaces it
    }
}

void MacFirstSetupState::save(Platform::UserDefaults& defaults, const MacFirstSetupState& state) {
    defaults.setData(defaultsKey, state.encode());
}

const char* MacFirstSetupState::name(Step step) {
    switch (step) {
    case Step::welcome: return "welcome";
    case Step::screen: return "screen";
    case Step::accessibility: return "accessibility";
    case Step::files: return "files";
    case Step::background: return "background";
    case Step::restart: return "restart";
    case Step::capture: return "capture";
    case Step::login: return "login";
    case Step::connecting: return "connecting";
    case Step::complete: return "complete";
    }
    return "welcome";
}

bool MacFirstSetupState::filesVerified(std::span<const FolderCheck> checks, bool configured) {
    if (!configured || checks.size() != 3) return false;
    for (auto c : checks)
        if (c != FolderCheck::readable && c != FolderCheck::missing) return false;
    return true;
}

MacFirstSetupState::Step MacFirstSetupState::currentStep(const MacFirstSetupState& r, const Facts& f) {
    if (!r.started) return Step::welcome;
    if (!f.screenAllowed) return Step::screen;
    if (!f.accessibilityAllowed) return Step::accessibility;
    // A stored verdict alone never passes: the check must pass again in this showing.
    if (!r.fileDeferred && !(r.fileVerified && f.fileChecksRevalidated)) return Step::files;
    if (!r.backgroundDeferred && !f.backgroundReady) return Step::background;
    if (f.restartRequired) return Step::restart;
    if (!f.captureVerified) return Step::capture;
    if (!f.signedIn) return Step::login;
    if (!f.acceptsAccountConnections) return Step::connecting;
    return Step::complete;
}

MacPermissionSetupProgress::MacPermissionSetupProgress(Platform::UserDefaults& store, std::string id)
    : defaults(&store), launchID(std::move(id)) {
    if (auto stored = store.string(launchKey); stored && *stored != launchID) store.remove(launchKey);
}

bool MacPermissionSetupProgress::isCurrentLaunch() const {
    if (!defaults) return false;
    auto stored = defaults->string(launchKey);
    return stored && *stored == launchID;
}

void MacPermissionSetupProgress::markScreenVisited() {
    screenVisited = true;
    if (defaults) defaults->set(launchKey, Platform::Json::Value(launchID));
}

void MacPermissionSetupProgress::markAccessibilityVisited() {
    accessibilityVisited = true;
    if (defaults) defaults->set(launchKey, Platform::Json::Value(launchID));
}

bool MacCaptureSetupProof::isVerified() const {
    return defaults && defaults->integer(verifiedKey) == std::optional<std::int64_t>(1);
}

bool MacCaptureSetupProof::isPending() const {
    return defaults && defaults->boolean(pendingKey).value_or(false);
}

void MacCaptureSetupProof::markPending() const {
    if (!defaults) return;
    defaults->remove(verifiedKey);
    defaults->set(pendingKey, Platform::Json::Value(true));
}

void MacCaptureSetupProof::markVerified() const {
    if (!defaults) return;
    defaults->set(verifiedKey, Platform::Json::Value(std::int64_t(1)));
    defaults->remove(pendingKey);
}

void MacCaptureSetupProof::invalidate() const {
    if (defaults) defaults->remove(verifiedKey);
}

void MacCaptureSetupProof::clear() const {
    if (!defaults) return;
    defaults->remove(verifiedKey);
    defaults->remove(pendingKey);
}

} // namespace Kaldrevian
