#pragma once
// The desktop's accessibility settings that the application's surfaces follow.
#include "Platform/Core/Published.h"

#include <memory>

namespace Platform::Session {

// "org.gnome.desktop.a11y.interface" "high-contrast" (GSettings, the
// default backend, so GSETTINGS_BACKEND is honoured), read at once and again
// on each change, which is delivered through the default main context (Qt's
// loop runs it). False while the schema or its key is missing. Main thread.
class DesktopAccessibility {
public:
    static std::shared_ptr<DesktopAccessibility> make();
    ~DesktopAccessibility();
    DesktopAccessibility(const DesktopAccessibility&) = delete;
    DesktopAccessibility& operator=(const DesktopAccessibility&) = delete;

    Platform::ChangeNotifier changes;
    bool highContrast() const { return highContrast_; }

    struct Impl;

private:
    DesktopAccessibility();
    std::unique_ptr<Impl> impl_;
    bool highContrast_ = false;
};

} // namespace Platform::Session
