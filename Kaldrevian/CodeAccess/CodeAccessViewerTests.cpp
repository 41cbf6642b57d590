// The viewer's saved code Macs.
#include "Kaldrevian/CodeAccess/tests/CodeAccessTestSupport.h"

namespace Kaldrevian::CodeAccessTesting {
namespace {

// Compared verbatim with status(), so a change to the viewer's wording has to be made here too.
const char* const kViewerStoreFailure = "저장된 코드 기기를 읽지 못했어요. 키체인 상태를 확인해 주세요.";

// Tests change the list through a CodeAccess from viewer() and check it twice: in the published
// macs, and in the keychain through stored(). Writes made straight on store bypass the counter, so
// writes counts only what a CodeAccess saved.
class SavedMacsTest : public CodeAccessHarness {
protected:
    const Bytes hostKey = Bytes(32, 5);
    int writes = 0;

    // Pads to 32 lower-case hex digits, and the 33rd byte holds the terminator. hostID(10) ends in
    // 0a and hostID(100) in 64.
    std::string hostID(int i) const {
        char text[33];
        std::snprintf(text, sizeof text, "%032x", i);
        return text;
    }
    // Agrees with registration(i) on host id, code and viewer key, and its route carries hostKey.
    // A test can therefore break one field and know which mismatch was refused.
    CodeAccess::Session session(int i = 1) const {
        CodeAccess::Session s;
        s.route = SavedRoute{validatedServerURL(server()), std::string(32, 'e'), std::string(64, 'f'), std::nullopt,
                             hostKey, "다른 Mac", std::nullopt};
        s.hostID = hostID(i);
        s.code = "1234567890";
        s.viewerKey = viewerIdentity.publicKey();
        return s;
    }
    CodeRegistration registration(int i = 1) const { return {hostID(i), "1234567890", viewerIdentity.publicKey()}; }
    // The count goes up before the store is called, so an attempted write counts even if the store
    // throws. The lambda keeps this, so the object must not be used after the fixture is gone.
    std::shared_ptr<CodeAccess> viewer() {
        return CodeAccess::make(false, reader(), [this](const Bytes& d, const std::string& a) {
            ++writes;
            store->write(d, a);
        }, identityMaker(false));
    }
    // Reads through a new store object, so the result comes from the keychain and not from what a
    // CodeAccess holds. A missing entry and a stored empty list both come back empty.
    std::vector<CodeMac> stored() {
        KeychainSessionStore fresh(keychain);
        auto bytes = fresh.read("code-access-macs-v1");
        if (!bytes) return {};
        return Wire::decode<std::vector<CodeMac>>(*bytes);
    }
};

// Each case starts from a matching registration, session and key, then changes one of them. The
// unchanged set is saved further down, which shows that the starting values are acceptable.
TEST_F(SavedMacsTest, RememberingRefusesWhatDoesNotBelongTogether) {
    struct Case {
        const char* name;
        std::function<void(CodeRegistration&, CodeAccess::Session&, Bytes&)> change;
    } cases[] = {
        {"an invalid registration", [](CodeRegistration& r, CodeAccess::Session&, Bytes&) { r.code = "123"; }},
        {"another viewer's key", [](CodeRegistration& r, CodeAccess::Session&, Bytes&) { r.viewerKey = Bytes(32, 8); }},
        {"another host id than the session's",
         [this](CodeRegistration& r, CodeAccess::Session&, Bytes&) { r.hostID = hostID(2); }},
        {"another code than the session's",
         [](CodeRegistration& r, CodeAccess::Session&, Bytes&) { r.code = "1234567891"; }},
        {"a session without the host key",
         [](CodeRegistration&, CodeAccess::Session& s, Bytes&) { s.route.peerKey.reset(); }},
        {"another host key than the session's", [](CodeRegistration&, CodeAccess::Session&, Bytes& k) { k = Bytes(32, 6); }},
    };
    auto access = viewer();
    for (const auto& k : cases) {
        auto r = registration();
        auto s = session();
        Bytes key = hostKey;
        k.change(r, s, key);
        EXPECT_EQ(failureOf([&] { access->rememberMac(r, s, key, "Studio"); }), "wrongSession") << k.name;
    }
    // Checked after the whole loop: no refused case may have published an entry or reached the
    // writer.
    EXPECT_TRUE(access->macs->empty());
    EXPECT_EQ(writes, 0);
    // The same host saved with another key is refused and the list stays.
    access->rememberMac(registration(), session(), hostKey, "Studio");
    // Session and key argument agree with each other here, so the only conflict left is with the
    // entry already saved for host 1 under hostKey.
    auto other = session();
    other.route.peerKey = Bytes(32, 6);
    EXPECT_EQ(failureOf([&] { access->rememberMac(registration(), other, Bytes(32, 6), "Studio"); }), "wrongSession");
    ASSERT_EQ(access->macs->size(), 1u);
    EXPECT_EQ(access->macs->at(0).key, hostKey);
    // An identity that cannot be had is passed on.
    failIdentity = true;
    // Host 2 is not saved yet and its values match, so nothing but the missing identity can stop
    // this call.
    EXPECT_EQ(failureOf([&] { access->rememberMac(registration(2), session(2), hostKey, "Studio"); }), "identity");
}

TEST_F(SavedMacsTest, SavingAgainMovesToTheEnd) {
    auto access = viewer();
    access->rememberMac(registration(1), session(1), hostKey, "One");
    access->rememberMac(registration(2), session(2), hostKey, "Two");
    // The character takes three bytes in UTF-8, so the name is 243 bytes long and the expected one
    // 240, which is 80 characters. A cut at 80 bytes would end inside the 27th character.
    std::string long81;
    for (int i = 0; i < 81; ++i) long81 += "맥";
    access->rememberMac(registration(1), session(1), hostKey, long81);
    ASSERT_EQ(access->macs->size(), 2u);
    // Saving host 1 again replaces its entry instead of adding one: the order goes from 1, 2 to 2,
    // 1.
    EXPECT_EQ(access->macs->at(0).hostID, hostID(2));
    const CodeMac last = access->macs->at(1);
    EXPECT_EQ(last, (CodeMac{validatedServerURL(server()).absoluteString(), hostID(1), "1234567890", hostKey,
                             long81.substr(0, 80 * 3)}));
    EXPECT_EQ(stored(), access->macs.get());
    // A later object reads the list back.
    auto again = viewer();
    EXPECT_FALSE(again->storeUnavailable());
    EXPECT_EQ(again->macs.get(), stored());
}

TEST_F(SavedMacsTest, AHundredIsTheLimit) {
    auto access = viewer();
    std::vector<CodeMac> full;
    for (int i = 1; i <= 100; ++i)
        full.push_back({validatedServerURL(server()).absoluteString(), hostID(i), "1234567890", hostKey, "Mac"});
    access->storeMacs(full);
    // The list already holds 100 entries and host 101 is new, so the save must fail without
    // pushing out an older entry.
    EXPECT_EQ(failureOf([&] { access->rememberMac(registration(101), session(101), hostKey, "New"); }), "invalidPacket");
    EXPECT_EQ(access->macs->size(), 100u);
    EXPECT_EQ(stored(), full);
    // Host 50 is already saved, so the full list can still take it: the old entry leaves, the new
    // one goes to the end, and the count stays 100.
    access->rememberMac(registration(50), session(50), hostKey, "Again");
    EXPECT_EQ(access->macs->size(), 100u);
    EXPECT_EQ(access->macs->back().hostID, hostID(50));
    // Makes 101 entries, to show that storeMacs refuses too and not only rememberMac.
    full.push_back(full[0]);
    EXPECT_EQ(failureOf([&] { access->storeMacs(full); }), "invalidPacket");
}

TEST_F(SavedMacsTest, ForgettingAnUnknownHostStoresTheSameList) {
    auto access = viewer();
    access->rememberMac(registration(1), session(1), hostKey, "One");
    const auto before = access->macs.get();
    const int written = writes;
    CodeMac unknown = before[0];
    unknown.hostID = hostID(9);
    access->forgetMac(unknown);
    // Forgetting a host that is not in the list still writes once, with the contents unchanged.
    EXPECT_EQ(writes, written + 1);
    EXPECT_EQ(stored(), before);
    // Forgetting goes by identity, whatever the other fields say.
    CodeMac renamed = before[0];
    renamed.name = "Other name";
    access->forgetMac(renamed);
    EXPECT_TRUE(access->macs->empty());
    EXPECT_TRUE(stored().empty());
}

TEST_F(SavedMacsTest, AnUntrustedStoredListMakesTheStoreUnavailable) {
    CodeMac good{validatedServerURL(server()).absoluteString(), hostID(1), "1234567890", hostKey, "Mac"};
    struct Case {
        const char* name;
        std::function<Bytes()> bytes;
    } cases[] = {
        {"a 31-byte key", [&] { auto m = good; m.key = Bytes(31, 5); return Wire::encode(std::vector{good, m}); }},
        {"an upper-case host id", [&] { auto m = good; m.hostID = std::string(32, 'A'); return Wire::encode(std::vector{m}); }},
        {"an invalid code", [&] { auto m = good; m.code = "12"; return Wire::encode(std::vector{m}); }},
        {"101 entries", [&] { return Wire::encode(std::vector<CodeMac>(101, good)); }},
        {"an entry without a name", [&] { return Platform::toBytes(R"([{"server":"x","hostID":"y","code":"z","key":""}])"); }},
    };
    for (const auto& k : cases) {
        const Bytes bytes = k.bytes();
        // Puts the bytes in place before the viewer is made, because the viewer loads the list
        // when it is created.
        store->write(bytes, "code-access-macs-v1");
        // Starts the count afresh for this case, so the zero expected below covers creation and
        // all the refused calls.
        writes = 0;
        auto access = viewer();
        EXPECT_TRUE(access->storeUnavailable()) << k.name;
        EXPECT_TRUE(access->macs->empty()) << k.name;
        EXPECT_EQ(access->status(), kViewerStoreFailure) << k.name;
        EXPECT_EQ(failureOf([&] { access->rememberMac(registration(), session(), hostKey, "Mac"); }), "invalidPacket")
            << k.name;
        EXPECT_EQ(failureOf([&] { access->forgetMac(good); }), "invalidPacket") << k.name;
        EXPECT_EQ(failureOf([&] { access->storeMacs({}); }), "invalidPacket") << k.name;
        EXPECT_EQ(failureOf([&] { run(access->connect(server(), "1234567890", std::nullopt)); }), "invalidPacket")
            << k.name;
        EXPECT_EQ(writes, 0) << k.name;
        KeychainSessionStore fresh(keychain);
        // The unreadable bytes must survive unchanged. Replacing them with an empty list would
        // lose the saved Macs for good.
        EXPECT_EQ(fresh.read("code-access-macs-v1"), bytes) << k.name;
    }
    // The connect calls above must be refused before any request goes out.
    EXPECT_TRUE(codes.requests().empty());
}

TEST_F(SavedMacsTest, AFailingWritePublishesNothing) {
    // This writer throws on every call, so the save fails at the last step, after registration,
    // session and key have matched.
    auto access = CodeAccess::make(false, reader(), [](const Bytes&, const std::string&) {
        throw IdentityError::keychain(-25308);
    }, identityMaker(false));
    EXPECT_EQ(failureOf([&] { access->rememberMac(registration(), session(), hostKey, "Mac"); }), "identity");
    // A new entry may show in macs only if it was stored. Otherwise the list would show a Mac that
    // is gone after a restart.
    EXPECT_TRUE(access->macs->empty());
}

} // namespace
} // namespace Kaldrevian::CodeAccessTesting
