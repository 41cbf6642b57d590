#pragma once
// The agent window's view models for QML: the window adapter (pages,
// sidebar, home page, cards and the window-wide reactions) and the neutral
// glass source. Qt header: included by the folder's view code only.
#include "Kaldrevian/Interface/AgentView.h"
#include "Platform/Core/Task.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

class QQuickWindow;
class QQuickImageProvider;

namespace Platform {
class UserDefaults;
namespace Session { class DesktopAccessibility; }
} // namespace Platform

namespace Kaldrevian {
class AgentModel;
class CloudAccount;
class MacUpdater;
} // namespace Kaldrevian

namespace Kaldrevian::Interface {

class WindowRegistry;
class CloudAccountAdapter;
class MacAssistancePageAdapter;

// The neutral glass surfaces' inputs: the desktop's high-contrast setting
// (read once first asked, then followed) and the user default
// "interface.reduceTransparency" (read again by `refresh`).
class GlassSource : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool increasedContrast READ increasedContrast NOTIFY changed)
    Q_PROPERTY(bool reduceTransparency READ reduceTransparency NOTIFY changed)
public:
    static GlassSource& shared();
    void setDefaults(Platform::UserDefaults* defaults);
    bool increasedContrast();
    bool reduceTransparency();
    // {fallback, fillWhite, fillOpacity, borderOpacity} of NeutralGlassStyle::choose; the
    // view passes the two settings it read, so that its binding follows them.
    Q_INVOKABLE QVariantMap style(bool clear, bool dark, bool increasedContrast, bool reduceTransparency) const;
    Q_INVOKABLE void refresh();

signals:
    void changed();

private:
    void ensureDesktop();
    Platform::UserDefaults* defaults_ = nullptr;
    std::shared_ptr<Platform::Session::DesktopAccessibility> desktop_;
    std::shared_ptr<void> observation_;
    bool reduce_ = false, contrast_ = false;
};

// Symbol names of the views ("house.fill") as the desktop theme's icons: image://symbol/<name>.
QQuickImageProvider* makeSymbolImageProvider();

// The browser sign-in block over the model's account.
class BrowserLoginAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasSession READ hasSession NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(QString codeLine READ codeLine NOTIFY changed)
public:
    void attach(const std::shared_ptr<CloudAccount>& account);
    bool hasSession() const { return hasSession_; }
    bool busy() const { return busy_; }
    bool available() const { return available_; }
    QString codeLine() const { return codeLine_; }
    // Awaits the account's start, then opens what it returns.
    Q_INVOKABLE void start();
    // Opens the session's page; a page that cannot be opened leaves the account's notice.
    Q_INVOKABLE void openBrowser();
    // The session's whole link as plain text on the clipboard.
    Q_INVOKABLE void copyLink();
    Q_INVOKABLE void cancel();
    // The card that started the sign-in is gone: a start still in flight is
    // dropped, and a sign-in it began is cancelled at the service.
    void stop();

signals:
    void changed();

private:
    void refresh();
    void open(const std::string& url);
    std::weak_ptr<CloudAccount> account_;
    Platform::TaskHandle starting_;
    bool started_ = false;
    std::shared_ptr<void> observation_;
    bool hasSession_ = false, busy_ = false, available_ = false;
    QString codeLine_;
};

class AgentViewAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString page READ page NOTIFY pageChanged)
    Q_PROPERTY(QString pageTitle READ pageTitle NOTIFY pageChanged)
    Q_PROPERTY(QVariantList pages READ pages CONSTANT)
    Q_PROPERTY(QVariantMap state READ state NOTIFY stateChanged)
    Q_PROPERTY(QObject* browserLogin READ browserLogin CONSTANT)
    Q_PROPERTY(QObject* cloudAccount READ cloudAccount CONSTANT)
    // The host page's two placements on the home page.
    Q_PROPERTY(QObject* connectionsPage READ connectionsPage CONSTANT)
    Q_PROPERTY(QObject* hostingPage READ hostingPage CONSTANT)
    // The remote-display settings sheet; the settings page opens it.
    Q_PROPERTY(bool showingRemoteDisplaySettings READ showingRemoteDisplaySettings WRITE setShowingRemoteDisplaySettings
                   NOTIFY showingRemoteDisplaySettingsChanged)
    // The settings page's idle-capture picker: [{value, title}].
    Q_PROPERTY(QVariantList idleCaptureOptions READ idleCaptureOptions CONSTANT)
    // The model's reboot-recovery controller for its settings panel; null without one.
    Q_PROPERTY(QObject* rebootRecovery READ rebootRecovery NOTIFY rebootRecoveryChanged)

public:
    struct Context {
        std::shared_ptr<MacUpdater> updater;
        Platform::UserDefaults* defaults = nullptr; // the home-setup flag
        WindowRegistry* windows = nullptr;
        std::filesystem::path machineInfo = "/etc/machine-info";
        // The program that opens the privacy policy (empty: the desktop's).
        std::string urlOpener;
        // The licence text; empty: ThirdPartyNotices.txt beside the executable.
        std::filesystem::path notices;
        // The locale whose language picks the policy link; none: the system's.
        std::optional<std::string> locale;
    };
    using Calls = AgentViewCalls;

    explicit AgentViewAdapter(Context context);
    ~AgentViewAdapter() override;
    void attach(const std::shared_ptr<AgentModel>& model);
    // The main window, whose activation is the scene becoming active.
    void setWindow(QQuickWindow* window);
    const Calls& calls() const { return calls_; }
    AgentPage currentPage() const { return page_; }

    QString page() const;
    QString pageTitle() const;
    QVariantList pages() const;
    QVariantMap state() const { return state_; }
    QObject* browserLogin() { return &browserLogin_; }
    QObject* cloudAccount();
    CloudAccountAdapter& cloudAccountAdapter() { return *cloudAccount_; }
    QObject* connectionsPage();
    QObject* hostingPage();
    MacAssistancePageAdapter& connectionsPageAdapter() { return *connectionsPage_; }
    MacAssistancePageAdapter& hostingPageAdapter() { return *hostingPage_; }
    bool showingRemoteDisplaySettings() const { return showingRemoteDisplaySettings_; }
    void setShowingRemoteDisplaySettings(bool on) {
        if (on == showingRemoteDisplaySettings_) return;
        showingRemoteDisplaySettings_ = on;
        emit showingRemoteDisplaySettingsChanged();
    }

    // The remote-display settings sheet's model over the application's viewer
    // (no session needed), owned by the sheet's item.
    Q_INVOKABLE QObject* makeDisplaySettingsModel(QObject* owner) const;

    // The view came on screen / went.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void disappeared();
    Q_INVOKABLE void select(const QString& caseName);
    Q_INVOKABLE void openUpdate();
    Q_INVOKABLE void toggleSharing();
    Q_INVOKABLE void toggleCurtain();
    Q_INVOKABLE void refreshAccountStatus();
    Q_INVOKABLE void stopCodeConnection();
    Q_INVOKABLE void rejectCodeRequest();
    Q_INVOKABLE void approveCodeRequest(bool registerDevice);
    Q_INVOKABLE void rejectHello();
    Q_INVOKABLE void approveHello();
    // The permissions panel's actions: "openScreen", "openAccessibility", "refresh", "verifyCapture", "restart".
    Q_INVOKABLE void permissionAction(const QString& action);

    // ---- the home setup card and the settings, account and details pages ----
    QVariantList idleCaptureOptions() const;
    QObject* rebootRecovery();
    // A host preference by its model name: "allowControl", "allowClipboard",
    // "allowFileRead", "allowFileWrite", "curtainOnConnect", "idleCaptureMinutes",
    // "startSharingOnLaunch".
    Q_INVOKABLE void setPreference(const QString& name, const QVariant& value);
    Q_INVOKABLE void chooseReceivedFilesFolder();
    Q_INVOKABLE void clearReceivedFilesFolder();
    // "Mac 화면 가림 해제": the curtain lifted on this Mac.
    Q_INVOKABLE void liftCurtain();
    // "원격 접속 끄기": hosting stopped and the same-account route withdrawn.
    Q_INVOKABLE void turnOffRemoteAccess();
    // The setup card's start: unattended access on.
    Q_INVOKABLE void startHosting();
    Q_INVOKABLE void installUpdate();
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void openPrivacyPolicy();
    // The licence text, read again at each call.
    Q_INVOKABLE QString noticesText() const;

signals:
    void pageChanged();
    void stateChanged();
    void showingRemoteDisplaySettingsChanged();
    void rebootRecoveryChanged();

private:
    void refresh();
    void observe();
    void presentedChanged(bool presented);
    void sceneBecameActive();
    void applicationBecameActive();
    void setPage(AgentPage page);
    // The pages' values: home setup card, settings, account and details.
    void refreshPages(QVariantMap& s, AgentModel& m);
    std::string languageCode() const;

    Context context_;
    std::weak_ptr<AgentModel> model_;
    std::vector<std::shared_ptr<void>> observations_;
    std::shared_ptr<void> pendingObservation_;
    const void* observedPending_ = nullptr;
    QPointer<QQuickWindow> window_;
    QMetaObject::Connection windowActivity_, applicationActivity_;
    AgentPage page_{AgentPage::home};
    QVariantMap state_;
    std::optional<std::string> subtitle_;
    bool shown_ = false;
    bool showingRemoteDisplaySettings_ = false;
    BrowserLoginAdapter browserLogin_;
    std::unique_ptr<CloudAccountAdapter> cloudAccount_;
    std::unique_ptr<MacAssistancePageAdapter> connectionsPage_, hostingPage_;
    std::optional<bool> lastPresented_, lastSharing_;
    bool windowWasActive_ = false;
    Calls calls_;
    std::unique_ptr<QObject> rebootRecovery_;
    const void* rebootRecoveryOf_ = nullptr;
};

} // namespace Kaldrevian::Interface
