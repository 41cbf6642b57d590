#pragma once
// The scripted Windows PC's own framing of its video stream on the data
// channels, written from the stream's wire contract and sharing no code with
// the client: the 14-byte-header messages, the parameter-set payload, the
// epoch every message opens with, the paced slices, the realtime pieces and
// probe, and the S2 fragments with their parity. A framing mistake of the
// client is then not the double's too.
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/UUID.h"

#include <cstdint>
#include <vector>

namespace Testing::PCStream {

using Platform::Bytes;
using Platform::ByteView;

inline constexpr std::size_t kEpochBytes = 36;
inline constexpr std::size_t kPacedSlice = 16'348;   // after the epoch: 16,384 bytes a message
inline constexpr std::size_t kRealtimePiece = 1'100; // unit bytes a realtime message carries
inline constexpr std::size_t kRealtimeMessage = 1'156;
inline constexpr std::size_t kS2Piece = 1'024;
inline constexpr std::size_t kS2Group = 8; // pieces a parity fragment covers

// The 36 bytes of the offer id's lower-case text.
Bytes epoch(const Platform::UUID& offerID);

// One message: kind, the send time as an IEEE-754 double, the key flag and
// the body's length, big-endian, then the body.
Bytes message(std::uint8_t kind, double timestamp, bool key, ByteView body);
// The kind 0 body: header length 4, the set count, each set after its 2-byte length.
Bytes parameterSets(const std::vector<Bytes>& sets);
// A key frame as [parameter sets, video], any other as [video]; `unit` is
// the access unit with 4-byte NAL lengths.
Bytes frame(const std::vector<Bytes>& sets, ByteView unit, bool key, double timestamp);

// The paced path: the stream cut into slices, each after the epoch.
std::vector<Bytes> pacedMessages(ByteView epoch, ByteView stream);
// The realtime path: one unit's pieces ("RV", version 1, key, sequence, size, offset).
std::vector<Bytes> realtimePieces(ByteView epoch, ByteView unit, bool key, std::uint64_t sequence);
Bytes realtimeProbe(ByteView epoch);
// The S2 path: one frame's fragments after the epoch, each group of up to 8
// pieces followed by its parity; `end` is the stream position just after the frame.
std::vector<Bytes> s2Messages(ByteView epoch, ByteView frame, std::uint64_t sequence, std::uint64_t end, bool key);

} // namespace Testing::PCStream
