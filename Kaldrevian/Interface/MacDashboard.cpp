/*
 * Copies what the host status card needs out of the live model into a plain State, then derives
 * the card's texts and controls from that value alone. make is the one place that reads the model,
 * the account and the route; the other functions keep nothing and give the same answer for the
 * same State and language. Most rules are chains of early returns, so the order of the checks is
 * the priority of the messages.
 */
#include "Kaldrevian/Interface/MacDashboard.h"

#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian::Interface {

using Platform::localized;
using State = MacDashboard::State;

State MacDashboard::make(const AgentModel& model, const CloudAccount& account, const SavedConnection& accountConnection) {
    State s;
    s.sharing = model.sharing.get();
    s.busy = model.busy.get();
    s.screenAllowed = model.screenAllowed.get();
    s.captureActive = model.captureActive.get();
    // Both a session and a connected viewer are needed; otherwise the name stays empty, which the
    // rules below read as "no device".
    if (model.session && model.hasConnectedViewer()) s.connectedDevice = model.activeDeviceName;
    // Any type other than "Direct", an empty one included, reads as still checking.
    s.connectionPath = localized(model.metrics.get().connectionType == "Direct" ? "직접 연결" : "경로 확인 중");
    s.permissionSummary = model.sessionFeatureSummary();
    s.signedIn = account.isSignedIn();
    // This asks the model's own account, while signedIn asks the one passed in. The two can
    // differ, and networkStatus has a separate text for that.
    s.unattended = model.cloud && model.cloud->isSignedIn();
    s.accountRouteRunning = accountConnection.running.get();
    s.accountRouteStatus = accountConnection.status.get();
    s.accountRouteRetrying = accountConnection.isRetrying();
    s.filesOnly = model.session && model.session->filesOnly;
    // A session whose remote() is null counts as not shared.
    s.sharedSession = model.session && model.session->remote() && model.session->remote()->supportsSessionModes == true;
    s.controlEnabled = model.assistanceActive.get() || model.allowControl();
    s.sleepRecoveryPending = model.awaitingWakeRecovery();
    s.backgroundStandby = model.hostRecovery.get().sleeping && s.sharing;
    return s;
}

// Files-only sessions are decided first, so captureActive does not matter for them. With sharing
// on, no device and no recovery pending this falls through to the last text, but showsStatusLabel
// is false then.
std::string MacDashboard::statusLabel(const State& s) {
    const bool device = s.connectedDevice.has_value();
    if (s.filesOnly && s.sharedSession && device) return localized("화면 전송 대기");
    if (s.filesOnly && s.sharedSession) return localized("연결 확인 중");
    if (s.filesOnly) return localized("파일 전용 연결");
    if (device && s.captureActive) return localized("화면 전송 중");
    if (device) return localized("화면 전송 준비 중");
    if (s.sleepRecoveryPending) return localized("잠자기 · 접속 복구 대기");
    return localized("공유 꺼짐");
}

std::string MacDashboard::headline(const State& s) {
    const bool device = s.connectedDevice.has_value();
    if (s.filesOnly && !device) return localized("Mac 연결을 확인하고 있어요");
    if (s.filesOnly && s.sharedSession) return localized("Mac에 연결되어 있어요");
    if (s.filesOnly) return localized("파일에 접근할 수 있어요");
    if (device) return localized("Mac을 사용 중입니다");
    if (s.sleepRecoveryPending) return localized("Mac의 연결 복구를 기다리고 있어요");
    // Must come before the sharing check: make sets backgroundStandby only while sharing, so the
    // later line would otherwise win each time.
    if (s.backgroundStandby) return localized("백그라운드에서 연결을 기다려요");
    if (s.sharing) return localized("연결할 준비가 됐어요");
    return localized("Mac 화면을 공유하세요");
}

// Names the first thing that still stands in the way, in the order the user has to settle them;
// only when all checks pass is the computer reported as reachable.
std::string MacDashboard::networkStatus(const State& s) {
    if (!s.signedIn) return localized("계정 연결 필요");
    if (s.sleepRecoveryPending) return localized("잠자기 후 연결 복구 대기");
    if (!s.sharing) return localized("공유를 켜면 연결 가능");
    if (!s.unattended) return localized("계정 연결 확인 필요");
    if (!s.accountRouteRunning) return localized("연결 상태 확인 중");
    if (s.accountRouteRetrying) return localized("연결 상태 확인 중");
    return localized("같은 계정에서 연결 가능");
}

bool MacDashboard::showsStatusLabel(const State& s) { return s.filesOnly || s.connectedDevice || !s.sharing; }

std::string MacDashboard::statusSymbol(const State& s) { return s.connectedDevice ? "checkmark.circle.fill" : "display"; }

// While sharing without capture there is nothing to stop yet: a files-only session gets a label,
// any other gets no control. Not sharing, or capturing, gives the button; with sharing and
// captureActive both true it is the stop button.
MacDashboard::SharingControl MacDashboard::sharingControl(const State& s) {
    if (s.filesOnly && s.sharing && !s.captureActive) return SharingControl::filesOnlyLabel;
    if (s.sharing && !s.captureActive && !s.filesOnly) return SharingControl::none;
    return SharingControl::button;
}

std::string MacDashboard::sharingButtonTitle(const State& s) { return localized(s.sharing ? "화면 전송 중단" : "원격 접속 켜기"); }

bool MacDashboard::sharingButtonEnabled(const State& s) {
    // Stopping does not ask for the screen permission, so sharing can be ended after the
    // permission is gone; starting needs it.
    if (s.sharing) return !s.busy;
    return !s.busy && s.screenAllowed;
}

std::string MacDashboard::deviceLabel(const State& s) { return localized(s.connectedDevice ? "접속한 기기" : "연결된 기기 없음"); }

std::optional<std::string> MacDashboard::deviceDetail(const State& s) {
    // make fills the path and the summary even without a device, so the device has to be checked
    // here.
    if (!s.connectedDevice) return std::nullopt;
    return s.connectionPath + " · " + s.permissionSummary;
}

std::string MacDashboard::networkButtonTitle(const State& s) { return localized(s.signedIn ? "새로고침" : "로그인"); }

std::string MacDashboard::unattendedText(const State& s) {
    return localized(s.unattended ? "같은 계정 자동 연결" : "Apple 로그인 필요");
}

std::string MacDashboard::controlText(const State& s) { return localized(s.controlEnabled ? "원격 제어 허용" : "화면 보기만"); }

std::string connectionStatusAccessibleName(const std::string& name, const std::string& summary) {
    return name + " · " + summary;
}

} // namespace Kaldrevian::Interface
