#pragma once
#include <memory>

class QQuickItem;

namespace Kaldrevian { class MacClosedDisplayController; }

namespace Kaldrevian::Interface {

// The closed-lid feature's settings block (MacClosedDisplayView.qml), bound
// to the controller: its fields as the controller publishes them, its
// buttons calling the controller. While it exists, the application becoming
// active refreshes the controller. Main actor (Qt's thread) only.
class MacClosedDisplayView {
public:
    // Null (logged) when the component cannot be made.
    static std::unique_ptr<MacClosedDisplayView> make(std::shared_ptr<MacClosedDisplayController> controller,
                                                      bool remoteAccess, bool refreshOnAppear);
    ~MacClosedDisplayView();
    MacClosedDisplayView(const MacClosedDisplayView&) = delete;
    MacClosedDisplayView& operator=(const MacClosedDisplayView&) = delete;

    // The block, for a screen to place; owned by this object.
    QQuickItem* item() const;
    void setRemoteAccess(bool on);

    struct Impl;

private:
    explicit MacClosedDisplayView(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace Kaldrevian::Interface
