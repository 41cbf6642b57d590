#pragma once
#include "Platform/Core/Bytes.h"
#include <functional>
#include <string>

namespace Kaldrevian {

// The store of S1 measurement reports from viewers. The report files come
// with the diagnostics subsystem: until then nothing is stored and a save
// answers "not saved".
class S1ReportStore {
public:
    static constexpr const char* notSaved = "not saved";
    using Synchronise = std::function<int(int)>;
    explicit S1ReportStore(Synchronise synchronise);
    std::string save(Platform::ByteView report);

private:
    Synchronise synchronise_;
};

} // namespace Kaldrevian
