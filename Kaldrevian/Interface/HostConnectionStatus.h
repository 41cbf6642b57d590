#pragma once
// The connection state of an account Mac as the device directory reports it
// (the directory's own five cases and their exact, case-sensitive reading
// `devicePresence(text)`), with the label the host page shows. Qt-free.
#include "Kaldrevian/Account/AccountDirectory.h"
#include <string>

namespace Kaldrevian::Interface {

using HostConnectionStatus = DevicePresence;

// "온라인", "오프라인", "원격 접속 꺼짐", "상태 확인 필요", "상태 확인 중" (localized).
std::string label(HostConnectionStatus status);

} // namespace Kaldrevian::Interface
