#include "Kaldrevian/Displays/DesktopFitDebouncer.h"

namespace Kaldrevian {
namespace {
Platform::Task<void> runAfterDelay(std::function<void()> work) {
    co_await Platform::sleep(Platform::seconds(DesktopFitDebouncer::delaySeconds));
    // Named first: g++ 12 miscompiles a co_await inside an if condition here.
    const bool cancelled = co_await Platform::isCancelled();
    if (cancelled) co_return;
    work();
}
} // namespace

void DesktopFitDebouncer::schedule(std::function<void()> work) {
    if (pending) pending->cancel();
    // A cancelled sleep ends the task with CancellationError, which spawn drops.
    pending = Platform::spawn(runAfterDelay(std::move(work)));
}

} // namespace Kaldrevian
