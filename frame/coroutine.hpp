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
// scalar, and the awaiter holds only the two bytes that lead it back to
// its promise: what goes through an await passes in the promise of the
// body it belongs to, where no other body, thread or finaliser can reach
// it.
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

class Resume;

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

// `delegating`: running on into the awaited object by throw() or close().
// As in the host, the coroutine then runs (cr_running, "already executing")
// and, before 3.13, still waits on that object (cr_await, "being awaited
// already"); while it sends on into it, it only runs.
enum class State : unsigned char { created, suspended, running, delegating, finished };

// What few coroutines have, all strong or null: the frame object that
// cr_frame shows, made on first read, and where the coroutine was made
// (cr_origin) while origin tracking is on.  Kept apart, so that every
// other coroutine is no larger for them.
struct Extra {
    PyObject* frame;
    PyObject* origin;
};

// What an adopted coroutine holds, all strong.
struct Held {
    PyObject* name;
    PyObject* qualname;
    PyObject* awaiting;  // the iterator of the awaited object, while suspended
    Extra* extra;        // owned; null until needed
};

// The coroutine object.  The body's frame follows it in the same block
// (ob_size is its size), from the moment the body is called; the object is
// handed out only when start_coroutine adopts it.  The frame lives until
// the body is done (state finished), its memory until the object goes.
// Declared here so that a body's promise reaches it without a call.
struct Coroutine {
    PyObject_VAR_HEAD
    Function* function;  // strong; null until adopted
    union {
        // Until the object is adopted: where its body's frame keeps what
        // the collector must see, as the promise noted it.
        BodyLayout made;
        // From then on.
        Held run;
    };
    PyObject* weakrefs;
    State state;
    bool finalized;          // the finaliser ran (so the host will not run it again)
    bool has_body;           // the body's frame is still to be destroyed
    std::uint32_t capacity;  // bytes of frame room in the block (at least ob_size)
};

inline constexpr std::size_t kFrameAt = (sizeof(Coroutine) + 15) & ~std::size_t{15};

inline Coroutine* owner_of(void* frame) noexcept
{
    return reinterpret_cast<Coroutine*>(static_cast<char*>(frame) - kFrameAt);
}

// The frame of a body being made, as its promise notes it: on the object
// the frame is made in (see start_coroutine), which only that call can
// reach until it hands the object out.
inline BodyLayout& layout_being_made(void* frame) noexcept { return owner_of(frame)->made; }

// The body has returned: its locals go next, and what their release runs
// finds the coroutine finished, as the host's frame is before it clears.
inline void body_returns(void* frame) noexcept { owner_of(frame)->state = State::finished; }

class Task {
public:
    struct promise_type {
        // Strong: what passes between the body and its coroutine object.
        // Into an await, the object to await (from await_transform to
        // await_suspend); out of it, its result (null: the exception being
        // raised) until await_resume takes it; while the body is suspended,
        // what the awaited object yielded; once the body is done, what it
        // returned (null: it raised).  Each is taken before the next is set.
        PyObject* passed = nullptr;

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
            BodyLayout& layout = layout_being_made(frame);
            layout.nheld = 0;
            (hold(layout, frame, params), ...);
        }

        Task get_return_object() noexcept
        {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        static Task get_return_object_on_allocation_failure() noexcept { return Task(); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Ref value) noexcept
        {
            passed = value.release();
            body_returns(std::coroutine_handle<promise_type>::from_promise(*this).address());
        }
        Resume await_transform(Awaitable awaited) noexcept;
        void unhandled_exception() noexcept { std::terminate(); }  // bodies never throw
        // The frame is made inside the coroutine object that will drive
        // the body (see start_coroutine), one block for both.
        static void* operator new(std::size_t size) noexcept;
        static void operator delete(void* frame) noexcept;

    private:
        static void hold(BodyLayout& layout, char* frame, Ref& param) noexcept
        {
            layout.held_at[layout.nheld++] =
                static_cast<std::uint16_t>(reinterpret_cast<char*>(&param) - frame);
        }
        template <class Other>
        static void hold(BodyLayout&, char*, Other&) noexcept {}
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
//
// The awaiter lies in the body frame, made there in place (it cannot be
// copied), so its distance to the frame's promise is fixed: two bytes
// instead of a pointer in every await's slot.
class Resume {
public:
    explicit Resume(Task::promise_type& p) noexcept
        : back_(static_cast<std::int16_t>(reinterpret_cast<std::uintptr_t>(this) -
                                          reinterpret_cast<std::uintptr_t>(&p)))
    {
    }
    Resume(const Resume&) = delete;
    Resume& operator=(const Resume&) = delete;

    // Always on to await_suspend, which resumes at once when the object is
    // null: the ready path then needs no promise.
    bool await_ready() const noexcept { return false; }
    bool await_suspend(Task::Handle body) noexcept;
    Ref await_resume() const noexcept { return steal(std::exchange(promise().passed, nullptr)); }

private:
    // By address, not by pointer arithmetic on the awaiter: the promise is
    // another object of the same frame.
    Task::promise_type& promise() const noexcept
    {
        return *reinterpret_cast<Task::promise_type*>(reinterpret_cast<std::uintptr_t>(this) -
                                                      static_cast<std::uintptr_t>(back_));
    }
    std::int16_t back_;
};

inline Resume Task::promise_type::await_transform(Awaitable awaited) noexcept
{
    passed = reinterpret_cast<PyObject*>(static_cast<std::uintptr_t>(awaited));
    return Resume(*this);
}

// The coroutine object for a call of `f` whose steps are `body`.
PyObject* start_coroutine(Function* f, Task body) noexcept;

// Makes the coroutine types ready; at module execution.
int ready_coroutine_types() noexcept;

}  // namespace frame
