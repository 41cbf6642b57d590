#pragma once
// Sites of the session ends that have no number of their own in the PC's
// protocol. Each end path gets its own, so a support record tells them apart.
// 9001–9099 are the client's; add new ones here, one constant each.

namespace WindowsRemoteClient::FailureSite {

inline constexpr unsigned modifierRelease = 9001;
inline constexpr unsigned modifierPress = 9002;
inline constexpr unsigned key = 9003;
inline constexpr unsigned keyRelease = 9004;
inline constexpr unsigned text = 9005;
inline constexpr unsigned facadeInput = 9006;
// An advanced video answer that cannot belong to the setting sent, and one
// that cannot say whether the encoder rolled back.
inline constexpr unsigned advancedVideoAnswer = 9011;
inline constexpr unsigned advancedVideoRollback = 9012;
inline constexpr unsigned screenSharingSend = 9021;

} // namespace WindowsRemoteClient::FailureSite
