// The PC encoder's parameter descriptors: what a value request may ask, and
// the records' JSON.
#include "WindowsRemoteClient/Protocol/AdvancedVideo.h"
#include "WindowsRemoteClient/Protocol/SessionReady.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;

namespace {

// Builds a descriptor that is supported and modifiable with an empty list, so the bounds and step
// decide. Maximum and step are optional so that a case can leave either out.
WindowsAdvancedVideoField range(std::int64_t minimum, std::optional<std::int64_t> maximum, std::optional<std::int64_t> step) {
    WindowsAdvancedVideoField f;
    f.supported = true;
    f.modifiable = true;
    f.minimum = minimum;
    f.maximum = maximum;
    f.step = step;
    return f;
}

// Keeps a valid 0...100 step 1 range beside the list. A value such as 17 would pass by the range,
// so its refusal shows that a non-empty list decides alone.
WindowsAdvancedVideoField listed(std::vector<std::int64_t> values) {
    auto f = range(0, 100, 1);
    f.values = std::move(values);
    return f;
}

} // namespace

// Each row breaks or meets one rule of accepts(), with the rest of the descriptor kept valid, so a
// failing row points at the rule that changed.
TEST(WindowsAdvancedVideo, WhatADescriptorAccepts) {
    auto notModifiable = listed({16});
    // Cleared rather than set to false, to cover a descriptor that leaves the flag out.
    notModifiable.modifiable.reset();
    auto notSupported = listed({16});
    notSupported.supported = false;
    // One more than the 64 entries accepts() allows. The entries are 0 to 64, all valid, and the
    // value asked for, 3, is among them, so the length alone causes the refusal.
    std::vector<std::int64_t> many(65);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = std::int64_t(i);
    struct Case {
        const char* what;
        WindowsAdvancedVideoField field;
        std::int64_t value;
        bool accepted;
    };
    // Bad descriptors are refused whole, even for a value that would fit: 100 lies inside
    // 0...40,000, but that maximum exceeds 32,897. Likewise 16 is in its list, but a neighbour of
    // -1 or 32,898 spoils it. The last row passes with 32,897 although the range beside the list
    // ends at 100.
    const Case cases[] = {
        {"modifiable absent", notModifiable, 16, false},
        {"not supported", notSupported, 16, false},
        {"0...100 step 5: 35", range(0, 100, 5), 35, true},
        {"0...100 step 5: 37", range(0, 100, 5), 37, false},
        {"0...100 step 5: 105", range(0, 100, 5), 105, false},
        {"0...100 step 5: 0", range(0, 100, 5), 0, true},
        {"0...100 step 5: 100", range(0, 100, 5), 100, true},
        {"10...100 step 5 counts from the minimum: 15", range(10, 100, 5), 15, true},
        {"step 0", range(0, 100, 0), 35, false},
        {"no step", range(0, 100, std::nullopt), 35, false},
        {"no maximum", range(0, std::nullopt, 1), 35, false},
        {"maximum 40,000", range(0, 40'000, 1), 100, false},
        {"minimum above maximum", range(50, 10, 1), 20, false},
        {"a negative value", range(0, 100, 1), -1, false},
        {"[16, 32]: 16", listed({16, 32}), 16, true},
        {"[16, 32]: 17, although the range admits it", listed({16, 32}), 17, false},
        {"65 entries", listed(many), 3, false},
        {"a negative entry", listed({16, -1}), 16, false},
        {"an entry of 32,898", listed({16, 32'898}), 16, false},
        {"an entry of 32,897", listed({16, 32'897}), 32'897, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.field.accepts(c.value), c.accepted) << c.what;
}

// The descriptors here are mostly wider than the viewer's ranges, so a refusal inside the
// descriptor can only come from the viewer's side.
TEST(WindowsAdvancedVideo, WhatTheViewerAsks) {
    WindowsAdvancedVideoFields f;
    f.gopFrames = range(0, 32'897, 1);
    // Admits 2 and 5 as far as the PC is concerned. The viewer refuses 5 as above its maximum of
    // 4, and 2 because only 0, 1 and 4 are let through within that range.
    f.rateControl = range(0, 10, 1);
    f.qualityVsSpeed = range(0, 200, 1);
    f.quality = range(0, 200, 1);
    f.chunkBytes = range(1'024, 20'000, 1);
    struct Case {
        const char* key;
        std::int64_t value;
        bool allowed;
    };
    // Keys match by exact text: a capital letter, a trailing space or an empty key finds no table
    // row and is refused before a descriptor is looked at.
    const Case cases[] = {
        {"chunkBytes", 16'384, false}, // beyond the viewer's own limit, whatever the descriptor
        {"chunkBytes", 16'348, true},
        {"chunkBytes", 1'023, false},
        {"rateControl", 2, false},
        {"rateControl", 4, true},
        {"rateControl", 1, true},
        {"rateControl", 5, false},
        {"gopFrames", 600, true}, // no range of its own: the descriptor decides
        {"gopFrames", 32'898, false},
        {"qualityVsSpeed", 100, true},
        {"qualityVsSpeed", 101, false},
        {"maxQueuedFrames", 4, false}, // no descriptor
        {"Quality", 50, false},
        {"quality ", 50, false},
        {"", 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(f.allows(c.key, c.value), c.allowed) << c.key << " " << c.value;
    // The same request for 4 was refused above while this optional was empty; giving it a
    // descriptor is all that changes the answer.
    f.maxQueuedFrames = range(0, 20, 1);
    EXPECT_TRUE(f.allows("maxQueuedFrames", 4));
    EXPECT_FALSE(f.allows("maxQueuedFrames", 13)) << "the viewer's 3...12";
    // The last row of the range table and the last entry of the transport array, so this also
    // checks that the two still line up at their end.
    f.rateDownPercent = range(0, 100, 1);
    EXPECT_TRUE(f.allows("rateDownPercent", 50));
    EXPECT_FALSE(f.allows("rateDownPercent", 51));
    // The descriptor still has its say inside the viewer's range.
    f.gopFrames = listed({60, 120});
    // 600 was allowed earlier under the 0...32,897 range; now the list holds only 60 and 120.
    EXPECT_FALSE(f.allows("gopFrames", 600));
    EXPECT_TRUE(f.allows("gopFrames", 120));
}

TEST(WindowsAdvancedVideo, RecordsOnTheWire) {
    // An empty `values` is written, and absent members are left out.
    WindowsAdvancedVideoField empty;
    EXPECT_EQ(encodeText(empty), R"({"values":[]})");
    // Unknown keys are skipped, so a PC that sends additional members can still be read.
    EXPECT_EQ(WindowsAdvancedVideoField::decode(R"({"values":[],"unknown":1})"), empty);
    EXPECT_THROW(WindowsAdvancedVideoField::decode(R"({"supported":true})"), DecodingError) << "values is required";
    // A fractional number is refused rather than rounded to an integer.
    EXPECT_THROW(WindowsAdvancedVideoField::decode(R"({"values":[1.5]})"), DecodingError);

    const std::string field = R"({"values":[]})";
    const std::string four = R"({"gopFrames":)" + field + R"(,"rateControl":)" + field + R"(,"qualityVsSpeed":)" + field +
                             R"(,"quality":)" + field + "}";
    // The four encoder parameters are required, while a transport parameter may be missing and
    // then decodes to an empty optional, which allows() answers with a refusal.
    EXPECT_FALSE(WindowsAdvancedVideoFields::decode(four).chunkBytes);
    // Compares text, so it also pins the key order, which follows wireFields(), and the omission
    // of the eleven absent transport parameters.
    EXPECT_EQ(encodeText(WindowsAdvancedVideoFields::decode(four)), four);
    // Leaves out "quality", one of the four required descriptors.
    EXPECT_THROW(WindowsAdvancedVideoFields::decode(R"({"gopFrames":{"values":[]},"rateControl":{"values":[]},"qualityVsSpeed":{"values":[]}})"),
                 DecodingError);

    const std::string configuration = R"({"longEdge":1920,"fps":60,"bitrate":20000000,"automatic":true,"fixedVideo":false})";
    EXPECT_EQ(encodeText(WindowsAdvancedVideoConfiguration::decode(configuration)), configuration);
    // 4294967296 is one more than a 32-bit unsigned displayID can hold; it must fail, not wrap to
    // 0.
    EXPECT_THROW(WindowsAdvancedVideoConfiguration::decode(R"({"displayID":4294967296,"longEdge":1920,"fps":60,"bitrate":1,"automatic":true,"fixedVideo":false})"),
                 DecodingError);
    // fixedVideo is missing. Its default of false in the struct does not make the key optional on
    // the wire.
    EXPECT_THROW(WindowsAdvancedVideoConfiguration::decode(R"({"longEdge":1920,"fps":60,"bitrate":1,"automatic":true})"), DecodingError);

    // One descriptor without `values` fails the capabilities, and so the ready record that carries them.
    const std::string bad = R"({"gopFrames":{"supported":true},"rateControl":)" + field + R"(,"qualityVsSpeed":)" + field +
                            R"(,"quality":)" + field + "}";
    const std::string capabilities =
        R"({"codec":"hevc","pixelFormat":"nv12","adapter":"GPU","fields":)" + bad + R"(,"configuration":)" + configuration + "}";
    // The failure starts two levels down, in gopFrames, and must come out through the fields
    // record; the other members are the same as in the good text below.
    EXPECT_THROW(WindowsAdvancedVideoCapabilities::decode(capabilities), DecodingError);
    const std::string good =
        R"({"codec":"hevc","pixelFormat":"nv12","adapter":"GPU","fields":)" + four + R"(,"configuration":)" + configuration + "}";
    EXPECT_EQ(encodeText(WindowsAdvancedVideoCapabilities::decode(good)), good);
}

TEST(WindowsAdvancedVideo, RequestAndResultRecords) {
    // A request is exactly its two keys, both required; equal by field text and value.
    const WindowsAdvancedVideoRequest request{"gopFrames", 240};
    EXPECT_EQ(encodeText(request), R"({"field":"gopFrames","value":240})");
    // Key order does not matter when reading, and the additional key is ignored.
    EXPECT_EQ(WindowsAdvancedVideoRequest::decode(R"({"value":240,"field":"gopFrames","other":1})"), request);
    EXPECT_NE(request, (WindowsAdvancedVideoRequest{"GopFrames", 240}));
    EXPECT_NE(request, (WindowsAdvancedVideoRequest{"gopFrames", 241}));
    // Besides the two missing keys, a number in quotes and 240.0 are refused: the value must be
    // written as an integer, even when its fraction is zero.
    for (const char* bad : {R"({"field":"gopFrames"})", R"({"value":240})", R"({"field":"gopFrames","value":"240"})",
                            R"({"field":"gopFrames","value":240.0})"})
        EXPECT_THROW(WindowsAdvancedVideoRequest::decode(bad), DecodingError) << bad;

    const std::string field = R"({"values":[]})";
    const std::string fields = R"({"gopFrames":)" + field + R"(,"rateControl":)" + field + R"(,"qualityVsSpeed":)" + field +
                               R"(,"quality":)" + field + "}";
    const std::string configuration = R"({"longEdge":1920,"fps":60,"bitrate":20000000,"automatic":false,"fixedVideo":true})";
    // Puts the given members before a valid fields and configuration pair, in the order the
    // encoder writes them, so that the full record can be compared as text. The members carry no
    // trailing comma.
    auto result = [&](const std::string& members) {
        return "{" + members + R"(,"fields":)" + fields + R"(,"configuration":)" + configuration + "}";
    };
    const std::string full = result(R"("field":"gopFrames","requestedValue":240,"readbackValue":240,"rollback":"notNeeded","status":"applied")");
    const auto decoded = WindowsAdvancedVideoResult::decode(full);
    EXPECT_EQ(decoded.readbackValue, std::optional<std::int64_t>(240));
    EXPECT_EQ(decoded.rollback, "notNeeded");
    EXPECT_EQ(decoded.status, "applied");
    EXPECT_TRUE(decoded.configuration.fixedVideo);
    EXPECT_EQ(encodeText(decoded), full);
    // The readback may be absent, and rollback and status take unlisted words such as "x" and "y":
    // decoding keeps the text and leaves its meaning to the reader.
    EXPECT_FALSE(WindowsAdvancedVideoResult::decode(result(R"("field":"gopFrames","requestedValue":240,"rollback":"x","status":"y")"))
                     .readbackValue);
    // Each text lacks exactly one required key, in turn rollback, status, field, requestedValue,
    // configuration and fields. The last two are built by hand because the helper adds both.
    for (const std::string& bad :
         {result(R"("field":"gopFrames","requestedValue":240,"status":"applied")"),
          result(R"("field":"gopFrames","requestedValue":240,"rollback":"notNeeded")"),
          result(R"("requestedValue":240,"rollback":"notNeeded","status":"applied")"),
          result(R"("field":"gopFrames","rollback":"notNeeded","status":"applied")"),
          std::string(R"({"field":"gopFrames","requestedValue":240,"rollback":"notNeeded","status":"applied","fields":)") + fields + "}",
          std::string(R"({"field":"gopFrames","requestedValue":240,"rollback":"notNeeded","status":"applied","configuration":)") +
              configuration + "}"})
        EXPECT_THROW(WindowsAdvancedVideoResult::decode(bad), DecodingError) << bad;
}
