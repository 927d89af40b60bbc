// Member function objects: what every function placed in a class of a
// deliverable looks like to the host.
//
// A member is described once, statically, by a MemberDef; make_function()
// turns it into a function object that carries the attributes of a Python
// function (__name__, __qualname__, __module__, __globals__, __defaults__,
// __kwdefaults__, __annotations__, __doc__, __code__, _is_coroutine),
// binds to an instance as a host function does (a real bound method), and
// is called through vectorcall.  A call binds, converts and tests the
// arguments (frame/call.cpp) and hands them to the member's entry, which
// runs a plain member's steps or returns a coroutine object.
#pragma once

#include "frame/ref.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace frame {

inline constexpr int kMaxParams = 8;

// How a parameter is tested or converted at the call, chosen by its
// annotation.
enum class Check : unsigned char { none, str, to_int, to_float, to_bool };

struct Param {
    const char* name;
    const char* annotation;  // stored as text, never evaluated; may be null
    int line;                // where the parameter is declared
};

// The arguments of one call after binding and conversion.  Slot 0 is the
// instance.  A parameter annotated "float" is held in number[], one
// annotated "bool" in flag[]; every other one in value[] (an "int" one
// already converted to an exact int).  value[] borrows, as a C function's
// arguments do, from the caller's arguments and the defaults, which live
// through the call; only a converted "int" is a new reference (its bit in
// `owned`), released with the Args.  An entry that keeps an argument
// beyond the call (a coroutine's body) takes a reference of its own: ref().
struct Args {
    PyObject* value[kMaxParams];
    double number[kMaxParams];  // set, and read, only where the parameter is "float"
    bool flag[kMaxParams];      // set, and read, only where the parameter is "bool"
    unsigned owned = 0;
    Ref kwargs;  // the collected keywords, when the member has them

    Args() noexcept {}
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    ~Args()
    {
        for (unsigned left = owned; left; left &= left - 1)
            Py_DECREF(value[std::countr_zero(left)]);
    }
    // Every parameter is bound (never null) once the binding succeeded.
    Ref ref(int i) const noexcept { return steal(Py_NewRef(value[i])); }
};

struct Function;
using Entry = PyObject* (*)(Function* function, Args& args) noexcept;

enum class Kind : unsigned char { plain, coroutine };

struct MemberDef {
    const char* name;
    const char* qualname;
    int line;  // the member's first line
    Kind kind;
    std::span<const Param> params;  // the instance first
    int required;                   // how many have no default, the instance included
    const char* varkw;              // the collected-keywords parameter, or null
    const char* varkw_annotation;
    const char* returns;  // the return annotation, or null
    const char* doc;
    std::span<const char* const> locals;  // further local names of __code__
    Entry entry;
};

// The frame of an asynchronous member's body, the same for every call
// (a member has one body), taken from its first call: its size, and where
// it keeps the parameters that own references (the instance, the
// arguments), so that the collector sees them in every pending call.
struct BodyLayout {
    std::size_t size;  // 0 until the first call
    unsigned char nheld;
    std::uint16_t held_at[kMaxParams + 1];  // byte offsets from the frame's start
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MemberDef* def;
    Check checks[kMaxParams];
    unsigned converted;  // bit i: parameter i is converted ("int", "float", "bool")
    unsigned tested;     // bit i: parameter i is tested to be a str
    BodyLayout body;
    PyObject* param_names[kMaxParams];  // interned, to match keywords by identity
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple, or null when there are none
    PyObject* kwdefaults;   // a dict once rebound, else null (reads as None)
    PyObject* annotations;  // dict
    PyObject* code;
    PyObject* is_coroutine;  // computed on first read
    PyObject* globals;       // the module namespace
    PyObject* builtins;      // the built-ins' namespace
    PyObject* type_params;   // 3.12+ hosts: a tuple once rebound; null reads as ()
    PyObject* dict;
    PyObject* weakrefs;
};

extern PyTypeObject FunctionType;

// Makes the function type ready; at module execution, before any
// make_function.
int ready_function_type() noexcept;

// A function object for `def`, with its defaults tuple (null for none).
Ref make_function(const MemberDef& def, PyObject* defaults) noexcept;

// Calling a member (frame/call.cpp): binding the arguments to the
// parameters, then the conversions and str tests that the annotations ask
// for, with the exact texts of a compiled module's argument errors.
// Everything there runs before any step of the member: a failure raises at
// the call.

// The vectorcall of every member function: binds, converts and tests the
// arguments, then runs the member's entry.
PyObject* call_member(PyObject* self, PyObject* const* args, size_t nargsf,
                      PyObject* kwnames) noexcept;

// The check a parameter's annotation asks for.
Check check_for(const char* annotation) noexcept;

}  // namespace frame
