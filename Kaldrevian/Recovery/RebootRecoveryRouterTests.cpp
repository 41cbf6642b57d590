#include "Kaldrevian/Recovery/RebootRecoveryRouter.h"
#include "Kaldrevian/Protocol/RebootRecoveryReply.h"
#include "Platform/Core/Task.h"
#include "testing/FakeIGD.h"
#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

namespace R = RebootRecoveryRouter;
using Testing::FakeIGD;

constexpr const char* ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* ppp1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// The router at 10.77.0.1 and this computer at 10.77.0.20, as on a home
// network; the search and every connection to 10.77.0.1 go to the fixture on
// loopback (127.x is not a private address the client would speak to).
struct LoopbackRouterNetwork : RouterNetwork {
    explicit LoopbackRouterNetwork(FakeIGD& igd) : igd(igd) {}
    FakeIGD& igd;
    std::mutex mutex;
    std::string router = "10.77.0.1", internal = "10.77.0.20";
    std::optional<std::pair<std::string, std::string>> addresses() override {
        std::lock_guard g(mutex);
        return std::pair{router, internal};
    }
    void setInternal(std::string a) {
        std::lock_guard g(mutex);
        internal = std::move(a);
    }
    std::pair<std::string, std::uint16_t> searchDestination() override { return {"127.0.0.1", igd.ssdpPort()}; }
    std::pair<std::string, int> connectAddress(const std::string& host, int port) override {
        if (host == "10.77.0.1") return {"127.0.0.1", port};
        return {host, port};
    }
};

struct Keeper : RouterMappingKeeper {
    explicit Keeper(FakeIGD& igd) : igd(igd) {}
    FakeIGD& igd;
    std::vector<RebootRouterMapping> kept;
    void keepRouterMapping(const RebootRouterMapping& m) override {
        kept.push_back(m);
        igd.note("handover " + std::to_string(m.externalPort));
    }
};

std::string ssdpReply(const std::string& locationLine) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "USN: uuid:router::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n" +
           locationLine + "\r\nSERVER: Router UPnP/1.0\r\n\r\n";
}

struct RouterFixture : ::testing::Test {
    FakeIGD igd;
    std::shared_ptr<LoopbackRouterNetwork> network = std::make_shared<LoopbackRouterNetwork>(igd);
    std::string base() const { return "http://10.77.0.1:" + std::to_string(igd.httpPort()); }
    std::string descriptionURL() const { return base() + "/rootDesc.xml"; }
    void standardRouter(std::vector<std::pair<std::string, std::string>> services = {{ip1, "/ctl/IPConn"}},
                        std::vector<std::string> udns = {"uuid:router-1"}) {
        igd.setReplies({{std::chrono::milliseconds(0), ssdpReply("LOCATION: " + descriptionURL())}});
        igd.setDescription({200, {}, FakeIGD::descriptionXML(udns, services)});
    }
    R::Values fetch(const std::string& url) {
        Platform::Web::Request r;
        r.url = *Platform::Web::URL::parse(url);
        return Platform::runBlocking(R::fetchXML(r, network));
    }
    RebootRouterMapping create(std::shared_ptr<Keeper> keeper, std::string label = "ZorvikRecovery-0123456789ab") {
        return Platform::runBlocking(R::createMapping(std::move(label), keeper, network), Platform::seconds(60));
    }
    std::vector<FakeIGD::HTTPRequest> soapRequests() const {
        std::vector<FakeIGD::HTTPRequest> out;
        for (auto& r : igd.requests())
            if (r.method == "POST") out.push_back(r);
        return out;
    }
};

template <class F> bool failsWithRouter(F&& f) {
    try {
        f();
    } catch (const RebootRecoveryFailure& e) {
        return e.failure() == RebootRecoveryFailure::Case::router;
    }
    return false;
}

std::string envelope(const std::string& action, const std::string& args, const std::string& service = ip1) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + " xmlns:u=\"" + service + "\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
}

TEST(RebootRecoveryRouter, PrivateAddresses) {
    const std::pair<const char*, bool> rows[] = {
        {"10.0.0.1", true},     {"172.16.0.1", true},  {"172.31.255.255", true}, {"192.168.1.1", true},
        {"172.15.0.1", false},  {"172.32.0.1", false}, {"11.0.0.1", false},      {"10.x.0.0.1", false},
        {"10.0.0", false},      {"010.0.0.1", false},  {"10.0.0.1.", false},     {"10.0.0.256", false},
        {"192.169.0.1", false}, {"", false},           {"10..0.1", false},
    };
    for (const auto& [text, ok] : rows) EXPECT_EQ(R::isPrivateIPv4(text), ok) << text;
}

TEST(RebootRecoveryRouter, RouterURLs) {
    const std::pair<const char*, bool> rows[] = {
        {"http://10.77.0.1:5000/d.xml", true}, {"http://10.77.0.1/d.xml", true}, {"https://10.77.0.1:5000/d.xml", false},
        {"HTTP://10.77.0.1:5000/d.xml", false}, {"http://router.lan:5000/d.xml", false}, {"http://10.77.0.2:5000/d.xml", false},
        {"http://u@10.77.0.1:5000/d.xml", false}, {"http://u:p@10.77.0.1:5000/d.xml", false}, {"http://10.77.0.1:5000/d.xml#f", false},
        {"http://10.77.0.1:0/d.xml", false},
    };
    for (const auto& [url, ok] : rows) EXPECT_EQ(R::isRouterURL(url, "10.77.0.1"), ok) << url;
}

TEST_F(RouterFixture, TheSearchIsSentOnceByteForByte) {
    standardRouter();
    EXPECT_EQ(R::discoverGateway(*network, "10.77.0.1"), descriptionURL());
    const auto seen = igd.searches();
    ASSERT_EQ(seen.size(), 1u);
    const std::string expected =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
        "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
    EXPECT_EQ(expected.size(), 137u);
    EXPECT_EQ(seen[0], expected);
}

TEST_F(RouterFixture, LocationsAcceptedAndSkipped) {
    const std::string port = std::to_string(igd.httpPort());
    for (const std::string line : {"LOCATION: ", "location: ", "Location:\t "}) {
        igd.setReplies({{std::chrono::milliseconds(0), ssdpReply(line + descriptionURL())}});
        EXPECT_EQ(R::discoverGateway(*network, "10.77.0.1"), descriptionURL()) << line;
    }
    igd.setReplies({{std::chrono::milliseconds(0), ssdpReply("LOCATION: http://10.77.0.1/rootDesc.xml")}});
    EXPECT_EQ(R::discoverGateway(*network, "10.77.0.1"), "http://10.77.0.1/rootDesc.xml") << "no port";
    // Every skipped form in one search, then a good one: only that one counts.
    std::vector<FakeIGD::Reply> replies;
    for (const std::string& bad : std::vector<std::string>{"http://router.lan:" + port + "/d.xml", "http://10.77.0.9:" + port + "/d.xml",
                                  "http://user@10.77.0.1:" + port + "/d.xml", "http://10.77.0.1:" + port + "/d.xml#top",
                                  "https://10.77.0.1:" + port + "/d.xml", std::string("http://10.77.0.1:0/d.xml")})
        replies.push_back({std::chrono::milliseconds(0), ssdpReply("LOCATION: " + bad)});
    replies.push_back({std::chrono::milliseconds(0), "NOTIFY * HTTP/1.1\r\nLOCATION \r\n\xff\xfe\r\n\r\n"});
    replies.push_back({std::chrono::milliseconds(0), ssdpReply("LOCATION: " + descriptionURL())});
    replies.push_back({std::chrono::milliseconds(0), ssdpReply("LOCATION: " + base() + "/second.xml")});
    igd.setReplies(replies);
    EXPECT_EQ(R::discoverGateway(*network, "10.77.0.1"), descriptionURL()) << "the first acceptable answer";
}

TEST_F(RouterFixture, ALateFirstAnswerHasFailedAlready) {
    igd.setReplies({{std::chrono::milliseconds(2500), ssdpReply("LOCATION: " + descriptionURL())}});
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(failsWithRouter([&] { R::discoverGateway(*network, "10.77.0.1"); }));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2450)) << "the 2 s receive time-out ended it";
}

TEST_F(RouterFixture, Descriptions) {
    igd.setDescription({200, {}, FakeIGD::descriptionXML({"uuid:a", "uuid:b", "uuid:c"}, {{"urn:other:1", "/o"}, {ppp1, "/ppp"}, {ip1, "/ip"}})});
    auto v = fetch(descriptionURL());
    EXPECT_EQ(v["selectedService"], ppp1) << "the first accepted service, not a preference";
    EXPECT_EQ(v["selectedControl"], "/ppp");
    EXPECT_EQ(v["UDN"], "uuid:c") << "the last device in document order";
    igd.setDescription({200, {}, FakeIGD::descriptionXML({"uuid:a"}, {{"urn:other:1", "/o"}})});
    EXPECT_FALSE(fetch(descriptionURL()).count("selectedService"));

    auto sized = [](std::size_t n) {
        std::string body = "<root><UDN>uuid:x</UDN><pad>";
        body += std::string(n - body.size() - std::string("</pad></root>").size(), 'a');
        return body + "</pad></root>";
    };
    igd.setDescription({200, {}, sized(131072)});
    EXPECT_EQ(fetch(descriptionURL())["UDN"], "uuid:x") << "131072 bytes are read";
    igd.setDescription({200, {}, sized(131073)});
    EXPECT_TRUE(failsWithRouter([&] { fetch(descriptionURL()); })) << "131073 bytes";
    igd.setDescription({200, {}, "<?xml version=\"1.0\"?><!doctype root><root/>"});
    EXPECT_TRUE(failsWithRouter([&] { fetch(descriptionURL()); })) << "a doctype in any case";
    igd.setDescription({302, {{"Location", "http://10.77.0.1/elsewhere.xml"}}, "<root/>"});
    EXPECT_TRUE(failsWithRouter([&] { fetch(descriptionURL()); })) << "a redirect is not followed";
    igd.setDescription({200, {}, "<root><UDN>\xff</UDN></root>"});
    EXPECT_TRUE(failsWithRouter([&] { fetch(descriptionURL()); })) << "not UTF-8";
    igd.setDescription({404, {}, "<root/>"});
    EXPECT_TRUE(failsWithRouter([&] { fetch(descriptionURL()); }));
    igd.setDescription({500, {}, "<root><errorCode>714</errorCode></root>"});
    EXPECT_EQ(fetch(descriptionURL())["errorCode"], "714") << "500 reads like any answer";
}

TEST(RebootRecoveryRouter, TextsAndElementsOfAnAnswer) {
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "ab&amp;"; // read in small pieces
    auto v = R::readRouterXML("<r><x:service><serviceType>" + std::string(ip1) + "</serviceType><controlURL>/c</controlURL></x:service>"
                              "<long>" + big + "</long><u:Name>  spaced \r\n</u:Name></r>");
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->count("selectedService")) << "a prefixed service element opens no service";
    EXPECT_EQ((*v)["Name"], "spaced");
    EXPECT_GE((*v)["long"].size(), 8192u);
    EXPECT_LE((*v)["long"].size(), 8194u) << "text stops growing at 8192 bytes";
    EXPECT_FALSE(R::readRouterXML("<r><a></r>"));
}

TEST(RebootRecoveryRouter, ControlURLsResolveAgainstTheDescription) {
    EXPECT_EQ(R::resolveURL("http://10.77.0.1:5000/dev/rootDesc.xml", "ctl/IP"), "http://10.77.0.1:5000/dev/ctl/IP");
    EXPECT_EQ(R::resolveURL("http://10.77.0.1:5000/dev/rootDesc.xml", "/ctl/IP"), "http://10.77.0.1:5000/ctl/IP");
    EXPECT_EQ(R::resolveURL("http://10.77.0.1:5000/dev/rootDesc.xml", "../ctl"), "http://10.77.0.1:5000/ctl");
    EXPECT_EQ(R::resolveURL("http://10.77.0.1:5000/dev/rootDesc.xml", "http://10.77.0.1:6000/c"), "http://10.77.0.1:6000/c");
}

TEST_F(RouterFixture, CreateSendsTheRequestsByteForByte) {
    standardRouter({{ip1, "ctl/IPConn"}}); // relative: against the description URL, never URLBase
    auto keeper = std::make_shared<Keeper>(igd);
    const auto m = create(keeper, "ZorvikRecovery-0123456789ab");
    EXPECT_GE(m.externalPort, 49152);
    EXPECT_LE(m.externalPort, 65535);
    EXPECT_EQ(m.publicAddress, "93.184.216.34");
    EXPECT_EQ(m.controlURL, base() + "/ctl/IPConn");
    EXPECT_EQ(m.descriptionURL, descriptionURL());
    EXPECT_EQ(m.routerID, "uuid:router-1");
    EXPECT_EQ(m.service, ip1);
    EXPECT_EQ(m.internalAddress, "10.77.0.20");
    EXPECT_EQ(m.label, "ZorvikRecovery-0123456789ab");
    const auto table = igd.table();
    ASSERT_EQ(table.count(int(m.externalPort)), 1u);
    EXPECT_EQ(table.at(int(m.externalPort)).client, "10.77.0.20");

    const auto soap = soapRequests();
    ASSERT_EQ(soap.size(), 4u);
    const std::string port = std::to_string(m.externalPort);
    const std::string probe = "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + port + "</NewExternalPort><NewProtocol>TCP</NewProtocol>";
    const std::pair<std::string, std::string> expected[] = {
        {"GetExternalIPAddress", envelope("GetExternalIPAddress", "")},
        {"GetSpecificPortMappingEntry", envelope("GetSpecificPortMappingEntry", probe)},
        {"AddPortMapping", envelope("AddPortMapping", probe + "<NewInternalPort>22</NewInternalPort><NewInternalClient>10.77.0.20"
                                                              "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>"
                                                              "ZorvikRecovery-0123456789ab</NewPortMappingDescription>"
                                                              "<NewLeaseDuration>0</NewLeaseDuration>")},
        {"GetSpecificPortMappingEntry", envelope("GetSpecificPortMappingEntry", probe)},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(soap[i].target, "/ctl/IPConn");
        EXPECT_EQ(soap[i].body, expected[i].second) << expected[i].first;
        EXPECT_EQ(soap[i].header("Content-Type"), "text/xml; charset=utf-8");
        EXPECT_EQ(soap[i].header("SOAPAction"), "\"urn:schemas-upnp-org:service:WANIPConnection:1#" + expected[i].first + "\"");
        for (const auto& [name, value] : soap[i].headers) {
            const bool known = name == "Content-Type" || name == "SOAPAction" || name == "Host" || name == "Content-Length";
            EXPECT_TRUE(known) << "no other header: " << name;
        }
    }
    ASSERT_EQ(keeper->kept.size(), 1u);
    EXPECT_EQ(keeper->kept[0], m) << "the record as it stood before the add";
    const auto events = igd.events();
    const std::vector<std::string> order{"SOAP GetExternalIPAddress", "SOAP GetSpecificPortMappingEntry", "handover " + port,
                                         "SOAP AddPortMapping", "SOAP GetSpecificPortMappingEntry"};
    EXPECT_EQ(events, order);
    EXPECT_EQ(RebootRouterMapping::decode(m.encode()), m);
}

TEST_F(RouterFixture, LabelsAreEscaped) {
    standardRouter();
    auto keeper = std::make_shared<Keeper>(igd);
    const auto m = create(keeper, "a&b<c");
    bool seen = false;
    for (const auto& r : soapRequests())
        if (r.header("SOAPAction").find("#AddPortMapping") != std::string::npos) {
            seen = true;
            EXPECT_NE(r.body.find("<NewPortMappingDescription>a&amp;b&lt;c</NewPortMappingDescription>"), std::string::npos) << r.body;
        }
    EXPECT_TRUE(seen);
    EXPECT_EQ(m.label, "a&b<c");
}

TEST_F(RouterFixture, TakenAndConflictingPorts) {
    standardRouter();
    auto keeper = std::make_shared<Keeper>(igd);
    igd.setTakenProbes(4);
    EXPECT_TRUE(failsWithRouter([&] { create(keeper); })) << "four taken ports";
    EXPECT_TRUE(keeper->kept.empty()) << "nothing was added";

    igd.setTakenProbes(0);
    igd.setAddErrors({"718", "718", "718"});
    const auto m = create(keeper);
    EXPECT_EQ(keeper->kept.size(), 4u) << "a hand-over before each add";
    EXPECT_EQ(keeper->kept.back().externalPort, m.externalPort) << "the fourth port";
    int adds = 0;
    for (const auto& e : igd.events()) adds += e == "SOAP AddPortMapping";
    EXPECT_EQ(adds, 4);

    keeper->kept.clear();
    igd.setAddErrors({"718", "718", "718", "718"});
    EXPECT_TRUE(failsWithRouter([&] { create(keeper); })) << "four conflicts";
    EXPECT_EQ(keeper->kept.size(), 4u);
    igd.setAddErrors({"501"});
    EXPECT_TRUE(failsWithRouter([&] { create(keeper); })) << "another error code";
}

TEST_F(RouterFixture, PublicAddressAndVerification) {
    standardRouter();
    auto keeper = std::make_shared<Keeper>(igd);
    igd.setExternalAddress("100.64.1.2");
    EXPECT_TRUE(failsWithRouter([&] { create(keeper); })) << "a shared address behind another NAT";
    igd.setExternalAddress("93.184.216.34");
    igd.setReportedEnabled("true");
    EXPECT_NO_THROW(create(keeper));
    for (const std::string bad : {"0", "True"}) {
        keeper->kept.clear();
        igd.setReportedEnabled(bad);
        EXPECT_TRUE(failsWithRouter([&] { create(keeper); })) << bad;
        EXPECT_EQ(keeper->kept.size(), 1u) << "the record was handed over already";
    }
}

TEST_F(RouterFixture, Remove) {
    standardRouter();
    auto keeper = std::make_shared<Keeper>(igd);
    RebootRouterMapping m{descriptionURL(), "uuid:router-1", base() + "/ctl/IPConn", ip1, 50000, "10.77.0.20", "ZorvikRecovery-x", "93.184.216.34"};
    auto deletes = [&] {
        int n = 0;
        for (const auto& e : igd.events()) n += e == "SOAP DeletePortMapping";
        return n;
    };
    Platform::runBlocking(R::removeMapping(m, network));
    EXPECT_EQ(deletes(), 0) << "714: gone already";
    igd.putEntry(50000, {"10.77.0.20", "22", "someone else", "1"});
    Platform::runBlocking(R::removeMapping(m, network));
    EXPECT_EQ(deletes(), 0);
    EXPECT_EQ(igd.table().size(), 1u) << "another label is left alone";
    igd.putEntry(50000, {"10.77.0.20", "22", "ZorvikRecovery-x", "1"});
    Platform::runBlocking(R::removeMapping(m, network));
    EXPECT_EQ(deletes(), 1);
    EXPECT_TRUE(igd.table().empty());

    // Another router at the same address: nothing is sent to it.
    auto other = m;
    other.routerID = "uuid:another";
    const auto before = igd.requests().size();
    EXPECT_TRUE(failsWithRouter([&] { Platform::runBlocking(R::removeMapping(other, network)); }));
    EXPECT_EQ(igd.requests().size(), before + 1) << "only the description";

    // The internal address changed behind the same router: removal still works.
    igd.putEntry(50000, {"10.77.0.20", "22", "ZorvikRecovery-x", "1"});
    network->setInternal("10.77.0.21");
    Platform::runBlocking(R::removeMapping(m, network));
    EXPECT_TRUE(igd.table().empty());
    // ... while a record of the old address may not add.
    EXPECT_TRUE(failsWithRouter([&] {
        Platform::runBlocking(R::callAction(network, m, "AddPortMapping", {}));
    }));
}

TEST_F(RouterFixture, AnAddressChangeLetsOnlyTheProbeAndTheRemovalThrough) {
    standardRouter();
    // A record made at the old address: only the probe and the removal go on.
    auto m = RebootRouterMapping{descriptionURL(), "uuid:router-1", base() + "/ctl/IPConn", ip1, 0, "10.77.0.20", "l", ""};
    network->setInternal("10.77.0.30");
    EXPECT_TRUE(failsWithRouter([&] { Platform::runBlocking(R::callAction(network, m, "GetExternalIPAddress", {})); }));
    EXPECT_NO_THROW(Platform::runBlocking(R::callAction(network, m, "GetSpecificPortMappingEntry",
                                                        {{"NewRemoteHost", ""}, {"NewExternalPort", "1"}, {"NewProtocol", "TCP"}})));
}

TEST_F(RouterFixture, CancellationBeforeAPortIsDrawn) {
    standardRouter();
    auto keeper = std::make_shared<Keeper>(igd);
    bool cancelled = false, done = false;
    auto body = [](std::shared_ptr<LoopbackRouterNetwork> net, std::shared_ptr<Keeper> k, bool& cancelled, bool& done) -> Platform::Task<void> {
        try {
            co_await R::createMapping("l", k, net);
        } catch (const Platform::CancellationError&) {
            cancelled = true;
        } catch (...) {
        }
        done = true;
    };
    auto handle = Platform::spawn(body(network, keeper, cancelled, done));
    // Cancel while the external address is asked, before any port.
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return !igd.requests().empty() || done; }, Platform::seconds(20)));
    handle.cancel();
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return done; }, Platform::seconds(30)));
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(keeper->kept.empty());
    EXPECT_TRUE(igd.table().empty());
}

} // namespace
} // namespace Kaldrevian
