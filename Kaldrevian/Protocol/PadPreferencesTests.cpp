#include "Kaldrevian/Protocol/PadPreferences.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;

namespace {

const std::string control = R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"mouseLook","keyCode":49,"name":"Look",)"
                            R"("shape":"rounded","size":88,"opacity":0.5,"landscape":{"x":0.25,"y":0.75},)"
                            R"("portrait":{"x":0.5,"y":0.5}})";
const std::string layout = R"({"controls":[)" + control + R"(],"deadzone":0.2,"sensitivity":0.9,"invertY":true})";
const std::string mapping =
    R"({"keys":["space","e","mouseLeft","mouseRight","q","f","tab","escape","none","none","w","s","a","d","one","r"],)"
    R"("up":"w","down":"s","left":"a","right":"d"})";
const std::string preferences = R"({"output":"keyboard","mapping":)" + mapping +
                                R"(,"opacity":0.4,"scale":1.5,"deadzone":0.1,"floatingStick":true,"haptics":false,)"
                                R"("hideWithController":false,"playStationSymbols":true,"positions":{"a":{"x":1,"y":2}}})";

template <class T> bool decodes(const std::string& json) {
    try {
        T::decode(Platform::view(json));
        return true;
    } catch (const Wire::DecodingError&) {
        return false;
    }
}
std::string without(const std::string& json, const std::string& member) {
    auto s = json;
    const auto at = s.find(member);
    EXPECT_NE(at, std::string::npos) << member;
    return s.erase(at, member.size());
}

} // namespace

TEST(PadPreferences, DefaultsOfARecordMadeInCode) {
    PadPreferences p;
    EXPECT_FALSE(p.controlKind);
    EXPECT_FALSE(p.keyboardLayout);
    EXPECT_EQ(p.output, PadOutput::native);
    EXPECT_EQ(p.mapping, PadMapping{});
    EXPECT_EQ(p.opacity, 0.65);
    EXPECT_EQ(p.scale, 1.0);
    EXPECT_EQ(p.deadzone, 0.12);
    EXPECT_FALSE(p.floatingStick);
    EXPECT_TRUE(p.haptics);
    EXPECT_TRUE(p.hideWithController);
    EXPECT_FALSE(p.playStationSymbols);
    EXPECT_TRUE(p.positions.empty());
    EXPECT_FALSE(p.layout);
    KeyboardPadLayout l;
    EXPECT_TRUE(l.controls.empty());
    EXPECT_EQ(l.deadzone, 0.12);
    EXPECT_EQ(l.sensitivity, 0.65);
    EXPECT_FALSE(l.invertY);
    EXPECT_NE(KeyboardPadControl{}.id, KeyboardPadControl{}.id); // a new id each
    // Only present optionals are written.
    EXPECT_EQ(Platform::toString(p.encode()).find("controlKind"), std::string::npos);
    EXPECT_EQ(Platform::toString(p.encode()).find("layout"), std::string::npos);
}

TEST(PadPreferences, AbsentOptionalsDecodeAbsentAndRequiredKeysAreRequired) {
    auto p = PadPreferences::decode(Platform::view(preferences));
    EXPECT_FALSE(p.controlKind);
    EXPECT_FALSE(p.keyboardLayout);
    EXPECT_FALSE(p.layout);
    EXPECT_EQ(p.output, PadOutput::keyboard);
    EXPECT_FALSE(p.haptics);
    EXPECT_EQ(p.positions.at("a"), (PadPosition{1, 2}));
    EXPECT_EQ(PadPreferences::decode(p.encode()), p);
    for (const char* member : {R"("output":"keyboard",)", R"("opacity":0.4,)", R"("scale":1.5,)", R"("deadzone":0.1,)",
                               R"("floatingStick":true,)", R"("haptics":false,)", R"("hideWithController":false,)",
                               R"("playStationSymbols":true,)", R"(,"positions":{"a":{"x":1,"y":2}})"}) {
        EXPECT_FALSE(decodes<PadPreferences>(without(preferences, member))) << member;
    }
    EXPECT_FALSE(decodes<PadPreferences>(without(preferences, R"("mapping":)" + mapping + ",")));

    auto full = preferences;
    full.insert(1, R"("controlKind":"keyboard","keyboardLayout":)" + layout +
                       R"(,"layout":{"hidden":["b","a","a"],"sizes":{"a":1.25}},)");
    auto q = PadPreferences::decode(Platform::view(full));
    EXPECT_EQ(q.controlKind, PadControlKind::keyboard);
    ASSERT_TRUE(q.keyboardLayout);
    EXPECT_EQ(q.keyboardLayout->controls.size(), 1u);
    ASSERT_TRUE(q.layout);
    EXPECT_EQ(q.layout->hidden, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(PadPreferences::decode(q.encode()), q);
    EXPECT_FALSE(decodes<PadPreferences>(full.replace(full.find(R"("keyboard","keyboardLayout")"), 10, R"("Keyboard")")));
}

TEST(PadPreferences, KeyboardPadLayoutAndControls) {
    auto l = KeyboardPadLayout::decode(Platform::view(layout));
    EXPECT_FALSE(l.customizedOrientations);
    EXPECT_EQ(Platform::toString(l.encode()).find("customizedOrientations"), std::string::npos);
    auto oriented = layout;
    oriented.insert(oriented.size() - 1, R"(,"customizedOrientations":["portrait","landscape"],"portraitControlScale":0.8)");
    auto o = KeyboardPadLayout::decode(Platform::view(oriented));
    EXPECT_EQ(o.customizedOrientations,
              (std::set<KeyboardPadOrientation>{KeyboardPadOrientation::landscape, KeyboardPadOrientation::portrait}));
    EXPECT_EQ(o.portraitControlScale, 0.8);
    EXPECT_FALSE(o.landscapeControlScale);
    EXPECT_EQ(KeyboardPadLayout::decode(o.encode()), o);
    for (const char* member : {R"("deadzone":0.2,)", R"("sensitivity":0.9,)", R"(,"invertY":true)"})
        EXPECT_FALSE(decodes<KeyboardPadLayout>(without(layout, member))) << member;

    auto c = KeyboardPadControl::decode(Platform::view(control));
    EXPECT_EQ(c.kind, KeyboardPadControl::Kind::mouseLook);
    EXPECT_EQ(c.shape, KeyboardPadControl::Shape::rounded);
    EXPECT_EQ(c.keyCode, 49);
    EXPECT_FALSE(c.landscapeSize);
    EXPECT_EQ(KeyboardPadControl::decode(c.encode()), c);
    const char* kinds[] = {"key", "wasd", "arrows", "mouseLook", "mouseLeft", "mouseRight"};
    for (const char* k : kinds) {
        auto text = control;
        text.replace(text.find("mouseLook"), 9, k);
        EXPECT_TRUE(decodes<KeyboardPadControl>(text)) << k;
    }
    for (const char* bad : {"mouse", "MouseLook"}) {
        auto text = control;
        text.replace(text.find("mouseLook"), 9, bad);
        EXPECT_FALSE(decodes<KeyboardPadControl>(text)) << bad;
    }
    for (const char* member : {R"("kind":"mouseLook",)", R"("keyCode":49,)", R"("name":"Look",)", R"("shape":"rounded",)",
                               R"("size":88,)", R"("opacity":0.5,)", R"("landscape":{"x":0.25,"y":0.75},)"}) {
        EXPECT_FALSE(decodes<KeyboardPadControl>(without(control, member))) << member;
    }
    EXPECT_FALSE(decodes<KeyboardPadControl>(without(control, R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)")));
    EXPECT_FALSE(decodes<PadPosition>(R"({"x":1})"));
    EXPECT_FALSE(decodes<PadLayoutCustomization>(R"({"hidden":[]})"));
    EXPECT_FALSE(decodes<PadLayoutCustomization>(R"({"sizes":{}})"));
}

TEST(PadPreferences, SetsAndDictionariesCompareByContent) {
    PadLayoutCustomization a, b;
    a.hidden = {"x", "y"};
    b.hidden = {"y", "x"};
    a.sizes = {{"p", 1.0}, {"q", 2.0}};
    b.sizes = {{"q", 2.0}, {"p", 1.0}};
    EXPECT_EQ(a, b);
    b.sizes["q"] = 2.5;
    EXPECT_NE(a, b);
    RemoteGamepadDelivery d;
    EXPECT_TRUE(d.pending.empty());
    EXPECT_FALSE(d.overflow);
    d.pending.push_back({RemoteGamepadPacket{}, 1.5});
    EXPECT_NE(d, RemoteGamepadDelivery{});
}
