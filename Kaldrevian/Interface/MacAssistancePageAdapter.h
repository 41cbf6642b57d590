#pragma once
// The host page's view model for QML (one per placement) over its Qt-free
// page model, and the thumbnail tile of the account's computers. Qt header:
// included by the folder's view code only.
#include "Kaldrevian/Interface/MacAssistancePageModel.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QQuickWindow;

namespace Kaldrevian {
struct ScreenThumbnail;
class QuickUnlockSettings;
} // namespace Kaldrevian

namespace Kaldrevian::Interface {

class QuickUnlockSheet;

class MacAssistancePageAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap state READ state NOTIFY stateChanged)
    // The lists change on their own signals, so that their rows are rebuilt only when they change.
    Q_PROPERTY(QVariantList macs READ macs NOTIFY macsChanged)
    Q_PROPERTY(QVariantList codeMacs READ codeMacs NOTIFY codeMacsChanged)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
public:
    MacAssistancePageAdapter();
    ~MacAssistancePageAdapter() override;
    void attach(const std::shared_ptr<AgentModel>& model, MacAssistancePageModel::Content content,
                std::function<void()> openAccount);
    // The main window, whose being on screen (shown, not minimized) is the scene phase.
    void setWindow(QQuickWindow* window);
    const std::shared_ptr<MacAssistancePageModel>& page() const { return page_; }
    QVariantMap state() const { return state_; }
    QVariantList macs() const { return macs_; }
    QVariantList codeMacs() const { return codeMacs_; }
    QVariantList devices() const { return devices_; }
    // The thumbnail the viewer holds for the device, if any.
    const ScreenThumbnail* thumbnail(const std::string& id) const;
    // The open quick-unlock sheet, if any.
    QuickUnlockSheet* quickUnlockSheet() const { return sheet_.get(); }
    // The sheet's settings for a computer; when empty, over the standard stores.
    std::function<std::shared_ptr<QuickUnlockSettings>(const std::string& id, const std::string& name)> makeQuickUnlock;

    // {label, online} of the device's connection state now.
    Q_INVOKABLE QVariantMap presence(const QString& id) const;
    Q_INVOKABLE void setCode(const QString& code);
    Q_INVOKABLE void connectCode();
    Q_INVOKABLE void connectCodeMac(const QString& id);
    Q_INVOKABLE void forgetCodeMac(const QString& id);
    Q_INVOKABLE bool copyInvitation();
    Q_INVOKABLE void startCodeConnection();
    Q_INVOKABLE void stopCodeConnection();
    Q_INVOKABLE void untrustDevice(const QString& id);
    Q_INVOKABLE void connectMac(const QString& id);
    Q_INVOKABLE void setCurtain(const QString& id, bool enabled);
    Q_INVOKABLE void openQuickUnlock(const QString& id);
    Q_INVOKABLE void forgetMac(const QString& id);
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void closeNotice();

signals:
    void stateChanged();
    void macsChanged();
    void codeMacsChanged();
    void devicesChanged();
    void thumbnailsChanged();

private:
    void update();
    void followSheet();
    std::shared_ptr<MacAssistancePageModel> page_;
    std::vector<std::shared_ptr<void>> observations_;
    QPointer<QQuickWindow> window_;
    QMetaObject::Connection windowVisibility_;
    QVariantMap state_;
    QVariantList macs_, codeMacs_, devices_;
    std::unique_ptr<QuickUnlockSheet> sheet_;
    std::optional<std::string> sheetFor_;
    bool updating_ = false;
};

// The small picture of a computer's screen: its thumbnail scaled to fill and
// cropped, or the desktop's computer icon, on the button colour inside a
// rounded clip.
class ConnectionThumbnailItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QObject* page READ page WRITE setPage NOTIFY sourceChanged)
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY sourceChanged)
public:
    explicit ConnectionThumbnailItem(QQuickItem* parent = nullptr);
    QObject* page() const { return page_; }
    void setPage(QObject* page);
    QString deviceId() const { return deviceId_; }
    void setDeviceId(const QString& id);
    void paint(QPainter* painter) override;
    // How many times a thumbnail was converted to a Qt image.
    int conversions() const { return conversions_; }

signals:
    void sourceChanged();

private:
    QPointer<MacAssistancePageAdapter> page_;
    QMetaObject::Connection thumbnails_;
    QString deviceId_;
    QImage image_;
    std::optional<double> convertedAt_;
    int conversions_ = 0;
};

} // namespace Kaldrevian::Interface
