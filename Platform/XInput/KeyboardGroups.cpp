#include "Platform/XInput/KeyboardGroups.h"
#include "Platform/X11/XConnection.h"
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace Platform::XInput {

namespace {

constexpr const char* kRulesDescription = "/usr/share/X11/xkb/rules/evdev.xml";
constexpr size_t kMaxRulesDescription = 16 * 1024 * 1024;

// The languages of every layout and variant in a rules description.
struct LanguageTable {
    struct Layout {
        std::vector<std::string> languages;
        std::map<std::string, std::vector<std::string>> variants; // only those with a list of their own
    };
    std::map<std::string, Layout> layouts;
};

// A small walk over <layout>/<variant> <configItem>s: their <name> and the
// <iso639Id>s of their <languageList>.
struct Walker {
    LanguageTable table;
    std::vector<std::string> path;
    std::string text;
    std::string layout, variant;
    std::vector<std::string> languages;
    bool inVariant = false;

    static std::string readable(const std::string& code) {
        if (code == "kor") return "ko";
        if (code == "eng") return "en";
        return code;
    }
    bool under(const char* parent) const { return path.size() >= 2 && path[path.size() - 2] == parent; }

    void start(const char* element) {
        path.emplace_back(element);
        text.clear();
        const std::string e = element;
        if (e == "layout") { layout.clear(); languages.clear(); inVariant = false; }
        if (e == "variant") { variant.clear(); languages.clear(); inVariant = true; }
    }
    void end() {
        const std::string e = path.back();
        if (e == "name" && under("configItem") && path.size() >= 3) {
            const std::string& owner = path[path.size() - 3];
            if (owner == "layout") layout = text;
            else if (owner == "variant") variant = text;
        } else if (e == "iso639Id" && under("languageList")) {
            languages.push_back(readable(text));
        } else if (e == "configItem" && under("layout") && !layout.empty()) {
            table.layouts[layout].languages = languages;
        } else if (e == "configItem" && under("variant") && !variant.empty() && !layout.empty() && !languages.empty()) {
            table.layouts[layout].variants[variant] = languages;
        } else if (e == "variant") {
            inVariant = false;
        }
        path.pop_back();
        text.clear();
    }
};

LanguageTable parseRules(std::string_view xml) {
    Walker walker;
    GMarkupParser parser{};
    parser.start_element = [](GMarkupParseContext*, const gchar* element, const gchar**, const gchar**, gpointer data, GError**) {
        static_cast<Walker*>(data)->start(element);
    };
    parser.end_element = [](GMarkupParseContext*, const gchar*, gpointer data, GError**) { static_cast<Walker*>(data)->end(); };
    parser.text = [](GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
        static_cast<Walker*>(data)->text.append(text, length);
    };
    GMarkupParseContext* context = g_markup_parse_context_new(&parser, GMarkupParseFlags(0), &walker, nullptr);
    GError* error = nullptr;
    bool ok = g_markup_parse_context_parse(context, xml.data(), gssize(xml.size()), &error) &&
              g_markup_parse_context_end_parse(context, &error);
    if (error) g_error_free(error);
    g_markup_parse_context_free(context);
    if (!ok) return {};
    return std::move(walker.table);
}

std::vector<std::string> languagesIn(const LanguageTable& table, const std::string& layout, const std::string& variant) {
    auto it = table.layouts.find(layout);
    if (it == table.layouts.end()) return {};
    if (!variant.empty()) {
        auto v = it->second.variants.find(variant);
        if (v != it->second.variants.end()) return v->second;
    }
    return it->second.languages;
}

const LanguageTable& installedTable() {
    static LanguageTable table;
    static std::once_flag once;
    std::call_once(once, [] {
        std::ifstream in(kRulesDescription, std::ios::binary);
        if (!in) return;
        std::ostringstream all;
        all << in.rdbuf();
        std::string text = all.str();
        if (text.size() > kMaxRulesDescription) return;
        table = parseRules(text);
    });
    return table;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

} // namespace

std::vector<std::string> layoutLanguages(std::string_view rulesXML, const std::string& layout, const std::string& variant) {
    return languagesIn(parseRules(rulesXML), layout, variant);
}

std::vector<std::string> installedLayoutLanguages(const std::string& layout, const std::string& variant) {
    return languagesIn(installedTable(), layout, variant);
}

struct KeyboardGroups::Impl {
    std::unique_ptr<X11::Connection> x;
    Display* dpy() const { return x && !x->failed() ? x->get() : nullptr; }

    // The configured layouts and variants, from the rules names the server
    // (or setxkbmap) recorded on the root window.
    std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> rulesNames() {
        Display* d = dpy();
        if (!d) return std::nullopt;
        Atom names = XInternAtom(d, "_XKB_RULES_NAMES", True);
        if (names == None) return std::nullopt;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), names, 0, 4096, False, XA_STRING, &type, &format, &count, &after,
                               &data) != Success ||
            !data || format != 8 || x->failed()) {
            if (data) XFree(data);
            return std::nullopt;
        }
        std::vector<std::string> fields;
        std::string cur;
        for (unsigned long i = 0; i < count; ++i) {
            if (data[i] == 0) {
                fields.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(char(data[i]));
            }
        }
        if (!cur.empty()) fields.push_back(cur);
        XFree(data);
        if (fields.size() < 3 || fields[2].empty()) return std::nullopt;
        auto layouts = split(fields[2], ',');
        auto variants = fields.size() > 3 ? split(fields[3], ',') : std::vector<std::string>{};
        variants.resize(layouts.size());
        return std::pair{layouts, variants};
    }

    bool asciiCapable(XkbDescPtr desc, int group) {
        std::set<KeySym> letters;
        for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
            const int count = XkbKeyNumGroups(desc, kc);
            if (count == 0) continue;
            // A key with fewer groups maps the group into its range as the server does.
            int effective = group;
            if (effective >= count) {
                const unsigned info = XkbKeyGroupInfo(desc, kc);
                switch (XkbOutOfRangeGroupAction(info)) {
                case XkbClampIntoRange: effective = count - 1; break;
                case XkbRedirectIntoRange:
                    effective = XkbOutOfRangeGroupNumber(info);
                    if (effective >= count) effective = 0;
                    break;
                default: effective = group % count; break;
                }
            }
            KeySym sym = XkbKeySymEntry(desc, kc, 0, effective);
            if (sym >= XK_a && sym <= XK_z) letters.insert(sym);
        }
        return letters.size() == 26;
    }
};

std::unique_ptr<KeyboardGroups> KeyboardGroups::open(const std::string& displayName) {
    auto impl = std::make_unique<Impl>();
    impl->x = std::make_unique<X11::Connection>(displayName.empty() ? std::nullopt : std::optional<std::string>(displayName));
    if (!*impl->x) return nullptr;
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(impl->x->get(), &opcode, &event, &error, &major, &minor)) return nullptr;
    return std::unique_ptr<KeyboardGroups>(new KeyboardGroups(std::move(impl)));
}

KeyboardGroups::KeyboardGroups(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeyboardGroups::~KeyboardGroups() = default;

std::optional<std::vector<KeyboardGroup>> KeyboardGroups::groups() {
    auto configured = impl_->rulesNames();
    Display* d = impl_->dpy();
    if (!configured || !d) return std::nullopt;
    XkbDescPtr desc = XkbGetMap(d, XkbKeySymsMask, XkbUseCoreKbd);
    if (!desc) return std::nullopt;
    if (XkbGetNames(d, XkbGroupNamesMask, desc) != Success || !desc->names ||
        XkbGetControls(d, XkbAllControlsMask, desc) != Success || !desc->ctrls) {
        XkbFreeKeyboard(desc, XkbAllComponentsMask, True);
        return std::nullopt;
    }
    const auto& [layouts, variants] = *configured;
    std::vector<KeyboardGroup> out;
    for (size_t i = 0; i < layouts.size() && i < XkbNumKbdGroups; ++i) {
        KeyboardGroup g;
        g.id = "xkb:" + layouts[i] + (variants[i].empty() ? "" : ":" + variants[i]);
        if (Atom name = desc->names->groups[i]) {
            if (char* text = XGetAtomName(d, name)) {
                g.name = text;
                XFree(text);
            }
        }
        g.languages = installedLayoutLanguages(layouts[i], variants[i]);
        g.asciiCapable = impl_->asciiCapable(desc, int(i));
        g.selectable = i < desc->ctrls->num_groups;
        out.push_back(std::move(g));
    }
    XkbFreeKeyboard(desc, XkbAllComponentsMask, True);
    if (impl_->x->failed()) return std::nullopt;
    return out;
}

std::optional<int> KeyboardGroups::lockedGroup() {
    Display* d = impl_->dpy();
    if (!d) return std::nullopt;
    XSync(d, False);
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success || impl_->x->failed()) return std::nullopt;
    return int(state.locked_group);
}

bool KeyboardGroups::lockGroup(int index) {
    Display* d = impl_->dpy();
    if (!d || index < 0 || index >= XkbNumKbdGroups) return false;
    const auto errors = impl_->x->errorCount();
    if (!XkbLockGroup(d, XkbUseCoreKbd, unsigned(index))) return false;
    XSync(d, False);
    return !impl_->x->failed() && impl_->x->errorCount() == errors;
}

} // namespace Platform::XInput
