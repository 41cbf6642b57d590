/*
 * Assembles the desktop application: a startup gate that may hold the host model, an updater,
 * adapters that offer both to QML as properties, one main window and, where the desktop has one, a
 * tray item. QuorrelixApp::make() builds them in that order of need and loads the window near the
 * end, because QML receives the adapters as initial properties. A gate change attaches the
 * adapters to the current model again; gate, model and updater changes all reach
 * AppAdapter::refresh(), which works out the content, the update command and the menu rows. The
 * callbacks share a raw Impl pointer, so teardown order matters.
 */
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Interface/SettingsControlsQt.h"

#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Interface/AgentMenu.h"
#include "Kaldrevian/Interface/ApplicationScenes.h"
#include "Kaldrevian/Interface/SetupViews.h"
#include "Kaldrevian/Interface/SupportViews.h"
#include "Kaldrevian/Interface/Texts.h"
#include "Kaldrevian/Interface/UpdateDialogs.h"
#include "Kaldrevian/Interface/BundleLocation.h"
#include "Kaldrevian/Interface/ViewerWindowsQt.h"
#include "Kaldrevian/Interface/MacAssistanceWindowQt.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "Platform/Process/OpenURL.h"
#include "Platform/UI/Application.h"
#include "Kaldrevian/Interface/AgentViewQt.h"
#include "Kaldrevian/Interface/MacAssistancePageAdapter.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace Kaldrevian::Interface {

namespace {

// A function-local static is built on first use, so no static initialisation order is involved.
const Platform::Log& quorrelixAppLog() {
    static const Platform::Log l("com.telvorani.kaldrevian", "Interface");
    return l;
}

// exchange() returns the former value, so only the first caller sees false and logs. Each call
// site owns its own static flag, which gives one notice per site for the whole process, even if
// the application object is made again.
void logOnce(std::atomic<bool>& said, const char* event, const char* state) {
    if (!said.exchange(true)) quorrelixAppLog().notice(event, {Platform::Log::pub("state", state)});
}

QString quorrelixAppQ(const std::string& text) { return QString::fromStdString(text); }

// Stores a fresh value and tells the view only when it changed.
template <class T, class Emit> void assign(T& stored, T fresh, Emit emitChanged) {
    if (stored == fresh) return;
    // Stored before the signal, since the handlers read the new value back through the getter.
    stored = std::move(fresh);
    emitChanged();
}

} // namespace

// The texts of the views: every fixed text is its own key.
class Texts : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE QString t(const QString& key) const { return quorrelixAppQ(Platform::localized(key.toStdString())); }
};

// The host model as the views read it.
class AgentModelAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString homeStatusText READ homeStatusText NOTIFY homeStatusTextChanged)
    Q_PROPERTY(bool firstSetupActive READ firstSetupActive NOTIFY firstSetupActiveChanged)

public:
    // Safe to repeat with the same model: the new observation replaces the old one instead of
    // adding to it. The refresh at the end is needed because an observer hears only of later
    // changes. A null model sets the properties back to empty and false.
    void attach(const std::shared_ptr<AgentModel>& model) {
        model_ = model;
        observation_ = model ? model->changes.observe([this] { refresh(); }) : nullptr;
        refresh();
    }
    QString status() const { return status_; }
    QString homeStatusText() const { return homeStatus_; }
    bool firstSetupActive() const { return firstSetupActive_; }

signals:
    void statusChanged();
    void homeStatusTextChanged();
    void firstSetupActiveChanged();

private:
    void refresh() {
        auto model = model_.lock();
        assign(status_, model ? quorrelixAppQ(model->status.get()) : QString(), [this] { emit statusChanged(); });
        assign(homeStatus_, model ? quorrelixAppQ(model->homeStatusText()) : QString(), [this] { emit homeStatusTextChanged(); });
        assign(firstSetupActive_, model ? model->firstSetup().active : false, [this] { emit firstSetupActiveChanged(); });
    }
    // Weak, so the adapter does not keep the model alive; refresh() treats an expired one like no
    // model.
    std::weak_ptr<AgentModel> model_;
    std::shared_ptr<void> observation_;
    QString status_, homeStatus_;
    bool firstSetupActive_ = false;
};

// The updater as the views read it.
class UpdaterAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool configured READ configured NOTIFY configuredChanged)
    Q_PROPERTY(QString version READ version NOTIFY versionChanged)
    Q_PROPERTY(bool updateKnown READ updateKnown NOTIFY versionChanged)
    Q_PROPERTY(bool installing READ installing NOTIFY installingChanged)
    Q_PROPERTY(bool deferred READ deferred NOTIFY deferredChanged)
    Q_PROPERTY(QString displayedNotice READ displayedNotice NOTIFY displayedNoticeChanged)

public:
    explicit UpdaterAdapter(const std::shared_ptr<MacUpdater>& updater) : updater_(updater) {
        observation_ = updater->changes.observe([this] { refresh(); });
        refresh();
    }
    bool configured() const { return configured_; }
    QString version() const { return version_.value_or(QString()); }
    // Tells "no update known" apart from a version text, since version() gives an empty string for
    // the former. Both properties share versionChanged because both come from version_.
    bool updateKnown() const { return version_.has_value(); }
    bool installing() const { return installing_; }
    bool deferred() const { return deferred_; }
    QString displayedNotice() const { return notice_; }
    Q_INVOKABLE void checkForUpdates() {
        if (auto u = updater_.lock()) u->checkForUpdates();
    }

signals:
    void configuredChanged();
    void versionChanged();
    void installingChanged();
    void deferredChanged();
    void displayedNoticeChanged();

private:
    void refresh() {
        auto u = updater_.lock();
        // With the updater gone the last values stay as they are, where AgentModelAdapter would
        // clear its own.
        if (!u) return;
        assign(configured_, u->configured.get(), [this] { emit configuredChanged(); });
        const auto& v = u->availability.get().version;
        assign(version_, v ? std::optional<QString>(quorrelixAppQ(*v)) : std::nullopt, [this] { emit versionChanged(); });
        assign(installing_, u->installation.installing.get(), [this] { emit installingChanged(); });
        assign(deferred_, u->installation.deferred.get(), [this] { emit deferredChanged(); });
        assign(notice_, quorrelixAppQ(u->displayedNotice().value_or("")), [this] { emit displayedNoticeChanged(); });
    }
    std::weak_ptr<MacUpdater> updater_;
    std::shared_ptr<void> observation_;
    bool configured_ = false, installing_ = false, deferred_ = false;
    std::optional<QString> version_;
    QString notice_;
};

// The code connection's pending request as the approval sheet reads it.
class ApprovalAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool presented READ presented NOTIFY presentedChanged)
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(QString confirmationCode READ confirmationCode NOTIFY confirmationCodeChanged)

public:
    // Two observations are needed because the pending request belongs to the connection, which
    // reports its changes apart from the model's. The old ones are dropped first, so repeated
    // calls do not pile up.
    void attach(const std::shared_ptr<AgentModel>& model) {
        model_ = model;
        observations_.clear();
        if (model) {
            observations_.push_back(model->changes.observe([this] { refresh(); }));
            if (model->assistanceConnection)
                observations_.push_back(model->assistanceConnection->changes.observe([this] { refresh(); }));
        }
        refresh();
    }
    bool presented() const { return presented_; }
    QString name() const { return name_; }
    QString confirmationCode() const { return code_; }
    // None of the three answers touches presented_. The sheet goes away when the model or
    // connection reports the change and refresh() reads the new state.
    Q_INVOKABLE void reject() {
        if (auto m = model_.lock()) m->rejectCodeRequest();
    }
    Q_INVOKABLE void approveOnce() {
        if (auto m = model_.lock()) m->approveCodeRequest(false);
    }
    Q_INVOKABLE void registerDevice() {
        if (auto m = model_.lock()) m->approveCodeRequest(true);
    }

signals:
    void presentedChanged();
    void nameChanged();
    void confirmationCodeChanged();

private:
    void refresh() {
        auto m = model_.lock();
        const auto& connection = m ? m->assistanceConnection : nullptr;
        const auto& pending = connection ? connection->pending.get() : nullptr;
        // A pending request alone does not present the sheet: the connection must also call its
        // viewer untrusted. Without a model or connection, this is false and the code is empty.
        assign(presented_, connection ? connection->pendingViewerIsUntrusted() : false, [this] { emit presentedChanged(); });
        assign(name_, quorrelixAppQ(requesterName(pending ? std::optional<std::string>(pending->pendingName()) : std::nullopt)),
               [this] { emit nameChanged(); });
        assign(code_, quorrelixAppQ(connection ? connection->confirmationCode.get() : std::string()),
               [this] { emit confirmationCodeChanged(); });
    }
    std::weak_ptr<AgentModel> model_;
    std::vector<std::shared_ptr<void>> observations_;
    bool presented_ = false;
    QString name_, code_;
};

// The application's own state for the main window: which content, the
// command's enabling, the menu rows when the desktop has no tray.
class AppAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString content READ content NOTIFY contentChanged)
    Q_PROPERTY(bool needsMove READ needsMove CONSTANT)
    Q_PROPERTY(bool hasModel READ hasModel NOTIFY contentChanged)
    Q_PROPERTY(bool checkForUpdatesEnabled READ checkForUpdatesEnabled NOTIFY checkForUpdatesEnabledChanged)
    Q_PROPERTY(bool homeSetupCompleted READ homeSetupCompleted NOTIFY homeSetupCompletedChanged)
    Q_PROPERTY(bool trayUsed READ trayUsed NOTIFY trayUsedChanged)
    Q_PROPERTY(QVariantList menuRows READ menuRows NOTIFY menuRowsChanged)
    Q_PROPERTY(bool confirmingRevoke READ confirmingRevoke NOTIFY confirmingRevokeChanged)

public:
    // Keeps a reference to the Impl that owns this adapter, so the adapter must never outlive it.
    explicit AppAdapter(QuorrelixApp::Impl& app) : app_(app) {}
    QString content() const { return content_; }
    bool needsMove() const;
    bool hasModel() const;
    bool checkForUpdatesEnabled() const { return updatesEnabled_.value_or(false); }
    bool homeSetupCompleted() const { return homeSetupCompleted_; }
    bool trayUsed() const { return trayUsed_; }
    QVariantList menuRows() const { return menuRows_; }
    // There is no separate flag: the question is open exactly as long as an answer is awaited.
    bool confirmingRevoke() const { return bool(revokeAnswer_); }
    // A question asked while another is open takes its place. No signal follows in that case,
    // because confirmingRevoke was true and stays true.
    void askRevoke(std::function<void(bool)> answer) {
        const bool was = bool(revokeAnswer_);
        revokeAnswer_ = std::move(answer);
        if (!was) emit confirmingRevokeChanged();
    }
    Q_INVOKABLE void answerRevoke(bool revoke) {
        // The callback is taken out and the question closed before it runs, so the callback may
        // ask a new question without it being cleared afterwards. The explicit nullptr is needed
        // because a moved-from std::function has an unspecified state.
        auto answer = std::move(revokeAnswer_);
        revokeAnswer_ = nullptr;
        emit confirmingRevokeChanged();
        if (answer) answer(revoke);
    }

    Q_INVOKABLE void startIfNeeded();
    Q_INVOKABLE void openApplications();
    Q_INVOKABLE bool openWindow(const QString& id);
    Q_INVOKABLE void dismissWindow(const QString& id);
    Q_INVOKABLE void modelContentShown();
    Q_INVOKABLE void triggerMenuRow(int index);

    void refresh();
    void setTrayUsed(bool used) { assign(trayUsed_, used, [this] { emit trayUsedChanged(); }); }
    const std::vector<MenuRow>& rows() const { return rows_; }

signals:
    void contentChanged();
    void checkForUpdatesEnabledChanged();
    void homeSetupCompletedChanged();
    void trayUsedChanged();
    void menuRowsChanged();
    void confirmingRevokeChanged();

private:
    QuorrelixApp::Impl& app_;
    QString content_;
    // Empty until the first refresh(), so that refresh always counts as a change and logs the
    // state, even when it is false.
    std::optional<bool> updatesEnabled_;
    bool homeSetupCompleted_ = false, trayUsed_ = false;
    // The rows with their actions. menuRows_ holds the same rows without actions, in the form QML
    // reads and refresh() compares.
    std::vector<MenuRow> rows_;
    QVariantList menuRows_;
    std::function<void(bool)> revokeAnswer_;
};

// One engine serves the whole process: the registrations below should happen once, and a singleton
// instance registered with QML can be used by one engine only. They come before the engine so that
// the types exist when the first QML file imports them.
QQmlEngine& interfaceEngine() {
    // Lives as long as the application, like Qt's own objects.
    static QQmlEngine* engine = [] {
        auto* texts = new Texts();
        qmlRegisterSingletonInstance("Zorvik.Interface", 1, 0, "L", texts);
        qmlRegisterSingletonInstance("Zorvik.Interface", 1, 0, "Glass", &GlassSource::shared());
        qmlRegisterType<ConnectionThumbnailItem>("Zorvik.Interface", 1, 0, "MacConnectionThumbnail");
        registerSettingsControls();
        auto* e = new QQmlEngine();
        e->addImportPath(QStringLiteral("qrc:/"));
        e->addImageProvider(QStringLiteral("symbol"), makeSymbolImageProvider());
        return e;
    }();
    return *engine;
}

// The shared state behind the application and its adapters. It lives on the heap and its address
// never changes, which lets the adapters and callbacks keep plain pointers to it.
struct QuorrelixApp::Impl {
    // Work posted to the main loop holds this weakly: the application may be gone when it runs.
    std::shared_ptr<const bool> lifetime = std::make_shared<const bool>(true);
    Options options;
    bool needsMove = false;
    std::unique_ptr<Gate> gate;
    std::shared_ptr<MacUpdater> updater;
    WindowRegistry windows;
    // Borrowed from interfaceEngine() and never deleted here.
    QQmlEngine* engine = nullptr;
    std::unique_ptr<AgentModelAdapter> agent;
    std::unique_ptr<UpdaterAdapter> updaterAdapter;
    std::unique_ptr<AppAdapter> app;
    std::unique_ptr<ApprovalAdapter> approval;
    std::unique_ptr<AgentViewAdapter> agentView;
    std::shared_ptr<AgentMenu> agentMenu;
    // Clears itself if the window is destroyed elsewhere; the methods that may run before the
    // window exists check it first.
    QPointer<QQuickWindow> mainWindow;
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<QMenu> trayMenu;
    QImage trayImage;
    // The handles of the gate, updater and model observers. Their callbacks use this Impl, so the
    // destructor clears them before anything else.
    std::vector<std::shared_ptr<void>> observations;
    std::optional<bool> modelAtFirstFrame;
    int wirings = 0;
    bool quitting = false;
    std::shared_ptr<MacAssistanceWindowView> viewerWindow;
    // The diagnostics and support views' objects, made with the first model.
    std::unique_ptr<QObject> supportViews;
    // The setup views' object (launch at login, file access), made with the first model.
    std::unique_ptr<QObject> setupViews;

    std::shared_ptr<AgentModel> model() const { return gate->model.get(); }

    void attachSupportViews() {
        auto m = model();
        // Does nothing until a model exists and nothing after the first success. It may run before
        // or after the main window is made: here the window is told if it exists, otherwise make()
        // sets the property once it does.
        if (!m || supportViews) return;
        SupportViewsContext context;
        context.account = m->cloud;
        context.pasteboard = m->pasteboard;
        context.urlOpener = options.urlOpener;
        supportViews = makeSupportViews(std::move(context));
        if (mainWindow) mainWindow->setProperty("details", QVariant::fromValue<QObject*>(supportViews.get()));
    }

    void attachSetupViews() {
        auto m = model();
        if (!m || setupViews) return;
        SetupViewsContext context;
        context.model = m;
        context.urlOpener = options.urlOpener;
        setupViews = makeSetupViews(std::move(context));
        if (mainWindow) mainWindow->setProperty("setup", QVariant::fromValue<QObject*>(setupViews.get()));
    }

    void wireUpdater() {
        auto m = model();
        if (!m) return;
        // Qualified because the member function of the same name would hide the free function. The
        // count goes up only when a model was there to wire.
        Interface::wireUpdater(*updater, m);
        ++wirings;
    }

    // The host's menu once the model exists.
    std::vector<MenuRow> agentMenuRows(const std::shared_ptr<AgentModel>& m) {
        // Made once, with the first model, and kept; only the rows are read again on later calls.
        if (!agentMenu) {
            AgentMenu::Hooks hooks;
            hooks.terminate = [this] { quit(); };
            hooks.confirmRevoke = [this](std::function<void(bool)> answer) {
                // The question is shown in the main window, while the request may come from the
                // tray with that window hidden, so the window is raised first.
                raiseMainWindow();
                app->askRevoke(std::move(answer));
            };
            agentMenu = AgentMenu::make(m, updater, std::move(hooks));
            // Set after the menu is made, so changes from here on lead through refresh() back into
            // this method for fresh rows.
            agentMenu->onChange = [this] { app->refresh(); };
        }
        std::vector<MenuRow> rows;
        std::weak_ptr<AgentMenu> weak = agentMenu;
        for (const auto& row : agentMenu->rows()) {
            // The action starts as null and stays so for rows without one, which triggerMenuRow()
            // then ignores.
            MenuRow r{row.kind, row.text, row.enabled, row.checked, nullptr};
            if (row.action != AgentMenuAction::none)
                r.action = [weak, action = row.action, next = !row.checked] {
                    if (auto menu = weak.lock()) menu->perform(action, next);
                };
            rows.push_back(std::move(r));
        }
        return rows;
    }

    void raiseMainWindow() {
        // The approval and revoke callbacks are connected before the window is made, so there may
        // be nothing to raise yet.
        if (!mainWindow) return;
        mainWindow->showNormal();
        mainWindow->raise();
        mainWindow->requestActivate();
    }

    // The menu, the quitAfter timer and the public quit() all end here; the flag lets only the
    // first ask the application to leave.
    void quit() {
        if (quitting) return;
        quitting = true;
        if (auto* a = Platform::UI::Application::current()) a->quit(0);
    }

    // The tray item's picture: the mark at 18 × 18, with a blue badge while an update is known.
    QImage makeTrayImage() const {
        const int size = 18;
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QImage mark;
        // A missing file and one that does not load both leave mark null and fall to the theme's
        // icon, noted once.
        if (QFile::exists(quorrelixAppQ(options.brandIcon))) mark.load(quorrelixAppQ(options.brandIcon));
        if (!mark.isNull()) {
            painter.drawImage(QRect(0, 0, size, size), mark.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        } else {
            static std::atomic<bool> said{false};
            logOnce(said, "tray_icon", "theme");
            painter.drawPixmap(0, 0, QIcon::fromTheme(QStringLiteral("video-display")).pixmap(size, size));
        }
        if (updater->availability.get().version) {
            // The square starts at 18 - 6.5 = 11.5 and ends at 17.5, and runs from 0.5 to 6.5
            // down. The 1-pixel outline adds half a pixel on each side, so the badge just touches
            // the top and right edges without being cut.
            const QRectF badge(size - 6.5, 0.5, 6, 6);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0x0A, 0x84, 0xFF));
            painter.drawEllipse(badge);
            painter.setPen(QPen(Qt::white, 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(badge);
        }
        return image;
    }

    void refreshTray() {
        if (!tray) return;
        QImage image = makeTrayImage();
        // Refreshes come with every model change, most of which leave the picture alone, so the
        // icon is set only when the pixels differ.
        if (image != trayImage) {
            trayImage = image;
            tray->setIcon(QIcon(QPixmap::fromImage(trayImage)));
        }
        const QString tip = quorrelixAppQ(trayToolTip(updater->availability.get().version.has_value()));
        if (tray->toolTip() != tip) tray->setToolTip(tip);
    }

    // Clearing the menu also deletes the actions it owns, and with them their connections, so old
    // rows cannot fire.
    void rebuildTrayMenu() {
        if (!trayMenu) return;
        trayMenu->clear();
        const auto& rows = app->rows();
        for (size_t i = 0; i < rows.size(); ++i) {
            const auto& row = rows[i];
            QAction* action = trayMenu->addAction(quorrelixAppQ(row.text));
            action->setObjectName(QStringLiteral("app.menuRow.%1").arg(i));
            // A text row is only a label and stays disabled whatever its own flag says; refresh()
            // applies the same rule for QML.
            action->setEnabled(row.enabled && row.kind != MenuRow::Kind::text);
            if (row.kind == MenuRow::Kind::toggle) {
                action->setCheckable(true);
                action->setChecked(row.checked);
            }
            // Carries only the index. The row is looked up at the click, so it runs the action of
            // the latest refresh, not the one current when the menu was built.
            QObject::connect(action, &QAction::triggered, app.get(), [this, i] { app->triggerMenuRow(int(i)); });
        }
    }

    void setUpTray() {
        // Either the options or the desktop can rule the tray out. tray then stays null, which
        // refreshTray(), rebuildTrayMenu() and the public trayUsed() rely on.
        const bool available = options.trayAllowed && QSystemTrayIcon::isSystemTrayAvailable();
        if (!available) {
            static std::atomic<bool> said{false};
            logOnce(said, "tray", "unavailable");
            app->setTrayUsed(false);
            return;
        }
        tray = std::make_unique<QSystemTrayIcon>();
        trayMenu = std::make_unique<QMenu>();
        trayMenu->setObjectName(QStringLiteral("app.trayMenu"));
        tray->setContextMenu(trayMenu.get());
        // A menu-bar item opens its menu on the primary click too.
        QObject::connect(tray.get(), &QSystemTrayIcon::activated, trayMenu.get(), [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::Trigger) trayMenu->popup(QCursor::pos());
        });
        // Icon and menu are filled before show(), so the item never appears blank.
        refreshTray();
        rebuildTrayMenu();
        tray->show();
        app->setTrayUsed(true);
    }

    // Called before the main window's QML is loaded, so its items start with this font. Without
    // the family, Qt's default stays and the gap is logged once.
    void setUpFont() {
        const QString family = QStringLiteral("Noto Sans CJK KR");
        if (QFontDatabase::families().contains(family)) {
            QFont font(family);
            font.setPixelSize(13);
            QGuiApplication::setFont(font);
        } else {
            static std::atomic<bool> said{false};
            logOnce(said, "interface_font", "missing");
        }
    }

    // Called by the window registry to open the remote desktop. With a viewer it opens the real
    // window, otherwise a plain QML one. The handle is how the registry raises or closes it,
    // closed is how the window reports the user's closing, and null means that it could not be
    // made.
    std::shared_ptr<WindowRegistry::Handle> makeRemoteDesktop(std::function<void()> closed) {
        auto handle = std::make_shared<WindowRegistry::Handle>();
        if (auto m = model(); m && m->assistanceViewer) {
            auto viewer = m->assistanceViewer;
            // The extra displays' windows take input through their own desktop surfaces.
            if (!viewer->displayWindows.service) viewer->displayWindows.service = makeViewerWindowService(viewer);
            auto window = MacAssistanceWindowView::open(
                viewer, [this] { windows.dismissWindow(MacAssistanceWindowView::windowID); }, 1100, 740);
            if (!window) return nullptr;
            // The one strong reference held here; the handle's functions hold weak ones, so a
            // handle kept by the registry does not keep the window open.
            viewerWindow = window;
            // The desktop's input view tells the viewer of the user's closing itself.
            window->onUserClose = [closed] { closed(); };
            std::weak_ptr<MacAssistanceWindowView> weak = window;
            handle->raise = [weak] {
                if (auto w = weak.lock()) w->raise();
            };
            // Let go later: the dismissal may come from inside the window's own handlers.
            handle->close = [this, weak] {
                if (auto w = weak.lock()) w->close();
                // this is used only after the lifetime check, since the application may be gone by
                // then. The comparison matters as well: if another window was opened in the
                // meantime, viewerWindow holds that one and must be left alone.
                Platform::MainActor::post([this, weak, life = std::weak_ptr<const bool>(lifetime)] {
                    if (life.expired()) return;
                    if (viewerWindow && viewerWindow == weak.lock()) viewerWindow.reset();
                });
            };
            return handle;
        }
        QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Zorvik/Interface/qml/RemoteDesktopWindow.qml")));
        auto* window = qobject_cast<QQuickWindow*>(component.create());
        if (!window) {
            quorrelixAppLog().error("window_failed", {Platform::Log::pub("reason", component.errorString().toStdString())});
            return nullptr;
        }
        QPointer<QQuickWindow> guarded(window);
        // Every closing ends here, the user's and the handle's, because close() hides the window.
        // Deletion is deferred since this runs inside the window's own signal.
        QObject::connect(window, &QQuickWindow::visibleChanged, window, [guarded, closed](bool visible) {
            if (!visible && guarded) {
                closed();
                guarded->deleteLater();
            }
        });
        handle->raise = [guarded] {
            if (!guarded) return;
            guarded->showNormal();
            guarded->raise();
            guarded->requestActivate();
        };
        handle->close = [guarded] {
            if (guarded) guarded->close();
        };
        window->requestActivate();
        return handle;
    }
};

bool AppAdapter::needsMove() const { return app_.needsMove; }
bool AppAdapter::hasModel() const { return bool(app_.model()); }

// The one place where the state of gate, model, updater and defaults becomes what the views show.
// It may run as often as needed: each value is compared first, so an unchanged one sends no
// signal.
void AppAdapter::refresh() {
    auto model = app_.model();
    const auto chosen = mainContent(app_.needsMove, bool(model), model && model->firstSetup().active);
    // Indexed by the numeric value of mainContent()'s result, so the order must match that
    // enumeration: 0 gives "installGuide" and 3 gives "starting".
    const char* names[] = {"installGuide", "firstSetup", "agentView", "starting"};
    assign(content_, QString::fromLatin1(names[int(chosen)]), [this] {
        quorrelixAppLog().info("main_content", {Platform::Log::pub("content", content_.toStdString())});
        emit contentChanged();
    });
    const auto& u = *app_.updater;
    assign(updatesEnabled_,
           std::optional<bool>(Interface::checkForUpdatesEnabled(bool(model), u.configured.get(), u.installation.installing.get(),
                                  u.installation.deferred.get())),
           [this] {
               quorrelixAppLog().info("update_command", {Platform::Log::pub("enabled", *updatesEnabled_ ? "true" : "false")});
               emit checkForUpdatesEnabledChanged();
           });
    // Without defaults in the options the standard ones are read. A key that was never written
    // counts as setup not completed.
    auto& defaults = app_.options.defaults ? *app_.options.defaults : Platform::UserDefaults::standard();
    assign(homeSetupCompleted_, defaults.boolean(homeSetupCompletedKey).value_or(false),
           [this] { emit homeSetupCompletedChanged(); });

    // rows_ is replaced on every refresh, even when nothing visible changes, so its actions are
    // always the latest.
    if (model) rows_ = app_.agentMenuRows(model);
    else rows_ = startupMenuRows(false, std::string(), [this] { app_.quit(); });
    QVariantList list;
    for (const auto& row : rows_) {
        QVariantMap entry;
        entry["text"] = quorrelixAppQ(row.text);
        entry["enabled"] = row.enabled && row.kind != MenuRow::Kind::text;
        entry["checked"] = row.checked;
        entry["kind"] = row.kind == MenuRow::Kind::toggle ? "toggle" : row.kind == MenuRow::Kind::button ? "button" : "text";
        list.push_back(entry);
    }
    // Compares only text, enabling, check mark and kind. When these are equal the existing tray
    // entries can stay, since they find their action by index in the new rows_.
    if (list != menuRows_) {
        menuRows_ = list;
        std::string texts;
        // Joined for the log with a bar between rows, so "Open" and "Quit" become "Open|Quit".
        for (const auto& row : rows_) texts += (texts.empty() ? "" : "|") + row.text;
        quorrelixAppLog().info("menu_rows", {Platform::Log::pub("rows", texts)});
        emit menuRowsChanged();
        app_.rebuildTrayMenu();
    }
    // Outside the comparison above, because an update can become known and change the badge and
    // tooltip without changing any row.
    app_.refreshTray();
}

void AppAdapter::startIfNeeded() {
    // A task of its own on the main actor, as the indicator's start.
    Platform::MainActor::post([this, life = std::weak_ptr<const bool>(app_.lifetime)] {
        if (!life.expired()) app_.gate->startIfNeeded();
    });
}

void AppAdapter::openApplications() {
    // Turns the folder into a fully encoded file URL, so a space in the path becomes %20.
    const QString url = QUrl::fromLocalFile(QString::fromStdString(app_.options.installFolder.string())).toString(QUrl::FullyEncoded);
    try {
        Platform::Process::openURL(url.toStdString(), app_.options.urlOpener.empty() ? Platform::Process::defaultURLOpener
                                                                                     : app_.options.urlOpener);
    } catch (const std::exception& e) {
        quorrelixAppLog().error("install_folder_open_failed", {Platform::Log::pub("reason", std::string(e.what()))});
    }
}

bool AppAdapter::openWindow(const QString& id) { return app_.windows.openWindow(id.toStdString()); }
void AppAdapter::dismissWindow(const QString& id) { app_.windows.dismissWindow(id.toStdString()); }

// Called from QML once content that needs the model is on screen. Wiring without a model does
// nothing.
void AppAdapter::modelContentShown() {
    app_.wireUpdater();
    // The agent window probes on its own first show.
    if (content_ == QLatin1String("firstSetup")) app_.updater->probeForUpdate(MacUpdateAvailability::Probe::automatic);
}

void AppAdapter::triggerMenuRow(int index) {
    // The index comes from QML or a tray entry and may belong to an older, longer list.
    if (index < 0 || size_t(index) >= rows_.size()) return;
    // The row's action may rebuild the rows: run a copy.
    auto action = rows_[size_t(index)].action;
    // Enabling is checked here again, as the row may have been disabled after it was drawn.
    if (action && rows_[size_t(index)].enabled) action();
}

// Builds everything the window needs before the window itself, and throws when the window cannot
// be made. The Impl is then destroyed with its unique_ptr and the caller gets no half-built
// application.
std::unique_ptr<QuorrelixApp> QuorrelixApp::make(Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    auto& i = *impl;
    setSettingsURLOpener(i.options.urlOpener);
    i.needsMove = bundleNeedsMove(i.options.bundlePath.string());
    // The gate first (its model made at once unless the application must move), the updater second.
    i.gate = Gate::build(i.needsMove, i.options.createModel);
    // A given updater is shared with the caller; otherwise the application makes its own.
    i.updater = i.options.updater ? i.options.updater : std::make_shared<MacUpdater>();

    i.setUpFont();
    // hicolor is only the base theme that others fall back on, so it is treated like having no
    // theme.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor")) QIcon::setThemeName(QStringLiteral("Adwaita"));
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    i.engine = &interfaceEngine();
    i.agent = std::make_unique<AgentModelAdapter>();
    i.updaterAdapter = std::make_unique<UpdaterAdapter>(i.updater);
    i.app = std::make_unique<AppAdapter>(i);
    i.approval = std::make_unique<ApprovalAdapter>();
    GlassSource::shared().setDefaults(i.options.defaults);
    AgentViewAdapter::Context viewContext;
    viewContext.updater = i.updater;
    viewContext.defaults = i.options.defaults;
    viewContext.windows = &i.windows;
    viewContext.machineInfo = i.options.machineInfo;
    viewContext.urlOpener = i.options.urlOpener;
    viewContext.notices = i.options.notices;
    viewContext.locale = i.options.locale;
    i.agentView = std::make_unique<AgentViewAdapter>(std::move(viewContext));

    Impl* raw = impl.get();
    // The adapters take the new model before app->refresh() runs, because that call may announce
    // new content and the views then read the adapters at once.
    auto refresh = [raw] {
        raw->agent->attach(raw->model());
        raw->approval->attach(raw->model());
        raw->agentView->attach(raw->model());
        raw->attachSupportViews();
        raw->attachSetupViews();
        raw->app->refresh();
    };
    i.observations.push_back(i.gate->changes.observe(refresh));
    i.observations.push_back(i.updater->changes.observe([raw] { raw->app->refresh(); }));
    // A model made inside Gate::build() existed before the observers above, so no change will
    // announce it and it is attached by hand.
    i.agent->attach(i.model());
    i.approval->attach(i.model());
    i.agentView->attach(i.model());
    // The request may come while only the tray is visible.
    QObject::connect(i.approval.get(), &ApprovalAdapter::presentedChanged, i.approval.get(), [raw] {
        if (raw->approval->presented()) raw->raiseMainWindow();
    });
    // The same case for the menu and content: the observer below covers only models that appear
    // after this point.
    if (auto m = i.model()) i.observations.push_back(m->changes.observe([raw] { raw->app->refresh(); }));
    i.observations.push_back(i.gate->changes.observe([raw] {
        // A model made later is watched too.
        if (auto m = raw->model()) raw->observations.push_back(m->changes.observe([raw] { raw->app->refresh(); }));
    }));
    // Before setUpTray(), so that the tray menu is built from real rows.
    i.app->refresh();
    i.setUpTray();
    // The application coming to the front probes for an update (at most hourly).
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, i.app.get(), [raw](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) raw->updater->probeForUpdate(MacUpdateAvailability::Probe::automatic);
    });

    // Registered before the QML is loaded, so the window can be opened as soon as a view asks for
    // it.
    i.windows.registerScene(MacAssistanceWindowView::windowID,
                            [raw](std::function<void()> closed) { return raw->makeRemoteDesktop(std::move(closed)); });

    QQmlComponent component(i.engine, QUrl(QStringLiteral("qrc:/Zorvik/Interface/qml/MainWindow.qml")));
    if (!component.isReady()) {
        quorrelixAppLog().error("main_window_failed", {Platform::Log::pub("reason", component.errorString().toStdString())});
        throw Platform::Error("the main window cannot be made: " + component.errorString().toStdString());
    }
    // Initial properties are set before the bindings are first evaluated, so the QML never sees
    // these five as null.
    QObject* made = component.createWithInitialProperties(
        {{"app", QVariant::fromValue<QObject*>(i.app.get())},
         {"agent", QVariant::fromValue<QObject*>(i.agent.get())},
         {"updater", QVariant::fromValue<QObject*>(i.updaterAdapter.get())},
         {"approval", QVariant::fromValue<QObject*>(i.approval.get())},
         {"agentView", QVariant::fromValue<QObject*>(i.agentView.get())}});
    i.mainWindow = qobject_cast<QQuickWindow*>(made);
    if (!i.mainWindow) {
        // The root may exist and still not be a window, in which case it belongs to nobody and is
        // deleted here; deleting null is harmless.
        delete made;
        quorrelixAppLog().error("main_window_failed", {Platform::Log::pub("reason", component.errorString().toStdString())});
        throw Platform::Error("the main window cannot be made: " + component.errorString().toStdString());
    }
    i.agentView->setWindow(i.mainWindow);
    // Two cases meet here. With a model from the start, this call makes the views and sets the
    // property itself. If they were made earlier, the call returns at once and the next line hands
    // them to the window.
    i.attachSupportViews();
    if (i.supportViews) i.mainWindow->setProperty("details", QVariant::fromValue<QObject*>(i.supportViews.get()));
    i.attachSetupViews();
    if (i.setupViews) i.mainWindow->setProperty("setup", QVariant::fromValue<QObject*>(i.setupViews.get()));
    // The handler must disconnect itself, but the connection is known only after connect()
    // returns, so both share it through this pointer. frameSwapped may come from the render
    // thread; the window as context brings the handler to the window's own thread.
    auto firstFrame = std::make_shared<QMetaObject::Connection>();
    *firstFrame = QObject::connect(i.mainWindow, &QQuickWindow::frameSwapped, i.mainWindow, [raw, firstFrame] {
        QObject::disconnect(*firstFrame);
        raw->modelAtFirstFrame = bool(raw->model());
        if (raw->options.screenshot) {
            // The picture is taken one second after the first frame rather than at it, and the
            // timer is dropped if the window goes first.
            QTimer::singleShot(1000, raw->mainWindow, [raw] {
                const QImage image = raw->mainWindow->grabWindow();
                if (!image.save(QString::fromStdString(raw->options.screenshot->string())))
                    quorrelixAppLog().error("screenshot_failed", {Platform::Log::pub("file", raw->options.screenshot->string())});
            });
        }
    });
    // The function tells the update dialogs whether the window is already showing a question of
    // its own, an approval or a revoke.
    if (i.options.updateDialogs)
        i.options.updateDialogs->setMainWindow(i.mainWindow, [raw] { return raw->approval->presented() || raw->app->confirmingRevoke(); });
    // Given in seconds: 2.5 becomes 2500 milliseconds, and parts of a millisecond are cut off.
    if (i.options.quitAfter)
        QTimer::singleShot(int(*i.options.quitAfter * 1000), i.mainWindow, [raw] { raw->quit(); });
    return std::unique_ptr<QuorrelixApp>(new QuorrelixApp(std::move(impl)));
}

QuorrelixApp::QuorrelixApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order is the point. Observers and the menu's hook go first, so nothing calls into objects
// being taken down. The tray item goes before the menu it points to but does not own. The window
// is deleted before the adapters, because its bindings read them; the remaining adapters go with
// the Impl.
QuorrelixApp::~QuorrelixApp() {
    impl_->observations.clear();
    if (impl_->agentMenu) impl_->agentMenu->onChange = nullptr;
    impl_->viewerWindow.reset();
    if (impl_->tray) impl_->tray->hide();
    impl_->tray.reset();
    impl_->trayMenu.reset();
    delete impl_->mainWindow.data();
    impl_->agentView.reset();
    impl_->supportViews.reset();
    impl_->setupViews.reset();
}

QuorrelixApp::Gate& QuorrelixApp::startup() { return *impl_->gate; }
MacUpdater& QuorrelixApp::updater() { return *impl_->updater; }
WindowRegistry& QuorrelixApp::windows() { return impl_->windows; }

// Blocks in the event loop until quit(). The result is 0 either way, and without an application it
// returns at once.
int QuorrelixApp::run() {
    auto* application = Platform::UI::Application::current();
    if (!application) return 0;
    application->exec();
    return 0;
}

void QuorrelixApp::quit() { impl_->quit(); }
QQuickWindow* QuorrelixApp::mainWindow() const { return impl_->mainWindow.data(); }
QSystemTrayIcon* QuorrelixApp::trayIcon() const { return impl_->tray.get(); }
QMenu* QuorrelixApp::trayMenu() const { return impl_->trayMenu.get(); }
// The picture last given to the tray item; a null image when there is no tray.
QImage QuorrelixApp::trayIconImage() const { return impl_->trayImage; }
bool QuorrelixApp::trayUsed() const { return bool(impl_->tray); }
// Empty until the first frame was drawn, then whether the model already existed at that moment.
std::optional<bool> QuorrelixApp::modelAtFirstFrame() const { return impl_->modelAtFirstFrame; }
int QuorrelixApp::updaterWirings() const { return impl_->wirings; }
AgentPage QuorrelixApp::agentPage() const { return impl_->agentView->currentPage(); }
AgentViewCalls QuorrelixApp::agentViewCalls() const { return impl_->agentView->calls(); }
// The same condition that make() gives to the update dialogs; the two should be changed together.
bool QuorrelixApp::mainWindowHasDialog() const { return impl_->approval->presented() || impl_->app->confirmingRevoke(); }

} // namespace Kaldrevian::Interface

#include "QuorrelixApp.moc"
