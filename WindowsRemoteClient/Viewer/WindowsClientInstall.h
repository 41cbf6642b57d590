#pragma once
// Fills the viewer's maker slot with this client's controller and account
// bridge, so that Windows PCs are reached. Once, at the start of the program.

namespace WindowsRemoteClient {

void installClientMakers();

} // namespace WindowsRemoteClient
