/*
 * Shows the settings model in a fixed-size QML window and brings the ways it can close to one
 * ending. QuickUnlockBridge lends the model to QML as properties and calls, while Impl owns the
 * bridge and the view and shares the model. show() prepares the model, loads the QML with the
 * bridge as its "sheet" property, then connects two closing paths, the model's dismiss hook and
 * the window being hidden, which both end in Impl::finish(). Those callbacks hold a raw Impl
 * pointer, so ~Impl cuts them off first.
 */
#include "Kaldrevian/Interface/QuickUnlock/QuickUnlockSheet.h"
#include "Kaldrevian/Recovery/QuickUnlockSettings.h"
#include "Platform/Core/Log.h"

#include <QIcon>
#include <QObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <QTimer>

#include <cstring>

namespace Kaldrevian::Interface {

// The model as the sheet's QML sees it.
class QuickUnlockBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString macName READ macName CONSTANT)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(bool automatic READ automatic WRITE setAutomatic NOTIFY changed)
    Q_PROPERTY(bool saved READ saved NOTIFY changed)
    Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString placeholder READ placeholder NOTIFY changed)
    Q_PROPERTY(QString saveTitle READ saveTitle CONSTANT)

public:
    explicit QuickUnlockBridge(std::shared_ptr<QuickUnlockSettings> model) : model_(std::move(model)) {
        // One signal serves every property that can change, so any model change makes QML read all
        // of them again.
        observation_ = model_->changes.observe([this] { emit changed(); });
    }
    QString macName() const { return QString::fromStdString(model_->macName); }
    QString password() const { return QString::fromStdString(model_->password.get()); }
    // Writes only a text that differs, so the field and the model cannot keep answering each
    // other's updates. The UTF-8 buffer is zeroed with explicit_bzero because a plain memset just
    // before the free may be optimised away.
    void setPassword(const QString& text) {
        QByteArray utf8 = text.toUtf8();
        if (model_->password.get() != std::string_view(utf8.constData(), std::size_t(utf8.size())))
            model_->password = std::string(utf8.constData(), std::size_t(utf8.size()));
        ::explicit_bzero(utf8.data(), std::size_t(utf8.size()));
    }
    bool automatic() const { return model_->automatic.get(); }
    void setAutomatic(bool on) {
        if (on != model_->automatic.get()) model_->automatic = on;
    }
    bool saved() const { return model_->saved.get(); }
    bool submitting() const { return model_->submitting.get(); }
    bool canSave() const { return model_->canSave(); }
    QString message() const { return QString::fromStdString(model_->message.get().value_or("")); }
    QString placeholder() const { return QString::fromStdString(model_->passwordPlaceholder()); }
    QString saveTitle() const { return QString::fromStdString(model_->saveTitle()); }

    Q_INVOKABLE void save() { model_->save(); }
    Q_INVOKABLE void deletePassword() { model_->deletePassword(); }
    Q_INVOKABLE void cancel() { model_->cancel(); }

signals:
    void changed();

private:
    std::shared_ptr<QuickUnlockSettings> model_;
    // The callback behind this handle captures the bridge. Declared after model_, it is released
    // first.
    std::shared_ptr<void> observation_;
};

struct QuickUnlockSheet::Impl {
    std::shared_ptr<QuickUnlockSettings> model;
    std::unique_ptr<QuickUnlockBridge> bridge;
    std::unique_ptr<QQuickView> view;
    QuickUnlockSheet* owner = nullptr;
    bool gone = false;
    // Disconnecting comes first so that a hide during the view's destruction cannot reach the
    // visibleChanged handler. The view goes before the bridge its bindings read, and dismiss is
    // cleared because the shared model may outlive the sheet.
    ~Impl() {
        if (view) {
            QObject::disconnect(view.get(), nullptr, nullptr, nullptr);
            view.reset();
        }
        if (model) model->dismiss = nullptr;
    }
    // gone is set before hide(), since hiding emits visibleChanged and that handler must find the
    // flag and return. onClosed runs last, when isOpen() is already false.
    void finish() {
        if (gone) return;
        gone = true;
        if (view) view->hide();
        if (owner && owner->onClosed) owner->onClosed();
    }
};

std::unique_ptr<QuickUnlockSheet> QuickUnlockSheet::show(std::shared_ptr<QuickUnlockSettings> model) {
    // The "key" symbol is the desktop theme's; without a desktop theme, Adwaita's.
    if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QStringLiteral("hicolor"))
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    auto impl = std::make_unique<Impl>();
    impl->model = model;
    // Runs before the QML exists, so the first bindings already read the prepared state.
    model->onAppear();
    impl->bridge = std::make_unique<QuickUnlockBridge>(model);
    impl->view = std::make_unique<QQuickView>();
    impl->view->setTitle(QStringLiteral("Mac 잠금 해제"));
    impl->view->setResizeMode(QQuickView::SizeRootObjectToView);
    // Must come before setSource(), which creates the root object.
    impl->view->setInitialProperties({{"sheet", QVariant::fromValue(static_cast<QObject*>(impl->bridge.get()))}});
    impl->view->setSource(QUrl(QStringLiteral("qrc:/zorvik/QuickUnlockSheet.qml")));
    if (impl->view->status() != QQuickView::Ready || !impl->view->rootObject()) {
        QString errors;
        for (const auto& e : impl->view->errors()) errors += e.toString() + "; ";
        Platform::Log("com.telvorani.kaldrevian", "Interface")
            .error("quick_unlock_sheet_failed", {Platform::Log::pub("reason", errors.toStdString())});
        return nullptr;
    }
    impl->view->setMinimumSize(QSize(440, 360));
    impl->view->setMaximumSize(QSize(440, 360));
    impl->view->resize(440, 360);
    auto* raw = impl.get();
    // A successful save or a cancel closes the sheet; after the click that asked for it.
    model->dismiss = [raw] { QTimer::singleShot(0, raw->view.get(), [raw] { raw->finish(); }); };
    // Closing the window is a cancel.
    QObject::connect(raw->view.get(), &QWindow::visibleChanged, raw->view.get(), [raw](bool visible) {
        if (visible || raw->gone) return;
        if (!raw->model->closed) raw->model->cancel();
        raw->finish();
    });
    std::unique_ptr<QuickUnlockSheet> sheet(new QuickUnlockSheet(std::move(impl)));
    raw->owner = sheet.get();
    raw->view->show();
    raw->view->requestActivate();
    return sheet;
}

QuickUnlockSheet::QuickUnlockSheet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuickUnlockSheet::~QuickUnlockSheet() = default;

const std::shared_ptr<QuickUnlockSettings>& QuickUnlockSheet::model() const { return impl_->model; }
bool QuickUnlockSheet::isOpen() const { return !impl_->gone; }
// Closing only hides the view, so this pointer stays valid until the sheet itself is destroyed.
QQuickWindow* QuickUnlockSheet::window() const { return impl_->view.get(); }

void QuickUnlockSheet::activate() {
    impl_->view->raise();
    impl_->view->requestActivate();
}

} // namespace Kaldrevian::Interface

#include "QuickUnlockSheet.moc"
