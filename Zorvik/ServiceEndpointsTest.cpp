// The services' addresses as the property list or --services gives them, and
// the Windows client's STUN servers kept beside them: named for real services,
// left out for services on loopback (the tests keep every peer off public STUN).
#include "Zorvik/ServiceEndpoints.h"

#include "Platform/Core/Json.h"
#include "Platform/Core/Settings.h"

#include <gtest/gtest.h>

namespace Zorvik {
namespace {

TEST(ServiceEndpoints, TheWindowsSTUNServersStayBesideTheServices) {
    struct Row {
        const char* services;
        bool kept;
    };
    for (const auto& row : {Row{"https://services.example.test", true}, Row{"https://127.0.0.1:8443", false}}) {
        SCOPED_TRACE(row.services);
        Platform::InfoPlist::overrideMain(Platform::Json::parse(
            R"({"CFBundleVersion":"7","WindowsSTUNHost3478":"stun.one.test","WindowsSTUNHost19302":"stun.two.test"})"));
        const auto e = ServiceEndpoints::resolve(std::string(row.services));
        EXPECT_EQ(e.api, row.services);
        const auto& plist = Platform::InfoPlist::main();
        EXPECT_EQ(plist.string("QuorrelixAPIURL"), std::optional<std::string>(row.services));
        EXPECT_EQ(plist.string("CFBundleVersion"), "7");
        EXPECT_EQ(plist.string("WindowsSTUNHost3478"), row.kept ? std::optional<std::string>("stun.one.test") : std::nullopt);
        EXPECT_EQ(plist.string("WindowsSTUNHost19302"), row.kept ? std::optional<std::string>("stun.two.test") : std::nullopt);
    }
}

} // namespace
} // namespace Zorvik
