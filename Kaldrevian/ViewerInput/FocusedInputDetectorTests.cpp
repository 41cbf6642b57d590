// The detector's rules on a tree of fake elements: right-to-left text, focus
// loops, the search budget and deadline and the request interval need trees
// and clocks no accessibility bus here can produce. The same rules against a
// real application over AT-SPI are in Platform/Accessibility.
#include "Kaldrevian/ViewerInput/FocusedInputDetector.h"
#include "Platform/Core/Clock.h"

#include <gtest/gtest.h>
#include <cmath>
#include <map>

using Kaldrevian::FocusedInputDetector;
using Platform::Accessibility::ChildCount;
using Platform::Accessibility::Element;
using Platform::Accessibility::ElementRef;
using Platform::Accessibility::Point;
using Platform::Accessibility::Rect;
using Platform::Accessibility::Role;
using Platform::Accessibility::Subrole;
using Platform::Accessibility::TextRange;
using Snapshot = FocusedInputDetector::Snapshot;
using Anchor = std::optional<std::pair<double, double>>;

namespace {

struct Fake : Element, std::enable_shared_from_this<Fake> {
    std::optional<Role> role_;
    std::optional<Subrole> subrole_;
    std::optional<bool> editable_, enabled_, focused_, protected_;
    std::optional<Rect> frame_;
    std::optional<TextRange> selection;
    std::map<std::pair<long, long>, Rect> bounds;
    bool settable = false;
    std::weak_ptr<Fake> focus, parent_, window_, focusedWindow_, hit;
    std::vector<std::shared_ptr<Fake>> kids;
    ChildCount::Status countStatus = ChildCount::Status::ok;
    std::optional<std::int32_t> pid = 100;
    std::vector<double> timeouts;
    int frameReads = 0;
    Platform::VirtualClock* clock = nullptr; // moves on each frame read
    double readCost = 0;

    bool sameAs(const Element& other) const override { return this == &other; }
    std::size_t identity() const override { return reinterpret_cast<std::size_t>(this); }
    void setMessagingTimeout(double s) override { timeouts.push_back(s); }
    std::optional<Role> role() override { return role_; }
    std::optional<Subrole> subrole() override { return subrole_; }
    std::optional<bool> editable() override { return editable_; }
    std::optional<bool> enabled() override { return enabled_; }
    std::optional<bool> focused() override { return focused_; }
    std::optional<bool> protectedContent() override { return protected_; }
    std::optional<Point> position() override {
        ++frameReads;
        if (clock) clock->advance(Platform::seconds(readCost));
        if (!frame_) return std::nullopt;
        return Point{frame_->x, frame_->y};
    }
    std::optional<Point> size() override {
        if (!frame_) return std::nullopt;
        return Point{frame_->width, frame_->height};
    }
    std::optional<TextRange> selectedTextRange() override { return selection; }
    std::optional<Rect> boundsForRange(long location, long length) override {
        auto it = bounds.find({location, length});
        if (it == bounds.end()) return std::nullopt;
        return it->second;
    }
    bool valueSettable() override { return settable; }
    ElementRef focusedElement() override { return focus.lock(); }
    ElementRef parent() override { return parent_.lock(); }
    ElementRef window() override { return window_.lock(); }
    ElementRef focusedWindow() override { return focusedWindow_.lock(); }
    ChildCount childCount() override { return {countStatus, static_cast<long>(kids.size())}; }
    std::optional<std::vector<ElementRef>> children(long count) override {
        return std::vector<ElementRef>(kids.begin(), kids.begin() + count);
    }
    std::optional<std::int32_t> processID() override { return pid; }
    ElementRef elementAtPoint(float, float) override { return hit.lock(); }
};

std::shared_ptr<Fake> make(std::optional<Role> role, Rect frame = {0, 0, 400, 300}) {
    auto e = std::make_shared<Fake>();
    e->role_ = role;
    e->frame_ = frame;
    return e;
}

void adopt(const std::shared_ptr<Fake>& parent, const std::shared_ptr<Fake>& child) {
    parent->kids.push_back(child);
    child->parent_ = parent;
}

struct FakeTree : Platform::Accessibility::Tree {
    bool trusted_ = true;
    std::shared_ptr<Fake> system = make(std::nullopt);
    std::shared_ptr<Fake> app, frontmost;
    std::optional<bool> manual = false;
    bool settable = true, writeWorks = true;
    int writes = 0;

    bool trusted() override { return trusted_; }
    ElementRef systemWide() override { return system; }
    ElementRef focusedApplication() override { return app; }
    ElementRef frontmostApplication() override { return frontmost; }
    std::optional<bool> manualAccessibility(Element&) override { return manual; }
    bool manualAccessibilitySettable(Element&) override { return settable; }
    bool setManualAccessibility(Element&) override {
        ++writes;
        return writeWorks;
    }
};

// A window of one application holding what a test adds to it.
struct Desktop {
    FakeTree tree;
    std::shared_ptr<Fake> app = make(Role::application);
    std::shared_ptr<Fake> window = make(Role::window, {0, 0, 800, 600});
    FocusedInputDetector::ManualAccessibilityRequests requests;
    Desktop() {
        tree.app = app;
        adopt(app, window);
        window->window_ = window;
        app->focusedWindow_ = window;
    }
    std::shared_ptr<Fake> add(const std::shared_ptr<Fake>& parent, std::optional<Role> role, Rect frame) {
        auto e = make(role, frame);
        e->window_ = window;
        adopt(parent, e);
        return e;
    }
    void focus(const std::shared_ptr<Fake>& e) {
        app->focus = e;
        e->focused_ = true;
    }
    Snapshot at(double x, double y, const std::shared_ptr<Fake>& hit, bool caret = true) {
        app->hit = hit;
        return FocusedInputDetector::snapshot(tree, Point{x, y}, caret, requests);
    }
    Snapshot focusMode(bool caret = true) { return FocusedInputDetector::snapshot(tree, std::nullopt, caret, requests); }
};

Snapshot editableAt(Anchor anchor, bool caret) {
    Snapshot s;
    s.editable = true;
    s.anchor = anchor;
    s.hasCaretBounds = caret;
    return s;
}

TEST(FocusedInputDetectorTextInputState, WhatCountsAsTextInput) {
    struct Case {
        const char* name;
        std::optional<Role> role;
        std::optional<Subrole> subrole;
        std::optional<bool> editable, enabled;
        bool expected;
    };
    const Case cases[] = {
        {"text field", Role::textField, std::nullopt, std::nullopt, std::nullopt, true},
        {"text area", Role::textArea, std::nullopt, std::nullopt, std::nullopt, true},
        {"combo box", Role::comboBox, std::nullopt, std::nullopt, std::nullopt, true},
        {"search field by subrole", Role::other, Subrole::searchField, std::nullopt, std::nullopt, true},
        {"secure field by subrole", std::nullopt, Subrole::secureTextField, std::nullopt, std::nullopt, true},
        {"editable group", Role::group, std::nullopt, true, std::nullopt, true},
        {"editable web area", Role::webArea, std::nullopt, true, std::nullopt, true},
        {"group, editable unknown", Role::group, std::nullopt, std::nullopt, std::nullopt, false},
        {"scroll area, editable", Role::scrollArea, std::nullopt, true, std::nullopt, false},
        {"disabled field", Role::textField, std::nullopt, std::nullopt, false, false},
        {"read-only field", Role::textField, std::nullopt, false, true, false},
        {"button with a text subrole", Role::button, Subrole::searchField, true, true, false},
        {"switch", Role::toggle, std::nullopt, true, true, false},
        {"no role", std::nullopt, std::nullopt, true, true, false},
    };
    for (const auto& c : cases) {
        auto e = make(c.role);
        e->subrole_ = c.subrole;
        e->editable_ = c.editable;
        e->enabled_ = c.enabled;
        auto s = FocusedInputDetector::textInputState(*e, std::nullopt, false);
        EXPECT_EQ(s.editable, c.expected) << c.name;
        if (!c.expected) {
            EXPECT_EQ(s, Snapshot{}) << c.name;
        }
        EXPECT_EQ(e->timeouts, std::vector<double>{0.1}) << c.name;
    }
}

TEST(FocusedInputDetectorTextInputState, ProtectedFieldsNeverGetACaret) {
    for (bool bySubrole : {true, false}) {
        auto e = make(Role::textField, {10, 10, 200, 20});
        if (bySubrole) e->subrole_ = Subrole::secureTextField;
        else e->protected_ = true;
        e->selection = TextRange{3, 0};
        e->bounds[{3, 0}] = Rect{40, 12, 1, 16};
        Snapshot expected;
        expected.editable = true;
        expected.isProtected = true;
        EXPECT_EQ(FocusedInputDetector::textInputState(*e, Point{50, 20}, true), expected);
        EXPECT_EQ(FocusedInputDetector::textInputState(*e, std::nullopt, true), expected);
    }
}

TEST(FocusedInputDetectorTextInputState, ThePointMustFallInTheFrameGrownByFourPoints) {
    auto e = make(Role::textField, {100, 100, 200, 20});
    EXPECT_TRUE(FocusedInputDetector::textInputState(*e, Point{96.5, 96.5}, false).editable);
    EXPECT_TRUE(FocusedInputDetector::textInputState(*e, Point{303.5, 123.5}, false).editable);
    EXPECT_FALSE(FocusedInputDetector::textInputState(*e, Point{95.5, 110}, false).editable);
    EXPECT_FALSE(FocusedInputDetector::textInputState(*e, Point{200, 124.5}, false).editable);
    EXPECT_FALSE(FocusedInputDetector::textInputState(*e, Point{std::nan(""), 110}, false).editable);
    // Without caret: editable, no anchor even with a point.
    EXPECT_EQ(FocusedInputDetector::textInputState(*e, Point{150, 110}, false), editableAt(std::nullopt, false));
    // No frame: editable without a point, not editable with one.
    e->frame_ = Rect{100, 100, 0, 20};
    EXPECT_EQ(FocusedInputDetector::textInputState(*e, std::nullopt, true), editableAt(std::nullopt, false));
    EXPECT_FALSE(FocusedInputDetector::textInputState(*e, Point{100, 110}, true).editable);
}

struct CaretCase {
    const char* name;
    long location;
    std::map<std::pair<long, long>, Rect> bounds;
    std::optional<Rect> caret;
};

TEST(FocusedInputDetectorCaret, FromTheBoundsOfTheRangesAroundTheCaret) {
    const Rect a{10, 0, 8, 16}, b{18, 0, 8, 16}, c{26, 0, 8, 16};
    const CaretCase cases[] = {
        {"a 1-point caret is widened to 3 points", 2, {{{2, 0}, Rect{26, 0, 1, 16}}}, Rect{25, 0, 3, 16}},
        {"a 4-point caret is taken as it is", 2, {{{2, 0}, Rect{26, 0, 4, 16}}}, Rect{25, 0, 6, 16}},
        {"a wider empty range falls back to the characters", 2,
         {{{2, 0}, Rect{0, 0, 100, 16}}, {{2, 1}, c}, {{1, 1}, b}}, Rect{25, 0, 2, 16}},
        {"between two characters: the left edge of the next", 2, {{{2, 1}, c}, {{1, 1}, b}}, Rect{25, 0, 2, 16}},
        {"right to left: the right edge of the next", 1, {{{1, 1}, a}, {{0, 1}, b}}, Rect{17, 0, 2, 16}},
        {"at the start: the left edge of the first", 0, {{{0, 1}, a}}, Rect{9, 0, 2, 16}},
        {"the next by a two-character range", 0, {{{0, 2}, Rect{10, 0, 16, 16}}}, Rect{9, 0, 2, 16}},
        {"at the end of a line: the right edge of the last", 3, {{{2, 1}, c}, {{1, 1}, b}}, Rect{33, 0, 2, 16}},
        {"at the end of right-to-left text: the left edge of the last", 3, {{{2, 1}, a}, {{1, 1}, b}},
         Rect{9, 0, 2, 16}},
        {"the one two back on another line is no sign of right to left", 3,
         {{{2, 1}, a}, {{1, 1}, Rect{40, 20, 8, 16}}}, Rect{17, 0, 2, 16}},
        {"the previous by a two-character range", 3, {{{1, 2}, Rect{18, 0, 16, 16}}}, Rect{33, 0, 2, 16}},
        {"a box wider than twice its height is no character", 3, {{{2, 1}, Rect{0, 0, 33, 16}}}, std::nullopt},
        {"a box of no height is no character", 1, {{{1, 1}, Rect{10, 0, 8, 0}}}, std::nullopt},
        {"no boxes", 2, {}, std::nullopt},
    };
    for (const auto& t : cases) {
        auto e = make(Role::textField);
        e->selection = TextRange{t.location, 0};
        e->bounds = t.bounds;
        EXPECT_EQ(FocusedInputDetector::caretBounds(*e), t.caret) << t.name;
    }
    auto e = make(Role::textField);
    e->bounds[{0, 1}] = a;
    EXPECT_EQ(FocusedInputDetector::caretBounds(*e), std::nullopt) << "no selection";
    e->selection = TextRange{-1, 0};
    EXPECT_EQ(FocusedInputDetector::caretBounds(*e), std::nullopt) << "a negative location";
}

TEST(FocusedInputDetectorCaret, TheAnchorIsTheCaretCentreInsideTheGrownFrameElseThePoint) {
    auto e = make(Role::textField, {100, 100, 200, 20});
    e->selection = TextRange{0, 0};
    e->bounds[{0, 0}] = Rect{150, 102, 1, 16};
    EXPECT_EQ(FocusedInputDetector::textInputState(*e, Point{120, 110}, true), editableAt(Anchor{{150.5, 110}}, true));
    // Caret just inside the grown frame (its right edge at 97 > 96).
    e->bounds[{0, 0}] = Rect{95, 102, 1, 16};
    EXPECT_EQ(FocusedInputDetector::textInputState(*e, std::nullopt, true), editableAt(Anchor{{95.5, 110}}, true));
    // Outside: the query point, or nothing without one.
    e->bounds[{0, 0}] = Rect{93, 102, 1, 16};
    EXPECT_EQ(FocusedInputDetector::textInputState(*e, Point{120, 110}, true), editableAt(Anchor{{120, 110}}, false));
    EXPECT_EQ(FocusedInputDetector::textInputState(*e, std::nullopt, true), editableAt(std::nullopt, false));
    e->bounds[{0, 0}] = Rect{150, 126, 1, 16};
    EXPECT_EQ(FocusedInputDetector::textInputState(*e, Point{120, 110}, true), editableAt(Anchor{{120, 110}}, false));
}

TEST(FocusedInputDetectorFocusChain, FollowsTheFocusAtMostFourElements) {
    Desktop d;
    std::vector<std::shared_ptr<Fake>> chain;
    for (int i = 0; i < 5; ++i) chain.push_back(d.add(d.window, Role::group, {0, 0, 100, 100}));
    auto field = d.add(d.window, Role::textField, {10, 10, 100, 20});
    // app -> g0 -> g1 -> g2 -> field: four elements.
    d.app->focus = chain[0];
    chain[0]->focus = chain[1];
    chain[1]->focus = chain[2];
    chain[2]->focus = field;
    field->focus = field; // its own focus ends the chain
    EXPECT_EQ(d.focusMode(false), editableAt(std::nullopt, false));
    ElementRef remembered;
    EXPECT_EQ(FocusedInputDetector::focusChainElement(d.app, remembered), field);
    // Five is one too many.
    chain[2]->focus = chain[3];
    chain[3]->focus = field;
    EXPECT_EQ(d.focusMode(false), Snapshot{});
    remembered.reset();
    EXPECT_EQ(FocusedInputDetector::focusChainElement(d.app, remembered), nullptr);
}

TEST(FocusedInputDetectorFocusChain, ALoopEndsTheChainUnlessTheSystemWideChainReachesAnotherElement) {
    Desktop d;
    auto a = d.add(d.window, Role::group, {0, 0, 100, 100});
    auto b = d.add(d.window, Role::group, {0, 0, 100, 100});
    auto field = d.add(d.window, Role::textField, {10, 10, 100, 20});
    d.app->focus = a;
    a->focus = b;
    b->focus = a;
    EXPECT_EQ(d.focusMode(false), Snapshot{});
    d.tree.system->focus = field;
    EXPECT_EQ(d.focusMode(false), editableAt(std::nullopt, false));
    // The system-wide chain ending at the element the application's chain
    // found is not examined twice.
    a->focus.reset();
    a->role_ = Role::textField;
    a->enabled_ = false;
    d.tree.system->focus = a;
    const auto timeoutsBefore = a->timeouts.size();
    EXPECT_EQ(d.focusMode(false), Snapshot{});
    // 0.1 s before its focus read and before one text-input test.
    EXPECT_EQ(a->timeouts.size() - timeoutsBefore, 3u);
}

TEST(FocusedInputDetectorManualAccessibility, AskedAtMostEveryFourSecondsPerProcess) {
    Platform::ScopedVirtualClock clock;
    Desktop d;
    auto button = d.add(d.window, Role::button, {0, 0, 50, 20});
    Snapshot waiting;
    waiting.awaitingAccessibility = true;
    EXPECT_EQ(d.at(10, 10, button), waiting);
    EXPECT_EQ(d.tree.writes, 1);
    clock->advance(Platform::seconds(3.9));
    EXPECT_EQ(d.at(10, 10, button), waiting);
    EXPECT_EQ(d.tree.writes, 1);
    // Another process is its own entry.
    d.app->pid = 200;
    for (auto& e : d.window->kids) e->pid = 200;
    d.window->pid = 200;
    EXPECT_EQ(d.at(10, 10, button), waiting);
    EXPECT_EQ(d.tree.writes, 2);
    clock->advance(Platform::seconds(0.1));
    d.app->pid = d.window->pid = button->pid = 100;
    EXPECT_EQ(d.at(10, 10, button), waiting);
    EXPECT_EQ(d.tree.writes, 3);
    ASSERT_EQ(d.requests.requestedAt.size(), 2u);
    // Entries of 60 s or more are pruned.
    clock->advance(Platform::seconds(60));
    EXPECT_EQ(d.at(10, 10, button), waiting);
    EXPECT_EQ(d.requests.requestedAt.size(), 1u);
    // On already, not settable, or a failed write: nothing outstanding.
    clock->advance(Platform::seconds(5));
    d.tree.manual = true;
    EXPECT_EQ(d.at(10, 10, button), Snapshot{});
    d.tree.manual = false;
    d.tree.settable = false;
    EXPECT_EQ(d.at(10, 10, button), Snapshot{});
    d.tree.settable = true;
    d.tree.writeWorks = false;
    EXPECT_EQ(d.at(10, 10, button), Snapshot{});
    EXPECT_EQ(d.tree.writes, 5);
    // Focus mode never asks.
    d.tree.writeWorks = true;
    clock->advance(Platform::seconds(5));
    d.focusMode();
    EXPECT_EQ(d.tree.writes, 5);
}

TEST(FocusedInputDetectorSnapshot, NotTrustedAnswersNotEditableAndAsksNothing) {
    Desktop d;
    auto field = d.add(d.window, Role::textField, {0, 0, 100, 20});
    d.focus(field);
    d.tree.trusted_ = false;
    EXPECT_EQ(d.focusMode(), Snapshot{});
    EXPECT_EQ(d.at(10, 10, field), Snapshot{});
    EXPECT_EQ(d.tree.writes, 0);
    EXPECT_EQ(field->frameReads, 0);
}

TEST(FocusedInputDetectorSnapshot, TheFrontmostApplicationStandsInForAMissingFocusedOne) {
    Desktop d;
    d.tree.manual = true;
    auto field = d.add(d.window, Role::textField, {0, 0, 100, 20});
    d.focus(field);
    d.tree.app.reset();
    EXPECT_EQ(d.at(10, 10, field, false), Snapshot{});
    d.tree.frontmost = d.app;
    EXPECT_EQ(d.at(10, 10, field, false), editableAt(std::nullopt, false));
}

TEST(FocusedInputDetectorSnapshot, ThePointWalksUpFromTheElementUnderIt) {
    Desktop d;
    d.tree.manual = true;
    auto web = d.add(d.window, Role::webArea, {0, 0, 800, 600});
    auto form = d.add(web, Role::group, {0, 0, 400, 100});
    auto field = d.add(form, Role::textField, {10, 10, 200, 20});
    auto label = d.add(field, Role::other, {10, 10, 50, 20});
    d.focus(field);
    // The label inside the focused field: the field's state.
    EXPECT_EQ(d.at(20, 20, label, false), editableAt(std::nullopt, false));
    // A button on the way: not editable.
    auto button = d.add(form, Role::button, {300, 10, 50, 20});
    auto inner = d.add(button, Role::other, {300, 10, 50, 20});
    EXPECT_EQ(d.at(310, 20, inner), Snapshot{});
    // Another process under the point.
    label->pid = 7;
    EXPECT_EQ(d.at(20, 20, label), Snapshot{});
    label->pid = 100;
    // A focused element elsewhere in the same window: not editable here.
    auto other = d.add(web, Role::textField, {10, 200, 200, 20});
    d.focus(other);
    field->focused_ = false;
    EXPECT_EQ(d.at(20, 20, label), Snapshot{});
    // A field whose own focused flag is set is taken even when the chain
    // names another.
    field->focused_ = true;
    EXPECT_EQ(d.at(20, 20, label, false), editableAt(std::nullopt, false));
    // A missing parent before a window or web area: not editable.
    field->focused_ = false;
    d.focus(form);
    form->focused_ = false;
    form->parent_.reset();
    EXPECT_EQ(d.at(20, 20, label), Snapshot{});
}

TEST(FocusedInputDetectorSnapshot, TheWalkEndsAfterThirtyTwoElements) {
    for (int below : {30, 31, 32}) {
        Desktop d;
        d.tree.manual = true;
        auto field = d.add(d.window, Role::textField, {0, 0, 800, 600});
        d.focus(field);
        // In another window: only the walk, not the check after it, takes it.
        field->window_ = make(Role::window);
        std::shared_ptr<Fake> e = field;
        for (int i = 0; i < below; ++i) e = d.add(e, Role::other, {0, 0, 800, 600});
        const bool reached = below + 1 <= 32;
        EXPECT_EQ(d.at(20, 20, e, false).editable, reached) << below;
    }
}

struct SearchDesktop : Desktop {
    std::shared_ptr<Fake> group;
    SearchDesktop() {
        tree.manual = true;
        group = add(window, Role::group, {0, 0, 400, 300});
        focus(group);
    }
    std::shared_ptr<Fake> area(Rect frame = {10, 10, 200, 100}, std::shared_ptr<Fake> parent = nullptr) {
        auto a = add(parent ? parent : group, Role::textArea, frame);
        a->editable_ = true;
        return a;
    }
};

TEST(FocusedInputDetectorSearch, AFocusedGroupWithOneEditableAreaUnderThePointGivesThatArea) {
    SearchDesktop d;
    auto a = d.area();
    a->selection = TextRange{0, 0};
    a->bounds[{0, 0}] = Rect{20, 20, 1, 16};
    d.area({10, 150, 200, 100}); // not under the point
    EXPECT_EQ(d.at(50, 50, a), editableAt(Anchor{{20.5, 28}}, true));
    // Two under the point are ambiguous.
    auto b = d.area({0, 0, 300, 200});
    EXPECT_EQ(d.at(50, 50, b), Snapshot{});
}

TEST(FocusedInputDetectorSearch, WhatIsACandidate) {
    struct Case {
        const char* name;
        Role role;
        std::optional<bool> editable, enabled;
        bool settable;
        bool found;
    };
    const Case cases[] = {
        {"editable text area", Role::textArea, true, std::nullopt, false, true},
        {"field with a settable value", Role::textField, std::nullopt, std::nullopt, true, true},
        {"combo box with a settable value", Role::comboBox, std::nullopt, true, true, true},
        {"field, value not settable", Role::textField, std::nullopt, std::nullopt, false, false},
        {"read-only field with a settable value", Role::textField, false, std::nullopt, true, false},
        {"disabled editable area", Role::textArea, true, false, false, false},
        {"group with a settable value", Role::group, std::nullopt, std::nullopt, true, false},
        {"editable group", Role::group, true, std::nullopt, false, true},
        {"editable scroll area", Role::scrollArea, true, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SearchDesktop d;
        auto e = d.add(d.group, c.role, {10, 10, 200, 100});
        e->editable_ = c.editable;
        e->enabled_ = c.enabled;
        e->settable = c.settable;
        e->kids.clear();
        EXPECT_EQ(d.at(50, 50, e, false).editable, c.found) << c.name;
    }
}

TEST(FocusedInputDetectorSearch, ANonCandidateIsSearchedBelowAndAButtonEndsTheSearch) {
    SearchDesktop d;
    auto inner = d.add(d.group, Role::group, {0, 0, 300, 200});
    auto a = d.area({10, 10, 200, 100}, inner);
    EXPECT_EQ(d.at(50, 50, a, false), editableAt(std::nullopt, false));
    // Elements without a frame under the point, or without a role, are
    // skipped with what is below them.
    auto hidden = d.add(d.group, Role::other, {300, 250, 50, 40});
    d.area({10, 10, 200, 100}, hidden);
    auto roleless = d.add(d.group, std::nullopt, {0, 0, 300, 200});
    d.area({10, 10, 200, 100}, roleless);
    EXPECT_EQ(d.at(50, 50, a, false), editableAt(std::nullopt, false));
    // A button under the point ends the search (it is examined first: the
    // last child pushed).
    auto button = d.add(d.group, Role::button, {0, 0, 300, 200});
    EXPECT_EQ(d.at(50, 50, a, false), Snapshot{});
    d.group->kids.pop_back();
    // A child count with no value is skipped; a failed one ends the search.
    auto odd = d.add(d.group, Role::other, {0, 0, 300, 200});
    for (auto [status, found] : {std::pair{ChildCount::Status::noValue, true},
                                 std::pair{ChildCount::Status::unsupported, true},
                                 std::pair{ChildCount::Status::failed, false}}) {
        odd->countStatus = status;
        EXPECT_EQ(d.at(50, 50, a, false).editable, found);
    }
}

TEST(FocusedInputDetectorSearch, AtMostOneHundredNinetyTwoElements) {
    for (int fillers : {190, 191}) {
        SearchDesktop d;
        auto a = d.area(); // pushed first, examined last
        for (int i = 0; i < fillers; ++i) d.add(d.group, Role::other, {0, 0, 400, 300});
        EXPECT_EQ(d.at(50, 50, a, false).editable, fillers == 190) << fillers;
    }
    // The budget also counts what waits on the stack.
    SearchDesktop d;
    auto a = d.area();
    auto deep = d.add(d.group, Role::other, {0, 0, 400, 300});
    for (int i = 0; i < 190; ++i) d.add(deep, Role::other, {0, 0, 400, 300});
    // Root 1 + visited deep 1 + stack (area) 1: 189 left, 190 children.
    EXPECT_EQ(d.at(50, 50, a, false), Snapshot{});
    deep->kids.pop_back();
    EXPECT_EQ(d.at(50, 50, a, false), editableAt(std::nullopt, false));
}

TEST(FocusedInputDetectorSearch, WithinAQuarterSecond) {
    for (int fillers : {1, 2}) {
        Platform::ScopedVirtualClock clock;
        SearchDesktop d;
        auto a = d.area();
        for (int i = 0; i < fillers; ++i) d.add(d.group, Role::other, {0, 0, 400, 300});
        // Each element examined costs 0.1 s: the third after the root
        // starts at 0.3 s.
        for (auto& e : d.group->kids) {
            e->clock = &*clock;
            e->readCost = 0.1;
        }
        d.group->clock = &*clock;
        d.group->readCost = 0.1;
        const auto deadline = Platform::toSeconds(clock->uptime()) + 10;
        EXPECT_EQ(FocusedInputDetector::findEditableDescendant(d.group, deadline, Point{50, 50}), a);
        EXPECT_EQ(d.at(50, 50, a, false).editable, fillers == 1) << fillers;
    }
}

} // namespace
