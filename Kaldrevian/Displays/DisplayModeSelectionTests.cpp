#include "Kaldrevian/Displays/DesktopDisplayFit.h"
#include "Kaldrevian/Displays/DisplayModes.h"
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "testing/FakeDisplayBackend.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::view;

DisplayFitRequest modeRequest(std::int64_t w, std::int64_t h, bool enabled = true, std::optional<DesktopUIScale> scale = {}) {
    DisplayFitRequest r;
    r.epoch = UUID::random();
    r.width = w;
    r.height = h;
    r.enabled = enabled;
    r.uiScale = scale;
    return r;
}

TEST(DisplayFitRecords, ValidityEdges) {
    struct Row {
        std::int64_t w, h;
        bool enabled, valid;
    } rows[] = {
        {1920, 1080, true, true},   {1080, 1920, true, false}, {1080, 1920, false, true}, {1920, 1920, true, false},
        {31, 31, false, false},     {8193, 1080, true, false}, {1920, 31, true, false},   {1920, 8193, false, false},
        {32, 32, false, true},      {8192, 8192, false, true}, {8192, 32, true, true},    {33, 32, true, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(modeRequest(row.w, row.h, row.enabled).isValid(), row.valid) << row.w << "x" << row.h << " " << row.enabled;
        EXPECT_EQ((DisplayFitSelection{row.w, row.h, row.enabled, std::nullopt}).isValid(), row.valid);
    }
}

TEST(DisplayFitRecords, CodingOfOptionalAndRequiredKeys) {
    const std::string bare = R"({"epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","width":1920,"height":1080,"enabled":true})";
    const auto decoded = DisplayFitRequest::decode(view(bare));
    EXPECT_FALSE(decoded.requestID);
    EXPECT_FALSE(decoded.fitExistingMirrorGroup || decoded.preserveExistingDesktop || decoded.prefersExactPhysicalAspect ||
                 decoded.preserveWindowsForCustomMode || decoded.uiScale);
    EXPECT_EQ(Platform::toString(decoded.encode()), bare);

    struct Bad {
        const char* why;
        std::string json;
    } bad[] = {
        {"no epoch", R"({"width":1920,"height":1080,"enabled":true})"},
        {"unknown scale", R"({"epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","width":1920,"height":1080,"enabled":true,"uiScale":"huge"})"},
        {"scale in another case", R"({"epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","width":1920,"height":1080,"enabled":true,"uiScale":"Compact"})"},
        {"width not an integer", R"({"epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","width":"1920","height":1080,"enabled":true})"},
    };
    for (const auto& b : bad) EXPECT_THROW(DisplayFitRequest::decode(view(b.json)), Wire::DecodingError) << b.why;
    for (const char* word : {"\"done\"", "\"Matched\"", "\"\""})
        EXPECT_THROW(Wire::decode<DisplayFitResult>(word), Wire::DecodingError) << word;
    for (const char* word : {"matched", "restored", "unavailable", "mirrored", "failed"})
        EXPECT_NO_THROW(Wire::decode<DisplayFitResult>(std::string("\"") + word + "\"")) << word;

    EXPECT_NE((DisplayFitSelection{1920, 1080, true, std::nullopt}), (DisplayFitSelection{1920, 1080, true, DesktopUIScale::recommended}));
    EXPECT_EQ(Platform::toString(ControlMessage{ControlMessage::DisplayFitResult{DisplayFitResult::unavailable, std::nullopt}}.encode()),
              R"({"displayFitResult":{"_0":"unavailable"}})");
}

TEST(DisplayFitRecords, NoticesAndLabels) {
    const std::pair<DisplayFitResult, const char*> notices[] = {
        {DisplayFitResult::matched, "Mac에 가로 화면 맞춤을 적용했어요."},
        {DisplayFitResult::restored, "Mac의 원래 화면 설정을 사용하고 있어요."},
        {DisplayFitResult::unavailable, "이 모니터는 변경 가능한 가로 화면 모드를 제공하지 않아요. 원래 비율로 표시합니다."},
        {DisplayFitResult::mirrored, "미러링 중인 모니터의 화면 설정은 변경하지 않아요."},
        {DisplayFitResult::failed, "Mac 화면 설정을 변경하지 못했어요. 원래 설정으로 다시 연결해 주세요."},
    };
    for (const auto& [result, text] : notices) EXPECT_EQ(notice(result), text);
    EXPECT_EQ(label(DesktopUIScale::recommended), "100% · 기본");
    EXPECT_EQ(label(DesktopUIScale::compact), "80% · 넓은 작업 공간");
    EXPECT_EQ(label(DesktopUIScale::large), "125% · 크게 보기 · 추천");
}

TEST(VirtualDesktopSizeTest, Fitting) {
    using S = DesktopUIScale;
    struct Row {
        std::int64_t w, h;
        std::optional<S> scale;
        std::optional<VirtualDesktopSize> size;
    } rows[] = {
        {1920, 1080, S::recommended, VirtualDesktopSize{4000, 2250}},
        {1920, 1080, std::nullopt, VirtualDesktopSize{4000, 2250}},
        {1920, 1080, S::compact, VirtualDesktopSize{4096, 2304}},
        {1920, 1080, S::large, VirtualDesktopSize{3200, 1800}},
        {1728, 1117, S::recommended, VirtualDesktopSize{3484, 2252}},
        {1280, 800, std::nullopt, VirtualDesktopSize{3600, 2250}},
        {1280, 720, std::nullopt, VirtualDesktopSize{4000, 2250}},
        // Wider than 2559: the request width counts up to 3200.
        {2880, 1800, std::nullopt, VirtualDesktopSize{3600, 2250}},
        // A computed height of 3201 becomes 3200; 3202 or more gives none.
        {4000, 3201, S::compact, VirtualDesktopSize{4000, 3200}},
        {4000, 3201, S::recommended, VirtualDesktopSize{3200, 2560}},
        {4000, 3202, S::compact, std::nullopt},
        {2560, 1080, std::nullopt, std::nullopt},
        {3440, 1440, std::nullopt, std::nullopt},
        {1920, 1920, std::nullopt, std::nullopt},
        {1920, 31, std::nullopt, std::nullopt},
        {8193, 4000, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(VirtualDesktopSize::fitting(row.w, row.h, row.scale), row.size) << row.w << "x" << row.h;
}

DesktopMode mode(std::int32_t id, std::int64_t w, std::int64_t h, std::int64_t pw, std::int64_t ph) { return {id, w, h, pw, ph}; }

TEST(DesktopModeTest, ChoiceOverSmallModeLists) {
    struct Row {
        const char* what;
        std::vector<DesktopMode> modes;
        std::optional<DesktopMode> current;
        DisplayFitRequest request;
        bool exactOnly;
        std::optional<std::int32_t> chosen;
    };
    auto preserving = [](DisplayFitRequest r) {
        r.preserveExistingDesktop = true;
        r.prefersExactPhysicalAspect = true;
        return r;
    };
    auto customMode = [](DisplayFitRequest r) {
        r.preserveWindowsForCustomMode = true;
        return r;
    };
    const Row rows[] = {
        {"the exact HiDPI mode of the virtual size first",
         {mode(1, 1600, 900, 3200, 1800), mode(2, 2000, 1125, 4000, 2250)}, mode(1, 1600, 900, 3200, 1800),
         modeRequest(1920, 1080), false, 2},
        {"the current mode when it is the exact one",
         {mode(5, 2000, 1125, 4000, 2250), mode(6, 2000, 1125, 4000, 2250)}, mode(6, 2000, 1125, 4000, 2250),
         modeRequest(1920, 1080), false, 6},
        {"exactOnly without the exact mode: none",
         {mode(1, 1600, 900, 3200, 1800)}, std::nullopt, modeRequest(1920, 1080), true, std::nullopt},
        {"exactOnly with it: the exact mode",
         {mode(1, 1600, 900, 3200, 1800), mode(2, 2000, 1125, 4000, 2250)}, std::nullopt, modeRequest(1920, 1080), true, 2},
        {"HiDPI beats a closer non-HiDPI mode of equal aspect error",
         {mode(1, 2000, 1125, 2000, 1125), mode(2, 1600, 900, 3200, 1800)}, std::nullopt,
         preserving(modeRequest(1920, 1080)), false, 2},
        {"HiDPI first in the list stays against a closer 1x mode",
         {mode(2, 1600, 900, 3200, 1800), mode(1, 2000, 1125, 2000, 1125)}, std::nullopt,
         preserving(modeRequest(1920, 1080)), false, 2},
        {"equal error and distance: the larger pixel width",
         {mode(3, 1600, 900, 3200, 1800), mode(4, 1600, 900, 3840, 2160)}, std::nullopt, modeRequest(1920, 1080), false, 4},
        {"equal pixel widths too: the lower id",
         {mode(9, 1600, 900, 3200, 1800), mode(7, 1600, 900, 3200, 1800)}, std::nullopt, modeRequest(1920, 1080), false, 7},
        {"closer to the target width wins",
         {mode(1, 1280, 720, 2560, 1800), mode(2, 1920, 1080, 3840, 2160)}, std::nullopt, modeRequest(1920, 1080), false, 2},
        {"a 1x mode is no candidate without exactAspect",
         {mode(1, 1024, 640, 1024, 640), mode(2, 1280, 800, 1280, 800)}, std::nullopt, modeRequest(1280, 800), false,
         std::nullopt},
        {"1024x640 at 1024x640 with exactAspect and its aspect within 1 point",
         {mode(1, 1024, 640, 1024, 640)}, std::nullopt, preserving(modeRequest(1024, 640)), false, 1},
        {"exactAspect takes a 1x mode within 1 point",
         {mode(1, 1440, 900, 1440, 900)}, std::nullopt, preserving(modeRequest(1280, 800)), false, 1},
        {"exactAspect refuses a 1x mode 2 points off",
         {mode(1, 1442, 900, 1442, 900)}, std::nullopt, preserving(modeRequest(1280, 800)), false, std::nullopt},
        {"a HiDPI mode outside the final deviation: none",
         {mode(1, 1600, 900, 3200, 1800)}, std::nullopt, modeRequest(1280, 800), false, std::nullopt},
        {"a HiDPI mode inside 0.2 % of its width",
         {mode(1, 1440, 901, 2880, 1802)}, std::nullopt, modeRequest(1280, 800), false, 1},
        {"preserveWindowsForCustomMode keeps only exact-aspect candidates",
         {mode(1, 1442, 900, 2884, 1800), mode(2, 1440, 900, 2880, 1800)}, std::nullopt,
         customMode(modeRequest(1280, 800)), false, 2},
        {"preserveWindowsForCustomMode drops a mode 2.6 points off that the final check takes",
         {mode(1, 1441, 899, 2882, 1800)}, std::nullopt, customMode(modeRequest(1280, 800)), false, std::nullopt},
        {"the same mode without preserveWindowsForCustomMode: chosen",
         {mode(1, 1441, 899, 2882, 1800)}, std::nullopt, modeRequest(1280, 800), false, 1},
        {"a portrait request: none", {mode(1, 1600, 900, 3200, 1800)}, std::nullopt, modeRequest(900, 1600), false, std::nullopt},
        {"over 4096 pixels wide: no candidate",
         {mode(1, 2560, 1440, 5120, 2880)}, std::nullopt, modeRequest(1920, 1080), false, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto chosen = DesktopDisplayFit::chooseMode(row.modes, row.current, row.request, row.exactOnly);
        EXPECT_EQ(chosen ? std::optional<std::int32_t>(chosen->id) : std::nullopt, row.chosen) << row.what;
    }
}

TEST(DesktopModeTest, HiDPIIsOnePredicateInFilterAndRanking) {
    // 2560 pixels over 1280 points but only 1440 pixels high: not HiDPI, so
    // it neither passes the filter nor outranks the 1x mode under exactAspect.
    EXPECT_FALSE(mode(1, 1280, 720, 2560, 1440).isHiDPI());
    EXPECT_FALSE(mode(1, 1600, 900, 3199, 1800).isHiDPI());
    EXPECT_FALSE(mode(1, 1600, 900, 3200, 1799).isHiDPI());
    EXPECT_TRUE(mode(1, 1600, 900, 3200, 1800).isHiDPI());
    const std::vector<DesktopMode> list{mode(1, 2000, 1125, 2000, 1125), mode(2, 1280, 720, 2560, 1440)};
    const auto best = DesktopMode::bestMatch(list, 1920, 1080, std::nullopt, true);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->id, 1);
}

TEST(DesktopModeTest, ModeReadersOverTheBackend) {
    Testing::FakeDisplayBackend backend;
    backend.addDisplay(63, {mode(70, 1600, 900, 3200, 1800), mode(74, 1440, 900, 2880, 1800), mode(75, 1440, 900, 2880, 1800)},
                       70);
    const auto chosen = DesktopDisplayFit::preferredMode(backend, modeRequest(1280, 800), 63, false);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->id, 74);
    EXPECT_FALSE(DesktopDisplayFit::preferredMode(backend, modeRequest(1280, 800), 63, true));
    EXPECT_FALSE(DesktopDisplayFit::preferredMode(backend, modeRequest(1280, 800), 64, false));
    const auto found = DesktopDisplayFit::findMode(backend, {1440, 900, 2880, 1800}, 63);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 74);
    EXPECT_FALSE(DesktopDisplayFit::findMode(backend, {1440, 900, 1440, 900}, 63));
    backend.setCurrent(63, 74);
    EXPECT_EQ(DesktopDisplayFit::preferredMode(backend, modeRequest(1280, 800), 63, false)->id, 74);
}

TEST(MirrorMemberTest, Followers) {
    using Ids = std::optional<std::vector<std::uint32_t>>;
    struct Row {
        const char* what;
        std::uint32_t display;
        std::vector<MirrorMember> members;
        bool fitGroup;
        Ids followers;
    } rows[] = {
        {"a display that mirrors another", 2, {{1, 0, true, 0}, {2, 1, true, 0}}, true, std::nullopt},
        {"not listed", 9, {{1, 0, false, 0}}, true, std::nullopt},
        {"no followers outside a set", 1, {{1, 0, false, 0}, {2, 0, false, 0}}, false, Ids{std::vector<std::uint32_t>{}}},
        {"a group with fitExistingMirrorGroup", 1, {{1, 0, true, 0}, {7, 1, true, 0}, {3, 1, true, 0}}, true,
         Ids{std::vector<std::uint32_t>{3, 7}}},
        {"a group without it", 1, {{1, 0, true, 0}, {3, 1, true, 0}}, false, std::nullopt},
        {"a helper-made follower", 1, {{1, 0, true, 0}, {3, 1, true, 0x4B44}}, true, std::nullopt},
        {"in a set without followers of its own", 1, {{1, 0, true, 0}}, true, std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(MirrorMember::followers(row.display, row.members, row.fitGroup), row.followers) << row.what;
}

} // namespace
} // namespace Kaldrevian
