// The host's curtain receiver alone: real signed texts, whole-second times.
#include "Kaldrevian/Rendezvous/CommandReceivers.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"

#include <gtest/gtest.h>

#include <functional>

namespace Kaldrevian {
namespace {

// A fixed time passed in as now, so the limits can be tested to the exact second.
const std::int64_t kNow = 1'800'000'000;
const std::string kRoom = "0123456789abcdef0123456789abcdef";

// Turns what f does into one word that a table can compare. The std::exception handler stands
// last, so it takes only what the handlers above leave.
std::string outcome(const std::function<void()>& f) {
    try {
        f();
        return "accepted";
    } catch (const TransportError& e) {
        return e.kind() == TransportError::Kind::invalidPacket ? "invalidPacket" : "transport";
    } catch (const IdentityError& e) {
        return e.kind() == IdentityError::Kind::wrongSession       ? "wrongSession"
               : e.kind() == IdentityError::Kind::invalidSignature ? "invalidSignature"
                                                                   : "identity";
    } catch (const Wire::DecodingError&) {
        return "decoding";
    } catch (const std::exception&) {
        return "other";
    }
}

class CurtainReceiverTest : public ::testing::Test {
protected:
    DeviceIdentity host = DeviceIdentity::load(true);
    DeviceIdentity viewer = DeviceIdentity::load(true);
    CurtainCommandReceiver receiver;

    // The default expiry is the latest one accepted at kNow, because the receiver refuses only
    // what lies beyond now + 30.
    CurtainCommand::Request request(std::int64_t expiresAt = kNow + 30) {
        return CurtainCommand::Request{1, UUID::random(), kRoom, host.publicKey(), viewer.publicKey(), receiver.epoch,
                                       expiresAt, true};
    }
    std::string text(const CurtainCommand::Request& r) { return makeSignedText(r, viewer, "ZCR1:"); }
    // The request's own id and expiry serve as the delivery, so those two comparisons hold and a
    // refusal must have another cause.
    std::string accept(const CurtainCommand::Request& r, std::int64_t now = kNow) {
        return outcome([&] { receiver.accept(text(r), r.id, r.expiresAt, kRoom, host, now); });
    }
};

TEST_F(CurtainReceiverTest, TheOfferNamesTheHostAndTheEpoch) {
    // Opening the offer with the host's key also checks that the host signed it.
    const auto offer = openSignedText<CurtainCommand::Offer>(receiver.makeOffer(host), "ZCO1:", host.publicKey());
    EXPECT_EQ(offer.version, 1);
    EXPECT_EQ(offer.hostKey, host.publicKey());
    EXPECT_EQ(offer.epoch, receiver.epoch);
    EXPECT_NE(CurtainCommandReceiver().epoch, receiver.epoch); // drawn per receiver
}

TEST_F(CurtainReceiverTest, AcceptanceTable) {
    const CurtainCommandReceiver earlier;
    const auto otherHost = DeviceIdentity::load(true);
    // edit changes one field of a valid request before it is signed. The signature therefore
    // holds, and the refusal comes from the comparison of the fields.
    struct Case {
        const char* name;
        std::function<CurtainCommand::Request(CurtainCommand::Request)> edit;
        const char* expected;
    };
    // The first two rows stand on either side of the window: kNow + 30 equals the limit and
    // passes, kNow + 31 exceeds it. An expiry of kNow fails because now must be strictly earlier.
    const std::vector<Case> cases = {
        {"valid 30 s more", [](auto r) { return r; }, "accepted"},
        {"valid 31 s more", [](auto r) { r.expiresAt = kNow + 31; return r; }, "wrongSession"},
        {"expires now", [](auto r) { r.expiresAt = kNow; return r; }, "wrongSession"},
        {"an earlier receiver's epoch", [&](auto r) { r.epoch = earlier.epoch; return r; }, "wrongSession"},
        {"another room", [](auto r) { r.room = kRoom + "0"; return r; }, "wrongSession"},
        {"another Mac's key", [&](auto r) { r.hostKey = otherHost.publicKey(); return r; }, "wrongSession"},
        {"version 2", [](auto r) { r.version = 2; return r; }, "wrongSession"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, so the size checked below counts this row's request alone.
        receiver.consumed.clear();
        EXPECT_EQ(accept(c.edit(request())), c.expected);
        EXPECT_EQ(receiver.consumed.size(), std::string(c.expected) == "accepted" ? 1u : 0u);
    }
}

TEST_F(CurtainReceiverTest, TheDeliveryMustMatchAndAMismatchRecordsNothing) {
    const auto r = request();
    const auto t = text(r);
    // The text is valid, but it is delivered under a fresh id, then with an expiry one second too
    // early.
    EXPECT_EQ(outcome([&] { receiver.accept(t, UUID::random(), r.expiresAt, kRoom, host, kNow); }), "wrongSession");
    EXPECT_EQ(outcome([&] { receiver.accept(t, r.id, r.expiresAt - 1, kRoom, host, kNow); }), "wrongSession");
    EXPECT_TRUE(receiver.consumed.empty());
    // The same text with the right delivery is then accepted, once.
    const auto accepted = receiver.accept(t, r.id, r.expiresAt, kRoom, host, kNow);
    EXPECT_EQ(accepted.id, r.id);
    EXPECT_EQ(receiver.consumed.at(r.id), kNow + 30);
    // At kNow + 1 the request is still valid and its id not yet pruned, so the recorded id is what
    // refuses it.
    EXPECT_EQ(outcome([&] { receiver.accept(t, r.id, r.expiresAt, kRoom, host, kNow + 1); }), "wrongSession"); // replay
}

TEST_F(CurtainReceiverTest, AtMost120LiveIdsAndPruningFreesTheirPlaces) {
    ASSERT_EQ(accept(request(kNow + 1)), "accepted"); // the first to expire
    // 119 more ids join the first, which makes the 120 of maxConsumed. They expire at kNow + 30
    // and so outlive the first.
    for (int i = 1; i < 120; ++i) ASSERT_EQ(accept(request()), "accepted") << i;
    EXPECT_EQ(receiver.consumed.size(), 120u);
    // Valid in itself, but the 121st: the full map refuses it.
    EXPECT_EQ(accept(request()), "wrongSession");
    // At now + 2 the first has expired: a refused request still prunes it...
    auto refused = request(kNow + 2 + 31);
    // An expiry of kNow + 33 is past the limit of kNow + 32. Pruning comes before that check and
    // removes the id that expired at kNow + 1, which leaves 119.
    EXPECT_EQ(accept(refused, kNow + 2), "wrongSession");
    EXPECT_EQ(receiver.consumed.size(), 119u);
    // ...and the next valid one takes its place.
    EXPECT_EQ(accept(request(kNow + 2 + 30), kNow + 2), "accepted");
    EXPECT_EQ(receiver.consumed.size(), 120u);
}

TEST_F(CurtainReceiverTest, FormAndSignatureComeFirst) {
    // A body over 4000 bytes is a malformed packet here, before any signature check.
    std::string body = Platform::toString(commandJSON(request()));
    // Takes off the closing brace, so that one more field can be appended.
    body.pop_back();
    // The field's opening takes 6 characters and its end 2, hence the 8; the padding fills the
    // rest up to 4001, one byte over the limit.
    body += ",\"x\":\"" + std::string(4001 - body.size() - 8, 'p') + "\"}";
    ASSERT_EQ(body.size(), 4001u);
    // Signed by the real viewer, so the signature gives no ground for refusal.
    const auto envelope = commandJSON(UnlockCommand::Signed{Platform::toBytes(body), viewer.sign(Platform::view(body))});
    const std::string big = "ZCR1:" + Platform::base64Encode(envelope);
    EXPECT_EQ(outcome([&] { receiver.accept(big, UUID::random(), kNow + 30, kRoom, host, kNow); }), "invalidPacket");
    // Another tag, another signer, bad Base64.
    const auto r = request();
    // substr(5) cuts off the five characters of the request tag, and the offer's tag takes their
    // place.
    EXPECT_EQ(outcome([&] { receiver.accept("ZCO1:" + text(r).substr(5), r.id, r.expiresAt, kRoom, host, kNow); }),
              "invalidPacket");
    // The receiver verifies with the key named in the body. The other identity's signature does
    // not match it, so this fails before the room or the id is compared.
    const auto forged = makeSignedText(r, DeviceIdentity::load(true), "ZCR1:"); // claims the viewer's key
    EXPECT_EQ(outcome([&] { receiver.accept(forged, r.id, r.expiresAt, kRoom, host, kNow); }), "invalidSignature");
    EXPECT_EQ(outcome([&] { receiver.accept("ZCR1:not base64!", r.id, r.expiresAt, kRoom, host, kNow); }), "invalidPacket");
    EXPECT_TRUE(receiver.consumed.empty());
}

} // namespace
} // namespace Kaldrevian
