/*
 * Decides which chord goes to the remote computer for a pressed one, which chords switch the input
 * source, and how a profile is checked and stored. Loading and saving both pass through validate,
 * so a stored profile that breaks its rules is replaced by the default and an unsound one is not
 * written. Output looks at the remaps first and at the shortcut translation second. The methods
 * keep no state beyond the profile's own fields.
 */
#include "Kaldrevian/ViewerInput/DesktopInputProfile.h"
#include "Platform/Core/Bytes.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"
#include <algorithm>
#include <set>

namespace Kaldrevian {

namespace {
constexpr std::uint64_t kCommand = 1, kControl = 4;
bool sameChord(const DesktopKeyChord& a, std::uint16_t key, std::uint64_t modifiers) {
    return a.key == key && a.modifiers == modifiers;
}
// Moves Command to Control: 1 gives 4, and 9 gives 12 with Shift kept. When both are held, Control
// is dropped and Command stays, so 5 gives 1. Without Command nothing changes.
std::uint64_t familiarModifiers(std::uint64_t m) {
    if (!(m & kCommand)) return m;
    if (m & kControl) return m & ~kControl;
    return (m & ~kCommand) | kControl;
}
} // namespace

bool DesktopKeyChord::isAssignable() const {
    static constexpr std::uint16_t modifierKeys[] = {54, 55, 56, 58, 59, 60, 61, 62, 63};
    if (modifiers >= 16 || key >= 128) return false;
    return std::find(std::begin(modifierKeys), std::end(modifierKeys), key) == std::end(modifierKeys);
}

// The JSON quoting keeps the two parts apart, so "a" with "bc" and "ab" with "c" get different
// keys. A change to the bytes hashed here would leave profiles saved earlier out of reach.
std::string DesktopInputProfile::storageKey(const std::string& owner, const std::string& hostIdentifier) {
    // The platform encoder this key was first made with writes "/" as "\/";
    // the project's writer does not by default, so the key asks for it.
    Platform::Json::Value pair = Platform::Json::Value::array();
    pair.push(owner);
    pair.push(hostIdentifier);
    std::string text;
    try {
        text = Platform::Json::write(pair, Platform::Json::WriteOptions{false, true});
    } catch (const std::exception&) {
        text.clear(); // the digest of the empty input
    }
    const auto digest = Platform::Crypto::sha256(Platform::toBytes(text));
    return "desktop.input.v1." + Platform::hexString(ByteView(digest.data(), digest.size()));
}

DesktopInputProfile DesktopInputProfile::load(const std::string& key, const Platform::UserDefaults& defaults) {
    auto data = defaults.data(key);
    // The size is tested before decoding, so an oversized value is never parsed.
    if (!data || data->size() > maxStoredBytes) return {};
    try {
        auto profile = decode(*data);
        // validate returns the problem, so a value here means the profile is unsound.
        if (profile.validate()) return {};
        return profile;
    } catch (const std::exception&) {
        return {};
    }
}

void DesktopInputProfile::save(const DesktopInputProfile& profile, const std::string& key, Platform::UserDefaults& defaults) {
    if (profile.validate()) return;
    Bytes json;
    try {
        json = profile.encode();
    } catch (const std::exception&) {
        return;
    }
    defaults.setData(key, json);
}

std::optional<std::string> DesktopInputProfile::validate() const {
    // 1.
    const DesktopKeyChord locals[] = {release, fullscreen, inputSource};
    // release is not compared with emergencyRelease, because the default release is that very
    // chord; the other two locals may not use it.
    const bool localsSound = std::all_of(std::begin(locals), std::end(locals), [](const auto& c) { return c.isAssignable(); }) &&
                             !(release == fullscreen) && !(release == inputSource) && !(fullscreen == inputSource) &&
                             !(fullscreen == emergencyRelease) && !(inputSource == emergencyRelease);
    if (!localsSound) return Platform::localized("로컬 단축키가 겹치거나 사용할 수 없는 키예요.");
    // 2.
    std::set<std::pair<std::uint16_t, std::uint64_t>> sources;
    std::set<std::string> ids;
    bool remapsSound = remaps.size() <= maxRemaps;
    for (const auto& r : remaps) {
        // Once one remap fails, the loop stops, so a later sound one cannot turn the result back
        // to true.
        if (!remapsSound) break;
        // insert reports false for a value already present, which catches repeated sources and
        // repeated ids. Two remaps may share a destination.
        remapsSound = r.source.isAssignable() && r.destination.isAssignable() &&
                      sources.insert({r.source.key, r.source.modifiers}).second && ids.insert(r.id.uuidString()).second;
    }
    // The same message answers for too many remaps and for a chord that cannot be assigned.
    if (!remapsSound) return Platform::localized("같은 입력 키를 중복 지정할 수 없어요.");
    // 3.
    for (const auto& r : remaps)
        if (r.source == release || r.source == fullscreen || r.source == inputSource || r.source == emergencyRelease)
            return Platform::localized("입력 해제·전체 화면·한/영 단축키와 겹쳐요.");
    return std::nullopt;
}

// The first matching remap settles the result for either kind of host; its destination is neither
// translated nor looked up again.
std::pair<std::uint16_t, std::uint64_t> DesktopInputProfile::outputChord(std::uint16_t key, std::uint64_t m, bool windowsPC) const {
    for (const auto& r : remaps)
        if (sameChord(r.source, key, m)) return {r.destination.key, r.destination.modifiers};
    if (windowsPC && shortcuts == Shortcuts::familiar) {
        // Both special cases need the exact modifiers. Command+Shift+Q is 12 with 9, so it falls
        // through and becomes 12 with 12.
        if (key == 12 && m == 1) return {118, 2}; // Command+Q: Alt+F4
        if (key == 6 && m == 9) return {16, 4};   // Command+Shift+Z: Control+Y
        return {key, familiarModifiers(m)};
    }
    return {key, m};
}

// Sees modifiers without a key, so remaps and the two special chords play no part.
std::uint64_t DesktopInputProfile::outputModifiers(std::uint64_t m, bool windowsPC) const {
    return windowsPC && shortcuts == Shortcuts::familiar ? familiarModifiers(m) : m;
}

bool DesktopInputProfile::matchesInputSourceChord(std::uint16_t key, std::uint64_t m) const {
    if (sameChord(inputSource, key, m)) return true;
    auto remapped = [&](std::uint16_t k, std::uint64_t mods) {
        return std::any_of(remaps.begin(), remaps.end(), [&](const auto& r) { return sameChord(r.source, k, mods); });
    };
    // Caps Lock counts only while the input-source chord is still Control+Option+Space. An unset
    // automaticInputSource passes here through value_or(true).
    if (textInput == TextInput::remote && sameChord(inputSource, 49, 6) && automaticInputSource.value_or(true) &&
        key == 57 && m == 0 && !remapped(57, 0))
        return true;
    // Here an unset automaticInputSource does not pass, since an empty optional is not equal to
    // true. Control+Space must also be free of the release and full-screen chords and of any
    // remap.
    if (key == 49 && m == kControl && automaticInputSource == true && !sameChord(release, 49, 4) &&
        !sameChord(fullscreen, 49, 4) && !remapped(49, 4))
        return true;
    return false;
}

} // namespace Kaldrevian
