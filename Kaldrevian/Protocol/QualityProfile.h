#pragma once
#include "Kaldrevian/Protocol/QualitySettings.h"
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace Kaldrevian {

// A named quality the viewer asks a host for; on the wire as its raw text.
enum class QualityProfile {
    s2,
    automatic, // raw "auto" (a C++ keyword otherwise)
    economy,
    text,
    smooth,
    custom,
    lowLatency,
    experimentalLatency,
    experimentalPerformance,
    balancedLatency,
    zorvikStream,
    zorvikStreamTCP,
    zorvikStreamWebRTC,
    displayPacing,
    pacedBacklog,
    directUDP,
    realtimeHEVC,
};
constexpr auto wireRawValues(QualityProfile) {
    using P = QualityProfile;
    return std::array<std::pair<P, std::string_view>, 17>{{
        {P::s2, "s2"},
        {P::automatic, "auto"},
        {P::economy, "economy"},
        {P::text, "text"},
        {P::smooth, "smooth"},
        {P::custom, "custom"},
        {P::lowLatency, "lowLatency"},
        {P::experimentalLatency, "experimentalLatency"},
        {P::experimentalPerformance, "experimentalPerformance"},
        {P::balancedLatency, "balancedLatency"},
        {P::zorvikStream, "sill"},
        {P::zorvikStreamTCP, "sillTCP"},
        {P::zorvikStreamWebRTC, "sillWebRTC"},
        {P::displayPacing, "displayPacing"},
        {P::pacedBacklog, "pacedBacklog"},
        {P::directUDP, "voidLink"},
        {P::realtimeHEVC, "testS"},
    }};
}

namespace QualityProfiles {
// Exact, case-sensitive match against the raw values.
std::optional<QualityProfile> fromRawValue(std::string_view raw);
std::string_view rawValue(QualityProfile p);
QualityProfile canonical(QualityProfile p);
std::optional<ZorvikStreamTransport> streamTransport(QualityProfile p);
ZorvikStreamStutterTest stutterTest(QualityProfile p);
// The two profiles a viewer may store: s2 and pacedBacklog.
QualityProfile selectable(QualityProfile p);
bool isExperimentalLatency(QualityProfile p);
// The screen mode's one-line description (a localisation key): s2's text for every profile but pacedBacklog.
std::string_view summaryText(QualityProfile p);
// The enumeration's case list as the system lists it (the selectable ones).
inline constexpr std::array<QualityProfile, 2> allCases{QualityProfile::s2, QualityProfile::pacedBacklog};
} // namespace QualityProfiles

} // namespace Kaldrevian
