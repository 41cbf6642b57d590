// The settings controls' rules on the virtual-time loop: the slider's knob,
// recommendation and previews, the reporting binding, the video formats, the
// summaries, the game-mode help, the scale selector and the display picture.
#include "Kaldrevian/Interface/DesktopDisplayIllustration.h"
#include "Kaldrevian/Interface/DesktopScaleSelector.h"
#include "Kaldrevian/Interface/RecommendedValueSlider.h"
#include "Kaldrevian/Interface/SettingsControls.h"
#include "Kaldrevian/Protocol/QualityProfile.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"

#include <gtest/gtest.h>

namespace Kaldrevian::Interface {
namespace {

using Platform::seconds;

// A slider bound to a plain value, its writes recorded with their virtual time.
struct BoundSlider {
    // Stands for the owner's setting. Assigning it directly imitates a change from outside, which
    // the model learns of only through boundValueChanged().
    std::int64_t bound = 0;
    std::vector<std::pair<double, std::int64_t>> writes;
    std::shared_ptr<RecommendedValueSliderModel> model = RecommendedValueSliderModel::make();
    // Times in `writes` count from this moment, so they can be compared with the sum of the
    // advances made in a test.
    double start = Platform::toSeconds(Platform::Clock::current().continuous());

    // The bindings capture `this`, so a BoundSlider has to stay where it was built and must not be
    // copied or moved.
    explicit BoundSlider(std::vector<std::int64_t> choices, std::int64_t value, bool previews = false) : bound(value) {
        model->choices = std::move(choices);
        model->previewsWhileDragging = previews;
        model->format = [](std::int64_t n) { return std::to_string(n) + " px"; };
        model->value.read = [this] { return bound; };
        model->value.write = [this](std::int64_t v) {
            bound = v;
            writes.emplace_back(Platform::toSeconds(Platform::Clock::current().continuous()) - start, v);
        };
        // Comes last because it places the knob from the choices and the bound value: 1280 at the
        // head of the list gives position 0.
        model->appeared();
    }
};

class SliderTiming : public ::testing::Test {
protected:
    Platform::ScopedVirtualClock clock;
    // Runs after the test's own sliders are gone but while the virtual clock still exists. Two
    // seconds are well past the 0.6 s preview pause, and discarding the rest keeps one test's
    // tasks out of the next.
    void TearDown() override {
        // Cancelled previews finish on the loop.
        Platform::MainActor::loop().advance(seconds(2));
        Platform::MainActor::loop().discardAll();
    }
    static void advance(double s) { Platform::MainActor::loop().advance(seconds(s)); }
};

// A position is rounded to the nearest index with halves going up, so 1.5 gives 2 and 2.5 gives 3.
// It is then held within the list: -1 gives 0 and 9 gives 4, the last of five.
TEST(RecommendedValueSlider, IndexAndRecommendation) {
    struct Case {
        double position;
        std::size_t index;
    };
    auto slider = RecommendedValueSliderModel::make();
    slider->choices = {1280, 1920, 2560, 3200, 4096};
    for (auto c : std::vector<Case>{{1.5, 2}, {2.5, 3}, {0.49, 0}, {-1, 0}, {9, 4}}) {
        slider->position = c.position;
        EXPECT_EQ(slider->currentIndex(), c.index) << c.position;
    }
    auto empty = RecommendedValueSliderModel::make();
    empty->position = 3;
    // An empty list also answers 0, so this index must not be used without checking that there is
    // a choice.
    EXPECT_EQ(empty->currentIndex(), 0u);

    auto notListed = RecommendedValueSliderModel::make();
    notListed->choices = {1280, 1920, 2560};
    notListed->recommendedValue = 3000;
    notListed->showDefaultRecommendation = true;
    // A recommendation that is named but not listed yields none at all. The middle choice does not
    // step in, even with the default recommendation switched on, and the hint turns to its general
    // wording.
    EXPECT_EQ(notListed->effectiveRecommendation(), std::nullopt);
    EXPECT_EQ(notListed->accessibilityHint(), "지원하는 전송 목표를 선택하세요.");

    auto four = RecommendedValueSliderModel::make();
    four->choices = {10, 20, 30, 40};
    four->showDefaultRecommendation = true;
    // With an even count the upper of the two middle choices wins: 4 / 2 is index 2, which holds
    // 30.
    EXPECT_EQ(four->effectiveRecommendation(), 30);
    four->showDefaultRecommendation = false;
    EXPECT_EQ(four->effectiveRecommendation(), std::nullopt);

    auto listed = RecommendedValueSliderModel::make();
    listed->choices = {1280, 1920, 2560};
    listed->recommendedValue = 1920;
    listed->format = [](std::int64_t n) { return std::to_string(n) + " px"; };
    listed->valueFormat = [](std::int64_t n) { return "최대 " + std::to_string(n); };
    EXPECT_EQ(listed->accessibilityHint(), "기본 설정은 1920 px예요.") << "the hint uses format, not valueFormat";
    listed->position = 1;
    EXPECT_EQ(listed->currentText(), "최대 1920");
}

TEST(RecommendedValueSlider, RowsOfOneOrNoChoice) {
    BoundSlider one({1920}, 1920);
    one.model->valueFormat = [](std::int64_t n) { return "긴 쪽 최대 " + std::to_string(n) + " px"; };
    EXPECT_EQ(one.model->rowValueText(), "긴 쪽 최대 1920 px");
    BoundSlider none({}, 0);
    EXPECT_EQ(none.model->rowValueText(), "사용할 수 없음");
    // A move outside a drag normally writes at once, so this is the call that would write if an
    // empty list were not handled.
    none.model->setPosition(1);
    EXPECT_TRUE(none.writes.empty()) << "no choice, nothing to write";
}

// 1000 is not in the list, so the knob rests at index 5 / 2 = 2 and shows 2560. That is display
// only: after five seconds the owner's 1000 is still untouched, so opening the settings does not
// alter a value.
TEST_F(SliderTiming, AValueThatIsNoChoiceSitsInTheMiddleUntilMoved) {
    BoundSlider s({1280, 1920, 2560, 3200, 4096}, 1000);
    EXPECT_EQ(s.model->currentIndex(), 2u);
    EXPECT_EQ(s.model->currentText(), "2560 px");
    advance(5);
    EXPECT_EQ(s.bound, 1000);
    EXPECT_TRUE(s.writes.empty());
}

// The times add up as follows: the knob reaches index 1 at 0.3 s and its preview writes 1920 at
// 0.9 s. Index 2 follows at 1.3 s, index 3 at 1.5 s and the release at 1.6 s, which writes 3200.
TEST_F(SliderTiming, APreviewDragWritesAfterAPauseAndOnRelease) {
    BoundSlider s({1280, 1920, 2560, 3200, 4096}, 1280, true);
    s.model->editingChanged(true);
    // 0.4 rounds to the choice already bound, so this movement gives no value to preview.
    s.model->setPosition(0.4); // still index 0
    advance(0.3);
    s.model->setPosition(1);
    advance(0.59);
    EXPECT_TRUE(s.writes.empty()) << "not before 0.6 s of stillness";
    // Together with the 0.59 s before it this makes a full second, yet the write is stamped 0.6 s
    // after the move. The stamp shows when the timer fired, not when the test looked.
    advance(0.41); // a 1 s pause on index 1
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_EQ(s.writes[0].second, 1920);
    EXPECT_NEAR(s.writes[0].first, 0.3 + 0.6, 0.05);
    s.model->setPosition(2);
    advance(0.2);
    s.model->setPosition(3);
    advance(0.1);
    s.model->editingChanged(false);
    ASSERT_EQ(s.writes.size(), 2u) << "the moves without a pause wrote nothing";
    EXPECT_EQ(s.writes[1].second, 3200);
    EXPECT_NEAR(s.writes[1].first, 1.6, 0.05) << "at release, at once";
    // Index 3 was still waiting for its pause at the release. Had the release not dropped that
    // preview, 3200 would be written a second time within these two seconds.
    advance(2);
    EXPECT_EQ(s.writes.size(), 2u);
}

// The one-second rest on index 1 would be long enough for a preview. Without previews it writes
// nothing, so 1920 never reaches the owner.
TEST_F(SliderTiming, WithoutPreviewsADragWritesOnceOnRelease) {
    BoundSlider s({1280, 1920, 2560, 3200, 4096}, 1280, false);
    s.model->editingChanged(true);
    s.model->setPosition(1);
    advance(1);
    s.model->setPosition(3);
    EXPECT_TRUE(s.writes.empty());
    s.model->editingChanged(false);
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_EQ(s.writes[0].second, 3200);

    // Without previews the same value is written again; a click (no drag) writes at once.
    s.model->editingChanged(true);
    s.model->editingChanged(false);
    EXPECT_EQ(s.writes.size(), 2u);
    // No drag is open here, so the move counts as a click and commits without a release.
    s.model->setPosition(0);
    ASSERT_EQ(s.writes.size(), 3u);
    EXPECT_EQ(s.writes[2].second, 1280);
}

// Each pass interrupts the drag at 0.3 s, before the 0.6 s pause is over, by one of three ways:
// disabling, going inactive or going to the background. All three must end the same.
TEST_F(SliderTiming, DisablingOrLeavingTheActiveWindowAbandonsAPreviewDrag) {
    for (int way = 0; way < 3; ++way) {
        BoundSlider s({1280, 1920, 2560, 3200, 4096}, 1280, true);
        s.model->editingChanged(true);
        s.model->setPosition(3);
        advance(0.3);
        if (way == 0) s.model->enabledChanged(false);
        else if (way == 1) s.model->scenePhaseChanged(ScenePhase::inactive);
        else s.model->scenePhaseChanged(ScenePhase::background);
        // Abandoning puts the knob back at index 0, the place of the bound 1280, so the display
        // does not keep a value that was never written.
        EXPECT_FALSE(s.model->editing) << way;
        EXPECT_EQ(s.model->position, 0) << "the knob is back on the value: " << way;
        advance(2);
        EXPECT_TRUE(s.writes.empty()) << way;
        // The release arrives after the drag was already abandoned, as it does when the user lets
        // go late. It must not commit the position.
        s.model->editingChanged(false);
        EXPECT_TRUE(s.writes.empty()) << "a disabled or inactive preview slider commits nothing: " << way;
    }
    // A slider without previews keeps its drag when disabled.
    BoundSlider plain({1280, 1920}, 1280, false);
    // Without previews, disabling leaves the drag open, in contrast to the three cases above.
    plain.model->editingChanged(true);
    plain.model->setPosition(1);
    plain.model->enabledChanged(false);
    EXPECT_TRUE(plain.model->editing);
}

// An outside change moves the knob to the value's index, 3 for 3200. During a drag the same notice
// is held off, so the change to 4096 does not pull the knob away.
TEST_F(SliderTiming, OutsideChangesMoveTheKnobOnlyWithoutADrag) {
    BoundSlider s({1280, 1920, 2560, 3200, 4096}, 1280, true);
    s.bound = 3200;
    s.model->boundValueChanged();
    EXPECT_EQ(s.model->position, 3);
    s.model->editingChanged(true);
    s.model->setPosition(1);
    s.bound = 4096;
    s.model->boundValueChanged();
    EXPECT_EQ(s.model->position, 1) << "the user holds the knob";
    // A new list abandons the drag.
    s.model->choicesChanged({1280, 4096});
    // The knob stays at 1 for a different reason than before: the drag is over, and 1 is where the
    // bound 4096 stands in the new list of two.
    EXPECT_FALSE(s.model->editing);
    EXPECT_EQ(s.model->position, 1);
    // Longer than the preview pause, so a preview left over from the abandoned drag would show up
    // here.
    advance(1);
    EXPECT_TRUE(s.writes.empty());
}

TEST_F(SliderTiming, APreviewPendingWhenTheSliderGoesAwayNeverWrites) {
    // Declared outside the inner scope because it has to outlive the slider. A late write would
    // land here rather than in the recorder that is destroyed with the slider.
    std::vector<std::int64_t> writes;
    {
        BoundSlider s({1280, 1920}, 1280, true);
        s.model->value.write = [&](std::int64_t v) { writes.push_back(v); };
        s.model->editingChanged(true);
        s.model->setPosition(1);
        s.model->disappeared();
        advance(1);
        EXPECT_TRUE(writes.empty());
        // These moves come after disappeared() and leave a preview pending as the scope ends,
        // which tests destruction separately from disappearing.
        s.model->setPosition(0);
        s.model->setPosition(1);
    }
    advance(1);
    EXPECT_TRUE(writes.empty()) << "a slider gone with a preview pending";
}

// Setting 2560 twice writes twice but reports once, because the second call changes nothing. The
// write always carries the full value; only the report is divided, so 15'000'000 arrives as 15.
TEST(ReportingValue, WritesAlwaysReportsChanges) {
    std::int64_t longEdge = 1920, writes = 0;
    std::vector<std::pair<std::string, std::int64_t>> reports;
    auto setup = videoSliderSetup(VideoSlider::resolution);
    ReportingValue binding{[&] { return longEdge; }, [&](std::int64_t v) { longEdge = v, ++writes; }, setup.key, setup.divisor,
                           [&](const std::string& k, std::int64_t v) { reports.emplace_back(k, v); }};
    binding.set(2560);
    binding.set(2560);
    EXPECT_EQ(longEdge, 2560);
    EXPECT_EQ(writes, 2);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (std::pair<std::string, std::int64_t>{"resolution", 2560}));

    std::int64_t bitrate = 10'000'000;
    auto b = videoSliderSetup(VideoSlider::bitrate);
    ReportingValue bits{[&] { return bitrate; }, [&](std::int64_t v) { bitrate = v; }, b.key, b.divisor,
                        [&](const std::string& k, std::int64_t v) { reports.emplace_back(k, v); }};
    bits.set(15'000'000);
    EXPECT_EQ(reports.back(), (std::pair<std::string, std::int64_t>{"bitrate", 15}));
    EXPECT_EQ(videoSliderSetup(VideoSlider::fps).key, "fps");
}

TEST(RemoteVideoControls, FormatsAndHints) {
    // The configuration comes after the choices, as it touches only the format, identifier and
    // recommendation fields and leaves the list alone.
    auto model = [](VideoSlider s, std::vector<std::int64_t> choices, std::optional<std::int64_t> longEdge,
                    std::optional<std::int64_t> bitrate) {
        auto m = RecommendedValueSliderModel::make();
        m->choices = std::move(choices);
        configure(*m, s, longEdge, bitrate);
        return m;
    };
    auto resolution = model(VideoSlider::resolution, {1280, 1920, 2560, 3200, 4096}, 1920, std::nullopt);
    EXPECT_EQ(resolution->identifier, "quality.resolution");
    EXPECT_EQ(resolution->accessibilityHint(), "기본 설정은 1920 px예요.");
    EXPECT_EQ(resolution->displayText(2560), "긴 쪽 최대 2560 px");
    EXPECT_EQ(resolution->format(2560), "2560 px");
    // 1920 is recommended but not on offer. The resolution slider does allow a default
    // recommendation, yet a named value that is missing must not be replaced by the middle one.
    auto notListed = model(VideoSlider::resolution, {1280, 2560}, 1920, std::nullopt);
    EXPECT_EQ(notListed->accessibilityHint(), "지원하는 전송 목표를 선택하세요.") << "no middle in its place";

    // The long edge of 1920 is passed along to show that the bit rate slider ignores it: its hint
    // stays general until a bit rate of its own is recommended.
    auto bitrate = model(VideoSlider::bitrate, {2'500'000, 5'000'000, 15'000'000}, 1920, std::nullopt);
    EXPECT_EQ(bitrate->identifier, "quality.bitrate");
    EXPECT_EQ(bitrate->displayText(2'500'000), "2 Mbps");
    EXPECT_EQ(bitrate->displayText(15'000'000), "15 Mbps");
    EXPECT_EQ(bitrate->accessibilityHint(), "지원하는 전송 목표를 선택하세요.") << "no recommended bit rate, no default";
    auto recommendedBits = model(VideoSlider::bitrate, {2'500'000, 5'000'000, 15'000'000}, 1920, 5'000'000);
    EXPECT_EQ(recommendedBits->accessibilityHint(), "기본 설정은 5 Mbps예요.");

    auto fps = model(VideoSlider::fps, {15, 30, 60, 90, 120}, 1920, std::nullopt);
    EXPECT_EQ(fps->identifier, "quality.fps");
    EXPECT_EQ(fps->displayText(90), "90 FPS");
    EXPECT_EQ(fps->accessibilityHint(), "기본 설정은 60 FPS예요.");
    // The fps recommendation of 60 is a named value like any other, so a list without 60 has no
    // recommendation.
    auto without60 = model(VideoSlider::fps, {15, 30, 90, 120}, 1920, std::nullopt);
    EXPECT_EQ(without60->accessibilityHint(), "지원하는 전송 목표를 선택하세요.");
}

TEST(RemoteVideoControls, ChromaOptionsAndSummaries) {
    const auto options = chromaOptions();
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0], (SettingsMenuOption<VideoChroma>{VideoChroma::yuv420, "4:2:0 · 기본", std::nullopt}));
    EXPECT_EQ(options[1], (SettingsMenuOption<VideoChroma>{VideoChroma::yuv444, "4:4:4 · 색상 선명도", std::nullopt}));
    // The two differ in the symbol alone, which the picker does not show; the defaulted comparison
    // still takes it in.
    EXPECT_NE(options[0], (SettingsMenuOption<VideoChroma>{VideoChroma::yuv420, "4:2:0 · 기본", "circle"}))
        << "the symbol counts for equality";

    const std::string s2 = "일상 작업과 영상에 사용하는 기본 모드예요. 자동 조절을 켜면 전송이 밀릴 때 3Mbps까지 낮추고, 안정되면 선택한 상한까지 복구해요.";
    const std::string paced = "화면 주사율에 맞춰 표시하고, 짧은 전송 대기를 허용해요.";
    EXPECT_EQ(qualitySummary("pacedBacklog"), paced);
    // All of these end at the s2 caption. A name can get there by being unknown or by being
    // narrowed to a selectable profile, and the assertion does not tell the two apart.
    for (const char* mode : {"s2", "voidLink", "x", "", "auto"}) EXPECT_EQ(qualitySummary(mode), s2) << mode;
    EXPECT_EQ(QualityProfiles::summaryText(QualityProfile::pacedBacklog), paced);
}

TEST(MacGameModeHelp, ButtonAndNote) {
    const std::string first = "macOS 26 이상에서 게임을 전체 화면으로 연 뒤 사용하세요. 오버레이만 열며 게임 모드는 직접 꺼야 해요.";
    const std::string second = "버튼은 Mac 원격제어 연결 중에 사용할 수 있어요. 연결이 끊겼다면 Mac에서 위 순서로 설정해 주세요.";
    struct Case {
        bool can, action, available;
        std::string note;
    };
    // Covers all four combinations of the two flags. Only both together make the button available,
    // and the note changes with that result, not with either flag alone.
    for (const auto& c : std::vector<Case>{{true, false, false, second}, {false, true, false, second},
                                           {false, false, false, second}, {true, true, true, first}}) {
        MacGameModeHelpState s{c.can, c.action};
        EXPECT_EQ(s.overlayAvailable(), c.available) << c.can << c.action;
        EXPECT_EQ(s.note(), c.note) << c.can << c.action;
    }
    EXPECT_EQ(gameModeHelpURL(std::nullopt), std::nullopt);
    EXPECT_EQ(gameModeHelpURL(std::string()), std::nullopt);
    EXPECT_EQ(gameModeHelpURL("http://help.example/game"), std::nullopt);
    // The scheme alone is exactly 8 characters, the longest length that the size test still
    // refuses.
    EXPECT_EQ(gameModeHelpURL("https://"), std::nullopt);
    EXPECT_EQ(gameModeHelpURL("https://help.example/a b"), std::nullopt);
    EXPECT_EQ(gameModeHelpURL("https://help.example/ko-kr/game"), "https://help.example/ko-kr/game");
}

TEST(ScaleSelectorState, SelectionEnablingCaptionsAndTaps) {
    using S = DesktopUIScale;
    auto selected = [](const ScaleSelectorState& s) {
        std::vector<S> out;
        for (const auto& t : s.tiles())
            if (t.selected) out.push_back(t.preset);
        return out;
    };
    // Each case starts from the same state, with `large` selected, and `set` changes only what its
    // name says. The remaining fields hold the expected outcome.
    struct Case {
        const char* name;
        std::function<void(ScaleSelectorState&)> set;
        std::vector<S> marked;
        bool tilesEnabled;
        bool originalEnabled;
        std::optional<std::string> caption;
    };
    const std::vector<Case> cases{
        {"no original row: the selection is marked", [](auto&) {}, {S::large}, true, false, std::nullopt},
        {"original size on: no preset marked", [](auto& s) { s.originalSize = true; }, {}, true, true, std::nullopt},
        {"original size off: the preset is marked", [](auto& s) { s.originalSize = false; }, {S::large}, true, true, std::nullopt},
        {"no preset selection shown", [](auto& s) { s.showsPresetSelection = false; }, {}, true, false, std::nullopt},
        {"not available, default caption", [](auto& s) { s.available = false; s.originalSize = false; }, {S::large}, false,
         false, "Mac 앱 업데이트 필요"},
        {"not available, own caption", [](auto& s) { s.available = false; s.unavailableMessage = "이 PC는 지원하지 않아요"; },
         {S::large}, false, false, "이 PC는 지원하지 않아요"},
        {"fit off keeps the original row", [](auto& s) { s.fitEnabled = false; s.originalSize = false; }, {S::large}, false,
         true, "화면 꽉 채우기에서 사용 가능"},
    };
    for (const auto& c : cases) {
        ScaleSelectorState s;
        s.hostName = "Mac";
        s.selection = S::large;
        s.unavailableFitMessage = "화면 꽉 채우기에서 사용 가능";
        c.set(s);
        EXPECT_EQ(selected(s), c.marked) << c.name;
        for (const auto& t : s.tiles()) {
            EXPECT_EQ(t.enabled, c.tilesEnabled) << c.name;
            EXPECT_EQ(t.opacity, c.tilesEnabled ? 1.0 : 0.5) << c.name;
        }
        // Some cases have no original row. For those `originalEnabled` is not checked, and its
        // false in the table says nothing about the selector.
        if (auto row = s.originalRow()) {
            EXPECT_EQ(row->enabled, c.originalEnabled) << c.name;
        }
        EXPECT_EQ(s.caption(), c.caption) << c.name;
    }

    ScaleSelectorState original;
    original.originalSize = true;
    original.selection = S::compact;
    // The returned writes are what counts: `original` keeps originalSize true after the tap, as
    // applying them is left to the caller.
    auto w = original.tapTile(S::compact);
    EXPECT_EQ(w.originalSize, false) << "a tile clears the original size first";
    EXPECT_EQ(w.selection, S::compact) << "and writes even an unchanged selection";
    EXPECT_EQ(original.tapOriginal().originalSize, true);
    EXPECT_EQ(original.tapOriginal().selection, std::nullopt);
    ScaleSelectorState noRow;
    // With no original row there is no original size to clear, so the tap must not invent a write
    // for it.
    EXPECT_EQ(noRow.tapTile(S::large).originalSize, std::nullopt);
    noRow.showsPresetSelection = false;
    EXPECT_EQ(noRow.tapTile(S::large).selection, S::large) << "unmarked tiles still write";

    // Title and caption do not depend on the tiles, so an unavailable host is still explained when
    // there is nothing to choose.
    ScaleSelectorState empty;
    empty.hostName = "Mac";
    empty.available = false;
    empty.choices.clear();
    EXPECT_TRUE(empty.tiles().empty());
    EXPECT_EQ(empty.title(), "Mac UI 크기");
    EXPECT_EQ(empty.caption(), "Mac 앱 업데이트 필요");
}

TEST(ScaleSelectorState, Wordings) {
    ScaleSelectorState size;
    size.hostName = "Mac";
    size.originalSize = false;
    EXPECT_EQ(size.title(), "Mac UI 크기");
    EXPECT_EQ(size.originalRow()->text, "원래 UI 크기");
    struct Tile {
        std::string id, image, title, second, label;
    };
    const std::vector<Tile> sizeTiles{
        {"session.desktopScale.recommended", "ScaleDefault", "기본 UI", " ", "Mac UI 크기 기본 UI"},
        {"session.desktopScale.compact", "ScaleCompact", "작은 UI", " ", "Mac UI 크기 작은 UI"},
        {"session.desktopScale.large", "ScaleLarge", "큰 UI", "추천", "Mac UI 크기 큰 UI"},
    };
    auto tiles = size.tiles();
    // Stops the test on a wrong count, since the loop below indexes three tiles without a check.
    ASSERT_EQ(tiles.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tiles[i].identifier, sizeTiles[i].id);
        EXPECT_EQ(tiles[i].image, sizeTiles[i].image);
        EXPECT_EQ(tiles[i].title, sizeTiles[i].title);
        EXPECT_EQ(tiles[i].secondLine, sizeTiles[i].second);
        EXPECT_EQ(tiles[i].accessibilityLabel, sizeTiles[i].label);
    }
    // A copy, so the host name and the original row carry over and every difference in wording
    // comes from showsPercentages.
    ScaleSelectorState scale = size;
    scale.showsPercentages = true;
    EXPECT_EQ(scale.title(), "Mac 화면 배율");
    EXPECT_EQ(scale.originalRow()->text, "원래 화면 크기");
    // The identifiers and images are blank because the loop after this table compares only title,
    // second line and accessibility label.
    const std::vector<Tile> scaleTiles{
        {"", "", "기본", "100%", "Mac 화면 배율 100% · 기본"},
        {"", "", "넓게 보기", "80%", "Mac 화면 배율 80% · 넓은 작업 공간"},
        {"", "", "크게 보기", "125% · 추천", "Mac 화면 배율 125% · 크게 보기 · 추천"},
    };
    tiles = scale.tiles();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tiles[i].title, scaleTiles[i].title);
        EXPECT_EQ(tiles[i].secondLine, scaleTiles[i].second);
        EXPECT_EQ(tiles[i].accessibilityLabel, scaleTiles[i].label);
    }
}

TEST(DisplayIllustrationGeometry, ScreenPictureAndArrow) {
    using M = DesktopDisplayMode;
    // Here the width decides: 108 less 2 on each side is 104, and a height of 47.27 makes the
    // screen 2.2 times as wide as high. The picture is 1.6 times that height, which gives 75.64.
    auto normal = DisplayIllustrationGeometry::compute(M::normal, 108, 76);
    EXPECT_DOUBLE_EQ(normal.screen.x, 2);
    EXPECT_DOUBLE_EQ(normal.screen.y, 7);
    EXPECT_DOUBLE_EQ(normal.screen.width, 104);
    EXPECT_NEAR(normal.screen.height, 47.27, 0.01);
    EXPECT_EQ(normal.cornerRadius, 13);
    EXPECT_NEAR(normal.picture.width, 75.64, 0.01);
    EXPECT_NEAR(normal.picture.x + normal.picture.width / 2, 2 + 52, 1e-9) << "centred";
    EXPECT_DOUBLE_EQ(normal.picture.y, 7);
    EXPECT_FALSE(normal.arrow);
    EXPECT_DOUBLE_EQ(normal.window.x, normal.picture.x + 8);
    EXPECT_DOUBLE_EQ(normal.window.y, 16);
    // The window starts 9 below the screen's top, at 16, and is 18 shorter than the screen, which
    // leaves 9 below it as well.
    EXPECT_NEAR(normal.window.height, 47.27 - 18, 0.01);
    EXPECT_DOUBLE_EQ(normal.titleBar.height, 5);
    EXPECT_DOUBLE_EQ(normal.titleBar.width, normal.window.width);
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(normal.buttons[size_t(i)].x, normal.window.x + (i == 0 ? 4 : i == 1 ? 9 : 14));
        EXPECT_DOUBLE_EQ(normal.buttons[size_t(i)].y, 17.5);
        EXPECT_DOUBLE_EQ(normal.buttons[size_t(i)].width, 2.5);
    }
    auto safe = DisplayIllustrationGeometry::compute(M::safeFill, 108, 76);
    // safeFill keeps 10 free on each side of the screen: 2 + 10 gives x 12, and 104 - 20 gives the
    // width 84. The height stays the screen's own.
    EXPECT_EQ(safe.picture, (IllustrationRect{12, 7, 84, normal.screen.height}));
    auto edge = DisplayIllustrationGeometry::compute(M::edgeFill, 108, 76);
    EXPECT_EQ(edge.picture, edge.screen);

    // Height-limited: the screen is H − 18 high and the picture narrower than it.
    auto low = DisplayIllustrationGeometry::compute(M::normal, 300, 60);
    EXPECT_DOUBLE_EQ(low.screen.height, 42);
    EXPECT_DOUBLE_EQ(low.picture.width, 42 * 1.6);
    EXPECT_LT(low.picture.width, low.screen.width);

    // Two canvas sizes with the same expected points show that the arrow has a set place and size
    // and does not grow with the item.
    for (auto size : std::vector<std::pair<double, double>>{{108, 76}, {200, 150}}) {
        auto g = DisplayIllustrationGeometry::compute(M::edgeFill, size.first, size.second);
        ASSERT_TRUE(g.arrow);
        EXPECT_EQ(g.arrow->shaftFrom, (IllustrationPoint{16, 18}));
        EXPECT_EQ(g.arrow->shaftTo, (IllustrationPoint{40, 18}));
        EXPECT_EQ(g.arrow->head[0], (IllustrationPoint{35, 13}));
        EXPECT_EQ(g.arrow->head[2], (IllustrationPoint{35, 23}));
        EXPECT_EQ(g.arrow->pointer[1], (IllustrationPoint{17, 36}));
        EXPECT_EQ(g.arrow->pointer[3], (IllustrationPoint{27, 30}));
    }

    // Too small a canvas: no negative sizes, nothing drawn.
    for (auto size : std::vector<std::pair<double, double>>{{3, 10}, {108, 17}, {2, 2}}) {
        // Taking off the margins would go below zero here: 3 - 4 gives -1 for the width and 17 -
        // 18 gives -1 for the height. Either one alone is enough for nothing to be drawn, arrow
        // included.
        auto g = DisplayIllustrationGeometry::compute(M::edgeFill, size.first, size.second);
        EXPECT_GE(g.screen.width, 0);
        EXPECT_GE(g.screen.height, 0);
        EXPECT_TRUE(g.drawsNothing()) << size.first << "x" << size.second;
        EXPECT_FALSE(g.arrow);
    }
}

} // namespace
} // namespace Kaldrevian::Interface
