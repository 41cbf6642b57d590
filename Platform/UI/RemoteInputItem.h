#pragma once
#include "Platform/XInput/ViewInput.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QQuickItem;

namespace Platform::UI {

class VideoSurface;

// The Qt Quick item under a remote input view: a handle without Qt types.
// It turns Qt's key, mouse and wheel events into the view's plain events
// (Mac key codes by physical position, the modifier set, view points) and
// carries out what the view asks of its window: keyboard focus, the keyboard
// grab, the relative pointer, the cursor over the picture. Main actor only.
class RemoteInputItem : public XInput::ViewInputWindow {
public:
    static std::shared_ptr<RemoteInputItem> make();
    ~RemoteInputItem() override;
    RemoteInputItem(const RemoteInputItem&) = delete;
    RemoteInputItem& operator=(const RemoteInputItem&) = delete;

    void setSink(std::weak_ptr<XInput::ViewInputSink> sink);
    QQuickItem* item() const;
    // Puts the item into a parent, filling it.
    void fill(QQuickItem* parent);
    // The picture drawn under the item, kept at the view's picture rectangle:
    // the surface fills the video slot.
    void attachVideo(VideoSurface& surface);
    // The item kept at the picture rectangle that attachVideo fills (made when
    // there is none); another picture can fill it too, drawn over the first.
    QQuickItem* videoSlot();

    // The cursor over the picture: a picture with its hot spot (RGBA rows,
    // shown at width x height points), or the arrow.
    void setCursorPicture(const std::vector<std::uint8_t>& rgba, int pixelWidth, int pixelHeight, double width,
                          double height, double hotX, double hotY);
    void setArrowCursor();

    // The desktop size the view offers the remote side instead of its screen's
    // usable size: a window of fixed size on a desktop that is not full screen.
    void setWorkspaceSize(std::optional<std::pair<double, double>> size);

    // ViewInputWindow.
    bool hasWindow() const override;
    XInput::ViewRect bounds() const override;
    XInput::ViewRect safeVideoBounds() const override;
    std::optional<std::pair<double, double>> screenUsableSize() const override;
    bool isKey() const override;
    bool hasModalChild() const override;
    Focus focusOwner() const override;
    bool takeFocus() override;
    void dropFocus() override;
    bool isFullScreen() const override;
    void toggleFullScreen() override;
    void setKeyboardGrab(bool on) override;
    bool keyboardGrabbed() const override;
    bool beginRelativePointer() override;
    void endRelativePointer() override;
    void setVideoRect(const XInput::ViewRect& rect) override;
    std::shared_ptr<void> watchState(std::function<void(StateReport)> observer) override;
    bool isVisible() const override;
    bool isMinimized() const override;
    void raiseAndActivate() override;
    void minimize() override;
    std::optional<XInput::ViewRect> windowFrame() const override;
    std::optional<XInput::ViewRect> screenFrame() const override;
    void discardMarkedText() override;
    void inputMethodChanged() override;

    struct State;

private:
    RemoteInputItem() = default;
    std::shared_ptr<State> state_;
};

} // namespace Platform::UI
