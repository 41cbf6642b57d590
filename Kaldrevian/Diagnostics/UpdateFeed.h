#pragma once
// The update feed: XML with one <item> holding version, shortVersion, url,
// length and signature, signed whole with Ed25519 (the signature is served
// beside the feed as <feed>.sig, Base64 of 64 bytes).
#include "Kaldrevian/Diagnostics/UpdateFramework.h"
#include "Platform/Core/ByteTypes.h"
#include <optional>
#include <string>
#include <string_view>

namespace Kaldrevian::UpdateFeed {

inline constexpr std::size_t maxFeedBytes = 1024 * 1024;
inline constexpr std::uint64_t maxArchiveBytes = 1024ull * 1024 * 1024;

// True when signatureText is Base64 of 64 bytes that verifies over the
// exact feed bytes with the key.
bool verify(Platform::ByteView feed, std::string_view signatureText, Platform::ByteView publicKey);

// The feed's one item; throws UpdateError(feedInvalid) for anything else:
// not well-formed, a document type, no item or more than one, a missing or
// repeated field, an item without a signature (or one that is not Base64 of
// 64 bytes), a length that is not a decimal number of bytes up to the
// limit, or a version that is not dotted numbers.
UpdateItem parse(std::string_view document);

// Dotted numbers compared part by part, missing parts as 0: <0, 0, >0; none
// when either is not dotted numbers.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

} // namespace Kaldrevian::UpdateFeed
