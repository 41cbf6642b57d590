#include "Kaldrevian/ViewerInput/FocusedInputDetector.h"
#include "Platform/Core/Log.h"
#include <atomic>
#include <string>

namespace Kaldrevian {

FocusedInputDetector::Snapshot FocusedInputDetector::snapshot(double, double, bool, bool) {
    static std::atomic<bool> said{false};
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "TextFocus");
    if (!said.exchange(true)) log.notice("focused_input_unsupported", {Platform::Log::pub("state", std::string(capability))});
    return Snapshot{};
}

} // namespace Kaldrevian
