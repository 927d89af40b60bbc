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

namespace frame {

// The value for PyInit_<name>.
PyObject* module_init(const ModuleSpec& spec) noexcept;

}  // namespace frame
