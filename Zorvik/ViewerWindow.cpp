#include "Zorvik/ViewerWindow.h"

#include "Kaldrevian/Interface/MacAssistanceScreenActions.h"
#include "Kaldrevian/Interface/MacAssistanceWindowQt.h"
#include "Kaldrevian/Interface/QuickUnlock/QuickUnlockSheet.h"
#include "Kaldrevian/Interface/ViewerWindowsQt.h"
#include "Kaldrevian/Recovery/QuickUnlockSettings.h"
#include "Kaldrevian/Viewer/MacAssistanceInputTarget.h"
#include "Kaldrevian/ViewerInput/MacAssistanceInputView.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/UI/RemoteInputItem.h"
#include "Platform/UI/VideoSurface.h"
#include "Platform/UI/Window.h"

#include <stdexcept>

namespace Zorvik {

using namespace Kaldrevian;

struct ViewerWindow::Parts {
    std::shared_ptr<MacAssistanceViewer> viewer;
    std::unique_ptr<Platform::UI::Window> window;
    std::shared_ptr<Platform::UI::VideoSurface> surface;
    std::shared_ptr<Platform::UI::RemoteInputItem> item;
    std::shared_ptr<MacAssistanceInputTarget> target;
    std::shared_ptr<MacAssistanceInputView> view;
    std::shared_ptr<MacAssistanceWindowControls> controls;
    std::unique_ptr<Interface::QuickUnlockSheet> quickUnlock;
    std::shared_ptr<void> observation;
    std::unique_ptr<DesktopSurfaceSync> sync;
    std::string title;
    std::string message;
    // A Windows session's picture and scene phase.
    std::unique_ptr<Interface::WindowsPictureSlot> windowsPicture;
};


ViewerWindow::ViewerWindow(std::shared_ptr<MacAssistanceViewer> viewer, int width, int height)
    : parts_(std::make_unique<Parts>()) {
    auto& p = *parts_;
    p.viewer = std::move(viewer);
    p.window = Platform::UI::Window::make("Zorvik — " + p.viewer->name.get(), width, height);
    // The viewer's renderer draws the picture (and reports it shown); this window only hosts its surface.
    p.surface = p.viewer->renderer->surface();
    if (!p.surface) throw std::runtime_error("the viewer's renderer has no video surface");
    p.item = Platform::UI::RemoteInputItem::make();
    p.item->fill(p.window->contentItem());
    // The picture area is the desktop this viewer offers the host, whatever the screen around it.
    p.item->setWorkspaceSize(std::pair<double, double>{double(width), double(height)});
    p.item->attachVideo(*p.surface);
    p.target = MacAssistanceInputTarget::of(p.viewer);
    p.target->onRefreshVideoSurface = [weak = std::weak_ptr<MacAssistanceViewer>(p.viewer)] {
        if (auto viewer = weak.lock()) viewer->refreshVideoSurface();
    };
    p.controls = MacAssistanceWindowControls::make();
    // In the view the shortcut is one of its local keys; elsewhere in the window (a locked Mac, no control) the window's.
    p.controls->openQuickUnlock = [this] { openQuickUnlock(); };
    p.window->addShortcut("Ctrl+Alt+U", [this] { openQuickUnlock(); });
    p.view = MacAssistanceInputView::make(p.target, p.controls);
    p.sync = std::make_unique<DesktopSurfaceSync>([item = std::weak_ptr<Platform::UI::RemoteInputItem>(p.item)](
                                                      const ViewerCursor::Picture* c) {
        auto i = item.lock();
        if (!i) return;
        if (c) i->setCursorPicture(c->image.rgba, int(c->image.width), int(c->image.height), c->width, c->height, c->hotX, c->hotY);
        else i->setArrowCursor();
    });
    p.item->setSink(p.view);
    p.view->setWindow(p.item.get());
    p.window->onClosed = [this] {
        if (onClosed) onClosed();
    };
    // The host's other displays open windows of their own; the primary comes back when they are gone.
    if (!p.viewer->displayWindows.service) p.viewer->displayWindows.service = Interface::makeViewerWindowService(p.viewer);
    p.viewer->reopenPrimaryMonitor = [this] {
        parts_->window->show();
        if (onReopened) onReopened();
    };
    p.windowsPicture = std::make_unique<Interface::WindowsPictureSlot>(p.viewer, p.item);
    p.observation = p.viewer->changes.observe([this] { update(); });
    p.window->show();
    update();
}

ViewerWindow::~ViewerWindow() {
    auto& p = *parts_;
    p.quickUnlock.reset();
    p.controls->openQuickUnlock = nullptr;
    p.observation.reset();
    p.viewer->reopenPrimaryMonitor = nullptr;
    p.view->releaseAllInput();
    p.item->setSink({});
    p.view->setWindow(nullptr);
    p.view.reset();
    p.item.reset();
    // The surfaces outlive this window with their renderers: take them out of the window's items.
    p.windowsPicture.reset();
    p.surface->fill(nullptr);
    p.surface.reset();
    p.window.reset();
}

void ViewerWindow::update() {
    auto& p = *parts_;
    const std::string title = "Zorvik — " + p.viewer->name.get();
    if (title != p.title) p.window->setTitle(p.title = title);
    p.windowsPicture->update();
    // The declarative host's update: aspect, display mode, cursor, then the input state.
    p.sync->apply(*p.viewer, std::nullopt, *p.view);
    // No picture: what the viewer is doing, or after a failure or an end, why it stopped.
    std::string message;
    if (!p.viewer->hasVideo.get()) message = p.viewer->connectionNotice.get().value_or(p.viewer->status.get());
    if (message != p.message) p.window->setCentredText(p.message = message);
}

bool ViewerWindow::openQuickUnlock() {
    auto& p = *parts_;
    if (!p.viewer->connectedMac) return false;
    if (p.quickUnlock && p.quickUnlock->isOpen()) {
        p.quickUnlock->activate();
        return true;
    }
    const CloudDevice mac = *p.viewer->connectedMac;
    auto unlock = [weak = std::weak_ptr<MacAssistanceViewer>(p.viewer), id = mac.id] {
        // Only for the Mac the sheet was opened for.
        if (auto viewer = weak.lock())
            if (viewer->connectedMac && viewer->connectedMac->id == id) viewer->sendUnlock();
    };
    auto model = std::make_shared<QuickUnlockSettings>(mac.id, mac.name, std::move(unlock), p.viewer->quickUnlockStores());
    p.quickUnlock = Interface::QuickUnlockSheet::show(std::move(model));
    return p.quickUnlock != nullptr;
}

bool ViewerWindow::quickUnlockOpen() const { return parts_->quickUnlock && parts_->quickUnlock->isOpen(); }

const std::string& ViewerWindow::message() const { return parts_->message; }

bool ViewerWindow::saveScreenshot(const std::filesystem::path& file) { return parts_->window->saveGrab(file); }

std::optional<std::pair<int, int>> ViewerWindow::screenPoint(double x, double y) const {
    const auto& r = parts_->view->videoRect();
    if (r.width <= 0 || r.height <= 0) return std::nullopt;
    const auto g = parts_->window->geometry();
    return std::pair<int, int>{g.x + int(r.x + x * r.width), g.y + int(r.y + y * r.height)};
}

void ViewerWindow::showStatistics(const std::string& text) { parts_->window->setOverlayText(text); }

bool ViewerWindow::hasKeyboardFocus() const {
    return parts_->window->active() && parts_->item->focusOwner() == Platform::XInput::ViewInputWindow::Focus::view;
}

} // namespace Zorvik
