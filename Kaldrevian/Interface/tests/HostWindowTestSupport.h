#pragma once
// The application's host window over a code session's fixtures, on the window
// tests' shared Xvfb: the case makes the model and starts the application.
#include "Kaldrevian/Agent/tests/AgentCodeSessionTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "testing/QtDisplay.h"
#include "testing/RequireServer.h"

#include <memory>
#include <string>

class QQuickWindow;

namespace Kaldrevian::Interface::Testing {

class HostWindowHarness : public Kaldrevian::Testing::CodeSessionHarness {
protected:
    // preferences: the host's, as stored, the window starts with.
    explicit HostWindowHarness(const char* preferences) : preferences_(preferences) {}

    std::shared_ptr<MacUpdater> updater = std::make_shared<MacUpdater>();
    std::unique_ptr<QuorrelixApp> application;
    QQuickWindow* window = nullptr;
    bool ready = false;

    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        auto* server = ::Testing::qtXvfb(&why);
        if (!server) {
            ZORVIK_SERVER_UNAVAILABLE("no X server: " << why);
            return;
        }
        if (!::Testing::qtApplication(&why)) {
            ZORVIK_SERVER_UNAVAILABLE("no Qt: " << why);
            return;
        }
        prepare(server->displayName(), preferences_);
        ready = true;
    }
    void TearDown() override {
        application.reset();
        CodeSessionHarness::TearDown();
    }
    // The model signed in to the account fixture.
    void signIn() {
        auto key = DeviceIdentity::load(*keychain);
        seed("cloud-credential-" + origin.baseURL(), origin.account().issueCredential(key.publicKey(), "user-1").json);
        plistValues.set("QuorrelixAPIURL", Platform::Json::Value(origin.baseURL()));
    }

private:
    const char* preferences_;
};

} // namespace Kaldrevian::Interface::Testing
