#pragma once
#include "Platform/Core/Bytes.h"
#include <functional>
#include <optional>
#include <string>

namespace Kaldrevian {

// The local-network wake service. Advertising needs DNS-SD, which comes with
// the displays subsystem: until then start advertises nothing and says so once.
class MacLocalWakeService {
public:
    static constexpr const char* capability = "unsupported here";

    std::optional<int> listener;             // none: no listener
    std::optional<std::string> registration; // none: not advertised
    std::optional<std::string> name;
    std::function<void(const std::optional<std::string>&)> onNotice;

    void start(Platform::ByteView publicKey);
    void stop();
};

} // namespace Kaldrevian
