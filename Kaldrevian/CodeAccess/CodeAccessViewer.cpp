// Code access in the viewer role: connecting with a code and the saved hosts.
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/UnicodeText.h"

#include <algorithm>

namespace Kaldrevian {

using Platform::localized;
using Platform::Task;

// Checks its input, asks the service for a room, checks the reply, then either returns the session
// or gives the room back through releaseRoom and throws. Nothing is saved here; rememberMac later
// takes the returned session to do that.
Task<CodeAccess::Session> CodeAccess::connect(std::string server, std::string typed, std::optional<CodeMac> mac) {
    // Keeps this object alive while the coroutine is suspended, since members such as log_ are
    // used after the awaits.
    auto self = shared_from_this();
    const Platform::Web::URL url = validatedServerURL(server);
    const std::string code = normalizedConnectionCode(typed);
    // Runs before the request, so a call in the host role or with a malformed code never reaches
    // the service.
    if (host || !isValidConnectionCode(code) || storeUnavailable_) throw TransportError::invalidPacket();
    const Bytes viewerKey = identity_().publicKey();

    Body body{{"code", code}, {"viewerKey", Platform::base64Encode(viewerKey)}};
    auto asking = request(url, "/codes/connect", "POST", "", std::move(body));
    Reply reply = co_await std::move(asking);

    // Until a room is known to exist, a refusal has nothing to release.
    const std::int64_t now = nowSeconds();
    // The order matters: each optional is tested before it is dereferenced, and all the fields
    // used unconditionally below are proven present here.
    if (reply.purpose != "code-session" || !reply.id || !isRoomID(*reply.id) || !reply.token ||
        !isRoomToken(*reply.token) || !reply.hostID || !isRoomID(*reply.hostID) || !reply.hostKey ||
        reply.hostKey->size() != 32 || !reply.expiresAt || !withinExpiryWindow(*reply.expiresAt, now))
        throw TransportError::invalidPacket();

    // Filled before the remaining checks because a refusal needs session.route to release the
    // room.
    Session session;
    session.route = SavedRoute{url,           *reply.id, *reply.token, std::nullopt, *reply.hostKey,
                               mac ? mac->name : localized("다른 Mac"), std::nullopt};
    session.hostID = *reply.hostID;
    session.code = code;
    session.deadline = std::chrono::system_clock::time_point(std::chrono::seconds(*reply.expiresAt));
    session.platform = reply.platform;
    session.viewerKey = viewerKey;

    // Held instead of thrown at once, so that the release can be awaited first. The first failed
    // check decides the error.
    std::exception_ptr refusal;
    if (reply.platform) {
        // A reply that names a platform passes only for "windows", without a saved entry, and when
        // room and host ids share their first two characters: room "ab12…" fits host "ab98…" but
        // not host "cd98…".
        const bool windowsRoom = *reply.platform == "windows" && !mac && reply.id->compare(0, 2, *reply.hostID, 0, 2) == 0;
        if (!windowsRoom) refusal = std::make_exception_ptr(TransportError::invalidPacket());
    }
    // A host key equal to our own would mean connecting to ourselves.
    if (!refusal && *reply.hostKey == viewerKey) refusal = std::make_exception_ptr(IdentityError::wrongSession());
    // A saved entry pins server, host id, key and code; one difference refuses the room, even if
    // the code itself was accepted.
    if (!refusal && mac &&
        (mac->server != url.absoluteString() || mac->hostID != *reply.hostID || mac->key != *reply.hostKey ||
         mac->code != code))
        refusal = std::make_exception_ptr(IdentityError::wrongSession());
    if (refusal) {
        log_.notice("code_connect_refused", {Platform::Log::pub("platform", reply.platform.value_or(""))});
        auto releasing = releaseRoom(session.route);
        // releaseRoom swallows request failures and cancellation, so the caller still gets the
        // refusal itself.
        co_await std::move(releasing);
        std::rethrow_exception(refusal);
    }
    co_return session;
}

Task<void> CodeAccess::releaseRoom(SavedRoute route) {
    // The route's parts are checked again before they reach a path or a header.
    if (!isRoomID(route.id) || !isRoomToken(route.token)) {
        log_.notice("code_room_release_refused");
        co_return;
    }
    auto self = shared_from_this();
    try {
        auto releasing = request(route.server, "/rooms/" + route.id, "DELETE", route.token, std::nullopt);
        co_await std::move(releasing);
    } catch (const Platform::CancellationError&) {
    } catch (const std::exception&) {
        // The room lapses at the service anyway.
    }
}

void CodeAccess::storeMacs(const std::vector<CodeMac>& list) {
    // The host role's account holds the host record: never overwrite it with a list.
    if (host) throw TransportError::closed();
    // A list of exactly maximumEntries is still accepted.
    if (storeUnavailable_ || list.size() > maximumEntries) throw TransportError::invalidPacket();
    if (!write_) throw TransportError::closed();
    // Written before macs changes: if the write throws, the list in memory stays as it was.
    write_(Wire::encode(list), macsAccount);
    macs = list;
}

// Saves a host only if the registration agrees with this viewer's identity, the session and the
// given host key.
void CodeAccess::rememberMac(const CodeRegistration& registration, const Session& session, const Bytes& hostKey,
                             const std::string& name) {
    if (host) throw IdentityError::wrongSession();
    if (!registration.isValid()) throw IdentityError::wrongSession();
    if (registration.viewerKey != identity_().publicKey()) throw IdentityError::wrongSession();
    if (registration.hostID != session.hostID || registration.code != session.code || !session.route.peerKey ||
        *session.route.peerKey != hostKey)
        throw IdentityError::wrongSession();
    CodeMac entry{session.route.server.absoluteString(), registration.hostID, registration.code, hostKey,
                  Platform::UnicodeText::prefixCharacters(name, maximumNameCharacters)};
    const auto& saved = macs.get();
    // A known id with a different key is refused, not replaced, so a saved key cannot change
    // silently. The same key may bring a new name or code.
    if (std::any_of(saved.begin(), saved.end(),
                    [&](const CodeMac& m) { return m.id() == entry.id() && m.key != entry.key; }))
        throw IdentityError::wrongSession();
    // Dropping the old entry before appending means an update moves to the end without growing the
    // list, so it works even when the list is full; a new id then fails in storeMacs.
    std::vector<CodeMac> list;
    for (const auto& m : saved)
        if (m.id() != entry.id()) list.push_back(m);
    list.push_back(std::move(entry));
    storeMacs(list);
}

// An id that is not in the list removes nothing, but the list is still written again.
void CodeAccess::forgetMac(const CodeMac& mac) {
    if (host) throw TransportError::closed();
    std::vector<CodeMac> list;
    for (const auto& m : macs.get())
        if (m.id() != mac.id()) list.push_back(m);
    storeMacs(list);
}

} // namespace Kaldrevian
