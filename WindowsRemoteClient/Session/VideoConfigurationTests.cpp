// The video configuration requests to a Windows PC and the judgement of the
// PC's answer to an advanced setting.
#include "WindowsRemoteClient/Session/VideoConfiguration.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include <functional>

#include <gtest/gtest.h>

namespace WindowsRemoteClient {
namespace {

// Both IDs are fixed so that the expected JSON can be written out in full and a row can break a
// match by putting in a random UUID.
const UUID kVideoSession = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");
const UUID kRequest = Fixture::uuid("11111111-2222-4333-8444-555555555555");

WindowsAdvancedVideoField range(std::int64_t minimum, std::int64_t maximum) { return Fixture::tunableField(minimum, maximum); }

// The description the viewer holds before a change. The tests use its bounds directly: quality 70
// is inside 0 to 100 and 101 is just outside, and "chunkBytes" is the one field here that also
// needs the transport.
WindowsAdvancedVideoCapabilities capabilities() {
    WindowsAdvancedVideoCapabilities c;
    c.codec = "hevc";
    c.pixelFormat = "nv12";
    c.adapter = "GPU 0";
    c.encoderName = "hardware";
    c.fields.gopFrames = range(1, 600);
    c.fields.rateControl = range(0, 4);
    c.fields.qualityVsSpeed = range(0, 100);
    c.fields.quality = range(0, 100);
    c.fields.chunkBytes = range(1'024, 16'348);
    // Display 1, long edge 1920, 60 fps and 20,000,000 bit/s, with automatic and fixed video off
    // and no ceiling. advancedRequest echoes these values, so they reappear in the expected JSON
    // below.
    c.configuration = {1, 1920, 60, 20'000'000, false, false, std::nullopt};
    return c;
}

// Announces advanced video but not the transport, so a "chunkBytes" request is refused until a
// test sets that version itself.
SessionReady ready() {
    auto r = Fixture::ready();
    // Version 2 is what settingsRequest demands before it sends a fixed-video key; the advanced
    // path does not look at it.
    r.windowsConfigurationVersion = 2;
    r.windowsAdvancedVideoVersion = 1;
    r.windowsAdvancedVideo = capabilities();
    return r;
}

// The PC's confirming answer to quality 70: fresh fields and a new configuration.
WindowsConfigurationResult confirming() {
    WindowsConfigurationResult r;
    r.sessionID = kVideoSession;
    r.requestID = kRequest;
    // The two epochs are checked separately: a wrong requestEpoch makes the answer broken, while a
    // wrong epoch means the screen changed. Both start out equal to the pending request's epoch.
    r.requestEpoch = Fixture::kEpoch;
    r.epoch = Fixture::kEpoch;
    r.kind = "video";
    r.status = "unchanged";
    r.result = "matched";
    WindowsAdvancedVideoResult a;
    a.field = "quality";
    a.requestedValue = 70;
    a.readbackValue = 70;
    a.rollback = "notNeeded";
    a.status = "applied";
    a.fields = capabilities().fields;
    // Makes the fresh fields differ from the held ones, so the test can tell a renewed description
    // from the old copy.
    a.fields.quality.current = 70;
    // 15,000,000 in place of the held 20,000,000, for the same reason: a judgement that kept the
    // old configuration would show the wrong bitrate.
    a.configuration = {1, 1920, 60, 15'000'000, false, false, std::nullopt};
    r.advancedVideo = a;
    return r;
}

// Rows begin with an answer that confirms quality 70 and spoil one aspect of it, so the verdict
// can be traced to the check that caught it. The renewed flag is tested apart from the verdict
// because broken occurs both with a description and without one.
TEST(WindowsVideoConfiguration, AdvancedAnswers) {
    using A = WindowsAdvancedVideoAnswer;
    const WindowsPendingAdvancedVideo pending{kRequest, Fixture::kEpoch, {"quality", 70}, 0};
    struct Case {
        const char* what;
        // Takes the answer, the ready record and the held description by reference, since a
        // mismatch can come from any of the three.
        std::function<void(WindowsConfigurationResult&, SessionReady&, std::optional<WindowsAdvancedVideoCapabilities>&)> change;
        A answer;
        bool renewed; // the answer's description is taken
    };
    // The order of checks in judgeAdvancedVideoAnswer decides these verdicts. Rows that fail
    // before the description is copied expect no renewal; those that reach the status and rollback
    // checks expect one, even when the verdict is broken.
    const Case cases[] = {
        {"everything agrees", [](auto&, auto&, auto&) {}, A::confirmed, true},
        {"another requestID", [](auto& r, auto&, auto&) { r.requestID = UUID::random(); }, A::pending, false},
        {"\"unchanged\" but not \"matched\"", [](auto& r, auto&, auto&) { r.result = "restored"; }, A::notApplied, true},
        {"no read-back value", [](auto& r, auto&, auto&) { r.advancedVideo->readbackValue.reset(); }, A::notApplied, true},
        {"another read-back value", [](auto& r, auto&, auto&) { r.advancedVideo->readbackValue = 71; }, A::notApplied, true},
        {"the fresh fields no longer modifiable",
         [](auto& r, auto&, auto&) { r.advancedVideo->fields.quality.modifiable = false; }, A::notApplied, true},
        {"status \"failed\"", [](auto& r, auto&, auto&) { r.advancedVideo->status = "failed"; }, A::notApplied, true},
        {"rollback \"restored\"", [](auto& r, auto&, auto&) { r.advancedVideo->rollback = "restored"; }, A::notApplied, true},
        {"rollback \"unknown\" although applied",
         [](auto& r, auto&, auto&) { r.advancedVideo->rollback = "unknown"; }, A::broken, true},
        {"status \"unknown\"", [](auto& r, auto&, auto&) { r.advancedVideo->status = "unknown"; }, A::broken, true},
        {"\"rejected\" without an advanced result",
         [](auto& r, auto&, auto&) {
             // The status and result pair still has to pass the outcome check, or the row would
             // end as broken before the rejection is looked at.
             r.status = "rejected";
             r.result = "busy";
             r.advancedVideo.reset();
         },
         A::basisDiffers, false},
        {"\"rejected\" with an advanced result",
         [](auto& r, auto&, auto&) {
             // With its advanced result still present, this rejection passes the basis check and
             // goes on to the final verdict. There the status is not "unchanged", so it is
             // notApplied and the fresh description is taken.
             r.status = "rejected";
             r.result = "invalid";
         },
         A::notApplied, true},
        {"another epoch", [](auto& r, auto&, auto&) { r.epoch = Fixture::kOtherEpoch; }, A::screenChanged, false},
        {"the ready moved on", [](auto&, auto& rd, auto&) { rd.geometry.epoch = Fixture::kOtherEpoch; }, A::screenChanged, false},
        {"a display-fit kind", [](auto& r, auto&, auto&) { r.kind = "displayFit"; }, A::broken, false},
        {"an outcome outside the table", [](auto& r, auto&, auto&) { r.status = "applied"; }, A::broken, false},
        {"another session", [](auto& r, auto&, auto&) { r.sessionID = UUID::random(); }, A::broken, false},
        {"another request epoch",
         [](auto& r, auto&, auto&) { r.requestEpoch = Fixture::kOtherEpoch; }, A::broken, false},
        {"\"unchanged\" without an advanced result", [](auto& r, auto&, auto&) { r.advancedVideo.reset(); }, A::broken, false},
        {"another parameter", [](auto& r, auto&, auto&) { r.advancedVideo->field = "gopFrames"; }, A::broken, false},
        {"another requested value", [](auto& r, auto&, auto&) { r.advancedVideo->requestedValue = 71; }, A::broken, false},
        {"no description held", [](auto&, auto&, auto& c) { c.reset(); }, A::broken, false},
    };
    for (const auto& c : cases) {
        // All three inputs are built anew for each row, so one row's change cannot leak into the
        // next.
        auto r = confirming();
        auto rd = ready();
        std::optional<WindowsAdvancedVideoCapabilities> held = capabilities();
        c.change(r, rd, held);
        const auto j = judgeAdvancedVideoAnswer(r, kVideoSession, rd, pending, held);
        EXPECT_EQ(j.answer, c.answer) << c.what;
        // A mismatch here ends the whole test, so later rows are not tried. The rows without a
        // description leave at the next line, before anything is dereferenced.
        ASSERT_EQ(j.capabilities.has_value(), c.renewed) << c.what;
        if (!j.capabilities) continue;
        // Fresh fields and configuration; the encoder's words kept.
        EXPECT_EQ(j.capabilities->configuration.bitrate, 15'000'000) << c.what;
        EXPECT_EQ(j.capabilities->fields, r.advancedVideo->fields) << c.what;
        // The answer carries no codec, pixel format, adapter or encoder name that the judgement
        // reads, so these must survive from the held copy.
        EXPECT_EQ(j.capabilities->codec, "hevc");
        EXPECT_EQ(j.capabilities->pixelFormat, "nv12");
        EXPECT_EQ(j.capabilities->adapter, "GPU 0");
        EXPECT_EQ(j.capabilities->encoderName, std::optional<std::string>("hardware"));
    }
}

// Follows one ready record as its versions change. The held description is taken once near the
// start, so later edits to the record affect only the version checks.
TEST(WindowsVideoConfiguration, WhatMayBeAskedOfTheEncoder) {
    auto r = ready();
    EXPECT_EQ(announcedAdvancedVideo(r), std::optional<WindowsAdvancedVideoCapabilities>(capabilities()));
    const auto held = announcedAdvancedVideo(r);
    EXPECT_TRUE(mayRequestAdvancedVideo(r, held, "quality", 70));
    // One above the upper bound of 100, so the description itself refuses it although "quality"
    // needs no transport.
    EXPECT_FALSE(mayRequestAdvancedVideo(r, held, "quality", 101));
    EXPECT_FALSE(mayRequestAdvancedVideo(r, held, "chunkBytes", 4'096)) << "the PC did not announce the transport";
    r.windowsAdvancedTransportVersion = 1;
    EXPECT_TRUE(mayRequestAdvancedVideo(r, held, "chunkBytes", 4'096));
    // The transport is announced by now, so the refusal comes from the range alone: 16,384 is
    // above the upper bound of 16,348.
    EXPECT_FALSE(mayRequestAdvancedVideo(r, held, "chunkBytes", 16'384));
    EXPECT_FALSE(mayRequestAdvancedVideo(r, std::nullopt, "quality", 70));
    // The version is matched exactly, so a higher one gives no description, even though the record
    // still contains it. An absent version, tried next, compares unequal to 1 and gives the same.
    r.windowsAdvancedVideoVersion = 2;
    EXPECT_FALSE(announcedAdvancedVideo(r));
    r.windowsAdvancedVideoVersion.reset();
    EXPECT_FALSE(announcedAdvancedVideo(r));
}

TEST(WindowsVideoConfiguration, AdvancedRequests) {
    using R = WindowsConfigureRefusal;
    const WindowsAdvancedVideoRequest change{"quality", 70};
    // Automatic off and fixed video off: `automatic` false, no ceiling, no fixed-video key.
    const auto built = advancedRequest(change, ready(), capabilities(), kRequest);
    // Stops the test before the dereference below if no request was built.
    ASSERT_TRUE(built.request);
    EXPECT_FALSE(built.refusal);
    EXPECT_EQ(encodeText(*built.request),
              R"({"requestID":"11111111-2222-4333-8444-555555555555","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
              R"("displayID":1,"longEdge":1920,"fps":60,"bitrate":20000000,"automatic":false,)"
              R"("advancedVideo":{"field":"quality","value":70}})");
    // Leaves out the last argument, so the default has to supply a random ID instead of a fixed
    // one.
    EXPECT_NE(advancedRequest(change, ready(), capabilities()).request->requestID, kRequest) << "a fresh requestID";

    struct Case {
        const char* what;
        // Edits the configuration in force or the ready record, not the ranges, so a notAllowed
        // row has to get its refusal from the requested value or the missing transport.
        std::function<void(WindowsAdvancedVideoConfiguration&, SessionReady&)> change;
        WindowsAdvancedVideoRequest request;
        std::optional<R> refusal;
        std::string tail; // the request's JSON after "bitrate"
    };
    // The refusal rows also fix the order of checks: 60,000,000 must pass the presets to be
    // reported as bitrateTooHigh, while 12,000,000 fails them and is reported as invalidSettings.
    const Case cases[] = {
        {"automatic with its ceiling",
         [](auto& c, auto&) {
             // Both are needed together. The flag without a ceiling is refused, and a ceiling
             // without the flag is dropped from the request, as the next two rows show.
             c.automatic = true;
             c.automaticMaxLongEdge = 2560;
         },
         change, std::nullopt, R"(20000000,"automatic":true,"automaticMaxLongEdge":2560,"advancedVideo":{"field":"quality","value":70}})"},
        {"automatic without its ceiling", [](auto& c, auto&) { c.automatic = true; }, change, R::noAutomaticLongEdge, ""},
        {"a ceiling without automatic", [](auto& c, auto&) { c.automaticMaxLongEdge = 2560; }, change, std::nullopt,
         R"(20000000,"automatic":false,"advancedVideo":{"field":"quality","value":70}})"},
        {"fixed video on", [](auto& c, auto&) { c.fixedVideo = true; }, change, std::nullopt,
         R"(20000000,"automatic":false,"fixedVideo":true,"advancedVideo":{"field":"quality","value":70}})"},
        {"30 Mbit/s", [](auto& c, auto&) { c.bitrate = 30'000'000; }, change, std::nullopt,
         R"(30000000,"automatic":false,"advancedVideo":{"field":"quality","value":70}})"},
        {"60 Mbit/s", [](auto& c, auto&) { c.bitrate = 60'000'000; }, change, R::bitrateTooHigh, ""},
        {"a long edge off the presets", [](auto& c, auto&) { c.longEdge = 1000; }, change, R::invalidSettings, ""},
        {"a bitrate off the presets", [](auto& c, auto&) { c.bitrate = 12'000'000; }, change, R::invalidSettings, ""},
        {"a value the description refuses", [](auto&, auto&) {}, {"quality", 101}, R::notAllowed, ""},
        {"a transport parameter without the transport", [](auto&, auto&) {}, {"chunkBytes", 4'096}, R::notAllowed, ""},
        {"a transport parameter with the transport", [](auto&, auto& rd) { rd.windowsAdvancedTransportVersion = 1; },
         {"chunkBytes", 4'096}, std::nullopt,
         R"(20000000,"automatic":false,"advancedVideo":{"field":"chunkBytes","value":4096}})"},
    };
    for (const auto& c : cases) {
        auto held = capabilities();
        auto rd = ready();
        c.change(held.configuration, rd);
        const auto b = advancedRequest(c.request, rd, held, kRequest);
        EXPECT_EQ(b.refusal, c.refusal) << c.what;
        // A build holds a request exactly when it holds no refusal.
        EXPECT_EQ(b.request.has_value(), !c.refusal) << c.what;
        if (!b.request) continue;
        const auto text = encodeText(*b.request);
        // The searched key, with its quotes and colon, is 10 characters long, so the tail starts
        // at the bitrate's number and takes in every key after it. An unexpected or missing key
        // therefore fails the row.
        EXPECT_EQ(text.substr(text.find(R"("bitrate":)") + 10), c.tail) << c.what;
    }
    // Without a description there are no ranges to consult and no configuration to echo, so this
    // is refused ahead of the other checks.
    const auto none = advancedRequest(change, ready(), std::nullopt);
    EXPECT_FALSE(none.request);
    EXPECT_EQ(none.refusal, std::optional<R>(R::noAdvancedVideo));
}

TEST(WindowsVideoConfiguration, SettingsRequests) {
    using R = WindowsConfigureRefusal;
    const WindowsVideoSettings settings{1920, 60, 10'000'000, 1};
    // A PC that offers automatic video in "sillWebRTC" (3840 / 30 Mbit/s) and fixed video.
    auto pc = ready();
    // These four values together give the PC an automatic ceiling in "sillWebRTC". Clearing the
    // first one is enough to withdraw the offer, as a row below does.
    pc.windowsAutomaticVideoVersion = 1;
    pc.windowsAutomaticVideoSettingsVersion = 2;
    pc.windowsAutomaticVideoMaxLongEdge = 3840;
    pc.windowsAutomaticVideoMaxBitrate = 30'000'000;
    pc.windowsFixedVideoVersion = 1;
    WindowsSettingsRequestContext base;
    base.mode = "sillWebRTC";
    base.videoConfigurable = true;
    base.automaticVideoActive = true;
    // The 2560 here is deliberately below the PC's 3840: the expected JSON carries 2560, which
    // shows that the ceiling sent comes from these limits and not from the ready record.
    base.automaticLimits = WindowsAutomaticVideoLimits{2560, 60, 10'000'000};

    // The base case has no fixed-video baseline and no bitrate-only automation, so "automatic"
    // appears only because it is true.
    const auto plain = settingsRequest(settings, pc, base, kRequest);
    ASSERT_TRUE(plain.request);
    EXPECT_EQ(encodeText(*plain.request),
              R"({"requestID":"11111111-2222-4333-8444-555555555555","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
              R"("displayID":1,"longEdge":1920,"fps":60,"bitrate":10000000,"automatic":true,"automaticMaxLongEdge":2560})");

    struct Case {
        const char* what;
        std::function<void(WindowsVideoSettings&, SessionReady&, WindowsSettingsRequestContext&)> change;
        std::optional<R> refusal;
        std::string tail; // the request's JSON after "bitrate"
    };
    // The tails separate three outcomes for "automatic": true, an explicit false, and no key at
    // all. An explicit false needs a fixed-video baseline or bitrate-only automation; the rows
    // that merely lose automatic video end right after the bitrate.
    const Case cases[] = {
        {"automatic wanted, not active", [](auto&, auto&, auto& c) { c.automaticVideoActive = false; }, std::nullopt,
         R"(10000000,"automatic":true})"},
        {"automatic active without limits", [](auto&, auto&, auto& c) { c.automaticLimits.reset(); }, std::nullopt,
         R"(10000000,"automatic":true})"},
        {"video not configurable", [](auto&, auto&, auto& c) { c.videoConfigurable = false; }, std::nullopt,
         R"(10000000})"},
        {"no automatic video offered", [](auto&, auto& p, auto&) { p.windowsAutomaticVideoVersion.reset(); }, std::nullopt,
         R"(10000000})"},
        {"another mode without a ceiling", [](auto&, auto&, auto& c) { c.mode = "s2"; }, std::nullopt, R"(10000000})"},
        {"a fixed-video baseline, fixed video off",
         [](auto&, auto&, auto& c) { c.fixedVideoBaseline = true; }, std::nullopt,
         R"(10000000,"automatic":true,"automaticMaxLongEdge":2560,"fixedVideo":false})"},
        {"fixed video wanted",
         [](auto&, auto&, auto& c) {
             // The wish needs the baseline to have an effect. With both set, automatic turns false
             // although the PC offers it, and the ceiling goes with it; with the wish alone, the
             // request equals the base case.
             c.fixedVideoBaseline = true;
             c.fixedVideoWanted = true;
         },
         std::nullopt, R"(10000000,"automatic":false,"fixedVideo":true})"},
        {"a fixed-video wish without a baseline", [](auto&, auto&, auto& c) { c.fixedVideoWanted = true; }, std::nullopt,
         R"(10000000,"automatic":true,"automaticMaxLongEdge":2560})"},
        {"fixed video on a PC without it",
         [](auto&, auto& p, auto& c) {
             // The wish stays off here, yet the request is refused, because a baseline alone means
             // that the key would be sent.
             c.fixedVideoBaseline = true;
             p.windowsFixedVideoVersion.reset();
         },
         R::fixedVideoUnsupported, ""},
        {"fixed video under configuration version 1",
         [](auto&, auto& p, auto& c) {
             c.fixedVideoBaseline = true;
             p.windowsConfigurationVersion = 1;
         },
         R::fixedVideoUnsupported, ""},
        {"fixed video in realtime mode, its settings not accepted",
         [](auto&, auto&, auto& c) {
             c.fixedVideoBaseline = true;
             c.mode = "realtimeHEVC";
         },
         R::fixedVideoUnsupported, ""},
        {"fixed video in realtime mode, its settings accepted",
         [](auto&, auto&, auto& c) {
             c.fixedVideoBaseline = true;
             c.mode = "realtimeHEVC";
             // Acceptance lifts the refusal for this mode. Automatic is still false, since the PC
             // has no ceiling to offer outside "sillWebRTC" here, and the baseline makes that
             // false explicit.
             c.realtimeHEVCSettingsAccepted = true;
         },
         std::nullopt, R"(10000000,"automatic":false,"fixedVideo":false})"},
        {"fixed video in another mode",
         [](auto&, auto&, auto& c) {
             c.fixedVideoBaseline = true;
             // This mode alone is accepted in an earlier row; it is the baseline that turns it
             // into a refusal, because fixed video is limited to the two named modes.
             c.mode = "s2";
         },
         R::fixedVideoUnsupported, ""},
        {"bitrate-only automation, the switch on", [](auto&, auto& p, auto&) { p.windowsBitrateAutoOnlyVersion = 1; },
         std::nullopt, R"(10000000,"automatic":true,"automaticMaxLongEdge":2560})"},
        {"bitrate-only automation, the switch off",
         [](auto&, auto& p, auto& c) {
             p.windowsBitrateAutoOnlyVersion = 1;
             // The switch matters only with the version set above. The next row turns it off
             // without that version and still gets automatic true.
             c.userAutomaticBitrate = false;
         },
         std::nullopt, R"(10000000,"automatic":false})"},
        {"the switch off without bitrate-only automation", [](auto&, auto&, auto& c) { c.userAutomaticBitrate = false; },
         std::nullopt, R"(10000000,"automatic":true,"automaticMaxLongEdge":2560})"},
        {"a long edge off the presets", [](auto& s, auto&, auto&) { s.longEdge = 1000; }, R::invalidSettings, ""},
        {"a display the PC does not list", [](auto& s, auto&, auto&) { s.displayID = 7; }, R::unknownDisplay, ""},
    };
    for (const auto& c : cases) {
        auto s = settings;
        auto p = pc;
        auto ctx = base;
        c.change(s, p, ctx);
        const auto b = settingsRequest(s, p, ctx, kRequest);
        EXPECT_EQ(b.refusal, c.refusal) << c.what;
        EXPECT_EQ(b.request.has_value(), !c.refusal) << c.what;
        if (!b.request) continue;
        // A settings request must not carry an advanced change; those go through advancedRequest.
        EXPECT_FALSE(b.request->advancedVideo) << c.what;
        const auto text = encodeText(*b.request);
        EXPECT_EQ(text.substr(text.find(R"("bitrate":)") + 10), c.tail) << c.what;
    }

    // The current display when none is chosen.
    auto noDisplay = settings;
    // An empty display ID skips the lookup in the PC's list, so the request is built, and its JSON
    // has no such key.
    noDisplay.displayID.reset();
    EXPECT_EQ(encodeText(*settingsRequest(noDisplay, pc, base, kRequest).request).find("displayID"), std::string::npos);

    // The expected text is the very string handed to the localization lookup, so this holds only
    // while the lookup returns it unchanged in the test run.
    EXPECT_EQ(refusalNotice(R::fixedVideoUnsupported), std::optional<std::string>("컴퓨터의 고정 설정 지원을 확인할 수 없어요."));
    // Lists the other six refusals by hand, so a new one is not covered until it is added here.
    for (auto r : {R::invalidSettings, R::unknownDisplay, R::noAdvancedVideo, R::notAllowed, R::bitrateTooHigh,
                   R::noAutomaticLongEdge})
        EXPECT_FALSE(refusalNotice(r)) << int(r);
}

TEST(WindowsVideoConfiguration, ASentRequestWaitsForItsAnswer) {
    WindowsSettingsRequestContext context;
    context.mode = "sillWebRTC";
    // With the baseline set and the wish left at its default, the request carries fixedVideo as
    // false. The pending record must keep that false distinct from no value, which the check on it
    // below relies on.
    context.fixedVideoBaseline = true;
    auto pc = ready();
    pc.windowsFixedVideoVersion = 1;
    // Dereferenced without a check, so the settings have to be valid presets and display 1 has to
    // be in the PC's list.
    const auto request = *settingsRequest({2560, 30, 20'000'000, 1}, pc, context, kRequest).request;
    const auto pending = pendingConfiguration(request, 12.5);
    EXPECT_EQ(pending.requestID, kRequest);
    EXPECT_EQ(pending.epoch, Fixture::kEpoch);
    EXPECT_EQ(pending.settings, (WindowsVideoSettings{2560, 30, 20'000'000, 1}));
    EXPECT_EQ(pending.started, 12.5);
    EXPECT_EQ(pending.fixedVideo, std::optional<bool>(false));

    auto answer = confirming();
    // An answer to ordinary settings has no advanced part. The IDs and epochs still match the
    // pending request, so the second check below can fail only because of the changed kind.
    answer.advancedVideo.reset();
    EXPECT_TRUE(pending.isAnsweredBy(answer, kVideoSession, pc));
    answer.kind = "displayFit";
    EXPECT_FALSE(pending.isAnsweredBy(answer, kVideoSession, pc));
}

} // namespace
} // namespace WindowsRemoteClient
