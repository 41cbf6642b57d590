/*
 * Shows update dialogs as QML windows: one window reused for the found, downloading, up-to-date
 * and error states, and a separate attention window built anew for each message. The show methods
 * of the reused window create it if needed and then set the adapter's state, whose change signal
 * tells QML to read it again. Answers come back through the adapter's invokable methods to the
 * stored reply. The main window, once set, serves as transient parent.
 */
#include "Kaldrevian/Interface/UpdateDialogs.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Interface/Texts.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"

#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QString>

namespace Kaldrevian::Interface {

namespace {

const Platform::Log& updateDialogsLog() {
    static const Platform::Log l("com.telvorani.kaldrevian", "UpdateDialogs");
    return l;
}

QString updateDialogsQ(const std::string& s) { return QString::fromStdString(s); }

} // namespace

// The dialog's state as its QML reads it.
class UpdateDialogAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool visible READ visible NOTIFY changed)
    Q_PROPERTY(QString mode READ mode NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    Q_PROPERTY(bool installable READ installable NOTIFY changed)

public:
    bool visible() const { return visible_; }
    QString mode() const { return mode_; }
    QString message() const { return message_; }
    QString detail() const { return detail_; }
    bool installable() const { return installable_; }

    void show(QString mode, QString message, QString detail = {}, bool installable = true) {
        visible_ = true;
        mode_ = std::move(mode);
        message_ = std::move(message);
        detail_ = std::move(detail);
        installable_ = installable;
        // Reads the member because the parameter has been moved from by now.
        updateDialogsLog().info("update_dialog", {Platform::Log::pub("mode", mode_.toStdString())});
        emit changed();
    }
    void hide() {
        if (!visible_) return;
        visible_ = false;
        emit changed();
    }
    // Answers the found dialog once; hides any other.
    Q_INVOKABLE void install() { answer(true); }
    Q_INVOKABLE void later() { answer(false); }

    // Set by showUpdateFound; empty means an answer only hides the dialog.
    std::function<void(bool)> reply;

signals:
    void changed();

private:
    void answer(bool yes) {
        if (mode_ == QLatin1String("downloading")) return; // closing it does not stop the download
        // The reply is taken out and cleared before it runs, so a second click finds nothing to
        // call. Hiding also comes first: a reply that calls showDownloading leaves the dialog
        // visible, while hiding afterwards would close it again.
        auto r = std::move(reply);
        reply = nullptr;
        hide();
        if (r) r(yes);
    }
    bool visible_ = false, installable_ = true;
    QString mode_, message_, detail_;
};

struct UpdateDialogs::Impl {
    UpdateDialogAdapter adapter;
    // These pointers turn null when their window is destroyed, so ensureUpdateWindow then builds a
    // new one.
    QPointer<QQuickWindow> updateWindow;
    QPointer<QQuickWindow> attentionWindow;
    QPointer<QQuickWindow> mainWindow;
    std::function<bool()> mainHasDialog;

    // Returns null, after logging the reason, when the QML gives no window. The window outlives
    // the local component, and the destructor or the next showAttention deletes it.
    QQuickWindow* create(const char* file, const QVariantMap& properties) {
        QQmlComponent component(&interfaceEngine(), QUrl(QString("qrc:/Zorvik/Interface/qml/") + file));
        auto* window = qobject_cast<QQuickWindow*>(component.createWithInitialProperties(properties));
        if (!window) updateDialogsLog().error("update_dialog_failed", {Platform::Log::pub("reason", component.errorString().toStdString())});
        return window;
    }
    void ensureUpdateWindow() {
        if (updateWindow) return;
        updateWindow = create("UpdateDialog.qml", {{"dialog", QVariant::fromValue<QObject*>(&adapter)}});
        // Without a main window yet, the parent is left unset and setMainWindow sets it later.
        if (updateWindow && mainWindow) updateWindow->setTransientParent(mainWindow);
    }
    void raise() {
        if (!updateWindow) return;
        updateWindow->raise();
        updateWindow->requestActivate();
    }
};

UpdateDialogs::UpdateDialogs() : impl_(std::make_unique<Impl>()) {}

UpdateDialogs::~UpdateDialogs() {
    // The windows go first, while the adapter that the update window was given still exists; it is
    // destroyed with impl_ after this body.
    delete impl_->updateWindow.data();
    delete impl_->attentionWindow.data();
}

std::shared_ptr<UpdateDialogs> UpdateDialogs::make() { return std::shared_ptr<UpdateDialogs>(new UpdateDialogs()); }

void UpdateDialogs::setMainWindow(QQuickWindow* window, std::function<bool()> hasDialogOpen) {
    impl_->mainWindow = window;
    impl_->mainHasDialog = std::move(hasDialogOpen);
    if (impl_->updateWindow) impl_->updateWindow->setTransientParent(window);
}

void UpdateDialogs::showAttention(const std::string& message) {
    // At most one attention window exists: a new message replaces the previous window.
    delete impl_->attentionWindow.data();
    impl_->attentionWindow = impl_->create("UpdateAttentionDialog.qml", {{"message", updateDialogsQ(message)}});
    auto* window = impl_->attentionWindow.data();
    if (!window) return;
    // Modal only over a visible main window with no dialog of its own and no update dialog
    // showing; an unset callback counts as no dialog. With the found dialog open, for example, the
    // message gets a non-modal window without a parent.
    const bool mainFree = impl_->mainWindow && impl_->mainWindow->isVisible() && !(impl_->mainHasDialog && impl_->mainHasDialog()) &&
                          !updateDialogVisible();
    if (mainFree) {
        window->setTransientParent(impl_->mainWindow);
        window->setModality(Qt::WindowModal);
    } else {
        window->setModality(Qt::NonModal);
    }
    updateDialogsLog().info("update_attention_shown", {Platform::Log::pub("modal", mainFree ? "main_window" : "own_window")});
    // Parent and modality are set before this, since Qt does not apply a modality change to a
    // window already shown.
    window->show();
    window->raise();
    window->requestActivate();
}

void UpdateDialogs::showUpdateFound(const UpdateItem& item, bool installableHere, std::function<void(bool)> reply) {
    impl_->ensureUpdateWindow();
    // Stored before the dialog is shown, so an answer finds it; it replaces any earlier reply
    // without calling it.
    impl_->adapter.reply = std::move(reply);
    // With display version "2.1" and version "210", the untranslated pattern gives "2.1 (210) 버전을
    // 설치할까요?".
    const QString message = updateDialogsQ(formatLocalized("%@ (%@) 버전을 설치할까요?", {item.displayVersion, item.version}));
    const QString detail = installableHere
                               ? QString()
                               : updateDialogsQ(Platform::localized("이 설치 폴더는 관리자 소유예요. 터미널에서 sudo zorvik update install 로 설치하세요."));
    impl_->adapter.show(QStringLiteral("found"), message, detail, installableHere);
    impl_->raise();
}

void UpdateDialogs::showDownloading() {
    impl_->ensureUpdateWindow();
    // The default arguments clear the detail and set installable back to true after a found
    // dialog. The window is not raised here, unlike in the other states.
    impl_->adapter.show(QStringLiteral("downloading"), updateDialogsQ(Platform::localized("업데이트를 내려받고 있어요…")));
}

void UpdateDialogs::showUpToDate() {
    impl_->ensureUpdateWindow();
    impl_->adapter.show(QStringLiteral("upToDate"), updateDialogsQ(Platform::localized("최신 버전을 사용하고 있어요.")));
    impl_->raise();
}

void UpdateDialogs::showError(const std::string& text) {
    impl_->ensureUpdateWindow();
    // The text is shown as given, so the caller passes it already localized.
    impl_->adapter.show(QStringLiteral("error"), updateDialogsQ(text));
    impl_->raise();
}

// Goes straight to hide, so it also closes the downloading state, which answer refuses to close,
// and calls no reply.
void UpdateDialogs::dismiss() { impl_->adapter.hide(); }

QQuickWindow* UpdateDialogs::updateWindow() const { return impl_->updateWindow.data(); }
QQuickWindow* UpdateDialogs::attentionWindow() const { return impl_->attentionWindow.data(); }
bool UpdateDialogs::updateDialogVisible() const { return impl_->adapter.visible(); }

} // namespace Kaldrevian::Interface

#include "UpdateDialogs.moc"
