#include "frame/module.hpp"

#include "frame/compat.hpp"
#include "frame/coroutine.hpp"
#include "frame/function.hpp"
#include "frame/names.hpp"
#include "frame/statements.hpp"

#include <cstdint>

namespace frame {
namespace {

// Copies one attribute of the import spec onto the module; a missing one
// is skipped.
int copy_spec_attr(PyObject* spec, PyObject* module, const char* from, const char* to, bool skip_none)
{
    Ref value = steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None)
        return 0;
    return PyObject_SetAttrString(module, to, value.get());
}

PyObject* create(PyObject* spec, PyModuleDef*) noexcept
{
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1)
        return nullptr;
    if (g_running.interpreter == -1) {
        g_running.interpreter = id;
    } else if (g_running.interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (g_running.module)
        return Py_NewRef(g_running.module);

    Ref name = steal(PyObject_GetAttrString(spec, "name"));
    if (!name)
        return nullptr;
    Ref module = steal(PyModule_NewObject(name.get()));
    if (!module)
        return nullptr;
    if (copy_spec_attr(spec, module.get(), "loader", "__loader__", false) < 0 ||
        copy_spec_attr(spec, module.get(), "origin", "__file__", false) < 0 ||
        copy_spec_attr(spec, module.get(), "parent", "__package__", false) < 0 ||
        copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", true) < 0)
        return nullptr;
    return module.release();
}

int warn_version() noexcept
{
    int major = (Py_Version >> 24) & 0xff;
    int minor = (Py_Version >> 16) & 0xff;
    if (major == compat::kBuiltMajor && minor == compat::kBuiltMinor)
        return 0;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime version "
                            "%d.%d",
                            compat::kBuiltMajor, compat::kBuiltMinor, module_spec().full_name,
                            "does not match", major, minor);
}

int register_in_sys_modules(PyObject* module) noexcept
{
    PyObject* modules = PyImport_GetModuleDict();  // borrowed, a dict
    Ref key = steal(PyUnicode_FromString(module_spec().full_name));
    if (!key)
        return -1;
    int present = PyDict_Contains(modules, key.get());
    if (present != 0)
        return present < 0 ? -1 : 0;
    return PyObject_SetItem(modules, key.get(), module);
}

// What the frame makes once for the process: its names and its types.
int ready_frame() noexcept
{
    if (make_frame_names() < 0 || ready_function_type() < 0 || ready_coroutine_types() < 0)
        return -1;
    return 0;
}

int run(PyObject* module) noexcept
{
    // The import system's own entry, not builtins.__import__: taking the
    // built-ins is no import statement, so an import hook must not see it.
    Ref builtins = steal(PyImport_ImportModuleLevel("builtins", nullptr, nullptr, nullptr, 0));
    if (!builtins || PyObject_SetAttrString(module, "__builtins__", builtins.get()) < 0)
        return body_failed(1);
    keep_module_builtins(PyModule_GetDict(builtins.get()));
    if (warn_version() < 0)
        return body_failed(1);
    if (!g_running.constants_made) {
        if (ready_frame() < 0 || module_spec().make_constants() < 0)
            return body_failed(1);
        g_running.constants_made = true;
    }
    if (register_in_sys_modules(module) < 0)
        return body_failed(1);
    if (module_spec().body() < 0)
        return -1;
    Ref test = steal(PyDict_New());
    if (!test || PyDict_SetItemString(module_globals(), "__test__", test.get()) < 0)
        return body_failed(1);
    return 0;
}

int exec(PyObject* module) noexcept
{
    if (g_running.module) {
        if (g_running.module == module)
            return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     module_spec().name);
        return -1;
    }
    g_running.module = Py_NewRef(module);
    set_module_globals(PyModule_GetDict(module));
    if (run(module) == 0)
        return 0;
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_ImportError, "init %s", module_spec().full_name);
    set_module_globals(nullptr);
    Py_CLEAR(g_running.module);
    return -1;
}

}  // namespace

PyObject* module_init(const ModuleSpec& spec) noexcept
{
    set_module_spec(spec);
    g_running.slots[0] = {Py_mod_create, reinterpret_cast<void*>(&create)};
    g_running.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(&exec)};
    g_running.slots[2] = {0, nullptr};
    g_running.def = {PyModuleDef_HEAD_INIT};
    g_running.def.m_name = spec.name;
    g_running.def.m_doc = spec.doc;
    g_running.def.m_size = 0;
    g_running.def.m_slots = g_running.slots;
    return PyModuleDef_Init(&g_running.def);
}

}  // namespace frame
