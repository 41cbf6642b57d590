// The unlock receiver: its acceptance rules over requests a test requester
// seals as an outside device does (whole-second times, no clock), the
// pacing that waits for the account's confirmation, the task's outcomes with
// a handler installed by the test only (the product installs none), and the
// zeroing of what it decrypted.
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Rendezvous/CommandReceivers.h"
#include "Platform/Core/KeyAgreement.h"
#include "testing/UnlockRequester.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

namespace UC = UnlockCommand;
constexpr std::int64_t now = 1'800'000'000;
const std::string kUnlockRoom = "0123456789abcdef0123456789abcdef";

DeviceIdentity seeded(std::uint8_t byte) { return DeviceIdentity{Platform::Crypto::Ed25519PrivateKey::fromRaw(Bytes(32, byte))}; }

class UnlockReceiverTest : public ::testing::Test {
protected:
    DeviceIdentity host = seeded(2);
    Testing::UnlockRequester requester{seeded(3)};
    UnlockCommandReceiver receiver;
    UC::Offer offer = Testing::UnlockRequester::openOffer(receiver.makeOffer(host), host.publicKey());

    struct Sent {
        UUID id;
        std::int64_t expiresAt;
        std::string text;
    };
    Sent make(std::int64_t expiresAt = now + 30, const std::string& password = "correct horse 7",
              const std::function<void(UC::Header&)>& change = {}, const Testing::UnlockRequester::Options& o = {}) {
        auto h = requester.header(offer, kUnlockRoom, UUID::random(), expiresAt);
        if (change) change(h);
        return {h.id, expiresAt, requester.request(offer, h, password, o)};
    }
    UnlockCommandReceiver::Opened accept(const Sent& s, std::int64_t at = now, std::optional<UUID> id = std::nullopt,
                                         std::optional<std::int64_t> expiresAt = std::nullopt) {
        return receiver.accept(s.text, id.value_or(s.id), expiresAt.value_or(s.expiresAt), kUnlockRoom, host, at);
    }
    template <class F> static std::string kindOf(F&& f) {
        try {
            f();
            return "accepted";
        } catch (const IdentityError& e) {
            return e.kind() == IdentityError::Kind::wrongSession ? "wrongSession" : "identity";
        } catch (const TransportError&) {
            return "invalidPacket";
        } catch (const Platform::Crypto::AuthenticationError&) {
            return "authentication";
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    }
};

TEST_F(UnlockReceiverTest, TheOfferNamesTheHostTheReceiverKeyAndTheEpoch) {
    EXPECT_EQ(offer.version, 1);
    EXPECT_EQ(offer.hostKey, host.publicKey());
    EXPECT_EQ(offer.receiverKey, receiver.receiverKey());
    EXPECT_EQ(offer.epoch, receiver.epoch);
    UnlockCommandReceiver another;
    EXPECT_NE(another.epoch, receiver.epoch);
    EXPECT_NE(another.receiverKey(), receiver.receiverKey());
}

TEST_F(UnlockReceiverTest, AcceptanceRules) {
    struct Case {
        const char* name;
        std::function<std::string()> run;
        std::string kind;
    };
    UnlockCommandReceiver earlier;
    const UC::Offer earlierOffer = Testing::UnlockRequester::openOffer(earlier.makeOffer(host), host.publicKey());
    const std::vector<Case> cases{
        {"expiresAt now + 31", [&] { return kindOf([&] { accept(make(now + 31)); }); }, "wrongSession"},
        {"expiresAt now", [&] { return kindOf([&] { accept(make(now)); }); }, "wrongSession"},
        {"another room", [&] { return kindOf([&] { accept(make(now + 30, "pw", [](UC::Header& h) { h.room = "other"; })); }); }, "wrongSession"},
        {"another host key", [&] { return kindOf([&] { accept(make(now + 30, "pw", [](UC::Header& h) { h.hostKey = Bytes(32, 1); })); }); }, "wrongSession"},
        {"version 2", [&] { return kindOf([&] { accept(make(now + 30, "pw", [](UC::Header& h) { h.version = 2; })); }); }, "wrongSession"},
        {"an earlier receiver's epoch and key",
         [&] {
             auto h = requester.header(earlierOffer, kUnlockRoom, UUID::random(), now + 30);
             const Sent s{h.id, now + 30, requester.request(earlierOffer, h, "pw")};
             return kindOf([&] { accept(s); });
         },
         "wrongSession"},
        {"delivered under another id", [&] { return kindOf([&] { accept(make(), now, UUID::random()); }); }, "wrongSession"},
        {"body of 4001 bytes",
         [&] {
             const std::string body(4001, ' ');
             return kindOf([&] {
                 receiver.accept(signedCommandText(Platform::view(body), requester.identity(), "ZUR1:"), UUID::random(), now + 30,
                                 kUnlockRoom, host, now);
             });
         },
         "invalidPacket"},
        {"signature of 63 bytes",
         [&] {
             const UC::Signed envelope{Platform::toBytes("{}"), Bytes(63, 1)};
             return kindOf([&] {
                 receiver.accept("ZUR1:" + Platform::base64Encode(commandJSON(envelope)), UUID::random(), now + 30, kUnlockRoom,
                                 host, now);
             });
         },
         "invalidPacket"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.kind) << c.name;
    EXPECT_TRUE(receiver.consumed.empty());
    EXPECT_EQ(receiver.nextAttempt, 0);
    // now + 30 is accepted, and the password comes out.
    auto opened = accept(make(now + 30));
    EXPECT_EQ(opened.password.text(), "correct horse 7");
    EXPECT_EQ(receiver.consumed.size(), 1u);
}

TEST_F(UnlockReceiverTest, ReplaysPacingAndTheRelaysExpiry) {
    const auto first = make();
    // The relay's expiresAt differs: refused, nothing recorded or paced; the
    // right delivery of the same text is then accepted.
    EXPECT_EQ(kindOf([&] { accept(first, now, std::nullopt, first.expiresAt - 1); }), "wrongSession");
    EXPECT_TRUE(receiver.consumed.empty());
    EXPECT_NO_THROW(accept(first));
    EXPECT_EQ(kindOf([&] { accept(first, now + 1); }), "wrongSession") << "a replay";
    // Accepting does not pace: that waits for the account's confirmation.
    EXPECT_EQ(receiver.nextAttempt, 0);
    receiver.noteConfirmed(now);
    EXPECT_EQ(receiver.nextAttempt, now + 30);
    const auto second = make(now + 10 + 30);
    EXPECT_EQ(kindOf([&] { accept(second, now + 10); }), "wrongSession") << "within 30 s of a confirmed one";
    const auto third = make(now + 30 + 30);
    EXPECT_NO_THROW(accept(third, now + 30));
    // An expired entry is pruned by the next call past the signature.
    EXPECT_EQ(kindOf([&] { accept(make(now + 100), now + 61); }), "wrongSession");
    EXPECT_EQ(receiver.consumed.count(first.id), 0u);
}

TEST_F(UnlockReceiverTest, AFailedDecryptionConsumesNothing) {
    Testing::UnlockRequester::Options unsorted;
    unsorted.unsortedHeader = true;
    const auto bad = make(now + 30, "pw", {}, unsorted);
    EXPECT_EQ(kindOf([&] { accept(bad); }), "authentication");
    EXPECT_TRUE(receiver.consumed.empty());
    EXPECT_EQ(receiver.nextAttempt, 0);
    Testing::UnlockRequester::Options lowOrder;
    lowOrder.ephemeralPublicKey = Bytes(32, 0);
    lowOrder.ciphertext = Bytes(28, 0);
    EXPECT_NE(kindOf([&] { accept(make(now + 30, "pw", {}, lowOrder)); }), "accepted");
    EXPECT_TRUE(receiver.consumed.empty());
    // A good request right after it is decrypted.
    EXPECT_EQ(accept(make()).password.text(), "correct horse 7");
}

TEST_F(UnlockReceiverTest, NothingItUsedKeepsThePassword) {
    std::vector<Bytes> cleansed;
    Platform::Crypto::cleanseObserverForTests() = [&](ByteView b) { cleansed.emplace_back(b.begin(), b.end()); };
    {
        auto opened = accept(make());
        EXPECT_EQ(opened.password.text(), "correct horse 7");
    }
    EXPECT_ANY_THROW(accept(make(now + 30, "a\nb")));
    Platform::Crypto::cleanseObserverForTests() = nullptr;
    // The shared secret, the key and both plaintexts went through the wipe, and were zero after it.
    ASSERT_GE(cleansed.size(), 5u);
    for (const auto& b : cleansed) EXPECT_EQ(b, Bytes(b.size(), 0));
}

} // namespace
} // namespace Kaldrevian
