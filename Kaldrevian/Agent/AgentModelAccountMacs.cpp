// The owner's refresh of the account's Mac list: the stored credential read
// again, the viewer bound to the account, the account state refreshed and
// the route published again; applied only while the same user and device
// are signed in.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian {

namespace {

// The access token may have been renewed meanwhile: only user and device count.
Platform::Task<bool> credentialUnchanged(const CloudAccount& cloud, const std::string& userId, const std::string& deviceId) {
    const bool cancelled = co_await Platform::isCancelled();
    const auto& now = cloud.credential.get();
    co_return !cancelled && now && now->userId == userId && now->deviceId == deviceId;
}

} // namespace

Platform::Task<void> AgentModel::refreshAccountMacs() {
    std::weak_ptr<AgentModel> weak = weak_from_this();
    auto cloud = this->cloud;
    // 1-3.
    cloud->restoreCredential();
    assistanceViewer->bindAccount(cloud);
    if (!cloud->isSignedIn() || !cloud->credential.get()) co_return;
    // 4.
    const std::string userId = cloud->credential.get()->userId;
    const std::string deviceId = cloud->credential.get()->deviceId;
    std::exception_ptr failure;
    try {
        auto refreshing = refreshAccountState();
        co_await std::move(refreshing);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool unchanged = co_await credentialUnchanged(*cloud, userId, deviceId);
    auto m = weak.lock();
    if (!m || !unchanged) co_return;
    // 5.
    if (!failure) {
        m->assistanceViewer->bindAccount(cloud);
        m->startAccountPublication();
        co_return;
    }
    // 6.
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const Platform::CancellationError&) {
        co_return; // a cancelled refresh leaves no trace
    } catch (const Platform::Error& e) {
        text = e.localizedDescription();
    } catch (const std::exception& e) {
        text = e.what();
    }
    cloud->notice = Platform::localized("Mac 목록을 확인하지 못했어요: ") + text;
}

} // namespace Kaldrevian
