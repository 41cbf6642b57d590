#pragma once
#include <optional>
#include <string>

namespace Zorvik {

// Where the account service (QuorrelixAPIURL) and the rendezvous service
// (QuorrelixRendezvousURL) are: from --services URL (the local services'
// layout: the rendezvous service under "/direct"), else the property list.
struct ServiceEndpoints {
    std::string api, rendezvous;

    // Throws UsageError when neither names an https address. The resolved
    // addresses become the process's property list values.
    static ServiceEndpoints resolve(const std::optional<std::string>& servicesURL);
    // Services on this machine's loopback: the peers gather loopback
    // addresses too and ask no public STUN server. ZORVIK_TEST_PEER_ADDRESSES
    // (comma-separated) names other addresses to gather on instead.
    void applyToPeers() const;
    bool onLoopback() const;
};

} // namespace Zorvik
