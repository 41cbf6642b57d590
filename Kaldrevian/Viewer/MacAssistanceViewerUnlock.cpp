// The host's lock screen and the remote unlock with the password the user
// saved for that Mac. The password is held only for the send: it is never
// logged, shown or kept in a member.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/UnlockPassword.h"
#include "Kaldrevian/Recovery/QuickUnlockSettings.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/ConstantTime.h"
#include "Platform/Core/Localization.h"
#include <algorithm>
#include <cstring>

namespace Kaldrevian {

using Platform::localized;

QuickUnlockStores MacAssistanceViewer::quickUnlockStores() const {
    return {services_.quickUnlockSecrets, services_.quickUnlockFileKeychain, &defaults()};
}

void MacAssistanceViewer::applyScreenLocked(bool locked) {
    if (screenLocked == locked) return;
    // 1–2.
    releaseRemoteInput();
    screenLocked = locked;
    canControl = false;
    hasVideo = false;
    readyWindowIDs.clear();
    refreshMonitorWindows();
    // 3.
    if (locked)
        if (auto peer = currentPeer()) forgetOwnStreamPresentation(peer);
    // 4.
    automaticUnlockTask.cancel();
    automaticUnlockTask = {};
    unlockPreparing = false;
    clearUnlockPending();
    automaticUnlockAttempted = false;
    unlockNotice = std::nullopt;
    // 5.
    thumbnailTask.cancel();
    thumbnailTask = {};
    fitTask.cancel();
    fitTask = {};
    queuedFit.reset();
    fitTimeout.cancel();
    fitTimeout = {};
    fittingDisplay = false;
    fitResultReceived = false;
    lastFit.reset();
    // 6.
    geometry.reset();
    readyTrack.reset();
    frameTrack.reset();
    renderer->resetPresentation();
    // 7.
    if (!locked) return armFirstFrameDeadline();
    firstFrameDeadline.cancel();
    firstFrameDeadline = {};
    status = localized("Mac 잠금 화면 연결 중…");
}

void MacAssistanceViewer::clearUnlockPending() {
    unlockTimeout.cancel();
    unlockTimeout = {};
    unlockPending = false;
}

bool MacAssistanceViewer::unlockHostKeyListed() const {
    // The password goes only to the host whose key the account lists for
    // that Mac, both keys present and equal.
    if (!connectedMac || !session || !session->remote()) return false;
    const auto listedKey = Platform::base64Decode(connectedMac->publicKey);
    const Bytes& helloKey = session->remote()->publicKey;
    return listedKey && listedKey->size() == 32 && helloKey.size() == 32 &&
           Platform::constantTimeEqual(*listedKey, helloKey);
}

bool MacAssistanceViewer::unlockSessionReady() const {
    // The account that opened the session is the one signed in now.
    if (!accountOwner || !screenLocked || ending) return false;
    auto account = activeAccount.lock();
    if (!account || !account->isSignedIn()) return false;
    const auto& credential = account->credential.get();
    if (!credential || accountOwnerText(*credential) != *accountOwner) return false;
    if (!connectedMac || !session || !session->remote()) return false;
    auto peer = currentPeer();
    if (!peer || !peer->isControlReady() || peer->recoveringConnection()) return false;
    return preVideoStatus && preVideoStatus->unlockAllowed;
}

bool MacAssistanceViewer::canSendUnlock() const { return unlockSessionReady() && unlockHostKeyListed(); }

void MacAssistanceViewer::sendUnlock() {
    // 1–2.
    if (!unlockSessionReady() || unlockPending || !connectedMac) return;
    automaticUnlockTask.cancel();
    automaticUnlockTask = {};
    automaticUnlockAttempted = true;
    unlockPreparing = false;
    // A host that is not the listed Mac: its password is not even read.
    if (!unlockHostKeyListed()) {
        unlockNotice = localized("이 Mac에 저장된 암호를 읽지 못했어요.");
        return;
    }
    // 3.
    std::optional<std::string> password;
    try {
        password = QuickUnlockSettings::storedPassword(connectedMac->id, quickUnlockStores());
    } catch (const Platform::Error&) {
        unlockNotice = localized("이 Mac에 저장된 암호를 읽지 못했어요.");
        return;
    }
    if (!password || !isValidUnlockPassword(*password)) {
        if (password) ::explicit_bzero(password->data(), password->size());
        unlockNotice = localized("Mac 로그인 암호를 먼저 저장해 주세요.");
        return;
    }
    // 4.
    auto peer = currentPeer();
    ControlMessage message{ControlMessage::Unlock{*password}};
    bool sent = peer && peer->sendControl(message, "control-reliable");
    // Both copies are wiped where they lie; a plain fill of a dying string may be left out by the compiler.
    if (auto* unlock = std::get_if<ControlMessage::Unlock>(&message.value)) ::explicit_bzero(unlock->_0.data(), unlock->_0.size());
    ::explicit_bzero(password->data(), password->size());
    if (!sent) {
        unlockNotice = localized("잠금 해제 요청을 보내지 못했어요.");
        return;
    }
    unlockPending = true;
    unlockNotice = std::nullopt;
    unlockTimeout = Platform::spawn(runUnlockTimeout(weak_from_this(), generation));
}

Platform::Task<void> MacAssistanceViewer::runUnlockTimeout(std::weak_ptr<MacAssistanceViewer> weak, UUID carried) {
    try {
        co_await Platform::sleepOnContinuousClock(Platform::seconds(15));
    } catch (const Platform::CancellationError&) {
        co_return;
    }
    if (co_await Platform::isCancelled()) co_return;
    auto self = weak.lock();
    if (!self || self->generation != carried || !self->screenLocked || !self->unlockPending) co_return;
    self->clearUnlockPending();
    self->unlockNotice = localized("잠금 해제를 확인하지 못했어요. 저장된 암호를 확인해 주세요.");
}

void MacAssistanceViewer::scheduleAutomaticUnlock() {
    // 1.
    if (!canSendUnlock() || automaticUnlockAttempted || automaticUnlockTask.isValid() || unlockPending || !connectedMac)
        return;
    // 2–3.
    if (!QuickUnlockSettings::storedAutomatic(connectedMac->id, defaults())) return;
    try {
        auto stored = QuickUnlockSettings::storedPassword(connectedMac->id, quickUnlockStores());
        if (!stored) return;
        ::explicit_bzero(stored->data(), stored->size());
    } catch (const Platform::Error&) {
        return; // unreadable: the user's own send reports it
    }
    // 4.
    unlockPreparing = true;
    automaticUnlockTask = Platform::spawn(runAutomaticUnlock(weak_from_this(), generation));
}

Platform::Task<void> MacAssistanceViewer::runAutomaticUnlock(std::weak_ptr<MacAssistanceViewer> weak, UUID carried) {
    try {
        co_await Platform::sleepOnContinuousClock(Platform::seconds(1.5));
    } catch (const Platform::CancellationError&) {
        co_return;
    }
    if (co_await Platform::isCancelled()) co_return;
    auto self = weak.lock();
    if (!self || self->generation != carried) co_return;
    self->automaticUnlockTask = {};
    self->unlockPreparing = false;
    self->sendUnlock();
}

void MacAssistanceViewer::applyHostUnlockState(const PreVideoSessionStatus& s) {
    if (s.unlockNotice) {
        clearUnlockPending();
        unlockNotice = *s.unlockNotice;
    } else if (s.unlockInProgress == true) {
        unlockPending = true;
    } else if (s.unlockInProgress == false && unlockPending && s.screenLocked == true) {
        clearUnlockPending();
        unlockNotice = localized("Mac 잠금 해제 결과를 확인해 주세요.");
    }
}

} // namespace Kaldrevian
