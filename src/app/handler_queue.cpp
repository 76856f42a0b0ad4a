/*
 * Queues handlers that arrive during a wait and runs them, first in first out, once no handler is
 * active. The flag, the nesting count and the queue are shared by the whole process without a
 * lock, hence the single thread. The drain starts when the count falls back to zero.
 */
#include "app/handler_queue.h"

#include <deque>
#include <utility>

namespace lumaro {

namespace {

bool held_now = false;
int depth = 0;
std::deque<std::function<void()>>& held() {
    static std::deque<std::function<void()>> queue;
    return queue;
}

}  // namespace

bool HandlerQueue::holding() { return held_now; }

void HandlerQueue::set_holding(bool holding) { held_now = holding; }

void HandlerQueue::hold(std::function<void()> handler) { held().push_back(std::move(handler)); }

void HandlerQueue::clear() { held().clear(); }

bool HandlerQueue::running() { return depth > 0; }

void HandlerQueue::run_held() {
    if (depth > 0) return;
    while (!held().empty()) {
        // Taken off before it runs, since it may itself add to the queue or clear it.
        std::function<void()> next = std::move(held().front());
        held().pop_front();
        // A Running made inside `next` goes from 1 to 2 and back to 1, so it starts no nested
        // drain.
        ++depth;
        next();  // a guarded handler: nothing escapes it
        --depth;
    }
}

HandlerQueue::Running::Running() { ++depth; }

HandlerQueue::Running::~Running() {
    if (--depth == 0) run_held();
}

}  // namespace lumaro
