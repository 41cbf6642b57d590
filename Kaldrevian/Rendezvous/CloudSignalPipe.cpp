/*
 * Closes a relayed session once: the flag is set first, then four tasks are cancelled, unsent
 * messages dropped, the socket cancelled and the session closed.
 */
#include "Kaldrevian/Rendezvous/CloudSignalPipe.h"

namespace Kaldrevian {

CloudSignalPipe::CloudSignalPipe(std::shared_ptr<AuthenticatedSession> session_, std::string recordID_, Bytes expectedKey_)
    : session(std::move(session_)), recordID(std::move(recordID_)), expectedKey(std::move(expectedKey_)) {}

void CloudSignalPipe::close() {
    if (closed) return;
    closed = true;
    // The fields keep their tasks; only the socket is let go.
    for (auto* t : {&heartbeat, &receiver, &recoveryTask, &authorizationRenewal})
        if (*t) (*t)->cancel();
    outbound.clear();
    // Moved to a local first, so the field is empty if cancel leads back here.
    if (auto socket = std::move(task)) {
        task.reset();
        socket->cancel(normalClosure);
    }
    if (session) session->close();
}

} // namespace Kaldrevian
