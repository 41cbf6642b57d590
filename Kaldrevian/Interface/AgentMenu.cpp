#include "Kaldrevian/Interface/AgentMenu.h"

#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Interface/Texts.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"

namespace Kaldrevian::Interface {

namespace {

const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian", "Interface");
    return l;
}

using Kind = MenuRow::Kind;
using A = AgentMenuAction;

AgentMenuRow text(std::string id, std::string shown) { return {std::move(id), Kind::text, std::move(shown), false, false, A::none}; }
AgentMenuRow button(std::string id, const char* key, A action, bool enabled = true) {
    return {std::move(id), Kind::button, Platform::localized(key), enabled, false, action};
}

} // namespace

std::vector<AgentMenuRow> AgentMenuRows::make(const AgentMenuState& s) {
    using Platform::localized;
    std::vector<AgentMenuRow> rows;
    rows.push_back(text("1", localized(s.status)));
    rows.push_back(text("2", localized(s.homeStatusText)));
    if (s.assistanceActive) rows.push_back(button("3", "코드 연결 종료", A::stopCodeConnection));
    if (s.viewerPresented) rows.push_back(button("4", "다른 Mac 연결 종료", A::disconnectViewer));
    if (s.pendingRequest) {
        rows.push_back(text("5a", untrustedName(s.pendingName) + localized(" · 코드 연결 요청")));
        // The name is only the viewer's claim: the number is what the owner compares.
        rows.push_back(text("5n", localized("기기 확인 번호: ") + s.confirmationCode));
        rows.push_back(text("5b", localized("승인하면 화면·소리·마우스·키보드를 공유합니다.")));
        rows.push_back(button("5c", "이번만 허용", A::approveOnce));
        rows.push_back(button("5d", "내 컴퓨터로 등록", A::registerDevice));
        rows.push_back(button("5e", "연결 거절", A::rejectRequest));
    }
    rows.push_back(button("6", s.curtainActive ? "Mac 화면 가림 해제" : "Mac 화면 가리기", A::toggleCurtain, !s.curtainPending));
    if (s.session) {
        const std::string route = localized(s.connectionType == "Direct" ? "직접 연결" : "경로 확인 중");
        rows.push_back(text("7a", formatLocalized("접속 기기: %@ · %@", {untrustedName(s.activeDeviceName), route})));
        rows.push_back(text("7b", formatLocalized("허용 기능: %@", {s.sessionFeatureSummary})));
    }
    if (s.assistanceActive) rows.push_back(text("8", localized("코드 연결 · 화면 공유·조작 허용됨")));
    else rows.push_back({"8", Kind::toggle, localized("Mac 조작 허용"), true, s.allowControl, A::allowControl});
    rows.push_back({"9", Kind::toggle, localized("같은 계정 자동 연결"), true, s.unattended, A::unattended});
    rows.push_back(button("10", "모든 기기 승인 취소", A::revokeAll));
    const bool updatable = s.updaterConfigured && !s.installing && !s.deferred;
    if (s.updateVersion) {
        rows.push_back({"11", Kind::button, localized("업데이트 설치… · ") + *s.updateVersion, updatable, false, A::checkForUpdates});
    } else {
        rows.push_back(button("11", "업데이트 확인…", A::checkForUpdates, updatable));
    }
    if (s.deferred) rows.push_back(button("12", "준비된 업데이트 설치", A::installUpdate, !s.hasActiveConnection && !s.installing));
    if (s.displayedNotice) rows.push_back(text("13", localized(*s.displayedNotice)));
    rows.push_back(button("14", "화면 전송 중단", A::stopSharing, s.captureActive && !s.busy));
    rows.push_back(button("15", "원격 접속 끄기", A::stopHosting, s.sharing));
    rows.push_back(button("16", "Zorvik 종료", A::quit, !s.quitting));
    return rows;
}

std::shared_ptr<AgentMenu> AgentMenu::make(const std::shared_ptr<AgentModel>& model, const std::shared_ptr<MacUpdater>& updater,
                                           Hooks hooks) {
    std::shared_ptr<AgentMenu> menu(new AgentMenu());
    menu->model_ = model;
    menu->updater_ = updater;
    menu->hooks_ = std::move(hooks);
    menu->observe();
    return menu;
}

void AgentMenu::observe() {
    std::weak_ptr<AgentMenu> weak = weak_from_this();
    auto changed = [weak] {
        if (auto self = weak.lock()) self->changed();
    };
    auto model = model_.lock();
    if (model) {
        observations_.push_back(model->changes.observe(changed));
        if (model->assistanceConnection) observations_.push_back(model->assistanceConnection->changes.observe(changed));
        if (model->assistanceViewer) observations_.push_back(model->assistanceViewer->changes.observe(changed));
    }
    if (auto updater = updater_.lock()) observations_.push_back(updater->changes.observe(changed));
}

void AgentMenu::changed() {
    // The pending connection is observed while it is the pending one.
    auto model = model_.lock();
    const void* pending = model && model->assistanceConnection ? model->assistanceConnection->pending.get().get() : nullptr;
    if (pending != observedPending_) {
        observedPending_ = pending;
        pendingObservation_.reset();
        if (pending) {
            std::weak_ptr<AgentMenu> weak = weak_from_this();
            pendingObservation_ = model->assistanceConnection->pending.get()->subscribeOutput([weak](const std::string&) {
                Platform::MainActor::post([weak] {
                    if (auto self = weak.lock(); self && self->onChange) self->onChange();
                });
            });
        }
    }
    if (onChange) onChange();
}

AgentMenuState AgentMenu::state() const {
    AgentMenuState s;
    s.quitting = quitting_;
    if (auto m = model_.lock()) {
        s.status = m->status.get();
        s.homeStatusText = m->homeStatusText();
        s.assistanceActive = m->assistanceActive.get();
        s.viewerPresented = m->assistanceViewer && m->assistanceViewer->presented.get();
        if (auto& connection = m->assistanceConnection) {
            const auto& pending = connection->pending.get();
            s.pendingRequest = pending && connection->pendingViewerIsUntrusted();
            if (pending) s.pendingName = pending->pendingName();
            s.confirmationCode = connection->confirmationCode.get();
        }
        s.curtainActive = m->curtainActive.get();
        s.curtainPending = m->curtainPending.get();
        s.session = bool(m->session);
        s.activeDeviceName = m->activeDeviceName;
        s.connectionType = m->metrics.get().connectionType;
        s.sessionFeatureSummary = m->sessionFeatureSummary();
        s.allowControl = m->allowControl();
        s.unattended = m->unattended();
        s.captureActive = m->captureActive.get();
        s.busy = m->busy.get();
        s.sharing = m->sharing.get();
        s.hasActiveConnection = m->hasActiveConnection();
    }
    if (auto u = updater_.lock()) {
        s.updaterConfigured = u->configured.get();
        s.updateVersion = u->availability.get().version;
        s.installing = u->installation.installing.get();
        s.deferred = u->installation.deferred.get();
        s.displayedNotice = u->displayedNotice();
    }
    return s;
}

void AgentMenu::perform(AgentMenuAction action, bool checked) {
    if (action == A::quit) {
        quit();
        return;
    }
    auto m = model_.lock();
    if (!m) return;
    switch (action) {
    case A::none:
    case A::quit: return;
    case A::stopCodeConnection: m->stopCodeConnection(); return;
    case A::disconnectViewer:
        if (m->assistanceViewer) m->assistanceViewer->disconnect();
        return;
    case A::approveOnce: m->approveCodeRequest(false); return;
    case A::registerDevice: m->approveCodeRequest(true); return;
    case A::rejectRequest: m->rejectCodeRequest(); return;
    case A::toggleCurtain:
        // A local request: no viewer request attached.
        m->setCurtain(!m->curtainActive.get(), 0, true);
        return;
    case A::allowControl: m->setAllowControl(checked); return;
    case A::unattended:
        // Switching on goes through the model's checks; off is written directly.
        if (checked) m->enableUnattendedAccess();
        else m->setUnattended(false);
        if (onChange) onChange(); // a refused switch shows its old state again
        return;
    case A::revokeAll: {
        std::weak_ptr<AgentModel> weak = m;
        auto revoke = [weak](bool confirmed) {
            if (!confirmed) return;
            if (auto model = weak.lock()) model->revokeAllApprovals();
        };
        if (hooks_.confirmRevoke) hooks_.confirmRevoke(revoke);
        return;
    }
    case A::checkForUpdates:
        if (auto u = updater_.lock()) u->checkForUpdates();
        return;
    case A::installUpdate:
        if (auto u = updater_.lock()) u->installation.install();
        return;
    case A::stopSharing:
        Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
            if (auto model = weak.lock()) co_await model->stopSharing(Platform::localized("화면 전송 중단 · 승인된 기기 접속 대기"));
        }(m));
        return;
    case A::stopHosting:
        Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
            if (auto model = weak.lock()) co_await model->stopHosting(Platform::localized("원격 접근 꺼짐"), false, true);
        }(m));
        return;
    }
}

void AgentMenu::quit() {
    // Once: a second click finds the item disabled, and a click that still arrives does nothing.
    if (quitting_) return;
    quitting_ = true;
    if (onChange) onChange();
    std::weak_ptr<AgentMenu> weak = weak_from_this();
    auto terminate = [weak] {
        auto self = weak.lock();
        if (!self || self->terminated_) return;
        self->terminated_ = true;
        self->quitTimer_.cancel();
        if (self->hooks_.terminate) self->hooks_.terminate();
    };
    // A stop that never returns must not keep the application open.
    quitTimer_ = Platform::MainActor::after(quitLimit, [weak, terminate] {
        auto self = weak.lock();
        if (!self || self->terminated_) return;
        log().error("quit_timeout", {Platform::Log::pub("seconds", std::int64_t(5))});
        terminate();
    });
    auto model = model_.lock();
    if (!model) {
        terminate();
        return;
    }
    Platform::spawn([](std::weak_ptr<AgentModel> weakModel, std::function<void()> done) -> Platform::Task<void> {
        if (auto m = weakModel.lock()) {
            // 1. The Mac this one views hears of the end.
            if (auto& viewer = m->assistanceViewer) {
                if (viewer->session)
                    if (auto peer = std::dynamic_pointer_cast<NativePeer>(viewer->session->peer())) peer->announceSessionEnd();
                // 2.
                viewer->finishSession(Platform::localized("연결을 종료했어요."));
            }
            // 3.
            co_await m->stopHosting(Platform::localized("원격 접근 꺼짐"), false, true);
        }
        // 4.
        done();
    }(model, terminate), [terminate](std::exception_ptr) { terminate(); });
}

} // namespace Kaldrevian::Interface
