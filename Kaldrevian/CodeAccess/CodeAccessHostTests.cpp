// The host role of code access: its record, registration, switching off and
// the registered viewers, against the code service fixture.
#include "Kaldrevian/CodeAccess/tests/CodeAccessTestSupport.h"

#include "Kaldrevian/Protocol/AuthenticatedSession.h"

#include <filesystem>

namespace Kaldrevian::CodeAccessTesting {
namespace {

// Status texts are compared whole, so a change of wording has to be made here too. This one is
// expected after a registration and still stands after switching off.
const char* const kWaiting = "코드 연결 대기 중";
// Expected for each bad record below, whichever check it fails: bytes that are not JSON and a key
// of another device give the same text.
const char* const kStoreFailure = "저장된 코드 기기를 읽지 못했어요. 키체인 상태를 확인해 주세요.";

// Reads the host item back from the keychain directory, so a test can compare what was persisted
// with what the access object publishes.
class CodeHostTest : public CodeAccessHarness {
protected:
    std::optional<CodeAccess::Host> storedHost() {
        // A fresh store reads the item from disk, not from a cache.
        KeychainSessionStore fresh(keychain);
        // An absent item gives nullopt. Tests that store malformed records compare raw bytes
        // through storedBytes instead of decoding them here.
        auto bytes = fresh.read("code-access-host-v1");
        if (!bytes) return std::nullopt;
        return CodeAccess::Host::decode(*bytes);
    }
    std::optional<Bytes> storedBytes(const std::string& account) {
        KeychainSessionStore fresh(keychain);
        return fresh.read(account);
    }
    // Each registration that reaches the service is one PUT, so this tells a repeated registration
    // from one answered out of the saved record.
    size_t puts() { return codeRequests("PUT").size(); }
};

TEST_F(CodeHostTest, RegistersFromNothing) {
    auto access = make(true);
    EXPECT_EQ(access->status(), "Apple 로그인 없이 코드로 연결할 수 있어요.");
    EXPECT_FALSE(access->record());
    std::vector<std::string> codesSeen;
    // Samples the code at the moment of each notification. The last sample must equal the stored
    // code, so observers are told once the new code can already be read.
    auto observation = access->observeChanges([&] { codesSeen.push_back(access->code()); });
    run(access->registerHost(server()));

    auto stored = storedHost();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->server, server());
    EXPECT_TRUE(isRoomID(stored->id));
    EXPECT_TRUE(isRoomToken(stored->token));
    EXPECT_EQ(stored->key, hostIdentity.publicKey());
    // The service issues the code, so the fixture's own entry for this id is what the stored code
    // is measured against.
    EXPECT_EQ(stored->code, codes.codeOf(stored->id));
    EXPECT_TRUE(isValidConnectionCode(stored->code));
    EXPECT_TRUE(stored->enabled);
    EXPECT_TRUE(stored->devices.empty());
    EXPECT_EQ(access->record(), stored);
    EXPECT_EQ(access->code(), stored->code);
    EXPECT_FALSE(codesSeen.empty());
    EXPECT_EQ(codesSeen.back(), stored->code);
    EXPECT_TRUE(access->enabled());
    EXPECT_TRUE(access->listening());
    EXPECT_EQ(access->status(), kWaiting);
    // The keychain item is private to the user.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tmp / "kc")) {
        ++files;
        // The mask leaves out the set-id and sticky bits. What remains must be exactly owner read
        // and write (0600), so a single group or other bit fails.
        EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << entry.path();
    }
    // Guards the loop above, which would pass on an empty directory without checking anything.
    EXPECT_GE(files, 1u);

    // The request socket opens with the host token.
    ASSERT_TRUE(settle([&] { return codes.openSocketCount() == 1; }));
    // The socket starts as a GET, so its path and bearer token can be read from the request log
    // like those of an ordinary request.
    auto upgrade = codeRequests("GET").at(0);
    EXPECT_EQ(upgrade.path, "/direct/code-hosts/" + stored->id + "/requests");
    EXPECT_EQ(upgrade.header("Authorization"), "Bearer " + stored->token);

    // Registering again keeps the record and its code.
    run(access->registerHost(server()));
    EXPECT_EQ(storedHost(), stored);
    // The second PUT shows that a repeat registration asks the service again, even though the
    // record on disk does not change.
    EXPECT_EQ(puts(), 2u);
}

// Each reply has status 200 and one fault: a wrong purpose beside a valid code, a code of five
// digits, or no code at all. The stored record and the shown code must survive all three.
TEST_F(CodeHostTest, UnacceptableRegistrationRepliesAreRefused) {
    auto access = registeredHost();
    const auto before = storedHost();
    const std::string path = "/direct/code-hosts/" + before->id;
    const std::string replies[] = {
        R"({"purpose":"code-session","code":")" + before->code + R"("})",
        R"({"purpose":"permanent-code","code":"12345"})",
        R"({"purpose":"permanent-code"})",
    };
    for (const auto& reply : replies) {
        // The replies are scripted for the same path, so the one from the previous pass is dropped
        // first.
        codes.clearScripts();
        codes.script("PUT", path, {200, reply});
        EXPECT_EQ(failureOf([&] { run(access->registerHost(server())); }), "invalidPacket") << reply;
        EXPECT_EQ(storedHost(), before) << reply;
        EXPECT_EQ(access->code(), before->code);
        // registeredHost had left the access listening, so a failed registration also ends the
        // waiting, while the code stays.
        EXPECT_FALSE(access->listening());
    }
    codes.clearScripts();
    // This one is refused for its status. request() throws CodeServiceRefusal before it decodes
    // the body, and failureOf names that invalidPacket as well.
    codes.script("PUT", path, {500, "{}"});
    EXPECT_EQ(failureOf([&] { run(access->registerHost(server())); }), "invalidPacket");
}

// A saved code the service does not give this host any more (another
// service, or one that was reset) is dropped and a new one registered.
TEST_F(CodeHostTest, ASavedCodeTheServiceNoLongerKnowsIsReplaced) {
    struct Case {
        const char* what;
        std::function<std::string(const CodeAccess::Host&)> prepare; // the server to register with
        // Compared as a prefix only: the first reason stops at an open bracket because more text
        // follows it.
        const char* reason;
    } cases[] = {
        {"another service", [&](const CodeAccess::Host&) { return server(""); },
         "the saved code was registered with another code service ("},
        {"a service that forgot the host",
         [&](const CodeAccess::Host& before) {
             // The scripted code has ten digits and passes the format check; it is refused for
             // differing from the saved one. The script is tied to the old id's path, so the
             // registration under the new id gets the fixture's normal answer.
             codes.script("PUT", "/direct/code-hosts/" + before.id, {200, R"({"purpose":"permanent-code","code":"0000000001"})"});
             return server();
         },
         "the code service no longer knows the saved code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        codes.clearScripts();
        auto access = registeredHost();
        const auto before = storedHost();
        ASSERT_TRUE(before);
        const std::string address = c.prepare(*before);
        run(access->registerHost(address));
        const auto after = storedHost();
        ASSERT_TRUE(after);
        // A replacement takes a new id and a new token; it does not ask for another code under the
        // old id.
        EXPECT_NE(after->id, before->id);
        EXPECT_NE(after->token, before->token);
        EXPECT_EQ(after->server, address);
        EXPECT_EQ(after->code, codes.codeOf(after->id));
        EXPECT_TRUE(isValidConnectionCode(after->code));
        EXPECT_EQ(access->code(), after->code);
        EXPECT_TRUE(access->listening());
        ASSERT_TRUE(access->replacedCodeReason);
        EXPECT_TRUE(access->replacedCodeReason->starts_with(c.reason)) << *access->replacedCodeReason;
        // The next registration keeps the new code and says nothing.
        codes.clearScripts();
        run(access->registerHost(address));
        EXPECT_EQ(storedHost(), after);
        // The reason belongs to the latest registration only. Whoever wants to show it must read
        // it before registerHost runs again.
        EXPECT_FALSE(access->replacedCodeReason);
    }
}

// A bad record is refused as a whole: no code, no trusted viewers, no changes accepted. Its bytes
// stay exactly as they were found, so a failed load never destroys what was saved.
TEST_F(CodeHostTest, UntrustedStoredRecordsMakeTheStoreUnavailable) {
    // This record passes the load checks, which the end of the test proves by loading it. Each
    // field case spoils one value in a copy, so the refusal can only come from that value.
    CodeAccess::Host good;
    good.server = server();
    good.id = std::string(32, 'a');
    good.token = std::string(64, 'b');
    good.key = hostIdentity.publicKey();
    good.code = "1234567890";
    good.enabled = true;
    struct Case {
        const char* name;
        std::function<Bytes()> bytes;
    } cases[] = {
        {"another device's key", [&] { auto h = good; h.key = Bytes(32, 9); return h.encode(); }},
        {"an upper-case id", [&] { auto h = good; h.id = std::string(32, 'A'); return h.encode(); }},
        {"a short token", [&] { auto h = good; h.token = std::string(63, 'b'); return h.encode(); }},
        {"an invalid code", [&] { auto h = good; h.code = "12345"; return h.encode(); }},
        {"101 devices", [&] { auto h = good; h.devices.assign(101, {Bytes(32, 1), "x"}); return h.encode(); }},
        {"no devices key", [&] { return Platform::toBytes(R"({"server":"x","id":"y"})"); }},
        {"not JSON", [&] { return Platform::toBytes("garbage"); }},
    };
    for (const auto& k : cases) {
        const Bytes bytes = k.bytes();
        // Written before make, because the record is judged when the access is created.
        store->write(bytes, "code-access-host-v1");
        auto access = make(true);
        EXPECT_TRUE(access->storeUnavailable()) << k.name;
        EXPECT_EQ(access->status(), kStoreFailure) << k.name;
        EXPECT_FALSE(access->record()) << k.name;
        EXPECT_EQ(access->code(), "") << k.name;
        EXPECT_EQ(failureOf([&] { run(access->registerHost(server())); }), "closed") << k.name;
        EXPECT_EQ(failureOf([&] { access->setEnabled(false); }), "closed") << k.name;
        EXPECT_EQ(failureOf([&] { access->untrustViewer(Bytes(32, 1)); }), "closed") << k.name;
        EXPECT_EQ(failureOf([&] { access->removeAllTrustedDevices(); }), "closed") << k.name;
        EXPECT_EQ(failureOf([&] { access->trustViewer(Bytes(32, 1), "x"); }), "closed") << k.name;
        // Even a record that would load is not accepted over the bad one. The failure here is
        // invalidPacket, where the calls above give closed.
        EXPECT_EQ(failureOf([&] { access->storeHost(good); }), "invalidPacket") << k.name;
        EXPECT_FALSE(access->trusts(Bytes(32, 1))) << k.name;
        EXPECT_EQ(storedBytes("code-access-host-v1"), bytes) << k.name;
    }
    // Checked after the loop, so it covers each case: neither loading nor the refused registerHost
    // contacted the service.
    EXPECT_TRUE(codes.requests().empty());
    // An identity that cannot be had is as bad as a foreign key.
    store->write(good.encode(), "code-access-host-v1");
    failIdentity = true;
    EXPECT_TRUE(make(true)->storeUnavailable());
    failIdentity = false;
    // The same bytes load once the identity is available again. The failure belonged to the
    // earlier access object and left no mark in the store.
    auto trusted = make(true);
    EXPECT_FALSE(trusted->storeUnavailable());
    EXPECT_EQ(trusted->code(), "1234567890");
    EXPECT_TRUE(trusted->enabled());
    EXPECT_FALSE(trusted->listening()); // loading starts nothing
}

TEST_F(CodeHostTest, SwitchingOffStoresClosesAndKeepsTheCode) {
    auto access = registeredHost();
    ASSERT_TRUE(settle([&] { return codes.openSocketCount() == 1; }));
    const std::string code = access->code();
    // Taken before switching off, because stopping must replace the generation.
    const UUID generation = access->generation();
    access->setEnabled(false);
    // Switching off is saved as enabled = false in the same record. The code stays in it, so being
    // off is not the same as having no code.
    EXPECT_FALSE(storedHost()->enabled);
    EXPECT_EQ(storedHost()->code, code);
    EXPECT_FALSE(access->enabled());
    EXPECT_FALSE(access->listening());
    EXPECT_EQ(access->code(), code);
    EXPECT_NE(access->generation(), generation);
    EXPECT_EQ(access->status(), kWaiting); // stopping leaves the status alone
    // listening() turns false at once, but the service sees the close a little later, so the count
    // is waited for.
    ASSERT_TRUE(settle([&] { return codes.openSocketCount() == 0; }));
    ASSERT_EQ(codes.closeCodes().size(), 1u);
    EXPECT_EQ(codes.closeCodes()[0], 1001);
    // Switching on stores but does not wait: registration does.
    access->setEnabled(true);
    EXPECT_TRUE(storedHost()->enabled);
    EXPECT_FALSE(access->listening());
    // Gives a wrongly opened socket time to show up. Without the pause a count of zero would prove
    // nothing.
    idle();
    EXPECT_EQ(codes.openSocketCount(), 0u);
    // Without a record both do nothing.
    auto fresh = CodeAccess::make(true, [](const std::string&) { return std::optional<Bytes>(); },
                                  [](const Bytes&, const std::string&) { FAIL() << "nothing to store"; },
                                  identityMaker(true));
    // The writer of this access fails the test when called, so these three calls show both that
    // nothing is thrown and that nothing is stored.
    fresh->setEnabled(false);
    fresh->untrustViewer(Bytes(32, 1));
    fresh->removeAllTrustedDevices();
}

TEST_F(CodeHostTest, AWriteFailurePublishesNothing) {
    auto access = registeredHost();
    const auto before = *access->record();
    // Loads the good record through the real reader; only its writes fail. Whatever differs from
    // the earlier state afterwards was published without having been stored.
    auto failing = CodeAccess::make(true, reader(), [](const Bytes&, const std::string&) {
        throw IdentityError::keychain(-25308);
    }, identityMaker(true));
    EXPECT_EQ(failureOf([&] { failing->setEnabled(false); }), "identity");
    // Holds because the write comes before publishing. In the other order enabled() would already
    // be false here while the disk still said true.
    EXPECT_TRUE(failing->enabled());
    EXPECT_EQ(failing->record(), before);
    EXPECT_EQ(failureOf([&] { failing->trustViewer(Bytes(32, 1), "iPad"); }), "identity");
    EXPECT_TRUE(failing->devices->empty());
}

TEST_F(CodeHostTest, AResultAfterStoppingIsIgnored) {
    auto gate = std::make_shared<CompletionSignal>();
    // Holds the request back until the gate fires, which lets the test stop the access while its
    // registration is under way.
    auto network = [this, gate](Platform::Web::Request r) -> Task<SavedConnection::Transported> {
        co_await gate->wait();
        auto forward = fetching();
        co_return co_await forward(std::move(r));
    };
    auto access = make(true, network);
    bool finished = false;
    std::exception_ptr error;
    // The lambda captures nothing and takes its state as parameters. Those live in the coroutine
    // frame, whereas captures would die with the temporary lambda at the end of this statement.
    // The two references stay valid because the test waits for finished.
    Platform::spawn([](std::shared_ptr<CodeAccess> a, std::string s, bool& done, std::exception_ptr& e) -> Task<void> {
        try {
            co_await a->registerHost(s);
        } catch (...) {
            e = std::current_exception();
        }
        done = true;
    }(access, server(), finished, error));
    idle();
    // The record exists before the service has answered, with its code still empty.
    ASSERT_TRUE(access->record());
    access->stopListening();
    gate->fire();
    ASSERT_TRUE(settle([&] { return finished; }));
    // Being stopped is not an error: registerHost returns normally and only its result is dropped.
    EXPECT_FALSE(error);
    EXPECT_EQ(access->code(), "");
    EXPECT_FALSE(access->enabled());
    EXPECT_FALSE(access->listening());
    // The late code reached neither the published state nor the disk.
    EXPECT_EQ(storedHost()->code, "");
}

TEST_F(CodeHostTest, RegisteredViewers) {
    auto access = registeredHost();
    // A key is one byte repeated 32 times, so numbers up to 255 give distinct keys.
    auto key = [](int i) { return Bytes(32, std::uint8_t(i)); };
    for (int i = 1; i <= 100; ++i) access->trustViewer(key(i), "Viewer " + std::to_string(i));
    EXPECT_EQ(storedHost()->devices.size(), 100u);
    EXPECT_TRUE(access->trusts(key(1)));
    EXPECT_FALSE(access->trusts(key(101)));
    // The 101st is refused and nothing changes.
    const auto before = access->devices.get();
    EXPECT_EQ(failureOf([&] { access->trustViewer(key(101), "One too many"); }), "invalidPacket");
    EXPECT_EQ(access->devices.get(), before);
    EXPECT_EQ(storedHost()->devices, before);
    // A known key replaces its entry at the end, and counts once.
    access->trustViewer(key(1), "Renamed");
    // The list was full, so this also shows that the limit does not stop a known key. Viewer 1
    // moves from the front to the back, which leaves key 2 first.
    EXPECT_EQ(access->devices->size(), 100u);
    EXPECT_EQ(access->devices->back(), (CodeTrustedDevice{key(1), "Renamed"}));
    EXPECT_EQ(access->devices->front().key, key(2));
    // Names are cut to 80 user-perceived characters.
    access->untrustViewer(key(2));
    // Frees two places: 100 - 2 = 98, so the two long names below land at indexes 98 and 99.
    access->untrustViewer(key(3));
    EXPECT_FALSE(access->trusts(key(2)));
    EXPECT_EQ(storedHost()->devices.size(), 98u);
    std::string long81;
    for (int i = 0; i < 81; ++i) long81 += "가";
    std::string flags;
    for (int i = 0; i < 81; ++i) flags += "\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7"; // one flag: two code points
    access->trustViewer(key(102), long81);
    access->trustViewer(key(103), flags);
    // The cut counts whole characters, not bytes or code points. One 가 is 3 bytes in UTF-8, so 80
    // make 240 bytes. One flag is 8 bytes, so 80 make 640; a cut at 80 code points would keep only
    // 40 flags.
    EXPECT_EQ(storedHost()->devices[98].name, long81.substr(0, 80 * 3));
    EXPECT_EQ(storedHost()->devices[99].name, flags.substr(0, 80 * 8));
    // Refusals by role and key.
    EXPECT_EQ(failureOf([&] { access->trustViewer(Bytes(31, 1), "short"); }), "closed");
    auto viewer = make(false);
    EXPECT_EQ(failureOf([&] { viewer->trustViewer(key(5), "x"); }), "closed");
    EXPECT_FALSE(viewer->trusts(key(5)));
    EXPECT_EQ(failureOf([&] { run(viewer->registerHost(server())); }), "closed");
    // The right role with an empty store: there is no record yet that could hold a viewer.
    auto unregistered = CodeAccess::make(true, [](const std::string&) { return std::optional<Bytes>(); }, writer(),
                                         identityMaker(true));
    EXPECT_EQ(failureOf([&] { unregistered->trustViewer(key(5), "x"); }), "closed");
    // Revoking all empties the list and stores it.
    access->removeAllTrustedDevices();
    EXPECT_TRUE(access->devices->empty());
    EXPECT_TRUE(storedHost()->devices.empty());
    EXPECT_FALSE(access->trusts(key(1)));
}

TEST_F(CodeHostTest, ViewerListOperationsLeaveTheHostRecordAlone) {
    auto access = registeredHost();
    // Kept as raw bytes, so that even a rewrite with the same meaning but another text would show.
    const auto before = storedBytes("code-access-host-v1");
    EXPECT_EQ(failureOf([&] { access->storeMacs({}); }), "closed");
    EXPECT_EQ(failureOf([&] { access->forgetMac(CodeMac{}); }), "closed");
    CodeAccess::Session session;
    EXPECT_EQ(failureOf([&] { access->rememberMac({}, session, Bytes(32, 1), "x"); }), "wrongSession");
    EXPECT_EQ(storedBytes("code-access-host-v1"), before);
    // The viewer's list has an account of its own, and the refused calls must not create it on a
    // host.
    EXPECT_FALSE(storedBytes("code-access-macs-v1"));
}

TEST(CodeHostRandomTest, RandomHexHasTheAskedLength) {
    for (size_t n : {16u, 32u}) {
        auto a = CodeAccess::randomHex(n), b = CodeAccess::randomHex(n);
        // The argument counts bytes and each byte gives two digits: 16 makes the 32 digits of an
        // id, 32 the 64 digits of a token.
        EXPECT_EQ(a.size(), 2 * n);
        EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_NE(a, b);
    }
}

} // namespace
} // namespace Kaldrevian::CodeAccessTesting
