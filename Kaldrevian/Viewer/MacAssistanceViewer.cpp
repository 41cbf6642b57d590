#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Account/CloudAccount.h"

namespace Kaldrevian {

MacAssistanceViewer::MacAssistanceViewer(SavedConnection::Services services)
    : codeConnection(std::make_shared<SavedConnection>(false, true, std::nullopt, services)),
      accountConnection(std::make_shared<SavedConnection>(false, false, std::string(accountRouteAccount), services)) {}

void MacAssistanceViewer::bindAccount(const std::shared_ptr<CloudAccount>& cloud) {
    // No session runs here, so a changed user has nothing to end.
    account = cloud;
}

void MacAssistanceViewer::finishSession(const std::string& noticeText) {
    session_.reset();
    notice = noticeText;
}

} // namespace Kaldrevian
