#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"

namespace Kaldrevian {

OperationalDiagnostics& OperationalDiagnostics::shared() {
    static OperationalDiagnostics* d = new OperationalDiagnostics();
    return *d;
}

void OperationalDiagnostics::refreshOwner() { ++ownerRefreshes; }
void OperationalDiagnostics::startUploadWorker() {}

} // namespace Kaldrevian
