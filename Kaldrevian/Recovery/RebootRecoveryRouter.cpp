#include "Kaldrevian/Recovery/RebootRecoveryRouter.h"
#include "Kaldrevian/Protocol/RebootRecoveryReply.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/DetachedJobs.h"
#include "Platform/Net/DatagramSocket.h"
#include "Platform/Net/PortMapping.h"
#include "Platform/Web/URL.h"
#include "Platform/Web/XMLReader.h"
#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>

namespace Kaldrevian {

using Platform::Web::URL;
using Platform::Web::URLError;

std::optional<std::pair<std::string, std::string>> RouterNetwork::addresses() {
    auto gateway = Platform::Net::PortMapping::routeGateway(0);
    if (!gateway) return std::nullopt;
    auto own = Platform::Net::defaultRouteInterfaceAddress(gateway->address);
    if (!own) return std::nullopt;
    return std::pair{gateway->address, *own};
}

std::shared_ptr<RouterNetwork> RouterNetwork::system() { return std::make_shared<RouterNetwork>(); }

namespace RebootRecoveryRouter {

namespace {

[[noreturn]] void routerFailure() { throw RebootRecoveryFailure(RebootRecoveryFailure::Case::router); }

constexpr std::size_t maxBody = 131072;
constexpr std::size_t maxText = 8192;

bool isAccepted(const std::string& service) {
    return std::any_of(std::begin(acceptedServices), std::end(acceptedServices), [&](const char* s) { return service == s; });
}

bool validUTF8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        int n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
        else return false;
        if (i + std::size_t(n) >= s.size()) return false;
        for (int k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + std::size_t(k)]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += std::size_t(n) + 1;
    }
    return true;
}

std::string trim(std::string_view s, std::string_view set) {
    const auto b = s.find_first_not_of(set);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(set);
    return std::string(s.substr(b, e - b + 1));
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string escape(std::string_view v) {
    std::string out;
    for (char c : v) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

bool hasError(const Values& v) { return v.count("errorCode") != 0; }
std::string get(const Values& v, const std::string& key) {
    auto it = v.find(key);
    return it == v.end() ? std::string() : it->second;
}

std::uint16_t drawPort() {
    const auto bytes = Platform::Crypto::randomBytes(8);
    std::uint64_t v = 0;
    for (auto b : bytes) v = (v << 8) | b;
    return static_cast<std::uint16_t>(0xC000u | (v >> 50));
}

Arguments probeArguments(std::int64_t port) {
    return {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "TCP"}};
}

Platform::Web::Request getRequest(const std::string& url) {
    Platform::Web::Request r;
    r.method = "GET";
    auto parsed = URL::parse(url);
    if (!parsed) routerFailure();
    r.url = *parsed;
    return r;
}

} // namespace

bool isPrivateIPv4(std::string_view text) {
    // Exactly four canonical decimal octets, like the public-address test.
    std::array<int, 4> o{};
    std::size_t piece = 0, at = 0;
    while (true) {
        const auto dot = text.find('.', at);
        const auto p = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        if (piece >= 4 || p.empty() || p.size() > 3 || (p.size() > 1 && p.front() == '0')) return false;
        int v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        if (v > 255) return false;
        o[piece++] = v;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    if (piece != 4) return false;
    return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

bool isRouterURL(std::string_view url, std::string_view router) {
    if (url.substr(0, 7) != "http://") return false; // the scheme exactly as written
    auto u = URL::parse(url);
    if (!u || u->scheme != "http" || !u->host || *u->host != router) return false;
    if (u->user || u->password || u->fragment) return false;
    return !u->port || (*u->port >= 1 && *u->port <= 65535);
}

std::pair<std::string, std::string> currentNetwork(RouterNetwork& network) {
    auto a = network.addresses();
    if (!a || !isPrivateIPv4(a->first) || !isPrivateIPv4(a->second)) routerFailure();
    return *a;
}

std::string discoverGateway(RouterNetwork& network, const std::string& router) {
    auto socket = Platform::Net::DatagramSocket::open();
    if (!socket || !socket->setReceiveTimeout(Platform::seconds(2))) routerFailure();
    const auto [host, port] = network.searchDestination();
    const std::string_view request(searchRequest, sizeof searchRequest - 1);
    if (!socket->sendTo(host, port, Platform::view(request))) routerFailure();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(4000);
    while (std::chrono::steady_clock::now() < deadline) {
        auto datagram = socket->receive(8192);
        if (!datagram) break; // the receive time-out ends the search at once
        const std::string text(datagram->begin(), datagram->end());
        if (!validUTF8(text)) continue;
        std::size_t at = 0;
        while (at <= text.size()) {
            const auto end = text.find("\r\n", at);
            const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() + 1 : end + 2;
            // Split at the first ":", empty pieces dropped: exactly two pieces.
            const auto colon = line.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 >= line.size()) continue;
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (name != "location") continue;
            const std::string value = trim(std::string_view(line).substr(colon + 1), " \t");
            if (isRouterURL(value, router)) {
                socket->close();
                return value;
            }
        }
    }
    socket->close();
    routerFailure();
}

std::optional<Values> readRouterXML(std::string_view document) {
    Values values;
    std::string text;
    std::optional<Values> service;
    Platform::Web::XMLEvents events;
    events.start = [&](std::string_view name) {
        text.clear();
        if (name == "service") service = Values{};
    };
    events.characters = [&](std::string_view t) {
        if (text.size() < maxText) text.append(t);
    };
    events.end = [&](std::string_view qualified) {
        const auto colon = qualified.rfind(':');
        const std::string name(colon == std::string_view::npos ? qualified : qualified.substr(colon + 1));
        const std::string value = trim(text, " \t\r\n\v\f");
        if (service) (*service)[name] = value;
        if (name == "service") {
            if (service && service->count("serviceType") && service->count("controlURL") && isAccepted((*service)["serviceType"]) &&
                !values.count("selectedService")) {
                values["selectedService"] = (*service)["serviceType"];
                values["selectedControl"] = (*service)["controlURL"];
            }
            service.reset();
        } else if (!service) {
            values[name] = value;
        }
        text.clear();
    };
    if (!Platform::Web::parseXML(document, events)) return std::nullopt;
    return values;
}

Platform::Task<Values> fetchXML(Platform::Web::Request request, std::shared_ptr<RouterNetwork> network) {
    request.plainHTTP = true;
    request.timeout = Platform::seconds(10); // the resource bound; each read 5 s
    request.readTimeout = Platform::seconds(5);
    request.maxBodyBytes = maxBody;
    if (request.url.host) {
        const auto [host, port] = network->connectAddress(*request.url.host, request.url.effectivePort());
        request.connectHost = host;
        request.connectPort = port;
    }
    Platform::Web::HTTPSClient client; // a session of its own
    Platform::Web::Response response;
    try {
        response = co_await client.fetch(std::move(request));
    } catch (const URLError& e) {
        if (e.code() == URLError::dataLengthExceedsMaximum || e.code() == URLError::badServerResponse) routerFailure();
        throw;
    }
    if (response.status != 200 && response.status != 500) routerFailure();
    if (response.body.size() > maxBody) routerFailure();
    const std::string body(response.body.begin(), response.body.end());
    if (!validUTF8(body) || upper(body).find("<!DOCTYPE") != std::string::npos) routerFailure();
    auto values = readRouterXML(body);
    if (!values) routerFailure();
    co_return std::move(*values);
}

std::string soapBody(const std::string& service, const std::string& action, const Arguments& arguments) {
    std::string args;
    for (const auto& [name, value] : arguments) args += "<" + name + ">" + escape(value) + "</" + name + ">";
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + " xmlns:u=\"" + service + "\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
}

Platform::Task<Values> callAction(std::shared_ptr<RouterNetwork> network, const RebootRouterMapping& mapping,
                                  const std::string& action, const Arguments& arguments) {
    const auto [router, internal] = currentNetwork(*network);
    if (!isRouterURL(mapping.controlURL, router)) routerFailure();
    if (mapping.internalAddress != internal && action != "GetSpecificPortMappingEntry" && action != "DeletePortMapping")
        routerFailure();
    if (!isAccepted(mapping.service)) routerFailure();
    auto parsed = URL::parse(mapping.controlURL);
    if (!parsed) routerFailure();
    Platform::Web::Request request;
    request.method = "POST";
    request.url = *parsed;
    request.headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"" + mapping.service + "#" + action + "\""}};
    const std::string body = soapBody(mapping.service, action, arguments);
    request.body = Platform::Bytes(body.begin(), body.end());
    co_return co_await fetchXML(std::move(request), network);
}

std::optional<std::string> resolveURL(const std::string& base, const std::string& reference) {
    if (auto absolute = URL::parse(reference)) return absolute->absoluteString();
    auto b = URL::parse(base);
    if (!b || !b->host) return std::nullopt;
    const std::string origin = b->scheme + "://" + b->authority();
    std::string path;
    std::string rest = reference;
    std::string suffix;
    if (auto q = rest.find_first_of("?#"); q != std::string::npos) suffix = rest.substr(q), rest = rest.substr(0, q);
    if (reference.rfind("//", 0) == 0) {
        auto u = URL::parse(b->scheme + ":" + reference);
        if (!u) return std::nullopt;
        return u->absoluteString();
    }
    if (!rest.empty() && rest[0] == '/') path = rest;
    else if (rest.empty()) path = b->path.empty() ? "/" : b->path;
    else {
        const auto slash = b->path.rfind('/');
        path = (slash == std::string::npos ? std::string("/") : b->path.substr(0, slash + 1)) + rest;
    }
    // Dot segments.
    std::vector<std::string> out;
    std::size_t at = 1;
    while (at <= path.size()) {
        const auto next = path.find('/', at);
        const std::string seg = path.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (seg == "..") { if (!out.empty()) out.pop_back(); if (next == std::string::npos) out.push_back(""); }
        else if (seg == ".") { if (next == std::string::npos) out.push_back(""); }
        else out.push_back(seg);
        if (next == std::string::npos) break;
        at = next + 1;
    }
    std::string joined;
    for (const auto& s : out) joined += "/" + s;
    if (joined.empty()) joined = "/";
    auto u = URL::parse(origin + joined + suffix);
    if (!u) return std::nullopt;
    return u->absoluteString();
}

Platform::Task<RebootRouterMapping> createMapping(std::string label, std::weak_ptr<RouterMappingKeeper> controller,
                                                  std::shared_ptr<RouterNetwork> network) {
    const auto [router, internal] = currentNetwork(*network);
    const std::string routerAddress = router;
    std::function<void(Platform::Completion<std::string>)> search = [network, routerAddress](Platform::Completion<std::string> done) {
        Platform::DetachedJobs::run([network, routerAddress, done] {
            try {
                done.resolve(discoverGateway(*network, routerAddress));
            } catch (...) {
                done.reject(std::current_exception());
            }
        });
    };
    const std::string descriptionURL = co_await Platform::awaitCallback<std::string>(std::move(search));
    const Values description = co_await fetchXML(getRequest(descriptionURL), network);
    const std::string udn = get(description, "UDN");
    if (!description.count("selectedService") || !description.count("selectedControl") || !description.count("UDN") ||
        udn.rfind("uuid:", 0) != 0 || udn.size() > 256)
        routerFailure();
    const auto control = resolveURL(descriptionURL, get(description, "selectedControl"));
    if (!control || !isRouterURL(*control, routerAddress)) routerFailure();

    RebootRouterMapping mapping;
    mapping.descriptionURL = descriptionURL;
    mapping.routerID = udn;
    mapping.controlURL = *control;
    mapping.service = get(description, "selectedService");
    mapping.externalPort = 0;
    mapping.internalAddress = internal;
    mapping.label = label;

    const Values external = co_await callAction(network, mapping, "GetExternalIPAddress", {});
    if (!external.count("NewExternalIPAddress") || !isPublicRecoveryAddress(get(external, "NewExternalIPAddress"))) routerFailure();
    mapping.publicAddress = get(external, "NewExternalIPAddress");

    int attempts = 0;
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    mapping.externalPort = drawPort();
    for (;;) {
        const Values probe = co_await callAction(network, mapping, "GetSpecificPortMappingEntry", probeArguments(mapping.externalPort));
        if (get(probe, "errorCode") != "714") {
            if (attempts == 3) routerFailure();
            ++attempts;
            if (co_await Platform::isCancelled()) throw Platform::CancellationError();
            mapping.externalPort = drawPort();
            continue;
        }
        // The controller holds every record whose forwarding a request may make.
        if (auto keeper = controller.lock()) keeper->keepRouterMapping(mapping);
        Arguments add = probeArguments(mapping.externalPort);
        add.insert(add.end(), {{"NewInternalPort", "22"}, {"NewInternalClient", mapping.internalAddress}, {"NewEnabled", "1"},
                               {"NewPortMappingDescription", mapping.label}, {"NewLeaseDuration", "0"}});
        const Values added = co_await callAction(network, mapping, "AddPortMapping", add);
        if (hasError(added)) {
            if (get(added, "errorCode") != "718" || attempts == 3) routerFailure();
            ++attempts;
            if (co_await Platform::isCancelled()) throw Platform::CancellationError();
            mapping.externalPort = drawPort();
            continue;
        }
        break;
    }
    const Values check = co_await callAction(network, mapping, "GetSpecificPortMappingEntry", probeArguments(mapping.externalPort));
    const std::string enabled = get(check, "NewEnabled");
    if (hasError(check) || !check.count("NewInternalClient") || get(check, "NewInternalClient") != mapping.internalAddress ||
        get(check, "NewInternalPort") != "22" || !check.count("NewPortMappingDescription") ||
        get(check, "NewPortMappingDescription") != mapping.label || (enabled != "1" && enabled != "true"))
        routerFailure();
    co_return mapping;
}

Platform::Task<void> removeMapping(RebootRouterMapping mapping, std::shared_ptr<RouterNetwork> network) {
    const auto [router, internal] = currentNetwork(*network);
    (void)internal;
    if (!isRouterURL(mapping.descriptionURL, router)) routerFailure();
    const Values description = co_await fetchXML(getRequest(mapping.descriptionURL), network);
    if (!description.count("UDN") || get(description, "UDN") != mapping.routerID) routerFailure();
    const Values probe = co_await callAction(network, mapping, "GetSpecificPortMappingEntry", probeArguments(mapping.externalPort));
    if (hasError(probe)) {
        if (get(probe, "errorCode") == "714") co_return;
        routerFailure();
    }
    if (!probe.count("NewInternalClient") || !probe.count("NewInternalPort") || !probe.count("NewPortMappingDescription"))
        routerFailure();
    if (get(probe, "NewInternalClient") != mapping.internalAddress || get(probe, "NewInternalPort") != "22" ||
        get(probe, "NewPortMappingDescription") != mapping.label)
        co_return; // someone else's entry
    const Values removed = co_await callAction(network, mapping, "DeletePortMapping", probeArguments(mapping.externalPort));
    if (hasError(removed)) routerFailure();
}

} // namespace RebootRecoveryRouter
} // namespace Kaldrevian
