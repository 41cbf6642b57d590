#pragma once
// The update framework's own dialog ("Zorvik 업데이트": install now or later,
// the download, up to date, a failure) and the updater's attention alert.
// Qt-free header; main actor, after Platform::UI::Application::start().
#include "Kaldrevian/Diagnostics/ZorvikUpdateFramework.h"
#include <functional>
#include <memory>
#include <string>

class QQuickWindow;

namespace Kaldrevian::Interface {

class UpdateDialogs : public UpdateUserDriver {
public:
    static std::shared_ptr<UpdateDialogs> make();
    ~UpdateDialogs() override;

    // The window the attention alert is modal on, and whether it shows a
    // dialog of its own now (then the alert is a window of its own).
    void setMainWindow(QQuickWindow* window, std::function<bool()> hasDialogOpen);
    // "Zorvik 업데이트" with the message and "확인".
    void showAttention(const std::string& message);

    void showUpdateFound(const UpdateItem& item, bool installableHere, std::function<void(bool install)> reply) override;
    void showDownloading() override;
    void showUpToDate() override;
    void showError(const std::string& text) override;
    void dismiss() override;

    // For tests and the main window's dialog rule.
    QQuickWindow* updateWindow() const;
    QQuickWindow* attentionWindow() const;
    bool updateDialogVisible() const;

    struct Impl;

private:
    UpdateDialogs();
    std::unique_ptr<Impl> impl_;
};

} // namespace Kaldrevian::Interface
