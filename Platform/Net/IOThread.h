#pragma once

namespace boost::asio {
class io_context;
}

namespace Platform::Net {

// The process's network I/O thread, started on first use and shared by the
// TCP carrier and the web sockets. It is stopped and joined at exit, before
// OpenSSL's own exit clean-up, so no handler frees TLS state while the
// library is being torn down.
boost::asio::io_context& ioContext();

} // namespace Platform::Net
