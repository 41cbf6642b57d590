// The model's headers come before Qt's, whose "signals" macro they would meet.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Kaldrevian/Interface/HostConnectionStatus.h"
#include "Kaldrevian/Interface/Texts.h"
#include "Kaldrevian/Recovery/QuickUnlockSettings.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Localization.h"

#include "Kaldrevian/Interface/MacAssistancePageAdapter.h"
#include "Kaldrevian/Interface/QuickUnlock/QuickUnlockSheet.h"

#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QQuickWindow>
#include <QTimer>
#include <QVariantList>

#include <algorithm>
#include <chrono>

namespace Kaldrevian::Interface {

namespace {

QString macAssistancePageAdapterQ(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }
using Platform::localized;

// A macOS scene stays active while its window is on screen, key or not, and leaves only when the window is hidden
// or minimized: keyboard focus is not the phase, or an unfocused window would never follow the live directory
// and its refresh button would do nothing.
bool sceneActiveOf(const QWindow& window) {
    const auto v = window.visibility();
    return v != QWindow::Hidden && v != QWindow::Minimized;
}

} // namespace

MacAssistancePageAdapter::MacAssistancePageAdapter() = default;

// The visibility handler and the observers capture `this`. They are cut here because QObject drops
// its own connections only after this class's members are gone.
MacAssistancePageAdapter::~MacAssistancePageAdapter() {
    QObject::disconnect(windowVisibility_);
    observations_.clear();
    sheet_.reset();
}

// Binds the adapter to a model, or with null detaches it and publishes an empty state. When the
// model is already attached the call changes nothing, and the content and openAccount passed with
// it are ignored.
void MacAssistancePageAdapter::attach(const std::shared_ptr<AgentModel>& model, MacAssistancePageModel::Content content,
                                      std::function<void()> openAccount) {
    if (page_ && page_->model() == model) return;
    // The old observers and sheet belong to the old page, so they go before it is replaced.
    observations_.clear();
    sheet_.reset();
    sheetFor_.reset();
    page_ = model ? MacAssistancePageModel::make(model, content, std::move(openAccount)) : nullptr;
    if (page_) {
        // One handler serves all sources: whichever changes, the whole state is rebuilt, and
        // update() works out what differs. Parts that are absent at this moment are skipped.
        auto follow = [this] { update(); };
        observations_.push_back(page_->changes.observe(follow));
        observations_.push_back(model->changes.observe(follow));
        if (auto a = page_->account()) observations_.push_back(a->changes.observe(follow));
        if (auto h = page_->host()) observations_.push_back(h->changes.observe(follow));
        if (auto v = page_->viewer()) {
            observations_.push_back(v->changes.observe(follow));
            if (v->transport) observations_.push_back(v->transport->changes.observe(follow));
        }
        if (auto a = page_->hostAccess()) observations_.push_back(a->changes.observe(follow));
        if (auto a = page_->access()) observations_.push_back(a->changes.observe(follow));
        // attach() and setWindow() may come in either order; whichever is second passes the
        // window's phase to the page.
        if (window_) page_->setSceneActive(sceneActiveOf(*window_));
    }
    update();
}

// Replaces the followed window. With null the old connection is cut and the page keeps the phase
// it was last given.
void MacAssistancePageAdapter::setWindow(QQuickWindow* window) {
    QObject::disconnect(windowVisibility_);
    window_ = window;
    if (!window) return;
    windowVisibility_ = QObject::connect(window, &QWindow::visibilityChanged, this, [this] {
        if (page_ && window_) page_->setSceneActive(sceneActiveOf(*window_));
    });
    if (page_) page_->setSceneActive(sceneActiveOf(*window));
}

// Returns a pointer into the viewer's own map, or null without a page, a viewer or an entry. It is
// meant for use at once, as paint() does, since a change to the map can invalidate it.
const ScreenThumbnail* MacAssistancePageAdapter::thumbnail(const std::string& id) const {
    auto v = page_ ? page_->viewer() : nullptr;
    if (!v) return nullptr;
    const auto& all = v->thumbnails.get();
    const auto found = all.find(id);
    return found == all.end() ? nullptr : &found->second;
}

// Worked out at the time of the call, because presence depends on the clock; it isn't part of the
// state map. No account or an id not in the list gives "unknown" and offline.
QVariantMap MacAssistancePageAdapter::presence(const QString& id) const {
    auto a = page_ ? page_->account() : nullptr;
    if (!a) return {{"label", macAssistancePageAdapterQ(label(HostConnectionStatus::unknown))}, {"online", false}};
    for (const auto& d : a->devices.get())
        if (d.id == s(id)) {
            const auto status = a->presence(d, std::chrono::system_clock::now());
            return {{"label", macAssistancePageAdapterQ(label(status))}, {"online", status == HostConnectionStatus::online}};
        }
    return {{"label", macAssistancePageAdapterQ(label(HostConnectionStatus::unknown))}, {"online", false}};
}

// Rebuilds the state map and the three lists from the page, stores them, brings the sheet in line
// and then signals what changed. Without a page all of them become empty.
void MacAssistancePageAdapter::update() {
    // Page writes made while building the state come back here once.
    if (updating_) return;
    updating_ = true;
    QVariantMap m;
    QVariantList macs, codeMacs, devices;
    if (page_) {
        auto& p = *page_;
        auto model = p.model();
        auto account = p.account();
        auto host = p.host();
        auto viewer = p.viewer();
        m["content"] = p.content() == MacAssistancePageModel::Content::hosting ? "hosting" : "connections";
        m["signedIn"] = account && account->isSignedIn();
        const auto& notice = viewer ? viewer->connectionNotice.get() : std::nullopt;
        // The notice is held back while the viewer is presented.
        m["showsNotice"] = notice.has_value() && !(viewer && viewer->presented.get());
        m["notice"] = macAssistancePageAdapterQ(notice.value_or(""));
        // The account's computers.
        const auto& pending = p.curtainPending.get();
        const auto& messages = p.actionMessage.get();
        for (const auto& d : p.macs()) {
            const auto message = messages.find(d.id);
            macs.push_back(QVariantMap{{"id", macAssistancePageAdapterQ(d.id)},
                                       {"name", macAssistancePageAdapterQ(d.name)},
                                       {"isMac", d.platform == macPlatform},
                                       {"pending", pending && *pending == d.id},
                                       {"message", message == messages.end() ? QString() : macAssistancePageAdapterQ(message->second)}});
        }
        m["macCount"] = macs.size();
        const bool checking = account && (account->checkingDevices.get() || account->checkingDirectory.get());
        const bool checked = account && account->devicesCheckedAt.get().has_value();
        const bool hasNotice = account && account->notice.get().has_value();
        // Loading and empty exclude each other. With no computers, a list not yet checked and
        // without a notice counts as loading; once checked and idle it counts as empty. An idle
        // list with a notice is neither, so the notice stands alone. With no account nothing has
        // been checked, which also gives loading.
        m["listLoading"] = macs.isEmpty() && (checking || (!checked && !hasNotice));
        m["listEmpty"] = macs.isEmpty() && !checking && checked && !hasNotice;
        m["accountNotice"] = hasNotice ? macAssistancePageAdapterQ(localized(*account->notice.get())) : QString();
        m["refreshEnabled"] = !checking;
        m["curtainBusy"] = pending.has_value();
        m["canConnectMac"] = p.canConnectMac();
        // Code sections.
        if (auto access = p.access())
            for (const auto& mac : access->macs.get()) codeMacs.push_back(QVariantMap{{"id", macAssistancePageAdapterQ(mac.id())}, {"name", macAssistancePageAdapterQ(mac.name)}});
        m["codeMacCount"] = codeMacs.size();
        m["canConnectCodeMac"] = p.canConnectCodeMac();
        m["code"] = macAssistancePageAdapterQ(p.code.get());
        m["canConnectCode"] = p.canConnectCode();
        m["viewerStatus"] = macAssistancePageAdapterQ(viewer ? localized(viewer->status.get()) : std::string());
        const std::string invitation = host ? host->invitation.get() : std::string();
        m["hasInvitation"] = !invitation.empty();
        m["displayedCode"] = macAssistancePageAdapterQ(p.displayedCode());
        m["codeInUse"] = p.codeInUse();
        m["inUseText"] = macAssistancePageAdapterQ(p.inUseText());
        m["stopTitle"] = macAssistancePageAdapterQ(localized(host && host->running.get() ? "연결 종료" : "코드 연결 끄기"));
        // Without an invitation the button makes a code; with one it switches the existing code
        // on.
        m["createTitle"] = macAssistancePageAdapterQ(localized(invitation.empty() ? "10자리 코드 만들기" : "코드 연결 켜기"));
        m["canStart"] = p.canStartCode();
        const auto blocked = p.codeStartBlockedReason();
        m["startBlockedReason"] = blocked ? macAssistancePageAdapterQ(*blocked) : QString();
        m["permissionsMissing"] = p.permissionsMissing();
        m["hostStatus"] = macAssistancePageAdapterQ(host ? localized(host->status.get()) : std::string());
        if (auto access = p.hostAccess())
            for (const auto& d : access->devices.get())
                devices.push_back(QVariantMap{{"id", macAssistancePageAdapterQ(d.id())}, {"name", macAssistancePageAdapterQ(untrustedName(d.name))}});
        m["deviceCount"] = devices.size();
        m["quickUnlockOpen"] = p.quickUnlockMac.get().has_value();
    }
    // Compared before the members are overwritten, as the old values are needed to choose the
    // signals.
    const bool changed = m != state_;
    const bool macsChanged = macs != macs_, codeMacsChanged = codeMacs != codeMacs_, devicesChanged = devices != devices_;
    state_ = m;
    macs_ = macs;
    codeMacs_ = codeMacs;
    devices_ = devices;
    // Runs with the guard still set, so page changes caused by opening or ending the sheet don't
    // re-enter update().
    followSheet();
    // Cleared before the signals go out: a handler may write to the page, and that change has to
    // be able to rebuild the state. All members are stored by now, so a handler of one signal
    // reads the others up to date.
    updating_ = false;
    // The local flag has the signal's name, so `this->` is needed to reach the signal.
    if (macsChanged) emit this->macsChanged();
    if (codeMacsChanged) emit this->codeMacsChanged();
    if (devicesChanged) emit this->devicesChanged();
    if (changed) emit stateChanged();
    // Thumbnails aren't in the compared state, so this goes out after every rebuild; the tiles
    // repaint, but convert an image again only when its save time differs.
    emit thumbnailsChanged();
}

void MacAssistancePageAdapter::followSheet() {
    // Mixing an optional with nullopt makes this a temporary copy, kept alive by the reference, so
    // `mac` stays valid even if the page's value changes below.
    const auto& mac = page_ ? page_->quickUnlockMac.get() : std::nullopt;
    const std::optional<std::string> wanted = mac ? std::optional<std::string>(mac->id) : std::nullopt;
    // Nothing to do when the right sheet is open or none is wanted. If a sheet is wanted for the
    // same id but couldn't be made, this goes on and the next update tries again.
    if (wanted == sheetFor_ && (!wanted || sheet_)) return;
    // Ended later: this may run inside the sheet's own close event, which its window must survive.
    if (sheet_) {
        // The empty timer function merely holds the last reference until the event loop runs. The
        // callback is cleared first, so the old sheet's end can't close the quick unlock that now
        // belongs to another computer.
        std::shared_ptr<QuickUnlockSheet> old(std::move(sheet_));
        old->onClosed = nullptr;
        QTimer::singleShot(0, this, [old] {});
    }
    sheetFor_ = wanted;
    if (!mac) return;
    // No save-and-unlock action here: the sheet only stores the settings.
    auto settings =
        makeQuickUnlock ? makeQuickUnlock(mac->id, mac->name) : std::make_shared<QuickUnlockSettings>(mac->id, mac->name);
    if (!settings) return;
    sheet_ = QuickUnlockSheet::show(settings);
    if (!sheet_) return;
    // Weak, so the sheet's callback neither keeps a replaced page alive nor reaches one that is
    // gone.
    std::weak_ptr<MacAssistancePageModel> weak = page_;
    sheet_->onClosed = [weak] {
        if (auto p = weak.lock()) p->closeQuickUnlock();
    };
    sheet_->activate();
}

void MacAssistancePageAdapter::setCode(const QString& code) {
    // An equal code isn't written, so a text field handing back the value it was just given
    // doesn't start another round of updates.
    if (page_ && page_->code.get() != s(code)) page_->code = s(code);
}
// This and the operations below forward to the page and do nothing without one; their results come
// back through the observers and update().
void MacAssistancePageAdapter::connectCode() {
    if (page_) page_->connectCode();
}
void MacAssistancePageAdapter::connectCodeMac(const QString& id) {
    if (page_) page_->connectCodeMac(s(id));
}
void MacAssistancePageAdapter::forgetCodeMac(const QString& id) {
    if (page_) page_->forgetCodeMac(s(id));
}
bool MacAssistancePageAdapter::copyInvitation() { return page_ && page_->copyInvitation(); }
void MacAssistancePageAdapter::startCodeConnection() {
    if (page_) page_->startCodeConnection();
}
void MacAssistancePageAdapter::stopCodeConnection() {
    if (page_) page_->stopCodeConnection();
}
void MacAssistancePageAdapter::untrustDevice(const QString& id) {
    if (page_) page_->untrustDevice(s(id));
}
void MacAssistancePageAdapter::connectMac(const QString& id) {
    if (page_) page_->connectMac(s(id));
}
void MacAssistancePageAdapter::setCurtain(const QString& id, bool enabled) {
    if (page_) page_->setCurtain(s(id), enabled);
}
void MacAssistancePageAdapter::openQuickUnlock(const QString& id) {
    if (page_) page_->openQuickUnlock(s(id));
}
void MacAssistancePageAdapter::forgetMac(const QString& id) {
    if (page_) page_->forgetMac(s(id));
}
void MacAssistancePageAdapter::refresh() {
    if (page_) page_->refresh();
}
void MacAssistancePageAdapter::signIn() {
    if (page_) page_->signIn();
}
void MacAssistancePageAdapter::closeNotice() {
    if (page_) page_->closeNotice();
}

// ---- the thumbnail tile ----

ConnectionThumbnailItem::ConnectionThumbnailItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

// Null or an object of another type clears the page, and the tile falls back to the icon.
void ConnectionThumbnailItem::setPage(QObject* page) {
    auto* adapter = qobject_cast<MacAssistancePageAdapter*>(page);
    if (adapter == page_) return;
    QObject::disconnect(thumbnails_);
    page_ = adapter;
    if (adapter) thumbnails_ = QObject::connect(adapter, &MacAssistancePageAdapter::thumbnailsChanged, this, [this] { update(); });
    // Another page may hold a thumbnail with the same save time, so the time alone can't show that
    // the cached image is stale. setDeviceId() resets it for the same reason.
    convertedAt_.reset();
    emit sourceChanged();
    update();
}

void ConnectionThumbnailItem::setDeviceId(const QString& id) {
    if (id == deviceId_) return;
    deviceId_ = id;
    convertedAt_.reset();
    emit sourceChanged();
    update();
}

void ConnectionThumbnailItem::paint(QPainter* painter) {
    const QRectF r = boundingRect();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(r, 8, 8);
    painter->setClipPath(clip);
    const QPalette palette = QGuiApplication::palette();
    painter->fillPath(clip, palette.color(QPalette::Button));
    const ScreenThumbnail* thumb = page_ ? page_->thumbnail(deviceId_.toStdString()) : nullptr;
    // The buffer must hold four bytes for each pixel before QImage reads it: 320 by 200 needs
    // 256000. The cast comes first so that the product is computed in size_t. A shorter buffer or
    // a zero side leads to the icon.
    if (thumb && thumb->image.width > 0 && thumb->image.height > 0 &&
        thumb->image.rgba.size() >= std::size_t(thumb->image.width) * thumb->image.height * 4) {
        if (convertedAt_ != thumb->savedAt || image_.isNull()) {
            // QImage wraps the thumbnail's bytes without owning them; copy() gives image_ its own,
            // so it outlives changes to the viewer's map.
            image_ = QImage(thumb->image.rgba.data(), int(thumb->image.width), int(thumb->image.height),
                            int(thumb->image.width) * 4, QImage::Format_RGBA8888)
                         .copy();
            convertedAt_ = thumb->savedAt;
            ++conversions_;
        }
        // Fill and crop: the larger of the two scales, centred.
        const double scale = std::max(r.width() / image_.width(), r.height() / image_.height());
        // For a 160 by 100 tile and a 320 by 180 image the scales are 0.5 and about 0.556. The
        // larger gives about 178 by 100, so the height fits and the clip cuts about 9 pixels from
        // each side.
        const QSizeF size(image_.width() * scale, image_.height() * scale);
        const QRectF target(r.center().x() - size.width() / 2, r.center().y() - size.height() / 2, size.width(),
                            size.height());
        painter->drawImage(target, image_);
        return;
    }
    // The desktop's computer icon at the title-2 size (22), in the secondary colour.
    const int edge = 22;
    // A theme without this icon gives a null pixmap, which draws nothing, so the tile then shows
    // just its background.
    const QPixmap icon = QIcon::fromTheme(QStringLiteral("computer")).pixmap(edge, edge);
    painter->setOpacity(0.6);
    painter->drawPixmap(QPointF(r.center().x() - edge / 2.0, r.center().y() - edge / 2.0), icon);
    painter->setOpacity(1);
}

} // namespace Kaldrevian::Interface
