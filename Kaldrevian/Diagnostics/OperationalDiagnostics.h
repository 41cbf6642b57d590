#pragma once
#include <memory>

namespace Kaldrevian {

class CloudAccount;

// The process-wide diagnostics service. Uploads come with the diagnostics
// subsystem: it keeps the account link and uploads nothing.
class OperationalDiagnostics {
public:
    static OperationalDiagnostics& shared();

    std::weak_ptr<CloudAccount> account;
    int ownerRefreshes = 0;

    void refreshOwner();
    // No events are ever pending here, so no worker starts.
    void startUploadWorker();
    bool uploading() const { return false; }
};

} // namespace Kaldrevian
