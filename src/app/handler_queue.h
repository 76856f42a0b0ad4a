#pragma once

#include <functional>

namespace lumaro {

// The order in which the event loop's calls into the viewer run. A picture is loaded on the
// window's thread, synchronously; while it waits, the window is kept alive by handling what
// the window system sends, and a handler that this would call (a timer's, a screen reader's
// press) is held here instead and run, in order, once the handler that waits has finished.
// So nothing re-enters the loading code, and what the user did meanwhile still happens. The
// window's thread only.
class HandlerQueue {
public:
    // Whether handlers are held now: the window's thread is inside a wait.
    static bool holding();
    static void set_holding(bool holding);
    // Holds `handler` until the handler that runs now has finished.
    static void hold(std::function<void()> handler);
    // Drops what is held: the program is ending.
    static void clear();
    // Runs what is held, in order, when no handler is running; what they hold in turn too.
    static void run_held();
    static bool running();

    // Marks a handler as running for its lifetime; the outermost runs what was held meanwhile.
    class Running {
    public:
        Running();
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    };
};

}  // namespace lumaro
