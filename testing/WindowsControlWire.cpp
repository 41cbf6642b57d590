#include "testing/WindowsControlWire.h"

#include "Platform/Core/Json.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace Testing::PCWire {

namespace Json = Platform::Json;

const std::array<std::string_view, 47>& controlKeys() {
    static const std::array<std::string_view, 47> keys{
        "s1ReportEntry", "s1ReportAck", "windowsComparison", "windowsComparisonResult", "windowsComparisonInterrupted",
        "inputClockProbe", "inputClockSample", "windowsAutomaticQuality", "windowsAutomaticFeedback", "windowsS2Control",
        "inputSourceStatus", "viewerActivity", "gamepadStatus", "screenSharing", "screenSharingChanged", "curtain",
        "curtainStatus", "windowsAudioOutputStatus", "fileStatus", "fileHeartbeat", "hostPointer", "sessionStatus",
        "retryCapture", "ready", "lockState", "unlock", "liveLockInput", "changingDisplay", "selectDisplay", "displayFit",
        "displayFitResult", "windowsDisplayConfiguration", "windowsConfigurationResult", "windowsConfigure",
        "windowsPermissions", "windowsClipboardResult", "sessionSignal", "input", "clipboardRequest", "clipboardText",
        "quality", "qualitySettings", "focusedTextInput", "focusedTextRegion", "videoTiming", "endSession", "sessionEnded"};
    return keys;
}

namespace {

Json::Value parsed(std::string_view text, const char* what) {
    try {
        return Json::parse(text);
    } catch (const std::exception&) {
        throw WireError(std::string(what) + ": not JSON");
    }
}

bool isKey(std::string_view name) {
    const auto& keys = controlKeys();
    return std::find(keys.begin(), keys.end(), name) != keys.end();
}

UUID requiredUUID(const Json::Value& o, std::string_view key) {
    const auto* v = o.find(key);
    if (!v || !v->isString()) throw WireError(std::string(key) + ": missing or not text");
    auto u = UUID::parse(v->asString());
    if (!u) throw WireError(std::string(key) + ": not a UUID");
    return *u;
}

bool requiredBool(const Json::Value& o, std::string_view key) {
    const auto* v = o.find(key);
    if (!v || !v->isBool()) throw WireError(std::string(key) + ": missing or not a Boolean");
    return v->asBool();
}

std::optional<std::string> optionalText(const Json::Value& o, std::string_view key) {
    const auto* v = o.find(key);
    if (!v || v->isNull()) return std::nullopt;
    if (!v->isString()) throw WireError(std::string(key) + ": not text");
    return v->asString();
}

Json::Value objectOf(std::string_view text, const char* what) {
    auto o = parsed(text, what);
    if (!o.isObject()) throw WireError(std::string(what) + ": not an object");
    return o;
}

std::string upper(const UUID& u) {
    auto s = u.uuidString();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

} // namespace

Control Control::decode(std::string_view text) {
    const auto o = parsed(text, "control message");
    if (!o.isObject()) throw WireError("control message: not an object");
    // Names that are not case keys are ignored; a name given twice is one name.
    std::vector<std::string> names;
    for (const auto& [name, value] : o.asObject())
        if (isKey(name) && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    if (names.size() != 1) throw WireError("Invalid number of keys found, expected one.");
    const auto& key = names.front();
    const auto* found = o.find(key);
    if (!found->isObject()) throw WireError(key + ": not an object");
    return Control{key, Json::write(*found)};
}

std::string Control::withValue(std::string_view key, std::string_view valueJSON) {
    return "{\"" + std::string(key) + "\":{\"_0\":" + std::string(valueJSON) + "}}";
}

std::string Control::value() const {
    const auto o = parsed(inner, "control value");
    const auto* v = o.find("_0");
    if (!v || v->isNull()) throw WireError(key + ": _0 missing");
    return Json::write(*v);
}

std::string uuidJSON(const UUID& u) { return "\"" + upper(u) + "\""; }

UUID readUUIDValue(std::string_view json) {
    const auto v = parsed(json, "UUID");
    auto u = v.isString() ? UUID::parse(v.asString()) : std::nullopt;
    if (!u) throw WireError("not a UUID");
    return *u;
}

ClockProbe ClockProbe::read(std::string_view objectJSON) {
    const auto o = parsed(objectJSON, "inputClockProbe");
    if (!o.isObject()) throw WireError("inputClockProbe: not an object");
    return ClockProbe{requiredUUID(o, "sessionID"), requiredUUID(o, "epoch"), requiredUUID(o, "requestID")};
}

std::string ClockSample::encode() const {
    auto o = Json::Value::object();
    o.set("sessionID", upper(sessionID));
    o.set("epoch", upper(epoch));
    o.set("requestID", upper(requestID));
    o.set("hostReceivedMS", hostReceivedMS);
    o.set("hostSentMS", hostSentMS);
    if (hostReceivedMonotonicUS) o.set("hostReceivedMonotonicUS", *hostReceivedMonotonicUS);
    if (hostSentMonotonicUS) o.set("hostSentMonotonicUS", *hostSentMonotonicUS);
    return Json::write(o);
}

std::string sessionEnded(const UUID& sessionID) { return Control::withValue("sessionEnded", uuidJSON(sessionID)); }

std::string lockState(bool locked) { return Control::withValue("lockState", locked ? "true" : "false"); }

std::string clipboardText(const UUID& exchange, std::string_view text) {
    auto inner = Json::Value::object();
    inner.set("_0", upper(exchange));
    inner.set("_1", std::string(text));
    return "{\"clipboardText\":" + Json::write(inner) + "}";
}

std::string clockSample(const ClockSample& s) { return Control::withValue("inputClockSample", s.encode()); }

CurtainRequest CurtainRequest::read(std::string_view objectJSON) {
    const auto o = objectOf(objectJSON, "curtain");
    return CurtainRequest{requiredUUID(o, "sessionID"), requiredBool(o, "enabled")};
}

ScreenSharing ScreenSharing::read(std::string_view objectJSON) {
    const auto o = objectOf(objectJSON, "screenSharing");
    return ScreenSharing{requiredUUID(o, "sessionID"), requiredUUID(o, "requestID"), requiredBool(o, "enabled"),
                         optionalText(o, "windowsResult")};
}

std::string ScreenSharing::encode() const {
    auto o = Json::Value::object();
    o.set("sessionID", upper(sessionID));
    o.set("requestID", upper(requestID));
    o.set("enabled", enabled);
    if (windowsResult) o.set("windowsResult", *windowsResult);
    return Json::write(o);
}

std::string HostPointer::encode() const {
    auto o = Json::Value::object();
    o.set("sessionID", upper(sessionID));
    o.set("epoch", upper(epoch));
    o.set("sequence", sequence);
    if (point) {
        auto xy = Json::Value::object();
        xy.set("x", point->first);
        xy.set("y", point->second);
        o.set("point", std::move(xy));
    }
    if (embeddedCursor) o.set("embeddedCursor", *embeddedCursor);
    return Json::write(o);
}

std::string curtainStatus(const UUID& sessionID, bool active, const std::optional<std::string>& notice) {
    auto o = Json::Value::object();
    o.set("sessionID", upper(sessionID));
    o.set("active", active);
    if (notice) o.set("notice", *notice);
    return Control::withValue("curtainStatus", Json::write(o));
}

std::string screenSharingChanged(const ScreenSharing& answer) { return Control::withValue("screenSharingChanged", answer.encode()); }

std::string hostPointer(const HostPointer& p) { return Control::withValue("hostPointer", p.encode()); }

} // namespace Testing::PCWire
