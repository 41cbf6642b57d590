// Sharing start and stop and the code-connection preparation, with the least
// forms of the session operations they call (the live-session work replaces
// those in place).
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Capture/CaptureError.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/Settings.h"

#include <unistd.h>

namespace Kaldrevian {

using Platform::Log;

namespace {
constexpr const char* captureCheckStatus = "홈에서 화면 캡처 확인을 마쳐 주세요.";
constexpr const char* codePermissionStatus = "홈에서 화면 기록·캡처 확인·손쉬운 사용 설정을 마쳐 주세요.";
constexpr const char* codePreparationFailure = "코드 연결 준비를 마치지 못했어요.";

// Value of KEY=VALUE in a shell-style file, its quotes removed.
std::optional<std::string> shellValue(const std::string& text, std::string_view key) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
        std::string_view value = line.substr(key.size() + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}
} // namespace

std::string AgentModel::displayName(const std::optional<std::string>& machineInfo, const std::optional<std::string>& hostName) {
    if (machineInfo)
        if (auto pretty = shellValue(*machineInfo, "PRETTY_HOSTNAME"); pretty && !pretty->empty()) return *pretty;
    if (hostName && !hostName->empty()) return *hostName;
    return "Mac";
}

std::string AgentModel::localDisplayName() {
    std::optional<std::string> machineInfo;
    try {
        if (auto bytes = Platform::Files::readFile("/etc/machine-info", 64 * 1024))
            machineInfo = std::string(bytes->begin(), bytes->end());
    } catch (const std::exception&) {
        // Unreadable: the host name serves.
    }
    std::optional<std::string> hostName;
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) == 0) hostName = std::string(buffer);
    return displayName(machineInfo, hostName);
}

void AgentModel::setSharing(bool on) {
    sharing = on;
    // The change effects.
    if (!on) stopWindowCaptures();
    closedDisplay->setRemoteAccess(on);
    updateMonitorContinuity();
}

void AgentModel::startSharing(bool forAssistance) {
    // 1.
    if (firstSetup().active && !firstSetup().prerequisitesReady) return;
    // 2.
    if (!screenCaptureVerified.get() || checkingScreenPermission.get()) {
        status = std::string(captureCheckStatus);
        return;
    }
    // 3.
    if (!forAssistance) {
        auto intent = hostRecovery.get();
        intent.requested = true;
        hostRecovery = intent;
    }
    // 4.
    if (busy.get() || sharing.get() || preparingUpdate || permissionRestartRequired.get() || hostCredentialsPending ||
        !identity) {
        if (!forAssistance) scheduleHostRecovery();
        return;
    }
    // 5.
    if (!cloud->isSignedIn() && !forAssistance) {
        scheduleHostRecovery();
        return;
    }
    // 6, 7. The token tells this start's task from a newer one.
    const UUID generation = assistanceSetupGeneration;
    const UUID token = UUID::random();
    sharingStartToken = token;
    busy = true;
    restartWhenScreenReturns = false;
    Platform::spawn(startSharingTask(weak_from_this(), generation, forAssistance, token));
}

Platform::Task<void> AgentModel::startSharingTask(std::weak_ptr<AgentModel> weak, UUID generation, bool forAssistance,
                                                  UUID token) {
    auto m = weak.lock();
    if (!m) co_return;
    // 1. A stale start still clears `busy` unless a newer start owns it, or no later start could run.
    if (m->assistanceSetupGeneration != generation) {
        if (m->sharingStartToken == token) m->busy = false;
        co_return;
    }
    // 2.
    const auto recovery = m->hostRecovery.get();
    if (recovery.sleeping && (forAssistance || !recovery.requested || !recovery.backgroundNetworkAvailable)) {
        m->busy = false;
        co_return;
    }
    // 3, 4.
    if (!recovery.sleeping) m->refreshPermissions();
    if (m->permissionRestartRequired.get()) {
        m->busy = false;
        m->status = std::string("홈의 ‘앱 다시 열기’로 권한 설정을 마쳐 주세요.");
        co_return;
    }
    // 5.
    m->installCaptureCallbacks();
    // 6.
    if (m->screenAllowed.get() && m->screenCaptureVerified.get()) {
        m->setSharing(true);
        m->resumeAfterWake = false;
        m->scheduleIdleCaptureStop();
        m->updateActivityAssertion();
        m->status = std::string(forAssistance        ? "코드 연결 요청을 기다리고 있어요."
                                : recovery.sleeping ? "백그라운드 · 승인된 기기 접속 대기 중"
                                                    : "같은 계정의 기기 연결 대기 중");
        if (forAssistance) {
            m->busy = false;
            co_return;
        }
        if (m->cloud->isSignedIn()) m->startAccountPublication();
        m->busy = false;
        m->scheduleHostRecovery();
        co_return;
    }
    // 7.
    m->status = CaptureError::permission().localizedDescription();
    auto capture = m->capture;
    m.reset();
    co_await capture->stop();
    m = weak.lock();
    if (!m) co_return;
    m->setCaptureActive(false);
    m->restartWhenScreenReturns = m->cloud->isSignedIn() && m->startSharingOnLaunch() && m->screenAllowed.get();
    m->busy = false;
    if (!forAssistance) m->scheduleHostRecovery();
}

bool AgentModel::canStartCodeConnection() const {
    return !busy.get() && !checkingScreenPermission.get() && !preparingUpdate && !assistanceStarting.get() &&
           !assistanceViewer->presented.get() && !session && !socket && !manual.get() && screenLockState() != 1;
}

Platform::Task<void> AgentModel::startCodeConnection() { return codeConnectionTask(weak_from_this()); }

Platform::Task<void> AgentModel::codeConnectionTask(std::weak_ptr<AgentModel> weak) {
    auto m = weak.lock();
    // 1.
    if (!m || !m->canStartCodeConnection()) co_return;
    // 2, 3.
    m->refreshPermissions();
    if (!m->screenAllowed.get() || !m->screenCaptureVerified.get() || m->checkingScreenPermission.get() ||
        !m->accessibilityAllowed.get() || m->permissionRestartRequired.get()) {
        m->status = std::string(codePermissionStatus);
        co_return;
    }
    // 4.
    m->assistanceStarting = true;
    const UUID g = UUID::random();
    m->assistanceSetupGeneration = g;
    // 5.
    if (!m->sharing.get()) {
        m->sharingOnlyForAssistance = true;
        m->startSharing(true);
        int slept = 0;
        while (!m->sharing.get() && m->busy.get()) {
            m.reset();
            bool cancelled = false;
            try {
                co_await sleepOnContinuousClock(Platform::milliseconds(100));
            } catch (const Platform::CancellationError&) {
                cancelled = true;
            }
            m = weak.lock();
            if (!m) co_return;
            if (!cancelled) {
                const bool flagged = co_await Platform::isCancelled();
                cancelled = flagged;
            }
            if (cancelled || m->assistanceSetupGeneration != g) {
                // 8.
                if (m->assistanceSetupGeneration == g) m->assistanceStarting = false;
                co_return;
            }
            if (++slept >= 150) break;
        }
    }
    // 6.
    if (m->sharing.get() && m->screenLockState() != 1 && m->assistanceSetupGeneration == g) {
        const std::string server = m->environment.infoPlist->string("QuorrelixRendezvousURL").value_or("");
        auto connection = m->assistanceConnection;
        const std::string name = m->environment.hostDisplayName();
        m.reset();
        co_await connection->prepareCodeAccess(server, name);
        m = weak.lock();
        if (!m) co_return;
        m->startAccountPublication();
        if (m->assistanceSetupGeneration == g) m->assistanceStarting = false;
        co_return;
    }
    // 7.
    if (m->assistanceSetupGeneration == g) m->endAssistance(std::string(codePreparationFailure));
    if (m->assistanceSetupGeneration == g) m->assistanceStarting = false;
}

Platform::Task<void> AgentModel::stopHosting(std::string text, bool sleeping, bool deleteRoute) {
    return stopHostingTask(weak_from_this(), std::move(text), sleeping, deleteRoute);
}

Platform::Task<void> AgentModel::stopHostingTask(std::weak_ptr<AgentModel> weak, std::string text, bool sleeping,
                                                 bool deleteRoute) {
    auto m = weak.lock();
    if (!m) co_return;
    // 1, 2.
    if (m->session) {
        if (auto peer = m->session->peer()) {
            if (sleeping) peer->recordConnectionAttempt("host_sleep");
            if (auto native = std::dynamic_pointer_cast<NativePeer>(peer)) native->announceSessionEnd();
        }
    }
    // 3.
    m->cancelBackgroundRecovery();
    // 4.
    if (!sleeping) {
        auto intent = m->hostRecovery.get();
        intent.requested = false;
        intent.backgroundNetworkAvailable = false;
        intent.generation = UUID::random();
        intent.probeAfter.reset();
        m->hostRecovery = intent;
        m->resumeAfterWake = false;
    }
    // 5.
    if (m->hostRecoveryTask) m->hostRecoveryTask->cancel();
    m->hostRecoveryTask.reset();
    m->hostRecoveryAttempt = 0;
    // 6.
    m->stopAccountPublication();
    // 7.
    if (m->idleCaptureTask) m->idleCaptureTask->cancel();
    m->idleCaptureTask.reset();
    m->idleCaptureGeneration = UUID::random();
    // 8.
    m->busy = true;
    m->setSharing(false);
    m->updateActivityAssertion();
    // 9.
    m->assistanceSetupGeneration = UUID::random();
    m->assistanceStarting = false;
    m->sharingOnlyForAssistance = false;
    // 10.
    m->assistanceConnection->stop();
    m->savedConnection->stop();
    m->accountConnection->stop();
    // 11.
    m->endSession(text);
    // 12.
    m->listener.reset();
    // 13.
    if (deleteRoute && m->cloud->isSignedIn()) {
        auto cloud = m->cloud;
        m.reset();
        try {
            co_await cloud->request("/v1/direct/hosts/self", "DELETE");
        } catch (const Platform::CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            Log("com.telvorani.kaldrevian", "ConnectionStartup").info("host_route_delete_failed", {Log::pub("error", e.what())});
        }
        m = weak.lock();
        if (!m) co_return;
        try {
            co_await m->refreshAccountState();
        } catch (const Platform::CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            m->connectionStartupLogger.info("host_account_refresh_failed", {Log::pub("error", e.what())});
        }
    }
    if (!m) m = weak.lock();
    if (!m) co_return;
    // 14.
    if (m->captureOperation) {
        auto operation = *m->captureOperation;
        m.reset();
        try {
            co_await operation.value();
        } catch (const std::exception& e) {
            // The chain notes its own failures; the stop goes on.
            Log("com.telvorani.kaldrevian", "ConnectionStartup").info("host_stop_capture_operation_failed", {Log::pub("error", e.what())});
        }
        m = weak.lock();
        if (!m) co_return;
    }
    // A fitted display that was unplugged and never came back has nothing left to restore.
    if (!sleeping) m->desktopDisplayFit->forgetOfflineRecords();
    // 15.
    {
        auto capture = m->capture;
        m.reset();
        try {
            co_await capture->setAudioCapture(false);
        } catch (const Platform::CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            Log("com.telvorani.kaldrevian", "ConnectionStartup").info("host_stop_audio_failed", {Log::pub("error", e.what())});
        }
        co_await capture->stop();
        m = weak.lock();
        if (!m) co_return;
    }
    // 16.
    m->setCaptureActive(false);
    // 17.
    m->monitorContinuity->setEnabled(false);
    {
        // Awaited, not polled: a poll's sleep never ends on a clock that stands still.
        auto continuity = m->monitorContinuity;
        m.reset();
        co_await continuity->settled();
        m = weak.lock();
        if (!m) co_return;
    }
    // 18.
    m->busy = false;
    // 19.
    if (sleeping) m->runHostRecovery();
}

void AgentModel::stopAccountPublication() {
    hostAccountPublished = false;
    accountPublicationID = UUID::random();
    if (accountPublication) accountPublication->cancel();
    accountPublication.reset();
}

void AgentModel::setScreenCaptureVerified(bool verified) {
    screenCaptureVerified = verified;
    if (!verified) stopWindowCaptures();
}

void AgentModel::setCaptureActive(bool active) {
    captureActive = active;
    if (!active) stopWindowCaptures();
}

void AgentModel::endAssistance(std::optional<std::string> text) {
    if (!sharingOnlyForAssistance || codeAccessEnabled()) return;
    sharingOnlyForAssistance = false;
    setSharing(false);
    busy = true;
    Platform::spawn(stopHosting(text.value_or("원격 접근 꺼짐"), false, true));
}

void AgentModel::endSession(const std::string& message) { endSession(message, std::nullopt); }

} // namespace Kaldrevian
