// The agent window adapter's page values and actions: the home setup card,
// the settings page, the account and details pages, privacy and licences.
// The model's headers come before Qt's, whose "signals" macro they would meet.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Capture/ScreenCaptureSetupProbe.h"
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Kaldrevian/Interface/AgentPages.h"
#include "Kaldrevian/Interface/DisplaySettingsQt.h"
#include "Kaldrevian/Interface/RebootRecovery/MacRebootRecoverySettings.h"
#include "Kaldrevian/Interface/Texts.h"
#include "Kaldrevian/Recovery/MacRebootRecovery.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "Platform/Process/OpenURL.h"

#include "Kaldrevian/Interface/AgentViewQt.h"

#include <QLocale>

#include <atomic>

namespace Kaldrevian::Interface {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
using Platform::localized;

const Platform::Log& agentPagesQtLog() {
    static const Platform::Log l("com.telvorani.kaldrevian", "Interface");
    return l;
}

const Platform::InfoPlist& infoOf(const AgentModel& m) {
    return m.environment.infoPlist ? *m.environment.infoPlist : Platform::InfoPlist::main();
}

} // namespace

QVariantList AgentViewAdapter::idleCaptureOptions() const {
    QVariantList list;
    for (const auto& o : Interface::idleCaptureOptions())
        list.push_back(QVariantMap{{"value", qlonglong(o.minutes)}, {"title", q(localized(o.title))}});
    return list;
}

QObject* AgentViewAdapter::rebootRecovery() {
    auto m = model_.lock();
    if (!m || !m->rebootRecovery) return nullptr;
    if (rebootRecoveryOf_ != m->rebootRecovery.get()) {
        RebootRecoveryPanelServices services;
        std::weak_ptr<AgentModel> weak = m;
        services.setStartSharingOnLaunch = [weak](bool on) {
            if (auto model = weak.lock()) model->setStartSharingOnLaunch(on);
        };
        rebootRecovery_ = MacRebootRecoverySettings::makeBridge(m->rebootRecovery, std::move(services));
        rebootRecoveryOf_ = m->rebootRecovery.get();
    }
    return rebootRecovery_.get();
}

std::string AgentViewAdapter::languageCode() const {
    return languageCodeOfLocale(context_.locale ? *context_.locale : QLocale::system().name().toStdString());
}

void AgentViewAdapter::refreshPages(QVariantMap& s, AgentModel& m) {
    const bool signedIn = m.cloud && m.cloud->isSignedIn();
    const std::string routeStatus = m.accountConnection ? m.accountConnection->status.get() : std::string();
    const bool checking = m.checkingScreenPermission.get();
    const bool active = m.hasActiveConnection();

    // The permissions panel, the same on the settings page and in the setup card.
    s["permissionRestartBlocked"] = active || checking;

    // The home setup card.
    HomeSetupInputs in;
    in.screen = m.screenAllowed.get();
    in.accessibility = m.accessibilityAllowed.get();
    in.signedIn = signedIn;
    in.control = m.allowControl();
    // The model's own switch: a constant true would hide the start button while unattended access is off.
    in.unattended = m.unattended();
    in.sharing = m.sharing.get();
    in.busy = m.busy.get() || checking;
    in.captureVerified = m.screenCaptureVerified.get();
    in.restartRequired = m.permissionRestartRequired.get();
    in.readyToRestart = m.permissionSetupReadyToRestart.get();
    const HomeSetupStage stage(in);
    QVariantList steps;
    for (const auto& step : stage.steps())
        steps.push_back(QVariantMap{{"number", step.number},
                                    {"title", q(localized(step.title))},
                                    {"done", step.done},
                                    {"current", step.current}});
    s["sharing"] = in.sharing;
    s["setupUnattended"] = in.unattended;
    s["permissionRestartRequired"] = in.restartRequired;
    s["permissionSetupReadyToRestart"] = in.readyToRestart;
    s["setupStage"] = q(HomeSetupStage::name(stage.kind()));
    s["setupSteps"] = steps;
    s["setupBusy"] = in.busy;
    s["setupHostingRuns"] = stage.hostingRuns();
    s["setupStartShown"] = stage.showsStartButton();
    s["setupStartTitle"] = q(localized(stage.startTitle()));
    s["setupRouteStatus"] = q(routeStatus);
    s["setupNotice"] = q(localized(m.status.get()));
    s["setupRestartBlocked"] = active;

    // The settings page.
    s["allowControl"] = m.allowControl();
    s["allowClipboard"] = m.allowClipboard();
    s["allowFileRead"] = m.allowFileRead.get();
    s["allowFileWrite"] = m.allowFileWrite.get();
    s["fileFolder"] = q(m.fileFolder.get());
    s["fileProgress"] = q(m.fileProgress.get().empty() ? std::string() : localized(m.fileProgress.get()));
    s["curtainOnConnect"] = m.curtainOnConnect();
    s["idleCaptureMinutes"] = qlonglong(m.idleCaptureMinutes());
    s["startSharingOnLaunch"] = m.startSharingOnLaunch();
    s["turnOffEnabled"] = turnOffRemoteAccessEnabled(m.sharing.get(), m.busy.get());
    s["versionLine"] = q(bundleVersionLine(infoOf(m)));
    if (context_.updater) {
        const auto& u = *context_.updater;
        UpdateCardTerms terms;
        terms.deferred = u.installation.deferred.get();
        terms.installing = u.installation.installing.get();
        terms.configured = u.configured.get();
        terms.probing = u.availability.get().probe.has_value();
        terms.hasActiveConnection = active;
        const auto card = updateCard(terms);
        s["updateButton"] = card.button == UpdateCard::Button::install ? "install" : "check";
        s["updateButtonEnabled"] = card.enabled;
        s["updateUnconfigured"] = card.showsUnconfiguredText;
        const auto notice = u.displayedNotice();
        s["updateNotice"] = q(notice ? localized(*notice) : std::string());
    } else {
        s["updateButton"] = "check";
        s["updateButtonEnabled"] = false;
        s["updateUnconfigured"] = true;
        s["updateNotice"] = QString();
    }

    // The account page.
    s["accountPrompt"] = accountShowsPreparationPrompt(signedIn, m.screenAllowed.get(), m.accessibilityAllowed.get(),
                                                       m.permissionRestartRequired.get());
    s["accountConnectionText"] = q(accountConnectionText(m.sharing.get(), routeStatus));

    // The details page.
    s["statusSharing"] = q(localized(m.sharing.get() ? "켜짐" : "꺼짐"));
    s["statusScreen"] = q(m.homeStatusText());
    s["statusResolution"] = q(m.captureResolutionText());
    s["statusRecent"] = q(localized(m.status.get()));
    s["statusRoute"] = q(routeStatus);
    const auto& metrics = m.metrics.get();
    s["metricsShown"] = metrics.fps.has_value();
    s["metricsText"] = q(metrics.fps ? metrics.overlayText() : std::string());
    const bool identity = m.cloud && m.cloud->identity.has_value();
    s["verificationCode"] = q(identity ? verificationCode(*m.cloud->identity) : std::string());
    s["isOperator"] = m.cloud && m.cloud->isOperator.get();

    // The privacy screen's link.
    const auto link = privacyPolicyLink(infoOf(m).value(privacyURLKey), languageCode());
    s["privacyLinkTitle"] = q(link ? link->title : std::string());
    s["privacyLinkURL"] = q(link ? link->url : std::string());
}

void AgentViewAdapter::setPreference(const QString& name, const QVariant& value) {
    auto m = model_.lock();
    if (!m) return;
    const bool on = value.toBool();
    if (name == QLatin1String("allowControl")) m->setAllowControl(on);
    else if (name == QLatin1String("allowClipboard")) m->setAllowClipboard(on);
    else if (name == QLatin1String("allowFileRead")) m->setAllowFileRead(on);
    else if (name == QLatin1String("allowFileWrite")) m->setAllowFileWrite(on);
    else if (name == QLatin1String("curtainOnConnect")) m->setCurtainOnConnect(on);
    else if (name == QLatin1String("startSharingOnLaunch")) m->setStartSharingOnLaunch(on);
    else if (name == QLatin1String("idleCaptureMinutes")) {
        // Only the picker's own values reach the host preferences.
        const auto minutes = std::int64_t(value.toLongLong());
        for (const auto& o : Interface::idleCaptureOptions())
            if (o.minutes == minutes) m->setIdleCaptureMinutes(minutes);
    }
}

void AgentViewAdapter::chooseReceivedFilesFolder() {
    if (auto m = model_.lock()) m->chooseReceivedFilesFolder();
}

void AgentViewAdapter::clearReceivedFilesFolder() {
    if (auto m = model_.lock()) m->clearReceivedFilesFolder();
}

void AgentViewAdapter::liftCurtain() {
    // A request made on this Mac: no viewer attached.
    if (auto m = model_.lock()) m->setCurtain(false, 0, true);
}

void AgentViewAdapter::turnOffRemoteAccess() {
    auto m = model_.lock();
    if (!m) return;
    Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
        auto model = weak.lock();
        if (!model) co_return;
        auto stopping = model->stopHosting(localized("원격 접근 꺼짐"), false, true);
        model.reset();
        co_await std::move(stopping);
    }(m));
}

void AgentViewAdapter::startHosting() {
    if (auto m = model_.lock()) m->enableUnattendedAccess();
}

void AgentViewAdapter::installUpdate() {
    if (context_.updater) context_.updater->installation.install();
}

void AgentViewAdapter::checkForUpdates() {
    if (context_.updater) context_.updater->checkForUpdates();
}

void AgentViewAdapter::openPrivacyPolicy() {
    auto m = model_.lock();
    if (!m) return;
    const auto link = privacyPolicyLink(infoOf(*m).value(privacyURLKey), languageCode());
    if (!link) return;
    try {
        if (context_.urlOpener.empty()) Platform::Process::openURL(link->url);
        else Platform::Process::openURL(link->url, context_.urlOpener);
    } catch (const std::exception& e) {
        agentPagesQtLog().error("privacy_policy_open_failed", {Platform::Log::pub("error", std::string(e.what()))});
    }
}

QString AgentViewAdapter::noticesText() const {
    return q(thirdPartyNoticesText(context_.notices.empty() ? installedNoticesFile() : context_.notices));
}

QObject* AgentViewAdapter::makeDisplaySettingsModel(QObject* owner) const {
    auto model = model_.lock();
    if (!model) return nullptr;
    return makeSessionSheetModel("display", model->assistanceViewer, owner);
}

} // namespace Kaldrevian::Interface
