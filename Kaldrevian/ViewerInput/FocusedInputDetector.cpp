#include "Kaldrevian/ViewerInput/FocusedInputDetector.h"
#include "Platform/Accessibility/DesktopTree.h"
#include "Platform/Core/Clock.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Kaldrevian {

using Platform::Accessibility::ChildCount;
using Platform::Accessibility::Role;
using Platform::Accessibility::Subrole;

namespace {

bool isNonTextRole(Role r) {
    switch (r) {
    case Role::button:
    case Role::link:
    case Role::popUpButton:
    case Role::menuButton:
    case Role::menuItem:
    case Role::menu:
    case Role::menuBar:
    case Role::toolbar:
    case Role::checkBox:
    case Role::radioButton:
    case Role::slider:
    case Role::scrollBar:
    case Role::tab:
    case Role::tabGroup:
    case Role::toggle:
        return true;
    default:
        return false;
    }
}
bool isNonText(const std::optional<Role>& r) { return r && isNonTextRole(*r); }
bool isTextRole(Role r) { return r == Role::textField || r == Role::textArea || r == Role::comboBox; }
bool isEditableContainerRole(Role r) { return r == Role::group || r == Role::webArea; }
bool isCandidateRole(Role r) { return r == Role::textArea || r == Role::textField || r == Role::comboBox || r == Role::group; }
bool isSearchRootRole(Role r) { return r == Role::webArea || r == Role::group || r == Role::scrollArea; }

double uptime() { return Platform::toSeconds(Platform::Clock::current().uptime()); }

bool finite(const FocusedInputDetector::Rect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}
FocusedInputDetector::Rect grown(const FocusedInputDetector::Rect& r, double by) {
    return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by};
}
bool contains(const FocusedInputDetector::Rect& r, const FocusedInputDetector::Point& p) {
    return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}
bool intersects(const FocusedInputDetector::Rect& a, const FocusedInputDetector::Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}
double midX(const FocusedInputDetector::Rect& r) { return r.x + r.width / 2; }
double midY(const FocusedInputDetector::Rect& r) { return r.y + r.height / 2; }

std::optional<FocusedInputDetector::Rect> characterBox(std::optional<FocusedInputDetector::Rect> r) {
    if (r && finite(*r) && r->width > 0 && r->height > 0 && r->width <= 2 * r->height) return r;
    return std::nullopt;
}
bool sameLine(const FocusedInputDetector::Rect& a, const FocusedInputDetector::Rect& b) {
    return std::abs(midY(a) - midY(b)) < std::min(a.height, b.height) / 2;
}

bool same(const FocusedInputDetector::ElementRef& a, const FocusedInputDetector::ElementRef& b) {
    return a && b && a->sameAs(*b);
}

FocusedInputDetector::Snapshot notEditable(bool awaiting = false) {
    FocusedInputDetector::Snapshot s;
    s.awaitingAccessibility = awaiting;
    return s;
}

} // namespace

FocusedInputDetector::ManualAccessibilityRequests& FocusedInputDetector::ManualAccessibilityRequests::shared() {
    static auto* requests = new ManualAccessibilityRequests; // kept for the life of the process
    return *requests;
}

std::optional<FocusedInputDetector::Rect> FocusedInputDetector::frame(Element& e) {
    auto position = e.position();
    auto size = e.size();
    if (!position || !size) return std::nullopt;
    Rect r{position->x, position->y, size->x, size->y};
    if (!finite(r) || r.width <= 0 || r.height <= 0) return std::nullopt;
    return r;
}

std::optional<FocusedInputDetector::Rect> FocusedInputDetector::boundsForRange(Element& e, long location, long length) {
    auto r = e.boundsForRange(location, length);
    if (!r || !finite(*r) || r->width < 0 || r->height <= 0) return std::nullopt;
    return r;
}

bool FocusedInputDetector::requestManualAccessibility(Tree& tree, Element& application,
                                                      ManualAccessibilityRequests& requests) {
    if (tree.manualAccessibility(application) == true) return false;
    const auto pid = application.processID();
    if (!pid || !tree.manualAccessibilitySettable(application)) return false;
    const double now = uptime();
    std::lock_guard lock(requests.lock);
    std::erase_if(requests.requestedAt, [now](const auto& entry) { return now - entry.second >= requestLifetime; });
    if (auto it = requests.requestedAt.find(*pid); it != requests.requestedAt.end() && now - it->second < requestInterval)
        return true;
    if (!tree.setManualAccessibility(application)) return false;
    requests.requestedAt[*pid] = now;
    return true;
}

FocusedInputDetector::Snapshot FocusedInputDetector::textInputState(Element& e, std::optional<Point> q, bool caretWanted) {
    e.setMessagingTimeout(messagingTimeout);
    const auto role = e.role();
    const auto subrole = e.subrole();
    const auto editable = e.editable();
    const auto enabled = e.enabled();
    const bool byRole = role && isTextRole(*role);
    const bool bySubrole = subrole == Subrole::searchField || subrole == Subrole::secureTextField;
    const bool byContainer = role && isEditableContainerRole(*role) && editable == true;
    if (enabled == false || editable == false || isNonText(role) || !(byRole || bySubrole || byContainer))
        return notEditable();
    Snapshot s;
    s.editable = true;
    s.isProtected = subrole == Subrole::secureTextField || e.protectedContent() == true;
    const auto f = frame(e);
    if (q && (!f || !std::isfinite(q->x) || !std::isfinite(q->y) || !contains(grown(*f, 4), *q))) return notEditable();
    if (!caretWanted || s.isProtected || !f) return s;
    // A protected field never gets here: its caret would tell where its
    // characters are.
    if (auto caret = caretBounds(e); caret && intersects(*caret, grown(*f, 4))) {
        s.anchor = std::pair{midX(*caret), midY(*caret)};
        s.hasCaretBounds = true;
    } else if (q) {
        s.anchor = std::pair{q->x, q->y};
    }
    return s;
}

std::optional<FocusedInputDetector::Rect> FocusedInputDetector::caretBounds(Element& e) {
    const auto range = e.selectedTextRange();
    if (!range || range->location < 0) return std::nullopt;
    const long c = range->location;
    if (auto r = boundsForRange(e, c, 0); r && r->width <= 4) return Rect{r->x - 1, r->y, r->width + 2, r->height};
    auto after = boundsForRange(e, c, 1);
    if (!after) after = boundsForRange(e, c, 2);
    std::optional<Rect> before;
    if (c > 0) {
        before = boundsForRange(e, c - 1, 1);
        if (!before && c >= 2) before = boundsForRange(e, c - 2, 2);
    }
    std::optional<Rect> third;
    if (!after && c > 1) third = boundsForRange(e, c - 2, 1);
    after = characterBox(after);
    before = characterBox(before);
    third = characterBox(third);
    Rect base;
    double x = 0;
    if (!after && !before) return std::nullopt;
    if (!after) {
        base = *before;
        const bool rightToLeft = third && sameLine(*third, *before) && midX(*third) > midX(*before);
        x = rightToLeft ? before->x : before->x + before->width;
    } else if (!before) {
        base = *after;
        x = after->x;
    } else {
        base = *after;
        const bool rightToLeft = sameLine(*before, *after) && midX(*before) > midX(*after);
        x = rightToLeft ? after->x + after->width : after->x;
    }
    return Rect{x - 1, base.y, 2, base.height};
}

FocusedInputDetector::ElementRef FocusedInputDetector::focusChainElement(const ElementRef& root, ElementRef& remembered) {
    if (!root) return nullptr;
    root->setMessagingTimeout(messagingTimeout);
    ElementRef current = root->focusedElement();
    if (!current) return nullptr;
    std::vector<ElementRef> chain{current};
    for (;;) {
        current->setMessagingTimeout(messagingTimeout);
        ElementRef next = current->focusedElement();
        if (!next || next->sameAs(*current)) break;
        if (std::any_of(chain.begin(), chain.end(), [&](const ElementRef& seen) { return seen->sameAs(*next); }))
            return nullptr;
        if (chain.size() >= static_cast<std::size_t>(focusChainLimit)) return nullptr;
        chain.push_back(next);
        current = next;
    }
    if (same(remembered, current)) return nullptr;
    remembered = current;
    return current;
}

std::optional<FocusedInputDetector::Snapshot> FocusedInputDetector::focusChainSnapshot(const ElementRef& root,
                                                                                     ElementRef& remembered,
                                                                                     bool caretWanted) {
    auto focus = focusChainElement(root, remembered);
    if (!focus) return std::nullopt;
    auto state = textInputState(*focus, std::nullopt, caretWanted);
    if (!state.editable) return std::nullopt;
    return state;
}

FocusedInputDetector::ElementRef FocusedInputDetector::findEditableDescendant(const ElementRef& root, double deadline,
                                                                             Point q) {
    if (!root) return nullptr;
    std::vector<ElementRef> stack{root};
    std::vector<ElementRef> visited;
    ElementRef result;
    auto seen = [&](const ElementRef& e) {
        return std::any_of(visited.begin(), visited.end(), [&](const ElementRef& v) { return v->sameAs(*e); });
    };
    while (!stack.empty()) {
        ElementRef e = stack.back();
        stack.pop_back();
        if (!e || seen(e)) continue;
        visited.push_back(e);
        const long budget = searchBudget - static_cast<long>(visited.size()) - static_cast<long>(stack.size());
        if (budget < 0) return nullptr;
        if (uptime() >= deadline) return nullptr;
        const auto f = frame(*e);
        const auto role = f && contains(*f, q) ? e->role() : std::nullopt;
        if (!role) continue;
        if (isNonTextRole(*role)) return nullptr;
        if (!e->sameAs(*root) && isCandidateRole(*role)) {
            const auto editable = e->editable();
            const bool candidate =
                (editable == true || (*role != Role::group && !editable && e->valueSettable())) && e->enabled() != false;
            if (candidate) {
                if (result) return nullptr; // two are ambiguous
                result = e;
                continue;
            }
        }
        e->setMessagingTimeout(messagingTimeout);
        const auto count = e->childCount();
        if (count.status == ChildCount::Status::noValue || count.status == ChildCount::Status::unsupported) continue;
        if (count.status != ChildCount::Status::ok || count.count > budget) return nullptr;
        if (count.count <= 0) continue;
        auto children = e->children(count.count);
        if (!children) return nullptr;
        for (auto& child : *children) stack.push_back(std::move(child));
    }
    return result;
}

FocusedInputDetector::Snapshot FocusedInputDetector::snapshot(Tree& tree, std::optional<Point> q, bool caretWanted,
                                                             ManualAccessibilityRequests& requests) {
    if (!tree.trusted()) return notEditable();
    ElementRef system = tree.systemWide();
    if (system) system->setMessagingTimeout(messagingTimeout);
    ElementRef app = tree.focusedApplication();
    if (!app) app = tree.frontmostApplication();

    if (!q) {
        ElementRef remembered;
        if (app) {
            if (auto s = focusChainSnapshot(app, remembered, caretWanted)) return *s;
        }
        if (auto s = focusChainSnapshot(system, remembered, caretWanted)) return *s;
        return notEditable();
    }

    if (!app) return notEditable();
    const bool waiting = requestManualAccessibility(tree, *app, requests);
    const auto pid = app->processID();
    if (!pid) return notEditable(waiting);
    ElementRef hit = app->elementAtPoint(static_cast<float>(q->x), static_cast<float>(q->y));
    if (!hit || hit->processID() != pid) return notEditable(waiting);

    ElementRef remembered;
    ElementRef focus = focusChainElement(app, remembered);
    if (!focus) focus = focusChainElement(system, remembered);

    ElementRef e = hit;
    for (int walked = 1;; ++walked) {
        if (e->processID() != pid) return notEditable(waiting);
        const auto role = e->role();
        if (isNonText(role)) return notEditable(waiting);
        if (same(e, focus) || e->focused() == true) {
            auto state = textInputState(*e, q, caretWanted);
            if (state.editable) return state;
        }
        if (role == Role::window || role == Role::webArea || walked >= parentWalkLimit) break;
        e->setMessagingTimeout(messagingTimeout);
        ElementRef parent = e->parent();
        if (!parent) return notEditable(waiting);
        e = std::move(parent);
    }

    if (!focus || focus->processID() != pid) return notEditable(waiting);
    app->setMessagingTimeout(messagingTimeout);
    hit->setMessagingTimeout(messagingTimeout);
    focus->setMessagingTimeout(messagingTimeout);
    ElementRef appWindow = app->focusedWindow();
    ElementRef hitWindow = hit->window();
    ElementRef focusWindow = focus->window();
    if (!same(appWindow, hitWindow) || !same(hitWindow, focusWindow)) return notEditable(waiting);
    const auto focusRole = focus->role();
    const auto focusFrame = frame(*focus);
    if (!focusRole || !focusFrame || !contains(*focusFrame, *q)) return notEditable(waiting);

    if (auto state = textInputState(*focus, q, caretWanted); state.editable) return state;
    if (isSearchRootRole(*focusRole)) {
        if (ElementRef found = findEditableDescendant(focus, uptime() + searchTime, *q))
            return textInputState(*found, q, caretWanted);
    }
    return notEditable(waiting);
}

FocusedInputDetector::Snapshot FocusedInputDetector::snapshot(std::optional<Point> point, bool caretWanted) {
    auto tree = Platform::Accessibility::openDesktopTree();
    return snapshot(*tree, point, caretWanted, ManualAccessibilityRequests::shared());
}

FocusedInputDetector::Snapshot FocusedInputDetector::hostSnapshot(double x, double y, bool refresh, bool wantsRegion) {
    return snapshot(refresh ? std::nullopt : std::optional<Point>(Point{x, y}), wantsRegion);
}

} // namespace Kaldrevian
