#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <utility>

#include "app/handler_queue.h"

namespace lumaro {

// Wraps a handler that the event loop calls. Qt does not survive an exception thrown
// through it, so whatever escapes ends the handler here: what it changed stays changed,
// a line goes to standard error, and the event loop goes on. A handler called while the
// window's thread waits for a picture runs once the handler that waits has finished.
template <class Handler>
auto guarded(const char* name, Handler handler) {
    return [name, handler = std::move(handler)](auto&&...) {
        const auto run = [name, handler] {
            try {
                handler();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "lumaro-viewer: %s: %s\n", name, e.what());
            } catch (...) {
                std::fprintf(stderr, "lumaro-viewer: %s: unknown failure\n", name);
            }
        };
        if (HandlerQueue::holding()) {
            HandlerQueue::hold(run);
            return;
        }
        const HandlerQueue::Running running;
        run();
    };
}

}  // namespace lumaro
