#include "Kaldrevian/Input/MacRemoteInputSourceSelector.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Session/InputMethod.h"
#include "Platform/XInput/KeyboardGroups.h"
#include <algorithm>
#include <cctype>

namespace Kaldrevian {

namespace {
// Lower-cased and cut at the first "-": "ko-KR" reads as "ko".
std::string primaryLanguage(const std::string& language) {
    std::string out = language.substr(0, language.find('-'));
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}
} // namespace

bool MacRemoteInputSourceSelector::isKorean(const std::vector<std::string>& languages) {
    return std::any_of(languages.begin(), languages.end(), [](const std::string& l) { return primaryLanguage(l) == "ko"; });
}

std::string MacRemoteInputSourceSelector::language(const std::vector<std::string>& languages) {
    if (isKorean(languages)) return "ko";
    if (std::any_of(languages.begin(), languages.end(), [](const std::string& l) { return primaryLanguage(l) == "en"; }))
        return "en";
    return "other";
}

std::optional<MacRemoteInputSourceDescriptor> MacRemoteInputSourceDescriptor::make(const InputSourceProperties& s) {
    if (!s.id) return std::nullopt;
    MacRemoteInputSourceDescriptor d;
    d.id = *s.id;
    d.enabled = s.enabled.value_or(false);
    d.selectable = s.selectable.value_or(false);
    d.keyboard = s.keyboard;
    d.korean = MacRemoteInputSourceSelector::isKorean(s.languages);
    d.asciiCapable = s.asciiCapable.value_or(false);
    return d;
}

MacRemoteInputSourceSelector::MacRemoteInputSourceSelector() : MacRemoteInputSourceSelector(desktopSystem()) {}
MacRemoteInputSourceSelector::MacRemoteInputSourceSelector(System system) : system_(std::move(system)) {}

std::variant<std::string, MacRemoteInputSourceSelector::Failure> MacRemoteInputSourceSelector::chooseTarget(
    const std::vector<MacRemoteInputSourceDescriptor>& descriptors, const std::optional<std::string>& currentID,
    const std::optional<std::string>& latinHint, const std::optional<std::string>& koreanHint) {
    std::vector<MacRemoteInputSourceDescriptor> candidates;
    for (const auto& d : descriptors)
        if (d.isCandidate()) candidates.push_back(d);
    if (!currentID) return Failure::noCurrentSource;
    auto current = std::find_if(candidates.begin(), candidates.end(), [&](const auto& d) { return d.id == *currentID; });
    if (current == candidates.end()) return Failure::noCurrentSource;
    std::vector<MacRemoteInputSourceDescriptor> korean, latin;
    for (const auto& d : candidates) {
        if (d.korean) korean.push_back(d);
        else if (d.asciiCapable) latin.push_back(d);
    }
    if (korean.empty()) return Failure::noKorean;
    auto pick = [](const std::vector<MacRemoteInputSourceDescriptor>& list, const std::optional<std::string>& hint) {
        for (const auto& d : list)
            if (hint && d.id == *hint) return d.id;
        return list.front().id;
    };
    if (!current->korean) return pick(korean, koreanHint);
    if (latin.empty()) return Failure::noLatin;
    return pick(latin, latinHint);
}

std::optional<std::string> MacRemoteInputSourceSelector::toggle() {
    auto notice = toggleSource();
    if (notice && system_.note && (*notice == noKoreanNotice || *notice == switchFailedNotice))
        if (const std::string note = system_.note(); !note.empty()) *notice += " " + note;
    return notice;
}

std::optional<std::string> MacRemoteInputSourceSelector::toggleSource() {
    auto listed = system_.listEnabled ? system_.listEnabled() : std::nullopt;
    auto current = system_.current ? system_.current() : std::nullopt;
    if (!listed || !current || !current->id) return std::string(noCurrentNotice);
    std::vector<MacRemoteInputSourceDescriptor> descriptors;
    for (const auto& s : *listed)
        if (auto d = MacRemoteInputSourceDescriptor::make(s)) descriptors.push_back(*d);
    std::optional<std::string> latinHint;
    if (auto ascii = system_.currentASCIICapable ? system_.currentASCIICapable() : std::nullopt) latinHint = ascii->id;
    if (!latinHint) latinHint = lastLatinID;
    auto choice = chooseTarget(descriptors, current->id, latinHint, lastKoreanID);
    if (auto* failure = std::get_if<Failure>(&choice)) {
        switch (*failure) {
        case Failure::noCurrentSource: return std::string(noCurrentNotice);
        case Failure::noKorean: return std::string(noKoreanNotice);
        case Failure::noLatin: return std::string(noLatinNotice);
        }
    }
    const std::string target = std::get<std::string>(choice);
    auto source = std::find_if(listed->begin(), listed->end(), [&](const auto& s) { return s.id == target; });
    if (source == listed->end() || !system_.select || !system_.select(*source)) return std::string(switchFailedNotice);
    auto after = system_.current();
    if (!after || after->id != target) return std::string(switchFailedNotice);
    const std::string previousID = *current->id;
    auto describe = [&](const std::string& id) -> std::optional<MacRemoteInputSourceDescriptor> {
        for (const auto& d : descriptors)
            if (d.id == id) return d;
        return std::nullopt;
    };
    if (auto previous = describe(previousID)) {
        if (previous->korean) lastKoreanID = previousID;
        else if (previous->asciiCapable) lastLatinID = previousID;
    }
    auto next = describe(target);
    if (next && next->korean) lastKoreanID = target;
    else lastLatinID = target;
    return std::nullopt;
}

std::optional<MacRemoteInputSourceSelector::Snapshot> MacRemoteInputSourceSelector::snapshot() {
    auto current = system_.current ? system_.current() : std::nullopt;
    if (!current || !current->id || current->id->size() > 256) return std::nullopt;
    Snapshot s;
    s.id = *current->id;
    s.name = Platform::UnicodeText::prefixCharacters(current->name.value_or(*current->id), 64);
    s.language = language(current->languages);
    return s;
}

// ---- the input method's engines ----

MacRemoteInputSourceSelector::System MacRemoteInputSourceSelector::inputMethodSystem(
    std::shared_ptr<Platform::Session::InputMethod> method) {
    struct State {
        std::shared_ptr<Platform::Session::InputMethod> method;
        std::string lastLatin;
    };
    auto state = std::make_shared<State>();
    state->method = std::move(method);
    state->lastLatin = state->method->latinEngine();
    const std::string korean = state->method->koreanEngine();
    auto properties = [korean](const std::string& engine) {
        InputSourceProperties p;
        p.id = engine;
        p.name = engine == korean ? "한글" : engine;
        p.languages = {engine == korean ? "ko" : "en"};
        p.enabled = p.selectable = true;
        p.asciiCapable = engine != korean;
        p.keyboard = true;
        return p;
    };
    // The engine in use; a Latin one is remembered as the way back from Korean.
    auto current = [state, korean]() -> std::optional<std::string> {
        auto engine = state->method->currentEngine();
        if (engine && *engine != korean) state->lastLatin = *engine;
        return engine;
    };
    System s;
    s.listEnabled = [state, current, properties, korean]() -> std::optional<std::vector<InputSourceProperties>> {
        if (!current()) return std::nullopt;
        return std::vector<InputSourceProperties>{properties(korean), properties(state->lastLatin)};
    };
    s.current = [current, properties]() -> std::optional<InputSourceProperties> {
        auto engine = current();
        if (!engine) return std::nullopt;
        return properties(*engine);
    };
    s.currentASCIICapable = [current, properties, korean]() -> std::optional<InputSourceProperties> {
        auto engine = current();
        if (!engine || *engine == korean) return std::nullopt;
        return properties(*engine);
    };
    s.select = [state](const InputSourceProperties& source) {
        return source.id && state->method->selectEngine(*source.id);
    };
    return s;
}

MacRemoteInputSourceSelector::System MacRemoteInputSourceSelector::desktopSystem(const std::string& displayName) {
    // Looked up at the first use, not when a viewer or host is made.
    struct Chosen {
        std::string displayName;
        std::optional<System> system;
        bool fallback = false;
        System& get() {
            if (!system) {
                Platform::Session::InputMethod::Where where;
                where.displayName = displayName;
                if (auto method = Platform::Session::InputMethod::find(where)) {
                    system = inputMethodSystem(std::move(method));
                } else {
                    system = xkbSystem(displayName);
                    fallback = true;
                }
            }
            return *system;
        }
    };
    auto chosen = std::make_shared<Chosen>();
    chosen->displayName = displayName;
    System s;
    s.listEnabled = [chosen] { return chosen->get().listEnabled(); };
    s.current = [chosen] { return chosen->get().current(); };
    s.currentASCIICapable = [chosen] { return chosen->get().currentASCIICapable(); };
    s.select = [chosen](const InputSourceProperties& source) { return chosen->get().select(source); };
    s.note = [chosen] {
        chosen->get();
        return chosen->fallback ? std::string(noInputMethodNote) : std::string();
    };
    return s;
}

// ---- XKB layout groups ----

MacRemoteInputSourceSelector::System MacRemoteInputSourceSelector::xkbSystem(const std::string& displayName) {
    struct State {
        std::string displayName;
        std::unique_ptr<Platform::XInput::KeyboardGroups> groups;
        // Opened on first use and again after a failure (a server that came back).
        Platform::XInput::KeyboardGroups* get() {
            if (!groups) groups = Platform::XInput::KeyboardGroups::open(displayName);
            return groups.get();
        }
        std::optional<std::vector<Platform::XInput::KeyboardGroup>> list() {
            auto* g = get();
            auto out = g ? g->groups() : std::nullopt;
            if (!out) groups.reset();
            return out;
        }
        std::optional<int> locked() {
            auto* g = get();
            auto out = g ? g->lockedGroup() : std::nullopt;
            if (!out) groups.reset();
            return out;
        }
    };
    auto state = std::make_shared<State>();
    state->displayName = displayName;
    auto properties = [](const Platform::XInput::KeyboardGroup& g) {
        InputSourceProperties p;
        p.id = g.id;
        if (!g.name.empty()) p.name = g.name;
        p.languages = g.languages;
        p.enabled = true;
        p.selectable = g.selectable;
        p.asciiCapable = g.asciiCapable;
        p.keyboard = true;
        return p;
    };
    System s;
    s.listEnabled = [state, properties]() -> std::optional<std::vector<InputSourceProperties>> {
        auto groups = state->list();
        if (!groups) return std::nullopt;
        std::vector<InputSourceProperties> out;
        for (const auto& g : *groups) out.push_back(properties(g));
        return out;
    };
    // A locked group beyond the configured ones is a source without an id.
    auto current = [state, properties]() -> std::optional<std::pair<InputSourceProperties, bool>> {
        auto index = state->locked();
        auto groups = index ? state->list() : std::nullopt;
        if (!groups) return std::nullopt;
        if (*index < 0 || size_t(*index) >= groups->size()) return std::pair{InputSourceProperties{}, false};
        const auto& g = (*groups)[size_t(*index)];
        return std::pair{properties(g), g.asciiCapable && !isKorean(g.languages)};
    };
    s.current = [current]() -> std::optional<InputSourceProperties> {
        auto c = current();
        if (!c) return std::nullopt;
        return c->first;
    };
    // The current group when it is a Latin one: Korean layout groups also type
    // Latin letters, unlike the system's Korean input methods.
    s.currentASCIICapable = [current]() -> std::optional<InputSourceProperties> {
        auto c = current();
        if (!c || !c->second) return std::nullopt;
        return c->first;
    };
    s.select = [state](const InputSourceProperties& source) {
        auto groups = state->list();
        auto* g = state->get();
        if (!groups || !g) return false;
        for (size_t i = 0; i < groups->size(); ++i)
            if ((*groups)[i].id == source.id) return g->lockGroup(int(i));
        return false;
    };
    return s;
}

} // namespace Kaldrevian
