#pragma once
// Texts of the views, Qt-free: localized patterns with values put in, and
// names a remote device chose.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace Kaldrevian::Interface {

// The localized pattern with each "%@" replaced, in order, by the next value.
// Values go in as they are: a "%@" inside a value is never read as a placeholder.
std::string formatLocalized(std::string_view pattern, std::initializer_list<std::string> values);

// A name the remote side chose, made safe to show: control, format (the
// bidirectional overrides and isolates among them) and line-separator
// characters removed, invalid UTF-8 dropped, at most 64 characters.
std::string untrustedName(std::string_view text);

// The approval sheet's requester: the pending connection's name made safe, or "상대 기기" without one.
std::string requesterName(const std::optional<std::string>& pendingName);

} // namespace Kaldrevian::Interface
