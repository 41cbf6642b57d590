#include "WindowsRemoteClient/Signalling/SignalTexts.h"

#include "WindowsRemoteClient/Signalling/AccountErrors.h"

#include "Platform/Core/UnicodeText.h"

namespace WindowsRemoteClient::SignalTexts {

std::string encodeForQueue(const SignalMessage& message, std::size_t pending) {
    auto text = encodeText(message);
    if (text.size() > maximumMessageBytes || pending >= maximumPending || !Platform::UnicodeText::isValidUTF8(text))
        throw WindowsAccountError::invalidResponse();
    return text;
}

std::optional<std::string> relayError(const std::string& text) {
    Json v;
    try {
        v = parseJson(text);
    } catch (const DecodingError&) {
        return std::nullopt; // not JSON: the message decoder says what is wrong
    }
    if (!v.isObject() || v.asObject().empty()) return std::nullopt;
    for (const auto& [k, value] : v.asObject())
        if (!value.isString()) return std::nullopt;
    const auto* e = v.find("error");
    if (!e) return std::nullopt;
    return e->asString();
}

} // namespace WindowsRemoteClient::SignalTexts
