#pragma once
// Tests: a WindowsAccountAccess over a CloudAccount signed in at the account
// fixture, made as the account bridge will make it. The request is the
// account's authorised request; `valid` is "signed in" and can be turned off.
#include "WindowsRemoteClient/Signalling/AccountAccess.h"

#include "Kaldrevian/Capture/tests/SignedInAccount.h"

#include <atomic>
#include <memory>

namespace Testing {

struct WindowsAccess {
    std::shared_ptr<Kaldrevian::CloudAccount> account;
    std::shared_ptr<std::atomic<bool>> usable = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::vector<WindowsRemoteClient::WindowsConnectionDiagnostic>> diagnostics =
        std::make_shared<std::vector<WindowsRemoteClient::WindowsConnectionDiagnostic>>();
    std::shared_ptr<std::vector<Platform::UUID>> localSessions = std::make_shared<std::vector<Platform::UUID>>();

    // Requests under way, so a virtual-time test moves time only while none waits for the network.
    static std::atomic<int>& inFlight() {
        static std::atomic<int> n{0};
        return n;
    }
    struct InFlight {
        InFlight() { ++inFlight(); }
        ~InFlight() { --inFlight(); }
    };

    static Platform::Task<Platform::Bytes> exchange(std::shared_ptr<Kaldrevian::CloudAccount> account, std::string path,
                                                    std::string method, std::optional<Platform::Bytes> body) {
        InFlight counted;
        std::optional<Platform::Json::Value> json;
        if (body) json = Platform::Json::parse(*body);
        auto request = account->makeRequest(path, method, std::move(json), true, false);
        auto performing = account->perform(std::move(request));
        co_return co_await std::move(performing);
    }
    static Platform::Task<Platform::Web::Request> signal(std::shared_ptr<Kaldrevian::CloudAccount> account,
                                                         Platform::UUID id) {
        auto check = exchange(account, WindowsRemoteClient::windowsSessionPath(id), "GET", std::nullopt);
        co_await std::move(check);
        co_return account->makeRequest("/v1/signal?sessionId=" + WindowsRemoteClient::lowerCaseText(id), "GET",
                                       std::nullopt, true, false);
    }

    // endSession empty: the record's own default.
    WindowsRemoteClient::WindowsAccountAccess make(Platform::Bytes publicKey,
                                                   WindowsRemoteClient::WindowsAccountAccess::Signer signer,
                                                   WindowsRemoteClient::WindowsAccountAccess::EndSession endSession = {}) const {
        auto a = account;
        auto u = usable;
        auto d = diagnostics;
        auto l = localSessions;
        return WindowsRemoteClient::WindowsAccountAccess(
            std::move(publicKey), std::move(signer),
            [a](std::string path, std::string method, std::optional<Platform::Bytes> body) {
                return exchange(a, std::move(path), std::move(method), std::move(body));
            },
            [a](Platform::UUID id) { return signal(a, id); },
            [a, u] { return u->load() && a->isSignedIn(); }, std::move(endSession),
            [l](Platform::UUID id) { l->push_back(id); },
            [d](WindowsRemoteClient::WindowsConnectionDiagnostic s) { d->push_back(s); });
    }
};

} // namespace Testing
