/*
 * Pins the limits and the JSON form of the stream feedback payloads. Range checks run from a table
 * that changes one default record per row, while the JSON tests compare exact text, decode it
 * again and feed in input that must throw. The last test covers the viewer's label filter and its
 * size, length and syntax refusals.
 */
#include "Kaldrevian/Protocol/StreamFeedback.h"
#include <gtest/gtest.h>
#include <functional>

using namespace Kaldrevian;

TEST(ZorvikStreamUDPFeedback, Validity) {
    struct Case {
        const char* name;
        // Each row starts from a default record, which is valid, so a false result comes from the
        // change alone. The generic lambdas below take their parameter type from this
        // std::function.
        std::function<void(ZorvikStreamUDPFeedback&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"512 received, nothing optional", [](auto& f) { f.received = 512; }, true},
        {"513 received", [](auto& f) { f.received = 513; }, false},
        {"negative received", [](auto& f) { f.received = -1; }, false},
        {"lost -1", [](auto& f) { f.lost = -1; }, false},
        {"lost 512", [](auto& f) { f.lost = 512; }, true},
        {"lost 513", [](auto& f) { f.lost = 513; }, false},
        {"recovered 65536", [](auto& f) { f.recovered = 65536; }, true},
        {"recovered 65537", [](auto& f) { f.recovered = 65537; }, false},
        {"bytes without seconds", [](auto& f) { f.videoBytes = 10; }, false},
        {"seconds without bytes", [](auto& f) { f.sampleSeconds = 1; }, false},
        {"0.2 s with 0 bytes", [](auto& f) { f.videoBytes = 0; f.sampleSeconds = 0.2; }, true},
        {"0.19 s", [](auto& f) { f.videoBytes = 0; f.sampleSeconds = 0.19; }, false},
        {"5 s", [](auto& f) { f.videoBytes = 0; f.sampleSeconds = 5; }, true},
        {"5.01 s", [](auto& f) { f.videoBytes = 0; f.sampleSeconds = 5.01; }, false},
        {"NaN s", [](auto& f) { f.videoBytes = 0; f.sampleSeconds = std::nan(""); }, false},
        {"64 MiB", [](auto& f) { f.videoBytes = 67108864; f.sampleSeconds = 1; }, true},
        {"64 MiB + 1", [](auto& f) { f.videoBytes = 67108865; f.sampleSeconds = 1; }, false},
        {"negative bytes", [](auto& f) { f.videoBytes = -1; f.sampleSeconds = 1; }, false},
    };
    for (const auto& c : cases) {
        ZorvikStreamUDPFeedback f;
        c.change(f);
        // The row name is printed on failure, since the line number is the same for all rows.
        EXPECT_EQ(f.isValid(), c.valid) << c.name;
    }
}

TEST(ZorvikStreamUDPFeedback, JSON) {
    // Halves such as 0.5 are exact in binary, so both the text and the equality after decoding are
    // exact.
    ZorvikStreamUDPFeedback f{3, 1, 2, 1200, 0.5};
    EXPECT_EQ(Platform::toString(f.encode()), R"({"received":3,"lost":1,"recovered":2,"videoBytes":1200,"sampleSeconds":0.5})");
    EXPECT_EQ(ZorvikStreamUDPFeedback::decode(f.encode()), f);
    // Empty optionals leave their keys out; they are not written as null.
    EXPECT_EQ(Platform::toString(ZorvikStreamUDPFeedback{1, 0, 0, {}, {}}.encode()), R"({"received":1,"lost":0,"recovered":0})");
    // A member's default does not stand in for a missing key: recovered has the default 0, yet its
    // absence throws.
    EXPECT_THROW(Wire::decode<ZorvikStreamUDPFeedback>(R"({"received":1,"lost":0})"), Wire::DecodingError);
    // A fraction in an integer field is refused, not cut to 1.
    EXPECT_THROW(Wire::decode<ZorvikStreamUDPFeedback>(R"({"received":1.5,"lost":0,"recovered":0})"), Wire::DecodingError);
}

TEST(S1ClockReply, JSON) {
    S1ClockReply r{12.25, 12.5};
    EXPECT_EQ(Platform::toString(r.encode()), R"({"received":12.25,"sent":12.5})");
    EXPECT_EQ(S1ClockReply::decode(r.encode()), r);
    // Here too sent has a default, and the missing key still throws.
    EXPECT_THROW(Wire::decode<S1ClockReply>(R"({"received":1})"), Wire::DecodingError);
}

TEST(ZorvikStreamConfigurationReport, DecodingAndViewerRules) {
    auto only = Wire::decode<ZorvikStreamConfigurationReport>(R"({"configuration":"HEVC 1080p"})");
    EXPECT_EQ(only.configuration, "HEVC 1080p");
    EXPECT_FALSE(only.pipeline.has_value());
    EXPECT_THROW(Wire::decode<ZorvikStreamConfigurationReport>(R"({"encoderMS":3})"), Wire::DecodingError);

    ZorvikStreamConfigurationReport r;
    r.configuration = "x";
    r.stutterTest = 2;
    r.pipeline = std::map<std::string, double>{{"인코딩", 4.5}, {"모르는 항목", 1}, {"S2 목표 Mbps", 30}};
    // Decoding keeps the unknown label; only knownPipeline drops it, so the full map compares
    // equal.
    EXPECT_EQ(ZorvikStreamConfigurationReport::decode(r.encode()), r);
    auto kept = r.knownPipeline();
    // Three entries go in and two have known labels.
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.count("모르는 항목"), 0u);
    EXPECT_EQ(kept.at("인코딩"), 4.5);
    // Adding or removing a label must be matched here.
    EXPECT_EQ(ZorvikStreamConfigurationReport::knownPipelineLabels().size(), 22u);

    // Encodes a report and reads it back as a viewer would, so the length rule is tested on
    // decoded text.
    auto accepted = [](const std::string& configuration) {
        ZorvikStreamConfigurationReport rep;
        rep.configuration = configuration;
        return ZorvikStreamConfigurationReport::acceptedByViewer(rep.encode()).has_value();
    };
    // The limit of 200 is exclusive: 199 passes and 200 does not.
    EXPECT_TRUE(accepted(std::string(199, 'a')));
    EXPECT_FALSE(accepted(std::string(200, 'a')));
    std::string korean;
    // 597 bytes would fail a limit counted in bytes, so this shows that characters are counted.
    for (int i = 0; i < 199; ++i) korean += "화"; // 199 characters, 597 bytes
    EXPECT_TRUE(accepted(korean));
    EXPECT_FALSE(accepted(korean + "화"));
    // The padding alone, 4100 bytes, exceeds maximumSize of 4096, so the size check refuses this
    // before decoding.
    std::string big = R"({"configuration":"x","pad":")" + std::string(4100, 'p') + "\"}";
    EXPECT_FALSE(ZorvikStreamConfigurationReport::acceptedByViewer(Platform::view(big)).has_value());
    // Short enough for the size check, so this one reaches the decoder and its failure becomes an
    // empty result.
    EXPECT_FALSE(ZorvikStreamConfigurationReport::acceptedByViewer(Platform::view("{not json")).has_value());
}
