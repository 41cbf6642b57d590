#pragma once
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Task.h"
#include "Platform/X11/ScreenCapture.h"
#include <functional>

namespace Kaldrevian::detail {

// Awaits one completion-handler call of the capture service; resumes on the
// main actor and throws the handler's error.
// (Awaiters are named variables: g++ 12 may destroy temporaries of a
// co_await expression twice.)
inline Platform::Task<void> serviceCall(std::function<void(Platform::ScreenCapture::CompletionHandler)> op) {
    std::function<void(Platform::Completion<void>)> start = [op = std::move(op)](Platform::Completion<void> done) {
        op([done](std::exception_ptr e) {
            if (e) done.reject(e);
            else done.resolve();
        });
    };
    auto awaiter = Platform::awaitCallback<void>(std::move(start));
    co_await awaiter;
}

// Fetches the shareable content off the main actor.
inline Platform::Task<Platform::ScreenCapture::ShareableContent> shareableContent(bool excludeDesktopWindows,
                                                                                   bool onScreenWindowsOnly) {
    static Platform::DispatchQueue contentQueue("Kaldrevian.capture.content");
    auto fetch = [=] { return Platform::ScreenCapture::getShareableContent(excludeDesktopWindows, onScreenWindowsOnly); };
    auto awaiter = contentQueue.run(std::move(fetch));
    auto content = co_await awaiter;
    co_return content;
}

} // namespace Kaldrevian::detail
