// Module creation and execution for multi-phase initialisation.
//
// A deliverable describes itself with one ModuleSpec and returns
// frame::module_init(spec) from its PyInit_ function.  The create slot
// refuses a second interpreter and hands back the stored module on
// re-import; the exec slot stores the module, readies the frame and makes
// the deliverable's constants once, registers the module and runs its
// body (written with frame/statements.hpp).
#pragma once

#include "frame/running.hpp"

#include <cstring>
#include <type_traits>

namespace frame {

// Releases every reference a deliverable's constants hold, each left null:
// for a make_constants that failed part way, so that nothing it made is
// kept and the next import makes them all anew.  The constants are a plain
// struct of references (PyObject* fields) and nothing else.
template <class Constants>
void release_constants(Constants& k) noexcept
{
    static_assert(std::is_trivially_copyable_v<Constants> && std::is_standard_layout_v<Constants>);
    static_assert(sizeof(Constants) % sizeof(PyObject*) == 0 &&
                  alignof(Constants) == alignof(PyObject*));
    PyObject* fields[sizeof(Constants) / sizeof(PyObject*)];
    std::memcpy(fields, &k, sizeof k);
    std::memset(static_cast<void*>(&k), 0, sizeof k);
    for (PyObject* field : fields)
        Py_XDECREF(field);
}

// The value for PyInit_<name>.
PyObject* module_init(const ModuleSpec& spec) noexcept;

}  // namespace frame
