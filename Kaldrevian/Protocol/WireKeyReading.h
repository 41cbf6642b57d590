#pragma once
// A reading mode of the coding layer: how object keys are matched against
// the key tables. snakeCase reads a key that contains "_" as its first word
// in lower case followed by the later words capitalised, underscores removed
// ("public_key" → "publicKey"); other keys are matched as written. So
// "authorization_url" never matches "authorizationURL".
#include "Kaldrevian/Protocol/WireCoding.h"

namespace Kaldrevian::Wire {

enum class KeyReading { exact, snakeCase };
std::string keyFromSnakeCase(std::string_view key);
// Every key of every object in the document, converted.
Json convertingSnakeCaseKeys(const Json& v);

template <class T> T decode(ByteView json, KeyReading reading) {
    if (reading == KeyReading::exact) return decode<T>(json);
    Json v;
    try {
        v = Platform::Json::parse(json);
    } catch (const Platform::Json::ParseError& e) {
        throw DecodingError(e.what());
    }
    return decodeValue<T>(convertingSnakeCaseKeys(v));
}

} // namespace Kaldrevian::Wire
