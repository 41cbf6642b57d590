/*
 * Applies the owner's switches and keeps them across launches. Each setter assigns its field and
 * notifies observers first, then stores the value, and several end by updating the running host.
 * One group of values is gathered by savePreferences into a single keychain record, while the
 * others go key by key into the defaults store.
 */
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Settings.h"

namespace Kaldrevian {

// Sorted keys make equal preferences encode to the same bytes.
Bytes AgentModel::Preferences::encode() const { return Wire::encode(*this, {.sortedKeys = true}); }

AgentModel::Preferences AgentModel::Preferences::decode(ByteView json) { return Wire::decode<Preferences>(json); }

// Only the listed choices pass through. 0 is kept as a choice of its own, while a missing value, 7
// or -1 all become 5.
std::int64_t AgentModel::normalizedIdleCaptureMinutes(std::optional<std::int64_t> minutes) {
    if (!minutes) return 5;
    switch (*minutes) {
    case 0:
    case 1:
    case 5:
    case 10:
    case 30: return *minutes;
    default: return 5;
    }
}

void AgentModel::savePreferences() {
    // The record is written whole, so a save at this point would replace every stored field with
    // whatever memory holds.
    if (!preferencesReady || hostCredentialsPending) return;
    Preferences p;
    p.control = allowControl_;
    p.clipboard = allowClipboard_;
    // Always stored as true; no field of the model feeds it here.
    p.audio = true;
    p.unattended = unattended_;
    p.startSharing = startSharingOnLaunch_;
    p.keepAwake = keepMacAwake_;
    p.idleCaptureMinutes = idleCaptureMinutes_;
    try {
        storePreferences(p);
    } catch (const std::exception&) {
        // The values in memory stay as set; the next change tries again.
        status = std::string("시작 설정을 저장하지 못했습니다. 앱 재시작 전에 다시 확인하세요.");
    }
}

// The one writer of the keychain item: the save above and the new-installation restore.
void AgentModel::storePreferences(const Preferences& preferences) {
    keychain().write(preferences.encode(), Preferences::account);
}

void AgentModel::setAllowControl(bool v) {
    allowControl_ = v;
    changes.notify();
    savePreferences();
    refreshSessionPermissions();
}

void AgentModel::setAllowClipboard(bool v) {
    allowClipboard_ = v;
    changes.notify();
    savePreferences();
    sendSessionReady();
}

void AgentModel::setUnattended(bool v) {
    unattended_ = v;
    changes.notify();
    savePreferences();
    // While preferences are not ready, an assignment changes the value without starting
    // publication.
    if (preferencesReady) startAccountPublication();
}

void AgentModel::setStartSharingOnLaunch(bool v) {
    startSharingOnLaunch_ = v;
    changes.notify();
    savePreferences();
}

void AgentModel::setKeepMacAwake(bool v) {
    keepMacAwake_ = v;
    changes.notify();
    savePreferences();
    updateActivityAssertion();
}

void AgentModel::setIdleCaptureMinutes(std::int64_t v) {
    idleCaptureMinutes_ = v;
    changes.notify();
    savePreferences();
    scheduleIdleCaptureStop();
}

void AgentModel::setCurtainOnConnect(bool v) {
    curtainOnConnect_ = v;
    changes.notify();
    if (preferencesReady) defaults().set("host.curtainOnConnect", Platform::Json::Value(v));
}

void AgentModel::setAllowLocalNetworkWake(bool v) {
    allowLocalNetworkWake_ = v;
    changes.notify();
    defaults().set("host.allowLocalNetworkWake", Platform::Json::Value(v));
    updateLocalNetworkWake();
}

void AgentModel::setMaintainMonitorContinuity(bool v) {
    maintainMonitorContinuity_ = v;
    changes.notify();
    // Returning here skips the update below as well as the write.
    if (!preferencesReady) return;
    defaults().set("host.monitorContinuity", Platform::Json::Value(v));
    updateMonitorContinuity();
}

void AgentModel::setAllowMacFileRead(bool v) {
    allowMacFileRead_ = v;
    changes.notify();
    if (preferencesReady) defaults().set("media.wholeMacRead", Platform::Json::Value(v));
    sendSessionReady();
}

} // namespace Kaldrevian
