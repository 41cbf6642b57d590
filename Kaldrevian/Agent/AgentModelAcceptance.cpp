// Viewer acceptance and the wiring of the code and same-account connections:
// the predicates the connection objects ask, the user's decisions on a code
// request, the account membership check, the withdrawal of every approval,
// the connection closures and the same-account curtain command.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"

namespace Kaldrevian {

using Platform::Log;

namespace {
std::string describe(const std::exception& e) {
    if (auto* error = dynamic_cast<const Platform::Error*>(&e)) return error->localizedDescription();
    return e.what();
}
} // namespace

// ---- predicates ----

bool AgentModel::assistanceAvailable() const {
    return sharing.get() && !checkingScreenPermission.get() && !busy.get() && !preparingUpdate &&
           !permissionRestartRequired.get() && screenLockState() != 1 && screenAllowed.get() &&
           screenCaptureVerified.get() && accessibilityAllowed.get() && !session && !manual.get() &&
           !assistanceViewer->presented.get();
}

bool AgentModel::manualMatchesPending() const {
    const auto pending = assistanceConnection->pending.get();
    const auto current = manual.get();
    return (!pending && !current) || (pending && current && pending.get() == current.get());
}

bool AgentModel::assistanceApprovalAllowed() {
    refreshPermissions();
    return sharing.get() && screenLockState() != 1 && screenAllowed.get() && screenCaptureVerified.get() &&
           accessibilityAllowed.get() && !permissionRestartRequired.get() && !preparingUpdate &&
           !assistanceViewer->presented.get() && manualMatchesPending();
}

bool AgentModel::canConnectAsViewer() const {
    return !busy.get() && !preparingUpdate && !assistanceStarting.get() && !assistanceConnection->running.get() &&
           !session && !manual.get();
}

bool AgentModel::accountConnectionAvailable() const {
    // busy and preparingUpdate as for code connections: no viewer slips in
    // while hosting starts or an update is prepared.
    return sharing.get() && !busy.get() && !preparingUpdate && screenCaptureVerified.get() &&
           !checkingScreenPermission.get() && !assistanceViewer->presented.get() && cloud->isSignedIn() && !session &&
           !manual.get();
}

// ---- decisions ----

void AgentModel::approvePendingHello() {
    // No route leaves a viewer's hello waiting for the owner yet.
    static bool said = false;
    if (said) return;
    said = true;
    Log("com.telvorani.kaldrevian.agent", "Acceptance")
        .notice("approve_pending_hello", {Log::pub("state", std::string("unsupported here"))});
}

void AgentModel::approveCodeRequest(bool registerDevice) {
    // 1.
    refreshPermissions();
    // 2.
    if (screenLockState() == 1 || !sharing.get() || !screenAllowed.get() || !screenCaptureVerified.get() ||
        checkingScreenPermission.get() || !accessibilityAllowed.get() || permissionRestartRequired.get()) {
        stopCodeConnection();
        return;
    }
    // 3.
    if (!manualMatchesPending()) {
        stopCodeConnection();
        return;
    }
    // 4.
    try {
        assistanceConnection->approve(registerDevice);
    } catch (const std::exception& e) {
        connectionStartupLogger.info("code_request_approval_failed", {Log::pub("error", describe(e))});
        endSession("연결 요청을 승인하지 못했어요. 같은 코드로 다시 요청해 주세요.", std::nullopt);
    }
}

void AgentModel::rejectCodeRequest() {
    auto connection = assistanceConnection;
    startTask([connection]() -> Platform::Task<void> { co_await connection->decline(); });
}

Platform::Task<bool> AgentModel::accountCheck(std::weak_ptr<AgentModel> weak, Bytes viewerKey) {
    // 1. The caller is on the main actor already.
    auto m = weak.lock();
    if (!m) co_return false;
    // 2.
    if (!m->sharing.get() || !m->cloud->isSignedIn()) co_return false;
    // 3.
    auto cloud = m->cloud;
    m.reset();
    Platform::Json::Value body = Platform::Json::Value::object();
    body.set("viewerKey", Platform::base64Encode(viewerKey));
    std::optional<std::string> failure;
    try {
        co_await cloud->request("/v1/direct/hosts/self/check", "POST", body);
    } catch (const Platform::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    // 4, 5.
    if (!failure) co_return true;
    cloud->notice = "같은 계정 연결 인증 실패: " + *failure;
    co_return false;
}

void AgentModel::revokeAllApprovals() {
    // 1. Without code access there is no code record to empty.
    try {
        if (environment.makeCodeAccess) assistanceConnection->codeAccess()->removeAllTrustedDevices();
    } catch (const std::exception& e) {
        connectionStartupLogger.info("code_trust_removal_failed", {Log::pub("error", describe(e))});
        status = std::string("코드 기기 승인을 해제하지 못했어요. 다시 시도해 주세요.");
        return;
    }
    // 2.
    auto saved = savedConnection;
    startTask([saved]() -> Platform::Task<void> { co_await saved->unregister(); });
    // 3, 4.
    endSession("모든 기기 승인을 취소했습니다", std::nullopt);
    cloudGrants.clear();
    // 5. A failed write of either item would bring revoked approvals back at
    // the next launch, so both stop here alike.
    try {
        keychain().write(Platform::toBytes("{}"), "cloud-viewer-grants");
        keychain().write(Platform::toBytes("{}"), "approved-viewers");
    } catch (const std::exception& e) {
        connectionStartupLogger.info("approval_store_write_failed", {Log::pub("error", describe(e))});
        status = std::string("기기 승인 저장소 변경 실패");
        return;
    }
    // 6.
    approvedKeys.clear();
    unattended_ = false;
    savePreferences();
    if (preferencesReady) startAccountPublication();
}

// ---- connection closures ----

void AgentModel::installManualClosures(const Connection& connection, bool account) {
    std::weak_ptr<AgentModel> weak = weak_from_this();
    std::weak_ptr<ManualConnectionInterface> weakConnection = connection;
    connection->onSession = [weak, account](const std::shared_ptr<AuthenticatedSession>& s, const std::string& name) {
        auto m = weak.lock();
        if (!m) return;
        if (!account) m->assistanceActive = true;
        // An account viewer the owner gave a grant is held to it. One without
        // an entry came by the account's membership check alone, and the
        // host's own switches decide for it: no entry must not lock the
        // owner's devices out of a host that has no grants at all.
        m->activeCloudKey.reset();
        if (account && s && s->remote()) {
            auto key = hexDigest(Platform::Crypto::sha256(s->remote()->publicKey));
            if (m->cloudGrants.count(key)) m->activeCloudKey = std::move(key);
        }
        m->session = s;
        m->activeDeviceName = name;
    };
    connection->onPeer = [weak](const std::shared_ptr<SessionPeer>& peer) {
        if (auto m = weak.lock()) m->onPeerReady(peer);
    };
    connection->onFailure = [weak, weakConnection, account](const std::string& reason) {
        auto m = weak.lock();
        if (!m) return;
        if (account) {
            // A failure of a replaced account connection is not this session's.
            auto c = weakConnection.lock();
            if (!c || c != m->manual.get()) return;
        }
        if (m->endAsViewerAsked()) return;
        m->endSession(reason, std::nullopt);
    };
}

void AgentModel::onPeerReady(const std::shared_ptr<SessionPeer>& peer) {
    auto native = std::dynamic_pointer_cast<NativePeer>(peer);
    if (!native) {
        connectionStartupLogger.error("peer_not_native", {});
        return;
    }
    attachPeer(native);
}

void AgentModel::configureAccountConnection() {
    std::weak_ptr<AgentModel> weak = weak_from_this();
    accountConnection->onCurtainCommand = [weak](bool enabled, Bytes, std::int64_t expiresAt) {
        return curtainCommand(weak, enabled, expiresAt);
    };
    accountConnection->unattended = [weak] {
        auto m = weak.lock();
        return m && m->cloud->isSignedIn();
    };
    accountConnection->available = [weak] {
        auto m = weak.lock();
        return m && m->accountConnectionAvailable();
    };
    accountConnection->accountCheck = [weak](Bytes key) { return accountCheck(weak, std::move(key)); };
    accountConnection->onConnection = [weak](Connection c) {
        auto m = weak.lock();
        if (!m || !c) return;
        m->manual = c;
        m->installManualClosures(c, true);
    };
    accountConnection->onDisconnect = [weak] {
        if (auto m = weak.lock()) m->endSession("연결 종료", std::nullopt);
    };
    accountConnection->onRoomRegisteredAgain = [weak] {
        if (auto m = weak.lock()) m->confirmAccountRoute();
    };
}

void AgentModel::stopCodeConnection() {
    // 1.
    assistanceSetupGeneration = UUID::random();
    assistanceStarting = false;
    // 2.
    if (!assistanceConnection->running.get() && !assistanceActive.get()) {
        auto access = environment.makeCodeAccess ? assistanceConnection->codeAccess() : nullptr;
        try {
            if (access) access->setEnabled(false);
        } catch (const std::exception& e) {
            connectionStartupLogger.info("code_access_store_failed", {Log::pub("error", describe(e))});
            status = std::string("코드 연결 설정을 저장하지 못했어요.");
            return;
        }
        assistanceConnection->stop();
        if (access) access->stopListening();
        endAssistance(std::string("코드 연결 대기 꺼짐"));
        return;
    }
    // 3. Only a code connection's session is ended here; a same-account
    // session that holds `manual` goes on.
    auto current = manual.get();
    const auto code = assistanceManual.lock();
    if (current && (current == code || assistanceActive.get())) {
        endSession("코드 연결을 종료했어요.", std::nullopt);
        return;
    }
    assistanceConnection->stop();
    status = std::string("코드 연결을 종료했어요.");
}

Platform::Task<CurtainCommand::Result> AgentModel::curtainCommand(std::weak_ptr<AgentModel> weak, bool enabled,
                                                                  std::int64_t expiresAt) {
    using Result = CurtainCommand::Result;
    // 1.
    auto m = weak.lock();
    if (!m) co_return Result::denied;
    // 2.
    if (!m->sharing.get() || !m->cloud->isSignedIn() || !m->allowControl_ || m->assistanceActive.get())
        co_return Result::denied;
    // 3. A relayed command is not trusted: the operation checks the host's
    // state and the deadline again when its turn comes.
    m->setCurtain(enabled, double(expiresAt), false);
    const UUID generation = m->curtainGeneration;
    // 4. The operation's handle tells only that it ended; it is polled.
    bool cancelled = false;
    if (m->curtainOperation) {
        auto operation = *m->curtainOperation;
        while (operation.isValid() && !operation.isDone()) {
            m.reset();
            co_await Platform::sleep(Platform::milliseconds(10));
            m = weak.lock();
            if (!m) co_return Result::failed;
        }
        cancelled = operation.isCancelled();
    }
    // 5.
    if (cancelled || m->curtainGeneration != generation) co_return Result::failed;
    // 6.
    if (enabled && m->curtainBlockedByLock) co_return Result::locked;
    // 7.
    if (m->curtainActive.get() != enabled || m->curtainNotice.get()) co_return Result::failed;
    // 8.
    co_return enabled ? Result::covered : Result::uncovered;
}

} // namespace Kaldrevian
