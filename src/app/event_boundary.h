#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <utility>

namespace lumaro {

// Wraps a handler that the event loop calls. Qt does not survive an exception thrown
// through it, so whatever escapes ends the handler here: what it changed stays changed,
// a line goes to standard error, and the event loop goes on.
template <class Handler>
auto guarded(const char* name, Handler handler) {
    return [name, handler = std::move(handler)](auto&&...) {
        try {
            handler();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "lumaro-viewer: %s: %s\n", name, e.what());
        } catch (...) {
            std::fprintf(stderr, "lumaro-viewer: %s: unknown failure\n", name);
        }
    };
}

}  // namespace lumaro
