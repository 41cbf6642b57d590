#include "Zorvik/ServiceEndpoints.h"

#include "Kaldrevian/Peer/NativePeer.h"
#include "Platform/Core/Settings.h"
#include "Platform/Web/URL.h"
#include "Zorvik/CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace Zorvik {

namespace {

std::string withoutTrailingSlash(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

void requireHTTPS(const std::string& text, const std::string& what) {
    auto url = Platform::Web::URL::parse(text);
    if (!url || url->scheme != "https" || !url->host || url->host->empty())
        throw UsageError(what + " must be an https address, not \"" + text + "\"");
}

// The addresses a comma-separated list names; 127.0.0.1 for none.
std::vector<std::string> peerAddresses(const char* named) {
    std::vector<std::string> out;
    for (std::string_view rest = named ? named : ""; !rest.empty();) {
        const auto comma = rest.find(',');
        if (auto one = rest.substr(0, comma); !one.empty()) out.emplace_back(one);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (out.empty()) out.emplace_back("127.0.0.1");
    return out;
}

} // namespace

ServiceEndpoints ServiceEndpoints::resolve(const std::optional<std::string>& servicesURL) {
    const auto& plist = Platform::InfoPlist::main();
    ServiceEndpoints e;
    if (servicesURL) {
        e.api = withoutTrailingSlash(*servicesURL);
        requireHTTPS(e.api, "--services");
        e.rendezvous = e.api + "/direct";
    } else {
        e.api = withoutTrailingSlash(plist.string("QuorrelixAPIURL").value_or(""));
        e.rendezvous = withoutTrailingSlash(plist.string("QuorrelixRendezvousURL").value_or(""));
        if (e.api.empty() || e.rendezvous.empty())
            throw UsageError("no services configured: pass --services URL or name QuorrelixAPIURL and "
                             "QuorrelixRendezvousURL in the property list (ZORVIK_INFO_PLIST)");
        requireHTTPS(e.api, "QuorrelixAPIURL");
        requireHTTPS(e.rendezvous, "QuorrelixRendezvousURL");
    }
    Platform::Json::Value values = Platform::Json::Value::object();
    // This program's version, also when the property list named is the services' own.
    for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"})
        if (auto v = plist.string(key) ? plist.string(key) : Platform::InfoPlist::installed().string(key)) values.set(key, *v);
    // The Windows client's STUN servers stay as the property list names them;
    // services on loopback (the tests) keep every peer off public STUN servers.
    if (!e.onLoopback())
        for (const char* key : {"WindowsSTUNHost3478", "WindowsSTUNHost19302"})
            if (auto v = plist.string(key)) values.set(key, *v);
    values.set("QuorrelixAPIURL", e.api);
    values.set("QuorrelixRendezvousURL", e.rendezvous);
    Platform::InfoPlist::overrideMain(values);
    return e;
}

bool ServiceEndpoints::onLoopback() const {
    auto url = Platform::Web::URL::parse(rendezvous);
    if (!url || !url->host) return false;
    const std::string& h = *url->host;
    return h == "localhost" || h == "::1" || h.starts_with("127.");
}

void ServiceEndpoints::applyToPeers() const {
    if (!onLoopback()) return;
    // A test that joins host and viewer through network namespaces of their own
    // names each side's address on the link between them.
    const char* named = std::getenv("ZORVIK_TEST_PEER_ADDRESSES");
    auto addresses = peerAddresses(named);
    if (named && *named) std::fprintf(stderr, "peers gather on %s only (ZORVIK_TEST_PEER_ADDRESSES)\n", named);
    Kaldrevian::NativePeer::setLocalAddresses(std::move(addresses));
    Kaldrevian::NativePeer::setPublicSTUNEnabled(false);
}

} // namespace Zorvik
