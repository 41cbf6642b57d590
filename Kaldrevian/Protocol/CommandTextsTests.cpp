// The signed command texts: byte-exact texts from fixed keys (Ed25519 is
// deterministic; the expected texts were made with another Ed25519 and JSON
// implementation), and the checks of opening a text in their order.
#include "Kaldrevian/Protocol/CommandRecords.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"

#include <gtest/gtest.h>

#include <functional>

namespace Kaldrevian {
namespace {

DeviceIdentity seeded(std::uint8_t byte) { return DeviceIdentity{Platform::Crypto::Ed25519PrivateKey::fromRaw(Bytes(32, byte))}; }

const UUID kEpoch = *UUID::parse("6f9619ff-8b86-4011-b42d-00c04fc964ff");
const UUID kCommandID = *UUID::parse("a1b2c3d4-e5f6-4711-8899-aabbccddeeff");
const std::string kRoom = "0123456789abcdef0123456789abcdef";
const std::string kHostKey = "gTl3Dqh9F19Wo1Rmw0x+zMuNipG07jeiXfYPW4/Js5Q=";   // seed 32 x 0x02
const std::string kViewerKey = "7UkoxijRwsbq6QM4kFmVYSlZJzpcY/k2NsFGFKyHN9E="; // seed 32 x 0x03

// What a call threw, as a word.
std::string outcome(const std::function<void()>& f) {
    try {
        f();
        return "ok";
    } catch (const TransportError& e) {
        return e.kind() == TransportError::Kind::invalidPacket ? "invalidPacket" : "transport";
    } catch (const IdentityError& e) {
        return e.kind() == IdentityError::Kind::invalidSignature ? "invalidSignature"
               : e.kind() == IdentityError::Kind::wrongSession   ? "wrongSession"
                                                                 : "identity";
    } catch (const Wire::DecodingError&) {
        return "decoding";
    } catch (const std::exception&) {
        return "other";
    }
}

TEST(CommandTextsTest, OfferRequestAndStatusAreByteExact) {
    const auto host = seeded(2), viewer = seeded(3);
    ASSERT_EQ(Platform::base64Encode(host.publicKey()), kHostKey);
    ASSERT_EQ(Platform::base64Encode(viewer.publicKey()), kViewerKey);

    const CurtainCommand::Offer offer{1, host.publicKey(), kEpoch};
    EXPECT_EQ(Platform::toString(commandJSON(offer)),
              R"({"epoch":"6F9619FF-8B86-4011-B42D-00C04FC964FF","hostKey":"gTl3Dqh9F19Wo1Rmw0x+zMuNipG07jeiXfYPW4\/Js5Q=","version":1})");
    EXPECT_EQ(makeSignedText(offer, host, CurtainCommand::offerTag),
              "ZCO1:eyJib2R5IjoiZXlKbGNHOWphQ0k2SWpaR09UWXhPVVpHTFRoQ09EWXROREF4TVMxQ05ESkVMVEF3UXpBMFJrTTVOalJHUmlJc0ltaHZjM1JMWlhraU9pSm5WR3d6UkhGb09VWXhPVmR2TVZKdGR6QjRLM3BOZFU1cGNFY3dOMnBsYVZobVdWQlhORnd2U25NMVVUMGlMQ0oyWlhKemFXOXVJam94ZlE9PSIsInNpZ25hdHVyZSI6IjhkOEl2RWI4TWtyTWpTV0p3V2FxeGhxMjBFdkxJd0lOaUFwOFdoRE1mXC9kTXYxWmZDYlB5KzFOTXhcL1IwYWM0bm1nQmIzUUlhTDdSZFwvbVNrZDJaNkNBPT0ifQ==");

    const CurtainCommand::Request request{1, kCommandID, kRoom, host.publicKey(), viewer.publicKey(), kEpoch, 1'800'000'030, true};
    EXPECT_EQ(Platform::toString(commandJSON(request)),
              R"({"enabled":true,"epoch":"6F9619FF-8B86-4011-B42D-00C04FC964FF","expiresAt":1800000030,)"
              R"("hostKey":"gTl3Dqh9F19Wo1Rmw0x+zMuNipG07jeiXfYPW4\/Js5Q=","id":"A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF",)"
              R"("room":"0123456789abcdef0123456789abcdef","version":1,"viewerKey":"7UkoxijRwsbq6QM4kFmVYSlZJzpcY\/k2NsFGFKyHN9E="})");
    EXPECT_EQ(makeSignedText(request, viewer, CurtainCommand::requestTag),
              "ZCR1:eyJib2R5IjoiZXlKbGJtRmliR1ZrSWpwMGNuVmxMQ0psY0c5amFDSTZJalpHT1RZeE9VWkdMVGhDT0RZdE5EQXhNUzFDTkRKRUxUQXdRekEwUmtNNU5qUkdSaUlzSW1WNGNHbHlaWE5CZENJNk1UZ3dNREF3TURBek1Dd2lhRzl6ZEV0bGVTSTZJbWRVYkRORWNXZzVSakU1VjI4eFVtMTNNSGdyZWsxMVRtbHdSekEzYW1WcFdHWlpVRmMwWEM5S2N6VlJQU0lzSW1sa0lqb2lRVEZDTWtNelJEUXRSVFZHTmkwME56RXhMVGc0T1RrdFFVRkNRa05EUkVSRlJVWkdJaXdpY205dmJTSTZJakF4TWpNME5UWTNPRGxoWW1Oa1pXWXdNVEl6TkRVMk56ZzVZV0pqWkdWbUlpd2lkbVZ5YzJsdmJpSTZNU3dpZG1sbGQyVnlTMlY1SWpvaU4xVnJiM2hwYWxKM2MySnhObEZOTkd0R2JWWlpVMnhhU25wd1kxbGNMMnN5VG5OR1IwWkxlVWhPT1VVOUluMD0iLCJzaWduYXR1cmUiOiJsQm1JK3FnRmpWK1hRM29adStmd1wvb2JUR2llRzYrd0dpbmhUUENIN3lcL1oxREUxNXc1K1BPWStieENOUXNOaDFXVVFOS1wvZWFua1FCQjRWdHBzSStEUT09In0=");

    const CurtainCommand::Status status{kCommandID, host.publicKey(), viewer.publicKey(), CurtainCommand::Result::failed,
                                        "screen_locked"};
    EXPECT_EQ(makeSignedText(status, host, CurtainCommand::statusTag),
              "ZCS1:eyJib2R5IjoiZXlKb2IzTjBTMlY1SWpvaVoxUnNNMFJ4YURsR01UbFhiekZTYlhjd2VDdDZUWFZPYVhCSE1EZHFaV2xZWmxsUVZ6UmNMMHB6TlZFOUlpd2lhV1FpT2lKQk1VSXlRek5FTkMxRk5VWTJMVFEzTVRFdE9EZzVPUzFCUVVKQ1EwTkVSRVZGUmtZaUxDSnlaV0Z6YjI0aU9pSnpZM0psWlc1ZmJHOWphMlZrSWl3aWNtVnpkV3gwSWpvaVptRnBiR1ZrSWl3aWRtbGxkMlZ5UzJWNUlqb2lOMVZyYjNocGFsSjNjMkp4TmxGTk5HdEdiVlpaVTJ4YVNucHdZMWxjTDJzeVRuTkdSMFpMZVVoT09VVTlJbjA9Iiwic2lnbmF0dXJlIjoiNnJKM0FxVEt0Z2xRVGxzWGJjcThsRWErMkIwekNoZ2t1djJIYW9cL2tLOWRtSXNHMENmM21FMmVyTHdNckpDSFlUMURSWCtLSmhLdnlIMWdCeU9iZkNRPT0ifQ==");
    // And each opens again with its signer's key.
    EXPECT_EQ(openSignedText<CurtainCommand::Offer>(makeSignedText(offer, host, "ZCO1:"), "ZCO1:", host.publicKey()).epoch,
              kEpoch);
    EXPECT_EQ(openSignedText<CurtainCommand::Status>(makeSignedText(status, host, "ZCS1:"), "ZCS1:", host.publicKey()).reason,
              std::optional<std::string>("screen_locked"));
}

// An envelope written by hand: sorted keys, "/" escaped, optional extra key.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}
std::string envelopeJSON(const std::string& body, const Bytes& signature, const std::string& pad = "",
                         bool withSignature = true) {
    std::string json = "{\"body\":\"" + escaped(Platform::base64Encode(Platform::view(body))) + "\"";
    if (!pad.empty()) json += ",\"pad\":\"" + pad + "\"";
    if (withSignature) json += ",\"signature\":\"" + escaped(Platform::base64Encode(signature)) + "\"";
    return json + "}";
}
std::string textOf(const std::string& tag, const std::string& envelope) {
    return tag + Platform::base64Encode(Platform::view(envelope));
}

TEST(CommandTextsTest, OpeningChecksInOrderWithTheirErrors) {
    const auto viewer = seeded(3), other = seeded(4);
    const std::string tag = "ZCR1:";
    const std::string body = R"({"epoch":"6f9619ff-8b86-4011-b42d-00c04fc964ff","version":1,"hostKey":")" + kHostKey +
                             R"(","id":"a1b2c3d4-e5f6-4711-8899-aabbccddeeff","room":"r","viewerKey":")" + kViewerKey +
                             R"(","enabled":false,"expiresAt":5})"; // other key order, lower-case UUIDs, unescaped "/"
    auto sign = [&](const std::string& b) { return viewer.sign(Platform::view(b)); };
    const std::string good = textOf(tag, envelopeJSON(body, sign(body)));
    // A body padded to n bytes with a key the record does not know.
    auto bodyOf = [&](size_t n) {
        std::string b = body.substr(0, body.size() - 1) + ",\"x\":\"";
        b += std::string(n - b.size() - 2, 'p');
        return b + "\"}";
    };
    // A text whose envelope is padded so that the whole text is n bytes (n - tag a multiple of 4).
    auto textOfSize = [&](const std::string& t, size_t n) {
        const std::string plain = envelopeJSON(body, sign(body), "");
        const size_t envelopeBytes = (n - t.size()) / 4 * 3;
        const std::string padded = envelopeJSON(body, sign(body), std::string(envelopeBytes - plain.size() - 9, 'q'));
        return textOf(t, padded);
    };
    std::string noPadding = good;
    while (!noPadding.empty() && noPadding.back() == '=') noPadding.pop_back();
    std::string changed = body;
    changed[changed.find("\"r\"") + 1] = 's';

    struct Case {
        const char* name;
        std::string text;
        std::string tag;
        Bytes key;
        const char* expected;
    };
    const Bytes key = viewer.publicKey();
    const std::vector<Case> cases = {
        {"as written", good, tag, key, "ok"},
        {"text of 8000 bytes", textOfSize("ZCR:", 8000), "ZCR:", key, "ok"},
        {"text of 8001 bytes", textOfSize("ZCR1:", 8001), "ZCR1:", key, "invalidPacket"},
        {"envelope of 6000 bytes", textOfSize("", 8000), "", key, "ok"},
        {"envelope of 6001 bytes", textOfSize("", 8004), "", key, "invalidPacket"},
        {"body of 4000 bytes", textOf(tag, envelopeJSON(bodyOf(4000), sign(bodyOf(4000)))), tag, key, "ok"},
        {"body of 4001 bytes", textOf(tag, envelopeJSON(bodyOf(4001), sign(bodyOf(4001)))), tag, key, "invalidSignature"},
        {"signature of 63 bytes", textOf(tag, envelopeJSON(body, Bytes(63, 1))), tag, key, "invalidSignature"},
        {"signature of 65 bytes", textOf(tag, envelopeJSON(body, Bytes(65, 1))), tag, key, "invalidSignature"},
        {"key of 31 bytes", good, tag, Bytes(31, 1), "invalidPacket"},
        {"key of 33 bytes", good, tag, Bytes(33, 1), "invalidPacket"},
        {"another tag", good, "ZCO1:", key, "invalidPacket"},
        {"a line break", good.substr(0, 40) + "\n" + good.substr(40), tag, key, "invalidPacket"},
        {"a URL-safe minus", good.substr(0, 40) + "-" + good.substr(41), tag, key, "invalidPacket"},
        {"a URL-safe underscore", good.substr(0, 40) + "_" + good.substr(41), tag, key, "invalidPacket"},
        {"no padding", noPadding, tag, key, "invalidPacket"},
        {"another signer", good, tag, other.publicKey(), "invalidSignature"},
        {"one body byte changed", textOf(tag, envelopeJSON(changed, sign(body))), tag, key, "invalidSignature"},
        {"envelope without signature", textOf(tag, envelopeJSON(body, {}, "", false)), tag, key, "decoding"},
        {"envelope not JSON", textOf(tag, "{\"body\":"), tag, key, "decoding"},
    };
    ASSERT_NE(noPadding, good); // the case needs padding to remove
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome([&] { openSignedText<CurtainCommand::Request>(c.text, c.tag, c.key); }), c.expected);
    }
    EXPECT_EQ(textOfSize("ZCR:", 8000).size(), 8000u);
    EXPECT_EQ(textOfSize("ZCR1:", 8001).size(), 8001u);
    EXPECT_EQ(Platform::base64Decode(textOfSize("", 8000))->size(), 6000u);
    EXPECT_EQ(bodyOf(4000).size(), 4000u);
    // Read as sent: the lower-case UUIDs and the key order do not matter.
    const auto request = openSignedText<CurtainCommand::Request>(good, tag, key);
    EXPECT_EQ(request.id, kCommandID);
    EXPECT_EQ(request.epoch, kEpoch);
    EXPECT_EQ(request.room, "r");
}

TEST(CommandTextsTest, StatusReasonAndResultAsTheyDecode) {
    const auto host = seeded(2);
    const std::string base = R"({"hostKey":")" + kHostKey + R"(","id":"A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF","viewerKey":")" +
                             kViewerKey + R"(",)";
    auto open = [&](const std::string& tail) {
        const std::string body = base + tail;
        return openSignedText<CurtainCommand::Status>(
            textOf("ZCS1:", envelopeJSON(body, host.sign(Platform::view(body)))), "ZCS1:", host.publicKey());
    };
    EXPECT_FALSE(open(R"("result":"covered"})").reason);
    EXPECT_FALSE(open(R"("result":"covered","reason":null})").reason);
    EXPECT_EQ(open(R"("result":"failed","reason":"screen_locked"})").result, CurtainCommand::Result::failed);
    EXPECT_EQ(outcome([&] { open(R"("result":"paused"})"); }), "decoding");
}

} // namespace
} // namespace Kaldrevian
