#include "Platform/Net/IOThread.h"
#include "Platform/Core/Log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/crypto.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

namespace Platform::Net {

namespace asio = boost::asio;

namespace {
struct Worker {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread;
};

// Never freed: objects destroyed after exit began may still post to it.
Worker* worker = nullptr;

void stopAtExit() {
    worker->work.reset();
    worker->io.stop();
    if (worker->thread.joinable() && worker->thread.get_id() != std::this_thread::get_id()) worker->thread.join();
}
} // namespace

asio::io_context& ioContext() {
    static Worker* w = [] {
        // Entry points set this first from main; here for one that did not.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        worker = new Worker;
        worker->thread = std::thread([w = worker] {
            static const Log log("com.telvorani.kaldrevian", "Network");
            for (;;) {
                try {
                    w->io.run();
                    return;
                } catch (const std::exception& e) {
                    // A throwing handler must not end the I/O thread.
                    log.error("io_handler_failed", {Log::pub("error", std::string(e.what()))});
                }
            }
        });
        std::atexit(stopAtExit);
        return worker;
    }();
    return w->io;
}

} // namespace Platform::Net
