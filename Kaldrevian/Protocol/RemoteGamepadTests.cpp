// The game-pad wire records decoded from literal JSON as a viewer writes it.
#include "Kaldrevian/Protocol/RemoteGamepad.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;

namespace {

const std::string state = R"({"buttons":5,"lx":0.5,"ly":-1,"rx":0,"ry":1,"lt":-0.0,"rt":1.0})";
const std::string gamepadMapping =
    R"({"keys":["space","e","mouseLeft","mouseRight","q","f","tab","escape","none","none","w","s","a","d","one","r"],)"
    R"("up":"w","down":"s","left":"a","right":"d"})";
const std::string packet = R"({"version":1,"state":)" + state + R"(,"output":"keyboard","mapping":)" + gamepadMapping + "}";
const std::string status = R"({"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","epoch":"A0B1C2D3-0000-4000-8000-000000000001",)"
                           R"("sequence":7,"output":"native","available":false,"message":"게임패드를 사용할 수 없습니다."})";

// The document with one key (and its value) taken out.
std::string withoutKey(std::string json, const std::string& key) {
    const auto at = json.find("\"" + key + "\":");
    EXPECT_NE(at, std::string::npos) << key;
    size_t end = at + key.size() + 3;
    int depth = 0;
    bool inString = false;
    for (; end < json.size(); ++end) {
        const char c = json[end];
        if (inString) {
            if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0) {
            ++end;
            break;
        }
    }
    json.erase(at, end - at);
    if (json[at - 1] == ',' && json[at] == '}') json.erase(at - 1, 1);
    return json;
}

template <class T> bool decodesAs(const std::string& json) {
    try {
        T::decode(Platform::view(json));
        return true;
    } catch (const Wire::DecodingError&) {
        return false;
    }
}

} // namespace

TEST(RemoteGamepadRecords, DecodeTheViewersDocuments) {
    auto p = RemoteGamepadPacket::decode(Platform::view(packet));
    EXPECT_EQ(p.version, 1);
    EXPECT_EQ(p.state.buttons, 5);
    EXPECT_EQ(p.state.ly, -1.0);
    EXPECT_EQ(p.state.lt, 0.0); // "-0.0" is a valid trigger value
    EXPECT_TRUE(p.state.isValid());
    EXPECT_EQ(p.output, PadOutput::keyboard);
    EXPECT_EQ(p.mapping, PadMapping{});
    EXPECT_FALSE(p.reset);
    EXPECT_EQ(Platform::toString(p.encode()).find("reset"), std::string::npos);

    auto s = RemoteGamepadStatus::decode(Platform::view(status));
    EXPECT_EQ(s.sequence, 7u);
    EXPECT_EQ(s.message, "게임패드를 사용할 수 없습니다.");
    EXPECT_EQ(RemoteGamepadStatus::decode(s.encode()), s);
}

TEST(RemoteGamepadRecords, ResetIsWrittenOnlyWhenPresent) {
    for (bool value : {true, false}) {
        auto p = RemoteGamepadPacket::decode(Platform::view(packet.substr(0, packet.size() - 1) +
                                                            R"(,"reset":)" + (value ? "true" : "false") + "}"));
        EXPECT_EQ(p.reset, value);
        EXPECT_NE(Platform::toString(p.encode()).find(std::string(R"("reset":)") + (value ? "true" : "false")),
                  std::string::npos);
    }
}

TEST(RemoteGamepadRecords, EveryKeyIsRequired) {
    for (const char* key : {"buttons", "lx", "ly", "rx", "ry", "lt", "rt"})
        EXPECT_FALSE(decodesAs<RemoteGamepadState>(withoutKey(state, key))) << key;
    for (const char* key : {"keys", "up", "down", "left", "right"})
        EXPECT_FALSE(decodesAs<PadMapping>(withoutKey(gamepadMapping, key))) << key;
    for (const char* key : {"version", "state", "output", "mapping"})
        EXPECT_FALSE(decodesAs<RemoteGamepadPacket>(withoutKey(packet, key))) << key;
    for (const char* key : {"sessionID", "epoch", "sequence", "output", "available", "message"})
        EXPECT_FALSE(decodesAs<RemoteGamepadStatus>(withoutKey(status, key))) << key;
    EXPECT_TRUE(decodesAs<RemoteGamepadState>(state));
    EXPECT_TRUE(decodesAs<PadMapping>(gamepadMapping));
    EXPECT_TRUE(decodesAs<RemoteGamepadStatus>(status));
}

TEST(RemoteGamepadRecords, TextsAreExactAndUnknownKeysIgnored) {
    auto replaced = [](std::string s, const std::string& from, const std::string& to) {
        return s.replace(s.find(from), from.size(), to);
    };
    EXPECT_FALSE(decodesAs<RemoteGamepadPacket>(replaced(packet, R"("keyboard")", R"("Keyboard")")));
    EXPECT_FALSE(decodesAs<RemoteGamepadPacket>(replaced(packet, R"("keyboard")", R"("hid")")));
    EXPECT_FALSE(decodesAs<PadMapping>(replaced(gamepadMapping, R"("mouseLeft")", R"("mouseleft")")));
    EXPECT_FALSE(decodesAs<PadMapping>(replaced(gamepadMapping, R"("up":"w")", R"("up":"W")")));
    EXPECT_FALSE(decodesAs<RemoteGamepadState>(replaced(state, R"("buttons":5)", R"("buttons":"5")")));
    EXPECT_FALSE(decodesAs<RemoteGamepadState>(replaced(state, R"("buttons":5)", R"("buttons":65536)")));

    auto extra = replaced(packet, R"({"version":1,)", R"({"future":{"x":[1,2]},"version":1,)");
    EXPECT_EQ(RemoteGamepadPacket::decode(Platform::view(extra)), RemoteGamepadPacket::decode(Platform::view(packet)));
    EXPECT_TRUE(decodesAs<RemoteGamepadStatus>(replaced(status, R"("sequence":7,)", R"("sequence":7,"extra":null,)")));
}

TEST(RemoteGamepadRecords, ASeventeenKeyMappingDecodesButIsNotAcceptable) {
    auto longer = packet;
    longer.replace(longer.find(R"("one","r"])"), 10, R"("one","r","w"])");
    auto p = RemoteGamepadPacket::decode(Platform::view(longer));
    EXPECT_EQ(p.mapping.keys.size(), 17u);
    EXPECT_FALSE(p.isAcceptable());
    EXPECT_TRUE(RemoteGamepadPacket::decode(Platform::view(packet)).isAcceptable());
}
