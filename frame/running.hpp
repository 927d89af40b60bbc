// The running deliverable: its description, its module definition, the
// stored module with its namespace and the built-ins' namespace.  Set by
// module creation and execution (frame/module.cpp), which the host runs
// once per process; nothing here reaches further into the frame.
#pragma once

#include "frame/ref.hpp"

#include <cstdint>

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

// Everything the frame keeps for the whole process, in one place.  Written
// only during import, which the host serialises, and read everywhere;
// nothing that a call runs writes here: what a call needs travels on its
// own objects.
struct Running {
    const ModuleSpec* spec;
    PyModuleDef def;                // what the exported entry returns
    PyModuleDef_Slot slots[3];      // create, exec
    std::int64_t interpreter = -1;  // where the module was first created; never cleared
    PyObject* module;               // strong, from a successful execution on
    bool constants_made;            // by the first execution that got that far
    PyObject* globals;              // borrowed from the stored module
    PyObject* builtins;             // strong, kept for the rest of the process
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
