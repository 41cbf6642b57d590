/*
 * Builds a version report from the bundle strings, the system figures and the signed-in account,
 * then posts it until the service echoes the same version and build. update compares a
 * seven-string scope with the one in memory, then with the one in the defaults, and spawns run
 * only when both differ. run holds the account weakly, checks the identity before a request and
 * after its reply, and stores the scope once acknowledged, so a later launch stays quiet.
 */
#include "Kaldrevian/Capture/MacInstalledVersionReporter.h"

#include "Kaldrevian/Account/CloudAccount.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/Settings.h"

#include <algorithm>
#include <cctype>
#include <sys/utsname.h>

namespace Kaldrevian {

using Platform::Task;

namespace {

// Well-formed UTF-8 kept; every malformed sequence becomes U+FFFD.
std::string replacingInvalidUTF8(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
        // stray continuation byte or 0xF8 and above gives 0, which counts as malformed.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = length > 0 && i + length <= s.size();
        for (size_t k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && length > 1) {
            // The mask keeps the lead byte's payload bits. For C3 A9 it is 0x1F, leaving 3, and 3
            // << 6 | 0x29 gives U+00E9.
            std::uint32_t cp = c & (0xFF >> (length + 1));
            for (size_t k = 1; k < length; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            // Refuses overlong forms, surrogates and values past the Unicode range. C0 80 decodes
            // to 0, below the two-byte minimum of 0x80.
            ok = cp >= least[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(s.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right after a broken lead byte
            // survives. A cut-off E2 82 at the end therefore yields two replacement characters.
            ++i;
        }
    }
    return out;
}

// The leading decimal components ("12.5", "6.1.0-18-amd64" → 6, 1, 0).
std::vector<unsigned long> components(std::string_view text) {
    std::vector<unsigned long> out;
    size_t i = 0;
    while (out.size() < 3 && i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        size_t j = i;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        // Nine digits at most fit even a 32-bit unsigned long, so stoul cannot overflow. A longer
        // run ends the parse and keeps the components already read.
        if (j - i > 9) break;
        out.push_back(std::stoul(std::string(text.substr(i, j - i))));
        if (j >= text.size() || text[j] != '.') break;
        i = j + 1;
    }
    return out;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::optional<std::string> readText(const char* file, size_t limit) {
    try {
        auto bytes = Platform::Files::readFile(file, limit);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    } catch (const Platform::Files::FileError&) {
        return std::nullopt;
    }
}

// A freed account, a signed-out one, or another user or device all count as a changed identity.
bool identityHolds(const std::weak_ptr<CloudAccount>& weak, const CloudCredential& captured) {
    auto account = weak.lock();
    if (!account) return false;
    const auto& first = account->credential.get();
    if (!first || first->userId != captured.userId) return false;
    const auto& second = account->credential.get();
    return second && second->deviceId == captured.deviceId;
}

// Order is kept, because update compares this array as a whole with the stored one.
Platform::Json::Value stringList(const std::vector<std::string>& strings) {
    Platform::Json::Value v = Platform::Json::Value::array();
    for (const auto& s : strings) v.push(s);
    return v;
}

using Services = MacInstalledVersionReporter::Services;

// Everything is taken by value or shared ownership because the coroutine outlives the update call
// that starts it, and may outlive the reporter too.
Task<void> run(std::weak_ptr<CloudAccount> weakAccount, CloudCredential credential, Platform::Json::Value body,
               std::string version, std::string build, std::vector<std::string> scope, std::string defaultsKey,
               std::shared_ptr<const Services> services) {
    Platform::UserDefaults& defaults = services->defaults ? *services->defaults : Platform::UserDefaults::standard();
    double delay = MacInstalledVersionReporter::firstDelay;
    for (;;) {
        if (co_await Platform::isCancelled()) co_return;
        {
            auto account = weakAccount.lock();
            if (!account || !identityHolds(weakAccount, credential) || account->requiresReauthentication.get()) co_return;
        }
        std::optional<MacInstalledVersionReporter::Ack> reply;
        bool answered = false;
        try {
            // This strong reference lasts through the request and ends with the try block, so the
            // long wait below does not keep the account alive.
            auto account = weakAccount.lock();
            if (!account) co_return;
            reply = co_await account->requestDecoded<std::optional<MacInstalledVersionReporter::Ack>>(
                MacInstalledVersionReporter::path, "POST", body);
            answered = true;
        } catch (const std::exception&) {
            // Reported again after the back-off.
            answered = false;
        }
        // The identity is checked again because the account may have changed while the request was
        // in flight; storing the scope then would record it for the wrong sign-in. On a mismatch
        // the loop waits and ends at its next check.
        if (answered && reply && reply->version == version && reply->build == build &&
            !co_await Platform::isCancelled() && identityHolds(weakAccount, credential)) {
            defaults.set(defaultsKey, stringList(scope));
            co_return;
        }
        try {
            co_await services->sleep(Platform::seconds(delay));
        } catch (const Platform::CancellationError&) {
            co_return;
        }
        // Waits run 60, 120, 240, 480, 960, 1920 and then 3600 seconds, where doubling would give
        // 3840.
        delay = std::min(2 * delay, MacInstalledVersionReporter::maximumDelay);
    }
}

} // namespace

std::optional<std::string> MacInstalledVersionReporter::modelFrom(const std::optional<std::string>& raw) {
    // The size counts the terminating zero, as the system's own reading does.
    if (!raw || raw->size() + 1 < 2 || raw->size() + 1 > 64) return std::nullopt;
    std::string_view text(*raw);
    // The length was checked on the uncut bytes, so an overlong value is refused even if a zero
    // byte comes early.
    text = text.substr(0, text.find('\0'));
    return replacingInvalidUTF8(text);
}

std::optional<std::string> MacInstalledVersionReporter::systemModelBytes() {
    auto text = readText("/sys/class/dmi/id/product_name", 4096);
    if (!text) return std::nullopt;
    // One line end is removed. An empty file stays an empty string here, and modelFrom turns that
    // into none.
    if (!text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

std::string MacInstalledVersionReporter::osVersionFrom(const std::optional<std::string>& osRelease,
                                                       const std::optional<std::string>& debianVersion,
                                                       const std::string& kernelRelease) {
    std::vector<unsigned long> parts;
    if (osRelease) {
        std::string_view rest(*osRelease);
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            std::string line = trimmed(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.rfind("VERSION_ID=", 0) != 0) continue;
            std::string value = line.substr(11);
            // The size check keeps a lone quote from matching itself as both opening and closing
            // quote.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            // A later VERSION_ID line replaces the result of an earlier one.
            parts = components(value);
        }
    }
    if (debianVersion) {
        // "12.5" carries the point release; "trixie/sid" carries none.
        auto debian = components(trimmed(*debianVersion));
        // Debian's file wins only when os-release gave nothing or the major numbers agree: 12 with
        // 12.5 becomes 12.5, while 12 with 11.9 stays 12.
        if (!debian.empty() && (parts.empty() || debian.front() == parts.front())) parts = debian;
    }
    if (parts.empty()) parts = components(kernelRelease);
    // Pads to three parts, so 12.5 prints as 12.5.0 and no parts at all as 0.0.0.
    parts.resize(3, 0);
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string MacInstalledVersionReporter::systemOSVersion() {
    struct utsname u{};
    // If uname fails, the empty release adds no components.
    std::string kernel = ::uname(&u) == 0 ? std::string(u.release) : std::string();
    return osVersionFrom(readText("/etc/os-release", 65'536), readText("/etc/debian_version", 4096), kernel);
}

MacInstalledVersionReporter::MacInstalledVersionReporter() : MacInstalledVersionReporter(Services{}) {}

MacInstalledVersionReporter::MacInstalledVersionReporter(Services services) {
    // Empty functions are filled in once, so update and run can call them unchecked. The two
    // pointers may stay null and are resolved at each use.
    if (!services.osVersion) services.osVersion = systemOSVersion;
    if (!services.modelBytes) services.modelBytes = systemModelBytes;
    if (!services.sleep) services.sleep = Platform::sleepOnContinuousClock;
    services_ = std::make_shared<const Services>(std::move(services));
}

MacInstalledVersionReporter::~MacInstalledVersionReporter() { worker.cancel(); }

void MacInstalledVersionReporter::update(const std::shared_ptr<CloudAccount>& account) {
    Platform::UserDefaults& defaults = services_->defaults ? *services_->defaults : Platform::UserDefaults::standard();
    const Platform::InfoPlist& info = services_->infoPlist ? *services_->infoPlist : Platform::InfoPlist::main();
    const auto version = info.string("CFBundleShortVersionString");
    const auto build = info.string("CFBundleVersion");
    const CloudCredential* credential = account && account->credential.get() ? &*account->credential.get() : nullptr;
    if (!account || !account->baseURL || !credential || account->requiresReauthentication.get() || !version || !build) {
        worker.cancel();
        worker = {};
        // The stored scope is removed only if this object had set one. An update without an
        // account right after launch therefore keeps the acknowledgement from the previous run.
        if (scope) defaults.remove(defaultsKey);
        scope.reset();
        return;
    }
    const std::string os = services_->osVersion();
    const auto model = modelFrom(services_->modelBytes());
    Platform::Json::Value body = Platform::Json::Value::object();
    body.set("version", *version);
    body.set("build", *build);
    body.set("os", os);
    if (model) body.set("model", *model);
    std::vector<std::string> next{account->baseURL->absoluteString(), credential->userId, credential->deviceId,
                                  *version, *build, os, model.value_or("")};
    // An unchanged scope leaves a running worker alone, so repeated updates do not restart its
    // back-off.
    if (scope == next) return;
    scope = next;
    // The old worker is cancelled before the stored scope is checked, since it would otherwise go
    // on posting the previous figures even when no new report is due.
    worker.cancel();
    worker = {};
    if (defaults.value(defaultsKey) == stringList(next)) return;
    worker = Platform::spawn(
        run(account, *credential, std::move(body), *version, *build, std::move(next), defaultsKey, services_));
}

} // namespace Kaldrevian
