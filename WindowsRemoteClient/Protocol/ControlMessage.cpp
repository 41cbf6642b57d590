/*
 * Builds the table of case keys from the message variant at compile time, in the order of its
 * alternatives.
 */
#include "WindowsRemoteClient/Protocol/ControlMessage.h"

#include <utility>

namespace WindowsRemoteClient {

namespace {
template <std::size_t... I> constexpr std::array<std::string_view, sizeof...(I)> keysOf(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, ControlMessage::Variant>::wireKey...};
}
} // namespace

const std::array<std::string_view, 47>& ControlMessage::caseKeys() {
    // The array's length follows the variant, so adding a case without changing the 47 in the
    // return type fails to compile.
    static constexpr auto keys = keysOf(std::make_index_sequence<std::variant_size_v<Variant>>{});
    return keys;
}

} // namespace WindowsRemoteClient
