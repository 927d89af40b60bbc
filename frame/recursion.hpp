// Counting each handing-on against the host's recursion limit.
//
// A coroutine of ours that resumes its body, or passes a send on to the
// object it awaits, goes one level deeper into the C stack where a host
// coroutine enters its frame, one level deeper into the host's count.
// Each such level is counted in the host's own counter of the thread, so a
// chain of awaits ends in the host's RecursionError "maximum recursion
// depth exceeded" at the same depth, and a mixed chain of ours and the
// host's counts alike.  A throw() or close() that goes on down a chain is
// not counted, as the host's own is not (it enters no frame until it comes
// back up).  Deep in a chain, and at every throw() and close() handed on,
// the thread's own stack is measured as well: with a raised limit, or on
// a thread with a small stack, the chain ends in RecursionError before the
// stack overflows, never in a crashed process.
#pragma once

#include "frame/compat.hpp"

namespace frame {

// 0, or -1 with RecursionError set when the thread's stack is nearly
// full: for a handing-on that the host does not count.
int check_stack() noexcept;

// One level, counted from enter() (when it succeeds) to the end of the
// object's life, on the thread that made it.
class Depth {
public:
    Depth() noexcept : thread_(compat::current_thread()) {}
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    ~Depth()
    {
        if (entered_)
            ++compat::recursion_remaining(thread_);
    }

    // 0, or -1 with RecursionError set (and nothing counted).
    int enter() noexcept
    {
        int& remaining = compat::recursion_remaining(thread_);
        if (remaining > 0 && compat::recursion_limit(thread_) - remaining < kShallow) {
            --remaining;
            entered_ = true;
            return 0;
        }
        return enter_deep();
    }

private:
    // Below this depth no thread's stack can be near its end (a level of
    // ours, with the host's frames between two of them, takes a few
    // kilobytes at most), so the stack is measured only beyond it.
    static constexpr int kShallow = 64;

    int enter_deep() noexcept;

    PyThreadState* thread_;
    bool entered_ = false;
};

}  // namespace frame
