#pragma once
// Whether a PC's answer belongs to the display fit in flight, and the notices
// the viewer shows for it. Pure functions over the records.
#include "Kaldrevian/Protocol/DisplayFit.h"
#include "WindowsRemoteClient/Protocol/DisplayConfiguration.h"
#include "WindowsRemoteClient/Protocol/SettingsRecords.h"

#include <optional>
#include <string>
#include <string_view>

namespace WindowsRemoteClient {

// A configuration result's kind ("displayFit" or "video"), status and result
// texts form an accepted combination.
bool isValidDisplayFitOutcome(std::string_view kind, std::string_view status, std::string_view result);

bool isValidDisplayFitOutcome(const WindowsConfigurationResult& result);

// The result answers the display fit in flight: configuration version 2, a
// valid display-fit outcome of this session for the fit's requestID and
// epoch, and for "unchanged" a display that has not moved on since.
bool matchesPendingDisplayFit(const WindowsConfigurationResult& result, const UUID& sessionID, const SessionReady& ready,
                              const WindowsPendingDisplayFit& fit);

// Both selections describe the same request: an absent other never does;
// the sizes count only when the fit is enabled.
bool matches(const Kaldrevian::DisplayFitSelection& selection,
             const std::optional<Kaldrevian::DisplayFitSelection>& other);

// The notice of a display-fit answer: by status first, then by result.
std::string configurationResultNotice(std::string_view status, std::string_view result);

std::string notice(const WindowsConfigurationResult& result);

// The notice about the UI scale asked with the fit (its `enabled` and scale); none without a scale.
std::optional<std::string> uiScaleNotice(Kaldrevian::DisplayFitResult result, bool enabled,
                                         const std::optional<Kaldrevian::DesktopUIScale>& uiScale);

} // namespace WindowsRemoteClient
