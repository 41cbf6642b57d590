#include "WindowsRemoteClient/Signalling/AccountAccess.h"

#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/UnicodeText.h"

#include <set>

namespace WindowsRemoteClient {

std::string lowerCaseText(const UUID& id) {
    std::string s = id.uuidString();
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string windowsSessionPath(const UUID& id) { return "/v1/windows/sessions/" + lowerCaseText(id); }

// ---- devices ----

WindowsAccountDevice::WindowsAccountDevice(std::string id_, std::string name_, Bytes publicKey_, std::string status_,
                                           std::int64_t unattended_)
    : id(std::move(id_)), name(std::move(name_)), publicKey(std::move(publicKey_)), status(std::move(status_)),
      unattended(unattended_) {
    if (!isValid()) throw WindowsAccountError::invalidResponse();
}

bool WindowsAccountDevice::isValid() const {
    if (Platform::UnicodeText::trimWhitespace(name).empty() || name.size() > 512) return false;
    if (unattended != 0 && unattended != 1) return false;
    if (publicKey.size() != 32) return false;
    if (id != Platform::hexString(Platform::Crypto::sha256Bytes(publicKey))) return false;
    return status == "online" || status == "offline" || status == "disabled" || status == "unknown";
}

bool WindowsAccountAccess::isValidList(const std::vector<WindowsAccountDevice>& devices) {
    if (devices.size() > 200) return false;
    std::set<std::string> ids;
    for (const auto& d : devices)
        if (!ids.insert(d.id).second || !d.isValid()) return false;
    return true;
}

// ---- the access record ----

namespace {
// A coroutine of its own: a lambda's captures would go with the closure
// while the request runs.
Platform::Task<void> deleteSession(WindowsAccountAccess::Request request, WindowsAccountAccess::Valid valid, UUID id) {
    if (!valid()) co_return;
    try {
        co_await request(windowsSessionPath(id), "DELETE", std::nullopt);
    } catch (const std::exception&) {
        // The service ends an abandoned session by itself; nothing to tell anyone.
    }
}
} // namespace

WindowsAccountAccess::WindowsAccountAccess(Bytes publicKey_, Signer signer_, Request request_,
                                           SignalRequest signalRequest_, Valid valid_, EndSession endSession_,
                                           LocalSession localSession_, Diagnostic diagnostic_)
    : publicKey(std::move(publicKey_)), signer(std::move(signer_)), request(std::move(request_)),
      signalRequest(std::move(signalRequest_)), valid(std::move(valid_)), endSession(std::move(endSession_)),
      localSession(std::move(localSession_)), diagnostic(std::move(diagnostic_)) {
    if (!endSession) {
        endSession = [request = request, valid = valid](UUID id) { return deleteSession(request, valid, id); };
    }
}

Bytes WindowsAccountAccess::jsonBody(const std::map<std::string, std::string>& body) {
    Json object = Json::object();
    for (const auto& [k, v] : body) object.set(k, v);
    return Platform::Json::writeBytes(object);
}

Platform::Task<void> WindowsAccountAccess::checkCapabilities() const {
    auto c = co_await fetch<Capabilities>("/v1/windows/capabilities", "GET");
    if (c.accountVersion != 1 || c.videoPolicy != "direct-only") throw WindowsAccountError::invalidResponse();
}

Platform::Task<std::vector<WindowsAccountDevice>> WindowsAccountAccess::devices() const {
    auto list = co_await fetch<List>("/v1/windows/devices", "GET");
    if (!isValidList(list.devices)) throw WindowsAccountError::invalidResponse();
    co_return std::move(list.devices);
}

// ---- ICE ----

std::vector<WindowsICEServer> iceServers(const std::vector<WindowsICE::Server>& servers) {
    if (servers.size() > 16) throw WindowsAccountError::invalidResponse();
    std::vector<WindowsICEServer> out;
    for (const auto& s : servers) {
        if (s.urls.empty() || s.urls.size() > 16) throw WindowsAccountError::invalidResponse();
        for (const auto& u : s.urls)
            if (Platform::UnicodeText::characterCount(u) > 2048 || u.rfind("stun:", 0) != 0)
                throw WindowsAccountError::invalidResponse();
        out.push_back(WindowsICEServer{s.urls, std::nullopt, std::nullopt});
    }
    return out;
}

} // namespace WindowsRemoteClient
