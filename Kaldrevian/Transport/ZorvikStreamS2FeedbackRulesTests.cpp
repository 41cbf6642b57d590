#include "Kaldrevian/Transport/ZorvikStreamS2FeedbackRules.h"
#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include <gtest/gtest.h>
#include <limits>

using namespace Kaldrevian;
namespace Rules = ZorvikStreamS2FeedbackRules;

namespace {
Bytes packet(std::uint8_t kind, size_t payload, double stamp = 12.5) {
    return ZorvikStreamMessage::encode(kind, stamp, false, Bytes(payload, 1));
}
} // namespace

TEST(ZorvikStreamS2FeedbackRules, ContentRules) {
    UUID offer = UUID::random();
    auto truncated = packet(244, 16);
    truncated.pop_back();
    auto longer = packet(244, 16);
    longer.push_back(0);
    struct Case { const char* name; Bytes packet; std::optional<UUID> offer; bool ready; bool accepted; };
    const Case cases[] = {
        {"ping", packet(10, 8), offer, true, true},
        {"ping reply", packet(11, 20), offer, true, true},
        {"reliable-recovery request", packet(242, 8), offer, true, true},
        {"S2 acknowledgement", packet(244, 16), offer, true, true},
        {"byte acknowledgement", packet(246, 8), offer, true, true},
        {"configuration report", packet(247, 100), offer, true, true},
        {"key-frame request", packet(249, 0), offer, true, true},
        {"4,096 bytes", packet(247, 4096 - 14), offer, true, true},
        {"4,097 bytes", packet(247, 4097 - 14), offer, true, false},
        {"header announces more than is there", truncated, offer, true, false},
        {"bytes after the message", longer, offer, true, false},
        {"kind 1", packet(1, 16), offer, true, false},
        {"kind 250 (control)", packet(250, 16), offer, true, false},
        {"kind 248", packet(248, 36), offer, true, false},
        {"infinite timestamp", packet(10, 8, std::numeric_limits<double>::infinity()), offer, true, false},
        {"a bare header fragment", Bytes(10, 0), offer, true, false},
        {"another offer", packet(244, 16), UUID::random(), true, false},
        {"no current offer", packet(244, 16), std::nullopt, true, false},
        {"not ready in S2 mode", packet(244, 16), offer, false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Rules::accepts(S2Feedback{offer, c.packet}, c.offer, c.ready), c.accepted) << c.name;
}

TEST(ZorvikStreamS2FeedbackRules, AcknowledgementSize) {
    S2Feedback record{UUID::random(), packet(244, 16)};
    EXPECT_EQ(record.packet.size(), 30u);
    auto json = record.encode();
    std::string text(json.begin(), json.end());
    auto start = text.find("\"packet\":\"") + 10;
    EXPECT_EQ(text.find('"', start) - start, 40u);
}
