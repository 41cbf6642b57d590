#pragma once
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Platform/Core/Published.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {

class CloudAccount;
class NativePeer;

// This application's viewer of other hosts, with its two connections: access
// by code, and the same-account route. The viewer's windows and sessions come
// with the viewer subsystem; until then it is never presented and has no
// session ("unsupported here").
class MacAssistanceViewer {
public:
    static constexpr const char* capability = "unsupported here";
    static constexpr const char* accountRouteAccount = "direct-mac-account-viewer-route-v1";

    struct Session {
        std::shared_ptr<NativePeer> peer;
    };

    explicit MacAssistanceViewer(SavedConnection::Services services = {});

    Platform::ChangeNotifier changes;
    Platform::Published<std::optional<std::string>> notice{changes};
    const std::shared_ptr<SavedConnection> codeConnection;
    const std::shared_ptr<SavedConnection> accountConnection;
    std::weak_ptr<CloudAccount> account;
    std::function<bool()> canConnect = [] { return false; };

    const std::optional<Session>& session() const { return session_; }
    bool sessionActive() const { return session_.has_value(); }

    void bindAccount(const std::shared_ptr<CloudAccount>& cloud);
    void finishSession(const std::string& noticeText);

private:
    std::optional<Session> session_;
};

} // namespace Kaldrevian
