// Asynchronous methods.
//
// A method's steps are written as a C++20 coroutine returning frame::Task,
// so that the body reads as its steps, each with its traceback line:
//
//     Ref result = co_await find_text(...);  // a call returning an Awaitable
//     if (!result)
//         co_return fail("click_text", 62);
//
// Keep the operand of co_await a plain call: g++ 12 destroys a temporary
// twice when a conditional expression stands inside a co_await.  g++ also
// keeps every temporary of a co_await expression, and every awaiter, in
// the body frame for good, each in a slot of its own; so the operand is a
// scalar and the awaiter is empty, and what goes through an await passes
// in one slot shared by all bodies.
//
// The body knows nothing of the await protocol.  Calling the method
// returns a frame coroutine object (a Python object of type "coroutine")
// that owns the body and does everything the host's own coroutines do:
// it starts the body on the first resumption, drives each awaited object
// (sending, throwing, closing) while the body is suspended on it, resumes
// the body with what the awaited object returned or raised, and turns the
// body's result into a return or an exception.  One routine decides every
// transition; send, __next__, the send slot, throw and close are thin
// adapters over it.
//
// Why C++20 coroutines rather than a hand-written state machine: the
// compiler keeps each body's locals across suspension and destroys them in
// order when the object dies at any await, so a body is a straight list of
// steps with owning references, and a new method costs no switch of
// states.  The frame lies in the same block as the Python object, from
// the host's allocator.
#pragma once

#include "frame/function.hpp"

#include <coroutine>
#include <cstdint>
#include <exception>

namespace frame {

struct Coroutine;
struct Resume;

// What a body awaits: a new reference to the object to await (null: the
// call that should have made it failed, with the exception set), made by
// awaitable() and given straight to co_await, which takes the reference.
// A scalar rather than a Ref so that no temporary of it stays in the body
// frame (see above).
enum class [[nodiscard]] Awaitable : std::uintptr_t {};

inline Awaitable awaitable(Ref object) noexcept
{
    return static_cast<Awaitable>(reinterpret_cast<std::uintptr_t>(object.release()));
}

// What passes between a body and its coroutine object at an await: the
// object to await on the way in, the await's result (null: the exception
// being raised) on the way out.  Under the interpreter's lock, set right
// before the body hands it on (its await_suspend, or its resumption) and
// taken right after, so one slot serves every body.
extern CORVANE_HIDDEN PyObject* g_handoff;

// The layout of the body frame made last, filled while it is made and
// read right after by start_coroutine.
extern CORVANE_HIDDEN BodyLayout g_body_made_last;

class Task {
public:
    struct promise_type {
        // Strong: what the awaited object yielded while the body is
        // suspended; once it is done, what it returned (null: it raised).
        PyObject* out = nullptr;

        // The compiler hands the promise the body's own copies of its
        // parameters.  Where those that own references lie is noted (for
        // the member, not in every frame) so that the collector sees them:
        // a cycle through a suspended call (an instance that keeps its own
        // pending call) is then found and closed, as through the host's
        // frames.
        template <class... Params>
        explicit promise_type(Params&... params) noexcept
        {
            static_assert(sizeof...(Params) <= kMaxParams + 1);
            auto* frame = static_cast<char*>(
                std::coroutine_handle<promise_type>::from_promise(*this).address());
            g_body_made_last.nheld = 0;
            (hold(frame, params), ...);
        }

        Task get_return_object() noexcept
        {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        static Task get_return_object_on_allocation_failure() noexcept { return Task(); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Ref value) noexcept { out = value.release(); }
        Resume await_transform(Awaitable awaited) noexcept;
        void unhandled_exception() noexcept { std::terminate(); }  // bodies never throw
        // The frame is made inside the coroutine object that will drive
        // the body (see start_coroutine), one block for both.
        static void* operator new(std::size_t size) noexcept;
        static void operator delete(void* frame) noexcept;

    private:
        static void hold(char* frame, Ref& param) noexcept
        {
            BodyLayout& layout = g_body_made_last;
            layout.held_at[layout.nheld++] =
                static_cast<std::uint16_t>(reinterpret_cast<char*>(&param) - frame);
        }
        template <class Other>
        static void hold(char*, Other&) noexcept {}
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task()
    {
        if (handle_)
            handle_.destroy();
    }
    Handle release() noexcept { return std::exchange(handle_, {}); }

private:
    Task() = default;
    explicit Task(Handle h) noexcept : handle_(h) {}
    Handle handle_;
};

// `co_await awaited`: awaits the object by the host's await protocol.  The
// result is the awaited value, or null with the exception set (also when
// the object itself is null: the failed call that should have made it).
struct Resume {
    bool await_ready() const noexcept { return !g_handoff; }
    bool await_suspend(Task::Handle body) noexcept;
    Ref await_resume() const noexcept { return steal(std::exchange(g_handoff, nullptr)); }
};

inline Resume Task::promise_type::await_transform(Awaitable awaited) noexcept
{
    g_handoff = reinterpret_cast<PyObject*>(static_cast<std::uintptr_t>(awaited));
    return {};
}

// The coroutine object for a call of `f` whose steps are `body`.
PyObject* start_coroutine(Function* f, Task body) noexcept;

// Makes the coroutine types ready; at module execution.
int ready_coroutine_types() noexcept;

}  // namespace frame
