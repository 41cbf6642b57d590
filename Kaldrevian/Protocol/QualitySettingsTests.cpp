#include "Kaldrevian/Protocol/QualityDecision.h"
#include "Kaldrevian/Protocol/QualityProfile.h"
#include "Kaldrevian/Protocol/QualitySettings.h"
#include "Kaldrevian/Protocol/RemoteVideoTuning.h"
#include "Platform/Core/Settings.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using P = QualityProfile;
using S = ZorvikStreamStutterTest;
using T = ZorvikStreamTransport;

namespace {

QualitySettings fromDecision(const QualityDecision& d) {
    QualitySettings s;
    s.longEdge = d.longEdge;
    s.fps = d.fps;
    s.bitrate = d.bitrate;
    if (d.prioritizesLatency) s.prioritizesLatency = true;
    if (d.experimentalLatency) s.experimentalLatency = true;
    if (d.preservesResolution) s.preservesResolution = true;
    if (d.zorvikStreamMode) s.zorvikStreamMode = true;
    s.zorvikStreamTransport = d.zorvikStreamTransport;
    return s;
}

QualitySettings tuned(T transport = T::webRTC) {
    QualitySettings s;
    s.longEdge = 1920;
    s.fps = 90;
    s.bitrate = 20'000'000;
    s.userTuned = true;
    s.zorvikStreamMode = true;
    s.zorvikStreamTransport = transport;
    s.zorvikStreamClientFingerprint = Bytes(32, 1);
    return s;
}

TEST(QualitySettingsValidity, ClassicDefaultsAreValid) {
    for (auto p : {P::automatic, P::economy, P::text, P::smooth, P::custom, P::lowLatency, P::experimentalLatency,
                   P::experimentalPerformance}) {
        EXPECT_TRUE(fromDecision(QualityDecision::defaults(p)).isValid()) << QualityProfiles::rawValue(p);
    }
    auto s = fromDecision(QualityDecision::defaults(P::automatic));
    s.preservesResolution = true;
    EXPECT_FALSE(s.isValid());
}

TEST(QualitySettingsValidity, StreamProfileDefaults) {
    auto base = fromDecision(QualityDecision::defaults(P::zorvikStreamTCP));
    base.zorvikStreamClientFingerprint = Bytes(32, 9);
    EXPECT_TRUE(base.isValid());
    struct Case { const char* name; std::function<void(QualitySettings&)> change; bool valid; };
    std::vector<Case> cases{
        {"webRTC", [](auto& s) { s.zorvikStreamTransport = T::webRTC; }, true},
        {"60 fps", [](auto& s) { s.fps = 60; s.bitrate = 15'000'000; }, true},
        {"wrong bitrate at 120", [](auto& s) { s.bitrate = 15'000'000; }, false},
        {"udp", [](auto& s) { s.zorvikStreamTransport = T::udp; }, false},
        {"no fingerprint", [](auto& s) { s.zorvikStreamClientFingerprint.reset(); }, false},
        {"31-byte fingerprint", [](auto& s) { s.zorvikStreamClientFingerprint = Bytes(31, 1); }, false},
        {"33-byte fingerprint", [](auto& s) { s.zorvikStreamClientFingerprint = Bytes(33, 1); }, false},
        {"stutter test untuned", [](auto& s) { s.stutterTest = S::transport; }, false},
        {"stutter off", [](auto& s) { s.stutterTest = S::off; }, true},
        {"testSMaxBitrate", [](auto& s) { s.testSMaxBitrate = 1; }, false},
    };
    for (auto& c : cases) {
        auto s = base;
        c.change(s);
        EXPECT_EQ(s.isValid(), c.valid) << c.name;
    }
}

TEST(QualitySettingsValidity, TunedAndClassicTargets) {
    EXPECT_TRUE(tuned().isValid());
    EXPECT_FALSE(tuned(T::tcp).isValid());
    auto noStream = tuned();
    noStream.zorvikStreamMode.reset();
    EXPECT_FALSE(noStream.isValid());
    noStream.zorvikStreamTransport.reset();
    noStream.zorvikStreamClientFingerprint.reset();
    EXPECT_TRUE(noStream.isValid());

    QualitySettings classic;
    classic.longEdge = 1280;
    classic.fps = 60;
    classic.bitrate = 6'000'000;
    EXPECT_TRUE(classic.isValid());
    classic.fps = 90;
    EXPECT_FALSE(classic.isValid());
    classic.fps = 60;
    classic.bitrate = 3'000'000;
    EXPECT_FALSE(classic.isValid());
}

TEST(QualitySettingsValidity, UDPFixedVideoChromaAndAutomaticBitrate) {
    auto udp = tuned(T::udp);
    EXPECT_FALSE(udp.isValid());
    udp.stutterTest = S::displayPacing;
    EXPECT_TRUE(udp.isValid());
    udp.userTuned.reset();
    EXPECT_FALSE(udp.isValid());

    auto fixed = tuned();
    fixed.fixedVideo = true;
    fixed.fixedRequestID = UUID::random();
    EXPECT_FALSE(fixed.isValid()); // no epoch
    fixed.fixedRequestEpoch = UUID::random();
    EXPECT_TRUE(fixed.isValid());
    fixed.stutterTest = S::encoder;
    EXPECT_FALSE(fixed.isValid());

    auto stray = tuned();
    stray.fixedRequestID = UUID::random();
    EXPECT_FALSE(stray.isValid());

    auto release = tuned();
    release.fixedVideo = false;
    release.fixedRequestID = UUID::random();
    release.fixedRequestEpoch = UUID::random();
    EXPECT_TRUE(release.isValid());
    release.automaticBitrate = false;
    EXPECT_FALSE(release.isValid());

    auto chroma = tuned();
    chroma.chroma = VideoChroma::yuv444;
    EXPECT_TRUE(chroma.isValid());
    chroma.gameMode = true;
    EXPECT_FALSE(chroma.isValid());
}

TEST(QualitySettingsCoding, KeysAndEquality) {
    auto s = tuned();
    s.stutterTest = S::pacedBacklog;
    s.chroma = VideoChroma::yuv444;
    auto json = Platform::toString(s.encode());
    for (const char* key : {"\"sillMode\":true", "\"sillTransport\":\"webRTC\"", "\"stutterTest\":5", "\"chroma\":\"444\""})
        EXPECT_NE(json.find(key), std::string::npos) << key;
    EXPECT_EQ(QualitySettings::decode(s.encode()), s);
    EXPECT_THROW(Wire::decode<QualitySettings>(std::string_view(R"({"longEdge":1,"fps":1,"bitrate":1,"stutterTest":7})")), Wire::DecodingError);
    EXPECT_THROW(Wire::decode<QualitySettings>(std::string_view(R"({"longEdge":1,"fps":1,"bitrate":1,"chroma":"422"})")), Wire::DecodingError);
    auto a = tuned(), b = tuned();
    b.gameMode = false;
    EXPECT_NE(a, b); // absent differs from false
}

TEST(QualityProfiles, Table) {
    EXPECT_EQ(QualityProfiles::fromRawValue("voidLink"), P::directUDP);
    for (const char* bad : {"directUDP", "Auto", "", "SILL"}) EXPECT_FALSE(QualityProfiles::fromRawValue(bad)) << bad;
    EXPECT_EQ(QualityProfiles::stutterTest(P::directUDP), S::displayPacing);
    EXPECT_EQ(QualityProfiles::streamTransport(P::pacedBacklog), T::webRTC);
    EXPECT_FALSE(QualityProfiles::streamTransport(P::custom));
    for (auto p : {P::realtimeHEVC, P::automatic, P::displayPacing}) EXPECT_EQ(QualityProfiles::selectable(p), P::s2);
    EXPECT_EQ(QualityProfiles::selectable(P::pacedBacklog), P::pacedBacklog);
    EXPECT_EQ(QualityProfiles::canonical(P::zorvikStream), P::zorvikStreamTCP);
    EXPECT_THROW(Wire::decode<P>(std::string_view("\"directUDP\"")), Wire::DecodingError);
    EXPECT_EQ(Wire::decode<P>(std::string_view("\"testS\"")), P::realtimeHEVC);
}

TEST(QualityDecisions, Defaults) {
    for (auto p : {P::text, P::smooth, P::custom}) EXPECT_EQ(QualityDecision::defaults(p), QualityDecision::defaults(P::automatic));
    EXPECT_EQ(QualityDecision::defaults(P::zorvikStream), QualityDecision::defaults(P::zorvikStreamTCP));
    auto balanced = QualityDecision::defaults(P::balancedLatency);
    EXPECT_EQ(balanced.longEdge, 2560);
    EXPECT_TRUE(balanced.experimentalLatency);
    EXPECT_FALSE(balanced.preservesResolution);
    auto economy = QualityDecision::defaults(P::economy);
    EXPECT_EQ(economy.fps, 30);
    EXPECT_EQ(economy.bitrate, 5'000'000);
    EXPECT_FALSE(economy.zorvikStreamMode);
    auto udp = QualityDecision::defaults(P::directUDP);
    EXPECT_EQ(udp.zorvikStreamTransport, T::udp);
    EXPECT_EQ(udp.stutterTest, S::displayPacing);
    EXPECT_EQ(udp.fps, 120);
    EXPECT_TRUE(QualityDecision::defaults(P::experimentalPerformance).preservesResolution);
}

TEST(QualityDecisions, FromSettings) {
    QualitySettings s;
    s.longEdge = 1920;
    s.fps = 60;
    s.bitrate = 10'000'000;
    s.automaticBitrate = false;
    auto held = QualityDecision::fromSettings(s);
    EXPECT_TRUE(held.fixedVideo && held.userTuned && held.zorvikStreamMode);
    s.automaticBitrate = true;
    s.fixedVideo = true;
    EXPECT_TRUE(QualityDecision::fromSettings(s).fixedVideo);
    s.automaticBitrate.reset();
    s.fixedVideo.reset();
    auto ordinary = QualityDecision::fromSettings(s);
    EXPECT_FALSE(ordinary.fixedVideo);
    EXPECT_FALSE(ordinary.zorvikStreamMode);
    EXPECT_EQ(ordinary.chroma, VideoChroma::yuv420);
    EXPECT_EQ(ordinary.stutterTest, S::off);

    s.zorvikStreamMode = true;
    EXPECT_EQ(QualityDecision::fromSettings(s).zorvikStreamTransport, T::tcp);
    s.zorvikStreamMode.reset();
    s.zorvikStreamTransport = T::udp;
    auto off = QualityDecision::fromSettings(s);
    EXPECT_FALSE(off.zorvikStreamTransport);
    EXPECT_FALSE(off.zorvikStreamMode);

    s.zorvikStreamTransport.reset();
    s.experimentalLatency = true;
    EXPECT_FALSE(QualityDecision::fromSettings(s).experimentalLatency);
}

TEST(RemoteVideoTuningStorage, LoadSaveAndStoredProfile) {
    Testing::TempDir dir;
    Platform::UserDefaults defaults(dir / "defaults.json");
    const std::string prefix = "viewer.display.host1";
    EXPECT_EQ(RemoteVideoTuning::storedProfile(prefix, true, defaults), P::s2);
    EXPECT_EQ(RemoteVideoTuning::load(prefix, defaults), (RemoteVideoTuning{2560, 60, 10'000'000, false, S::s2}));

    RemoteVideoTuning::saveDefault(P::s2, defaults);
    defaults.set("viewer.quality.default.revision", Platform::Json::Value(100.0));
    RemoteVideoTuning::save(P::pacedBacklog, prefix, defaults);
    defaults.set(prefix + ".quality.revision", Platform::Json::Value(200.0));
    EXPECT_EQ(RemoteVideoTuning::storedProfile(prefix, true, defaults), P::pacedBacklog);
    RemoteVideoTuning::saveDefault(P::s2, defaults); // saved now: later than 200 s after 1970
    EXPECT_EQ(RemoteVideoTuning::storedProfile(prefix, true, defaults), P::s2);

    defaults.remove("viewer.quality.default");
    defaults.set(prefix + ".quality.policyVersion", Platform::Json::Value(std::int64_t(1)));
    EXPECT_EQ(RemoteVideoTuning::storedProfile(prefix, true, defaults), P::s2);

    struct Case { std::int64_t stored; std::int64_t loaded; };
    for (auto c : std::vector<Case>{{30'000'000, 20'000'000}, {12'000'000, 10'000'000}, {1'000'000, 3'000'000}}) {
        defaults.set("viewer.customBitrate", Platform::Json::Value(c.stored));
        EXPECT_EQ(RemoteVideoTuning::load(std::nullopt, defaults).bitrate, c.loaded) << c.stored;
    }
    defaults.set("viewer.customLongEdge", Platform::Json::Value(std::int64_t(2000)));
    defaults.set("viewer.customFPS", Platform::Json::Value(std::int64_t(50)));
    auto t = RemoteVideoTuning::load(std::nullopt, defaults);
    EXPECT_EQ(t.longEdge, 2560);
    EXPECT_EQ(t.fps, 60);
}

TEST(RemoteVideoTuningStorage, CustomValuesAndStreamSettings) {
    EXPECT_TRUE(RemoteVideoTuning::isAllowedCustom(2560, 60, 30'000'000));
    EXPECT_FALSE(RemoteVideoTuning::isAllowedCustom(2000, 60, 10'000'000));
    EXPECT_FALSE(RemoteVideoTuning::isAllowedCustom(2560, 50, 10'000'000));
    const Bytes fp(32, 3);
    EXPECT_EQ(makeStreamQualitySettings(P::s2, fp, 120, 1920, 100, 10'000'000).fps, 90);
    EXPECT_EQ(makeStreamQualitySettings(P::s2, fp, 60, 1920, 120, 10'000'000).fps, 60);
    EXPECT_EQ(makeStreamQualitySettings(P::s2, fp, 120, 1920, 10, 10'000'000).fps, 15);
    auto s = makeStreamQualitySettings(P::pacedBacklog, fp, 120, 1920, 60, 10'000'000);
    EXPECT_EQ(s.stutterTest, S::pacedBacklog);
    EXPECT_EQ(s.zorvikStreamTransport, T::webRTC);
    EXPECT_EQ(s.userTuned, true);
    EXPECT_EQ(StutterTest::displayName(S::pacedBacklog), "최고화질 모드");
    // Profiles are folded to a storable one first, and both of those carry a
    // transport: a WebRTC-track profile still yields own-stream settings.
    for (auto profile : {P::economy, P::automatic, P::lowLatency}) {
        auto folded = makeStreamQualitySettings(profile, fp, 120, 2560, 60, 10'000'000);
        EXPECT_EQ(folded.zorvikStreamMode, true);
        EXPECT_EQ(folded.zorvikStreamClientFingerprint, fp);
        EXPECT_EQ(folded.zorvikStreamTransport, T::webRTC);
        EXPECT_EQ(folded.userTuned, true);
        EXPECT_EQ(folded.stutterTest, S::s2);
        EXPECT_FALSE(folded.gameMode);
        EXPECT_FALSE(folded.prioritizesLatency);
    }
}

} // namespace
