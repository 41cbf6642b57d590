/*
 * Wires CodeAccess objects to a local origin, a keychain store on disk and two device identities,
 * so that a test can play host and viewer in one process. The callbacks that make passes in
 * capture the harness, so both sides share one store and none of them may be called once the
 * harness is gone. run blocks on a task, settle and idle turn the main loop, and the request
 * helpers then copy out what the fixtures recorded. TearDown empties the loop while the members
 * still exist.
 */
#pragma once
// Shared set-up of the code-access tests: the code service, rooms and
// account fixtures on one origin over real TLS, a keychain in a temporary
// folder and the virtual clock.
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/Keychain.h"
#include "testing/CodeServiceFixture.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

namespace Kaldrevian::CodeAccessTesting {

using Platform::MainActor::loop;
using Platform::seconds;
using Platform::Task;

// What a call threw, as a short word: "none", "invalidPacket", "closed",
// "wrongSession", "decoding", or "other".
inline std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const TransportError& e) {
        switch (e.kind()) {
        case TransportError::Kind::invalidPacket: return "invalidPacket";
        case TransportError::Kind::closed: return "closed";
        case TransportError::Kind::invalidKey: return "invalidKey";
        }
    } catch (const IdentityError& e) {
        return e.kind() == IdentityError::Kind::wrongSession ? "wrongSession" : "identity";
    } catch (const Wire::DecodingError&) {
        return "decoding";
    } catch (const std::exception& e) {
        // The exception's message follows the word, so a test of this case has to compare the
        // prefix and not the whole string.
        return std::string("other: ") + e.what();
    }
    return "none";
}

class CodeAccessHarness : public ::testing::Test {
protected:
    // Members are built from top to bottom and destroyed in reverse: the clock comes before
    // everything else here, the folder before the keychain inside it, and the origin before codes
    // and client, which are built from it.
    Platform::ScopedVirtualClock clock;
    Testing::TempDir tmp;
    Platform::Keychain::Store keychain{tmp / "kc"};
    std::unique_ptr<KeychainSessionStore> store = std::make_unique<KeychainSessionStore>(keychain);
    Testing::ServiceOrigin origin;
    Testing::CodeServiceFixture codes{origin};
    std::shared_ptr<Platform::Web::HTTPSClient> client = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
    DeviceIdentity hostIdentity = DeviceIdentity::load(true);
    DeviceIdentity viewerIdentity = DeviceIdentity::load(true);
    // Read at each call of the identity callback, so a test can switch it after make has returned.
    bool failIdentity = false;

    std::string server(const std::string& path = "/direct") const { return origin.baseURL(path); }
    CodeAccess::Read reader() {
        // The store is looked up through the harness at each call, so a store swapped in later is
        // the one read.
        return [this](const std::string& account) { return store->read(account); };
    }
    CodeAccess::Write writer() {
        return [this](const Bytes& data, const std::string& account) { store->write(data, account); };
    }
    CodeAccess::MakeIdentity identityMaker(bool host) {
        return [this, host] {
            if (failIdentity) throw IdentityError::keychain(-25300);
            // Objects made for the same side get the same identity, as the same device would after
            // a restart.
            return host ? hostIdentity : viewerIdentity;
        };
    }
    std::shared_ptr<CodeAccess> make(bool host, CodeAccess::Network network = {}) {
        return CodeAccess::make(host, reader(), writer(), identityMaker(host), std::move(network),
                                CodeAccessTransport{client, origin.trust()});
    }
    // A request function over the same verified client (the owner's transport).
    CodeAccess::Network fetching() {
        return [this](Platform::Web::Request r) -> Task<SavedConnection::Transported> {
            // This copy lives in the coroutine frame and keeps the client alive across the wait;
            // the harness is not touched again after it.
            auto http = client;
            auto answer = http->fetch(std::move(r));
            auto response = co_await std::move(answer);
            co_return SavedConnection::Transported{response.body, response.status};
        };
    }
    template <class T> T run(Task<T> task) { return Platform::runBlocking(std::move(task), seconds(20)); }
    bool settle(const std::function<bool()>& pred, double realSeconds = 10) {
        return loop().runUntil(pred, seconds(realSeconds));
    }
    // The predicate never holds, so the loop turns for the full time given.
    void idle(double realSeconds = 0.2) { settle([] { return false; }, realSeconds); }

    std::vector<Testing::RoomsFixture::Recorded> roomRequests(const std::string& method) {
        std::vector<Testing::RoomsFixture::Recorded> out;
        for (auto& r : origin.rooms().requests())
            if (r.method == method) out.push_back(r);
        return out;
    }
    std::vector<Testing::CodeServiceFixture::Recorded> codeRequests(const std::string& method = "") {
        std::vector<Testing::CodeServiceFixture::Recorded> out;
        for (auto& r : codes.requests())
            if (method.empty() || r.method == method) out.push_back(r);
        return out;
    }
    // Registers a host and waits until its socket is open at the fixture.
    std::shared_ptr<CodeAccess> registeredHost(CodeAccess::Network network = {}) {
        auto access = make(true, std::move(network));
        run(access->registerHost(server()));
        return access;
    }
    void TearDown() override {
        // Work already queued gets a short time to finish, then the rest is dropped before the
        // fixtures it may refer to are destroyed.
        idle(0.05);
        loop().discardAll();
    }
};

} // namespace Kaldrevian::CodeAccessTesting
