// The code-connection preparation with the real code access against the code
// service fixture: the host registers, listens, and comes back after a wake.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "testing/CodeServiceFixture.h"
#include "testing/ServiceOrigin.h"

namespace Kaldrevian {
namespace {

using Platform::Json::Value;

constexpr const char* quietCodeAccessPreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

class AgentModelCodeAccessTest : public Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;
    std::unique_ptr<::Testing::CodeServiceFixture> codes;
    std::shared_ptr<AgentModel> model;

    void SetUp() override {
        AgentHome::SetUp();
        codes = std::make_unique<::Testing::CodeServiceFixture>(origin);
        markFirstSetupDone();
        DeviceIdentity::load(*keychain);
        seed("host-preferences", quietCodeAccessPreferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        plistValues.set("QuorrelixRendezvousURL", Value(origin.baseURL("/direct")));
        screenGranted = true;
        postingGranted = true;
    }
    void TearDown() override {
        if (model) Platform::runBlocking(model->stopHosting("원격 접근 꺼짐", false, true));
        model.reset();
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(50));
        codes.reset();
        AgentHome::TearDown();
    }
    void makeCodeModel() {
        auto env = environment();
        env.connectionClient = http;
        env.hostDisplayName = [] { return std::string("Mira's Desk"); };
        env.makeCodeAccess = [this](bool host, auto read, auto write, auto identity, auto network) {
            return std::shared_ptr<CodeAccessInterface>(
                CodeAccess::make(host, read, write, identity, network, CodeAccessTransport{http, origin.trust()}));
        };
        model = AgentModel::make(std::move(env));
        drain();
        model->setScreenCaptureVerified(true);
    }
    size_t registrations() {
        size_t n = 0;
        for (const auto& r : codes->requests())
            if (r.method == "PUT" && r.path.find("/code-hosts/") != std::string::npos) ++n;
        return n;
    }
    static bool waitFor(std::function<bool()> f, double seconds = 10) {
        return Platform::MainActor::loop().runUntil(std::move(f), Platform::seconds(seconds));
    }
};

TEST_F(AgentModelCodeAccessTest, ThePreparationRegistersTheCodeHostAndListens) {
    makeCodeModel();
    ASSERT_FALSE(model->cloud->isSignedIn());
    ASSERT_FALSE(model->codeAccessEnabled());
    Platform::runBlocking(model->startCodeConnection(), Platform::seconds(20));
    EXPECT_TRUE(model->sharing.get());
    EXPECT_TRUE(model->sharingOnlyForAssistance);
    EXPECT_FALSE(model->assistanceStarting.get());
    EXPECT_FALSE(model->busy.get());
    EXPECT_FALSE(model->hostRecovery.get().requested);
    EXPECT_EQ(model->assistanceConnection->name, "Mira's Desk");
    EXPECT_EQ(registrations(), 1u);
    ASSERT_TRUE(waitFor([&] { return codes->openSocketCount() == 1; }));
    EXPECT_TRUE(model->codeAccessEnabled());
    EXPECT_TRUE(model->codeAccessListening());
    EXPECT_FALSE(model->assistanceConnection->codeAccess()->code().empty());
    // A second preparation while listening is not possible from the launch and wake paths.
    model->startCodeConnectionIfPossible();
    drain();
    EXPECT_EQ(registrations(), 1u);
}

TEST_F(AgentModelCodeAccessTest, AWakeStartsTheCodeConnectionAgain) {
    makeCodeModel();
    Platform::runBlocking(model->startCodeConnection(), Platform::seconds(20));
    ASSERT_TRUE(waitFor([&] { return codes->openSocketCount() == 1; }));
    // Sleep stops hosting; code access being on keeps the wish for the wake.
    model->handleWillSleep();
    ASSERT_TRUE(waitFor([&] { return model->hostRecovery.get().probeAfter.has_value(); }));
    EXPECT_TRUE(model->resumeAfterWake);
    EXPECT_TRUE(model->hostRecovery.get().requested);
    EXPECT_FALSE(model->sharing.get());
    const size_t before = registrations();
    model->handleDidWake();
    ASSERT_TRUE(waitFor([&] { return registrations() > before && !model->assistanceStarting.get(); }, 20));
    EXPECT_TRUE(model->sharing.get());
    EXPECT_TRUE(waitFor([&] { return model->codeAccessListening() && codes->openSocketCount() >= 1; }));
}

} // namespace
} // namespace Kaldrevian
