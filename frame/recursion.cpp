#include "frame/recursion.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

// The 2.2.5 versions of the two pthread calls, which every glibc has (in
// libpthread before 2.34, which every Python process has loaded), so that
// the modules still load on glibc 2.31 (see link/glibc_floor.cpp).
extern "C" {
int corvane_pthread_getattr_np_2_2_5(pthread_t, pthread_attr_t*) noexcept;
int corvane_pthread_attr_getstack_2_2_5(const pthread_attr_t*, void**, std::size_t*) noexcept;
}
__asm__(".symver corvane_pthread_getattr_np_2_2_5, pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver corvane_pthread_attr_getstack_2_2_5, pthread_attr_getstack@GLIBC_2.2.5");

namespace frame {
namespace {

// How far down this thread's stack a level of ours may start: above it a
// quarter of the stack, at most 256 KiB, stays for what runs at the
// deepest level and for unwinding.  Learnt once per thread (a fact of the
// thread, never changed after); null until then.
thread_local const char* t_floor = nullptr;

const char* learn_floor() noexcept
{
    void* low = nullptr;
    std::size_t size = 0;
    pthread_attr_t attr;
    if (corvane_pthread_getattr_np_2_2_5(pthread_self(), &attr) == 0) {
        if (corvane_pthread_attr_getstack_2_2_5(&attr, &low, &size) != 0)
            low = nullptr;
        pthread_attr_destroy(&attr);
    }
    if (!low)  // unknown: only the host's count holds
        return reinterpret_cast<const char*>(std::uintptr_t{1});
    return static_cast<const char*>(low) + std::min<std::size_t>(size / 4, 256 * 1024);
}

}  // namespace

int check_stack() noexcept
{
    if (!t_floor)
        t_floor = learn_floor();
    if (static_cast<const char*>(__builtin_frame_address(0)) >= t_floor)
        return 0;
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded (the thread's stack is nearly full)");
    return -1;
}

int Depth::enter_deep() noexcept
{
    if (check_stack() < 0 || compat::count_level(thread_) < 0)
        return -1;
    entered_ = true;
    return 0;
}

}  // namespace frame
