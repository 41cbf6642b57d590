#include "ZorvikRebootHelper/RebootDaemon.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/UUID.h"
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Session/DisplayManager.h"

#include <chrono>
#include <cstdio>
#include <pwd.h>

namespace ZorvikRebootHelper {

namespace Helpers = Platform::Helpers;

namespace {
std::string reply(const char* word) { return std::string("{\"reply\":\"") + word + "\"}"; }
} // namespace

std::optional<std::string> accountName(uid_t uid) {
    const auto root = Helpers::helperRoot();
    if (!root.empty()) {
        FILE* file = std::fopen((root / "etc/passwd").c_str(), "re");
        if (!file) return std::nullopt;
        std::optional<std::string> name;
        while (passwd* entry = ::fgetpwent(file))
            if (entry->pw_uid == uid) {
                name = entry->pw_name;
                break;
            }
        std::fclose(file);
        return name;
    }
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return std::nullopt;
    return std::string(found->pw_name);
}

RebootDaemon::Inputs RebootDaemon::systemInputs(Helpers::HelperService& service) {
    return {
        [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); },
        accountName,
        [&service](double seconds, std::function<void()> work) {
            service.after(std::chrono::milliseconds(long(seconds * 1000)), std::move(work));
        },
        // Nobody is logged in: the display manager runs its PAM stack for the owner, whose module takes the login.
        [](const std::string& username) { Platform::Session::requestLogin(username); },
    };
}

RebootDaemon::RebootDaemon(std::unique_ptr<LoginPolicy> policy, Inputs inputs)
    : policy_(std::move(policy)), inputs_(std::move(inputs)) {}

std::string RebootDaemon::status(uid_t uid, bool plugin) {
    return !plugin && policy_->owner == uid && policy_->isInstalled() ? "enabled" : "disabled";
}

std::string RebootDaemon::configure(uid_t uid, bool plugin, bool enable) {
    if (plugin) return "denied";
    try {
        policy_->configure(enable, uid);
    } catch (const std::exception&) {
        return "failed"; // the kind of failure does not cross the socket
    }
    return enable ? "enabled" : "disabled";
}

std::string RebootDaemon::submit(uid_t uid, bool plugin, std::string_view document) {
    if (plugin) return "denied";
    // 1-2.
    if (!policy_->isInstalled() || policy_->owner != uid) return "denied";
    if (document.size() > maximumDocument) return "denied";
    // 3.
    auto members = Helpers::parseFlatObject(document);
    if (!members) return "denied";
    for (const auto& [key, value] : *members)
        if (!value.isString) return "denied";
    const auto username = members->find("username"), password = members->find("password"),
               requestID = members->find("requestID");
    if (username == members->end() || password == members->end() || requestID == members->end()) return "denied";
    // 4.
    const std::string id(Helpers::view(requestID->second.text));
    if (!Platform::UUID::parse(id)) return "denied";
    // 5.
    const auto secret = Helpers::view(password->second.text);
    if (secret.empty() || secret.size() > 1024 || secret.find('\0') != std::string_view::npos) return "denied";
    // 6.
    const auto name = inputs_.accountName(uid);
    if (!name || *name != Helpers::view(username->second.text)) return "denied";
    // 7-8.
    const auto console = policy_->consoleUser();
    if (console && *console == uid) return "already-logged-in";
    if (console) return "denied";
    // 9-12.
    const double now = inputs_.uptime();
    std::erase_if(seen_, [now](const auto& entry) { return entry.second <= now; });
    if (seen_.count(id) || seen_.size() >= maximumSeen) return "busy";
    if (!pending_.empty() && expires_ > now) return "busy";
    // 13.
    if (!pending_.assign(document)) return "denied";
    seen_[id] = now + seenSeconds;
    expires_ = now + pendingSeconds;
    std::weak_ptr<RebootDaemon> weak = weak_from_this();
    if (inputs_.after)
        inputs_.after(pendingSeconds, [weak] {
            if (auto self = weak.lock()) self->expire();
        });
    if (inputs_.nudge) inputs_.nudge(*name);
    return "accepted";
}

void RebootDaemon::expire() {
    if (!pending_.empty() && expires_ <= inputs_.uptime()) pending_.clear();
}

std::optional<Helpers::SecretBytes> RebootDaemon::take(bool plugin) {
    if (!plugin) return std::nullopt; // and the parked credential stays
    std::optional<Helpers::SecretBytes> out;
    if (policy_->isInstalled() && !policy_->consoleUser() && !pending_.empty() && inputs_.uptime() < expires_) {
        out.emplace(pending_.bytes().begin(), pending_.bytes().end());
    }
    pending_.clear();
    return out;
}

std::unique_ptr<Helpers::LineSession> RebootDaemon::accept(const Helpers::Peer& peer,
                                                           const std::vector<std::filesystem::path>& displayManagers) {
    std::weak_ptr<RebootDaemon> weak = weak_from_this();
    if (peer.uid == 0) {
        for (const auto& dm : displayManagers)
            if (peer.executable == dm) return std::make_unique<RebootSession>(weak, 0, true);
        return nullptr;
    }
    if (peer.uid < firstUserID) return nullptr;
    for (const auto& dm : displayManagers)
        if (peer.executable == dm) return nullptr; // a display manager's own user process is no user session
    return std::make_unique<RebootSession>(weak, peer.uid, false);
}

std::optional<RebootRequest> parseRebootRequest(std::string_view line) {
    using M = RebootRequest::Method;
    auto request = Helpers::parseFlatObject(line);
    if (!request) return std::nullopt;
    const auto method = request->find("method");
    if (method == request->end() || !method->second.isString) return std::nullopt;
    const auto name = Helpers::view(method->second.text);
    RebootRequest out;
    if (name == "status") out.method = M::status;
    else if (name == "take") out.method = M::take;
    else if (name == "configure") {
        const auto enable = request->find("enable");
        if (enable == request->end() || enable->second.isString) return std::nullopt;
        out.method = M::configure;
        out.enable = enable->second.boolean;
    } else if (name == "submit") {
        const auto document = request->find("document");
        if (document == request->end() || !document->second.isString) return std::nullopt;
        out.method = M::submit;
        out.document = Helpers::base64Decode(Helpers::view(document->second.text));
    } else
        return std::nullopt;
    return out;
}

std::optional<std::string> RebootSession::line(std::string& line) {
    auto d = daemon.lock();
    if (!d) return std::nullopt;
    auto request = parseRebootRequest(line);
    if (!request) return std::nullopt;
    switch (request->method) {
    case RebootRequest::Method::status: return reply(d->status(uid, plugin).c_str());
    case RebootRequest::Method::configure: return reply(d->configure(uid, plugin, request->enable).c_str());
    case RebootRequest::Method::submit:
        if (!request->document) return reply("denied");
        return reply(d->submit(uid, plugin, Helpers::view(*request->document)).c_str());
    case RebootRequest::Method::take: break;
    }
    auto document = d->take(plugin);
    if (!document) return std::string("{}");
    Helpers::SecretBytes encoded;
    encoded.reserve((document->size() + 2) / 3 * 4);
    Helpers::base64Append(encoded, Helpers::view(*document));
    std::string out;
    out.reserve(encoded.size() + 16); // filled without moving: the service wipes it once sent
    out.append("{\"document\":\"");
    out.append(encoded.data(), encoded.size());
    out.append("\"}");
    return out;
}

} // namespace ZorvikRebootHelper
