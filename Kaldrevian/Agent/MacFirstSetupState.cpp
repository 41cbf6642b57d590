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

std::optional<MacFirstSetupState> MacFirstSetupState::load(const Platform::UserDefaults& defaults) {
    auto data = defaults.data(defaultsKey);
    if (!data) return std::nullopt;
    try {
        return decode(*data);
    } catch (const Wire::DecodingError&) {
        return std::nullopt; // an unreadable record starts the flow over
    }
}

void MacFirstSetupState::save(Platform::UserDefaults& defaults, const MacFirstSetupState& state) {
    defaults.setData(defaultsKey, state.encode());
}

void MacPermissionSetupProgress::clearIfOtherLaunch() const {
    if (!defaults) return;
    if (auto stored = defaults->string(launchKey); stored && *stored != launchID) defaults->remove(launchKey);
}

void MacPermissionSetupProgress::markLaunch() const {
    if (defaults) defaults->set(launchKey, Platform::Json::Value(launchID));
}

std::optional<std::int64_t> MacCaptureSetupProof::verifiedVersion() const {
    return defaults ? defaults->integer(verifiedKey) : std::nullopt;
}

void MacCaptureSetupProof::clear() const {
    if (defaults) defaults->remove(verifiedKey);
}

} // namespace Kaldrevian
