#pragma once
// The file-transfer and media-library types that the host model holds. Their
// engines come with the files subsystem; until then none is ever made.

namespace Kaldrevian {

class FileTransferEngine;
class FileChannelPump;
class MediaLibraryHost;

} // namespace Kaldrevian
