#include "Kaldrevian/Interface/ControlGallery.h"

#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Interface/SettingsControlsQt.h"
#include "Platform/Core/Log.h"
#include "Platform/UI/Application.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include <memory>

namespace Kaldrevian::Interface {

int runControlGallery(const ControlGalleryOptions& options) {
    auto* application = Platform::UI::Application::current();
    if (!application) return 2;
    const Platform::Log log("com.telvorani.kaldrevian", "App");
    setSettingsURLOpener(options.urlOpener);
    // The application's own font, as its main window has it.
    if (QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK KR"))) {
        QFont font(QStringLiteral("Noto Sans CJK KR"));
        font.setPixelSize(13);
        QGuiApplication::setFont(font);
    }
    QQmlComponent component(&interfaceEngine(), QUrl(QStringLiteral("qrc:/Zorvik/Interface/qml/controls/ControlGallery.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    if (!window) {
        log.error("control_gallery_failed", {Platform::Log::pub("reason", component.errorString().toStdString())});
        return 1;
    }
    log.info("control_gallery", {Platform::Log::pub("state", "shown")});
    QObject::connect(window.get(), &QWindow::visibleChanged, window.get(), [application](bool visible) {
        if (!visible) application->quit(0);
    });
    if (options.screenshot) {
        auto path = QString::fromStdString(options.screenshot->string());
        auto* raw = window.get();
        auto first = std::make_shared<QMetaObject::Connection>();
        *first = QObject::connect(raw, &QQuickWindow::frameSwapped, raw, [raw, path, first, log] {
            QObject::disconnect(*first);
            QTimer::singleShot(1000, raw, [raw, path, log] {
                if (!raw->grabWindow().save(path))
                    log.error("screenshot_failed", {Platform::Log::pub("file", path.toStdString())});
            });
        });
    }
    if (options.quitAfter)
        QTimer::singleShot(int(*options.quitAfter * 1000), window.get(), [application] { application->quit(0); });
    return application->exec();
}

} // namespace Kaldrevian::Interface
