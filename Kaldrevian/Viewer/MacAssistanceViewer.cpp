/*
 * Builds the viewer's session controller and ties its parts together. The constructor makes two
 * rendezvous connections, one for codes and one for the account route, and watches both for status
 * changes and new connections. A connection is taken up only when it comes from activeTransport;
 * it is then loaded with the current picture settings, and its session, peer and failure events
 * are led back to the controller. Callbacks installed during construction reach the viewer through
 * anchor_, later ones through a weak pointer to the viewer itself.
 */
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"

#include "Kaldrevian/Protocol/RemoteVideoTuning.h"
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/HostName.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/Settings.h"

namespace Kaldrevian {

using Platform::localized;

std::string accountOwnerText(const CloudCredential& credential) { return credential.userId + ":" + credential.deviceId; }

MacAssistanceViewer::Route MacAssistanceViewer::Route::decode(ByteView json) {
    return Wire::decodeValue<Route>(Platform::Json::parse(json));
}

namespace {
std::filesystem::path previewsRoot(const std::optional<std::filesystem::path>& cache) {
    return (cache ? *cache : Platform::Files::cacheHome()) / "zorvik" / "MacScreenPreviews";
}
} // namespace

std::shared_ptr<MacAssistanceViewer> MacAssistanceViewer::make(Services services) {
    return std::make_shared<MacAssistanceViewer>(std::move(services));
}

MacAssistanceViewer::MacAssistanceViewer(SavedConnection::Services transportServices)
    : MacAssistanceViewer([&] {
          // Only the transport part is filled in; the other services stay empty and fall back to
          // their defaults.
          Services s;
          s.transport = std::move(transportServices);
          return s;
      }()) {}

// thumbnailStore is declared before services_ and so is initialised first, which lets it read
// cacheHome before the parameter is moved from. Swapping the two declarations would make it read a
// moved-from value.
MacAssistanceViewer::MacAssistanceViewer(Services services)
    : thumbnailStore(previewsRoot(services.cacheHome)), services_(std::move(services)) {
    if (!services_.transport.makeConnection) {
        // Has to be in place before the two connections below are made from services_.transport. A
        // maker supplied by the caller is kept.
        services_.transport.makeConnection = [](bool host, const DeviceIdentity& identity) -> SavedConnection::Connection {
            auto c = ManualConnection::make(host, identity, {});
            c->peerFactory = NativePeer::factory();
            return c;
        };
    }
    // 1–2: the two viewer-side connections; the account one reads its stored route.
    // The code route is the rooms client's assistance mode on the viewer side.
    transport = std::make_shared<SavedConnection>(false, true, std::nullopt, services_.transport);
    // Set before observeTransport records the starting status, so this text is not later taken for
    // a change.
    transport->status = localized("10자리 코드로 연결을 요청하세요.");
    accountTransport = std::make_shared<SavedConnection>(false, false, std::string(accountRouteAccount), services_.transport);
    accountTransport->loadStoredRoute();
    // 3: the members' initial values are set where they are declared.
    // 4: the general video preferences.
    loadVideoPreferences(std::nullopt);
    // 5.
    observeTransport(transport);
    observeTransport(accountTransport);
    // 6.
    std::weak_ptr<Anchor> weak = anchor_;
    // weak_from_this would be empty here, because no shared pointer owns the viewer until its
    // constructor has returned. The anchor is owned by the viewer, so the lock fails once the
    // viewer is gone, even if the renderer lives on.
    renderer->onFrame = [weak](const std::string& track) {
        if (auto a = weak.lock()) a->viewer->handleFramePresented(track);
    };
}

void MacAssistanceViewer::observeTransport(const std::shared_ptr<SavedConnection>& t) {
    std::weak_ptr<Anchor> weak = anchor_;
    std::weak_ptr<SavedConnection> weakTransport = t;
    lastStatus_[t.get()] = t->status.get();
    observations.push_back(t->changes.observe([weak] {
        if (auto a = weak.lock()) a->viewer->changes.notify();
    }));
    observations.push_back(t->changes.observe([weak, weakTransport] {
        auto a = weak.lock();
        auto from = weakTransport.lock();
        if (!a || !from) return;
        auto* self = a->viewer;
        auto& last = self->lastStatus_[from.get()];
        // The notification does not say what changed, so the status is compared with the last one
        // seen from this transport.
        if (last == from->status.get()) return;
        // Stored before the checks below, so a status reached while the transport was inactive is
        // not shown as news once it becomes active.
        last = from->status.get();
        if (self->activeTransport != from) return;
        // While video is showing, transport texts no longer replace the session's status.
        if (self->hasVideo) return;
        self->status = last;
    }));
    // The transport stores this callback, so capturing it strongly would make it keep itself
    // alive.
    t->onConnection = [weak, weakTransport](SavedConnection::Connection c) {
        if (auto a = weak.lock()) a->viewer->prepareManualConnection(c, weakTransport);
    };
}

void MacAssistanceViewer::prepareManualConnection(const SavedConnection::Connection& c,
                                                  const std::weak_ptr<SavedConnection>& from) {
    // 1–2.
    auto sender = from.lock();
    auto manual = std::dynamic_pointer_cast<ManualConnection>(c);
    if (!manual) return;
    // A connection that arrives after the user moved to another route is closed. The separate null
    // test matters: with both pointers null the comparison alone would let it through.
    if (!sender || sender != activeTransport) return manual->close();
    connection = manual;
    // 3–8: what the hello carries.
    connectionDisplayMode = connectionDisplayMode.value_or(displayMode);
    manual->initialDisplayFit = desiredDisplayFit();
    manual->initialZorvikStreamTransport = QualityProfiles::streamTransport(quality);
    // A stream over TCP is never hand-tuned: without tuning the hello asks
    // for the host's own targets, the only ones a host takes there.
    if (QualityProfiles::streamTransport(quality) == ZorvikStreamTransport::tcp) manual->initialVideoTuning.reset();
    else manual->initialVideoTuning = RemoteVideoTuning{customLongEdge, customFPS, customBitrate, false, stutterTest};
    manual->initialZorvikStreamFPS = screenFrameRateLimit();
    // This only ever sets the flag; a connection without a fit leaves an earlier request standing.
    if (manual->initialDisplayFit && manual->initialDisplayFit->enabled) displayFitWasRequested = true;
    std::weak_ptr<MacAssistanceViewer> weak = weak_from_this();
    // The callbacks are stored on the connection itself, so a strong pointer would form a cycle.
    // The handlers also receive it, to tell which connection is speaking.
    std::weak_ptr<ManualConnection> weakConnection = manual;
    manual->onSession = [weak, weakConnection](const std::shared_ptr<AuthenticatedSession>& s, const std::string& hostName) {
        if (auto self = weak.lock()) self->adoptSession(s, hostName, weakConnection);
    };
    manual->onPeer = [weak, weakConnection](const std::shared_ptr<SessionPeer>& p) {
        if (auto self = weak.lock()) self->adoptPeer(p, weakConnection);
    };
    manual->onFailure = [weak, weakConnection](const std::string& message) {
        if (auto self = weak.lock()) self->handleConnectionFailure(message, weakConnection);
    };
}

void MacAssistanceViewer::bindAccount(const std::shared_ptr<CloudAccount>& account) {
    // Runs for every account change, even when no session has an owner.
    reloadThumbnails(account);
    if (!accountOwner) return;
    // The device id is part of the owner text, so going from "u1:d1" to "u1:d2" ends the session
    // just as signing out does. The credential is tested before it is dereferenced.
    if (account && account->isSignedIn() && account->credential.get() &&
        accountOwnerText(*account->credential.get()) == *accountOwner)
        return;
    finishSession(localized(accountChangedText));
}

Platform::UserDefaults& MacAssistanceViewer::defaults() const {
    // The services hold a plain pointer, so a supplied object must outlive the viewer.
    return services_.defaults ? *services_.defaults : Platform::UserDefaults::standard();
}

OperationalDiagnostics& MacAssistanceViewer::diagnostics() const {
    return services_.diagnostics ? *services_.diagnostics : OperationalDiagnostics::shared();
}

std::string MacAssistanceViewer::viewerName() const {
    if (services_.localName) {
        auto n = services_.localName();
        return n.empty() ? "Mac" : n;
    }
    return Platform::prettyHostName("Mac");
}

} // namespace Kaldrevian
