#pragma once
// The diagnostics and support views' objects for QML (Support/*.qml): the
// copy-log button, the sharing switch and the problem report form, and the
// operator dashboard, each over its Qt-free model. Qt-free header; main
// actor, after Platform::UI::Application::start().
#include <memory>
#include <string>

class QObject;

namespace Platform {
class Pasteboard;
}

namespace Kaldrevian {
class CloudAccount;
class OperationalDiagnostics;
}

namespace Kaldrevian::Interface {

struct SupportViewsContext {
    std::shared_ptr<CloudAccount> account;
    OperationalDiagnostics* diagnostics = nullptr; // none: the shared one
    std::shared_ptr<Platform::Pasteboard> pasteboard;
    // The program that opens the web dashboard (empty: the desktop's).
    std::string urlOpener;
};

// The details page's object: properties copyButton, support, operations and
// isOperator. The caller owns it.
std::unique_ptr<QObject> makeSupportViews(SupportViewsContext context);

} // namespace Kaldrevian::Interface
