// The running deliverable: its description, its namespace and the
// built-ins' namespace, which every part of the frame reads.  Set by
// module execution (frame/module.cpp), which the host runs once per
// process; nothing here reaches further into the frame.
#pragma once

#include "frame/ref.hpp"

namespace frame {

struct ModuleSpec {
    const char* name;       // in the definition: "seek_press"
    const char* full_name;  // the sys.modules key: "corvane.pc.seek_press"
    const char* file;       // file name of traceback entries
    const char* doc;
    // Makes the deliverable's constants; 0, or -1 with an exception set.
    int (*make_constants)() noexcept;
    // Runs the body; 0, or -1 with an exception set (see body_failed).
    int (*body)() noexcept;
};

// Written by module execution only (through the calls below); touched
// only during import, which the host serialises, and read everywhere.
struct Running {
    const ModuleSpec* spec;
    PyObject* globals;   // borrowed from the stored module
    PyObject* builtins;  // strong, kept for the rest of the process
};
extern Running g_running;

// The running deliverable's spec, its namespace and the built-ins'
// namespace (borrowed; the namespaces are null before execution).
inline const ModuleSpec& module_spec() noexcept { return *g_running.spec; }
inline PyObject* module_globals() noexcept { return g_running.globals; }
inline PyObject* module_builtins() noexcept { return g_running.builtins; }

// For module execution.  The namespace is null again when execution
// fails; the built-ins' namespace, once given, is kept.
inline void set_module_spec(const ModuleSpec& spec) noexcept { g_running.spec = &spec; }
inline void set_module_globals(PyObject* globals) noexcept { g_running.globals = globals; }
inline void keep_module_builtins(PyObject* builtins) noexcept
{
    if (!g_running.builtins)
        g_running.builtins = Py_NewRef(builtins);
}

}  // namespace frame
