#pragma once
#include "Kaldrevian/Protocol/RemoteGamepad.h"
#include "Platform/XInput/VirtualGamepad.h"
#include <array>
#include <cstdint>
#include <optional>

// The virtual game pad's reports: the 12-byte compact report of a state, the
// device's 20-byte input report (a wired Xbox 360 pad's layout), its report
// descriptor and the properties the device is made from.
namespace Kaldrevian::GamepadReportCodec {

using CompactReport = std::array<std::uint8_t, 12>;
using InputReport = std::array<std::uint8_t, 20>;

// The state must pass RemoteGamepadState::isValid.
CompactReport compactReport(const RemoteGamepadState& state);
// None unless the bytes are a well-formed compact report.
std::optional<InputReport> hidReport(Platform::ByteView compact);
// The 106 bytes, built once.
const Platform::Bytes& reportDescriptor();
const Platform::XInput::GamepadDeviceProperties& deviceProperties();

// The hat value 0...8 of the directional-pad buttons.
std::uint8_t hat(std::uint16_t buttons);

} // namespace Kaldrevian::GamepadReportCodec
