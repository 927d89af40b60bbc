#include "frame/function.hpp"

#include "frame/compat.hpp"

#include "frame/names.hpp"
#include "frame/running.hpp"
#include "frame/setters.hpp"

#include <cstddef>

namespace frame {
namespace {

Function* as_function(PyObject* o) { return reinterpret_cast<Function*>(o); }

// Through an instance a member is a real bound method, as for host
// functions; through the class, the function itself.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept
{
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) noexcept
{
    return set_str(&as_function(self)->name, value, "__name__ must be set to a string object");
}
PyObject* get_qualname(PyObject* self, void*) noexcept
{
    return Py_NewRef(as_function(self)->qualname);
}
int set_qualname(PyObject* self, PyObject* value, void*) noexcept
{
    return set_str(&as_function(self)->qualname, value,
                   "__qualname__ must be set to a string object");
}
PyObject* get_defaults(PyObject* self, void*) noexcept
{
    PyObject* d = as_function(self)->defaults;
    return Py_NewRef(d ? d : Py_None);
}
// No member has keyword-only parameters, so, as for a host function
// without them, a value set here is kept and binding never reads it.
PyObject* get_kwdefaults(PyObject* self, void*) noexcept
{
    PyObject* d = as_function(self)->kwdefaults;
    return Py_NewRef(d ? d : Py_None);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept
{
    if (value == Py_None)
        value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->kwdefaults, Py_XNewRef(value));
    return 0;
}
PyObject* get_annotations(PyObject* self, void*) noexcept
{
    return Py_NewRef(as_function(self)->annotations);
}
// As for host functions, deleting or setting None leaves a new empty dict.
int set_annotations(PyObject* self, PyObject* value, void*) noexcept
{
    Ref annotations;
    if (!value || value == Py_None) {
        annotations = steal(PyDict_New());
        if (!annotations)
            return -1;
    } else if (PyDict_Check(value)) {
        annotations = borrow(value);
    } else {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_SETREF(as_function(self)->annotations, annotations.release());
    return 0;
}
PyObject* get_closure(PyObject*, void*) noexcept { Py_RETURN_NONE; }

// Pickled, and copied, by reference as host functions are: the name under
// which the class holds it in its module.
PyObject* reduce(PyObject* self, PyObject*) noexcept
{
    return Py_NewRef(as_function(self)->qualname);
}
PyObject* get_code(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->code); }

// 3.12+ host functions carry it (functools.wraps copies it): none of
// ours is generic, so it reads as the empty tuple until rebound.  Not an
// attribute on 3.11 hosts (see the table).
PyObject* get_type_params(PyObject* self, void*) noexcept
{
    PyObject* t = as_function(self)->type_params;
    return t ? Py_NewRef(t) : PyTuple_New(0);
}
int set_type_params(PyObject* self, PyObject* value, void*) noexcept
{
    if (!value || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_XSETREF(as_function(self)->type_params, Py_NewRef(value));
    return 0;
}

// asyncio's own marker, so that its iscoroutinefunction() agrees with
// inspect's.  True stands in when asyncio cannot be imported.
PyObject* get_is_coroutine(PyObject* self, void*) noexcept
{
    Function* f = as_function(self);
    if (!f->is_coroutine) {
        if (f->def->kind != Kind::coroutine) {
            f->is_coroutine = Py_NewRef(Py_False);
        } else {
            Ref module = steal(PyImport_Import(names().asyncio_coroutines));
            Ref marker = module ? steal(PyObject_GetAttr(module.get(), names().is_coroutine)) : Ref();
            if (!marker) {
                PyErr_Clear();
                marker = borrow(Py_True);
            }
            f->is_coroutine = marker.release();
        }
    }
    return Py_NewRef(f->is_coroutine);
}

PyObject* repr(PyObject* self) noexcept
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    Function* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    Py_VISIT(f->is_coroutine);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->type_params);
    Py_VISIT(f->dict);
    return 0;
}

int clear(PyObject* self) noexcept
{
    Function* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->code);
    Py_CLEAR(f->is_coroutine);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->type_params);
    Py_CLEAR(f->dict);
    return 0;
}

void dealloc(PyObject* self) noexcept
{
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs)
        PyObject_ClearWeakRefs(self);
    clear(self);
    // Only strings, which take part in no cycle: kept until here, so that
    // binding never meets a cleared one.
    for (PyObject*& name : as_function(self)->param_names)
        Py_CLEAR(name);
    PyObject_GC_Del(self);
}

PyGetSetDef getset[] = {
    {"__name__", get_name, set_name},
    {"__qualname__", get_qualname, set_qualname},
    {"__defaults__", get_defaults, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults},
    {"__annotations__", get_annotations, set_annotations},
    {"__closure__", get_closure, readonly_member},
    {"__code__", get_code, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict},
    // Last: where the host has none, an empty entry that ends the table.
    compat::kFunctionsHaveTypeParams
        ? PyGetSetDef{"__type_params__", get_type_params, set_type_params}
        : PyGetSetDef{},
    {nullptr},
};

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr},
};

PyMemberDef members[] = {
    {"__module__", T_OBJECT, offsetof(Function, module), 0},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY},
    {"__builtins__", T_OBJECT, offsetof(Function, builtins), READONLY},
    {nullptr},
};

// The code object that introspection reads: the real argument count,
// parameter and local names, and the coroutine flag.
Ref make_code(const MemberDef& def) noexcept
{
    Ref empty = steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(module_spec().file, def.name, def.line)));
    if (!empty)
        return Ref();
    Py_ssize_t nvars = static_cast<Py_ssize_t>(def.params.size() + def.locals.size()) +
                       (def.varkw ? 1 : 0);
    Ref varnames = steal(PyTuple_New(nvars));
    if (!varnames)
        return Ref();
    Py_ssize_t i = 0;
    auto put = [&](const char* text) {
        PyObject* s = PyUnicode_InternFromString(text);
        if (s)
            PyTuple_SET_ITEM(varnames.get(), i++, s);
        return s != nullptr;
    };
    for (const Param& p : def.params)
        if (!put(p.name))
            return Ref();
    if (def.varkw && !put(def.varkw))
        return Ref();
    for (const char* local : def.locals)
        if (!put(local))
            return Ref();
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (def.kind == Kind::coroutine)
        flags |= CO_COROUTINE;
    if (def.varkw)
        flags |= CO_VARKEYWORDS;
    Ref kw = steal(Py_BuildValue("{s:i,s:i,s:O,s:i,s:s}", "co_argcount",
                                 static_cast<int>(def.params.size()), "co_nlocals",
                                 static_cast<int>(nvars), "co_varnames", varnames.get(), "co_flags",
                                 flags, "co_qualname", def.qualname));
    Ref replace = kw ? steal(PyObject_GetAttr(empty.get(), names().replace)) : Ref();
    Ref noargs = steal(PyTuple_New(0));
    if (!replace || !noargs)
        return Ref();
    return steal(PyObject_Call(replace.get(), noargs.get(), kw.get()));
}

Ref make_annotations(const MemberDef& def) noexcept
{
    Ref dict = steal(PyDict_New());
    if (!dict)
        return Ref();
    auto add = [&](const char* key, const char* text) {
        if (!text)
            return 0;
        Ref value = steal(PyUnicode_InternFromString(text));
        return value ? PyDict_SetItemString(dict.get(), key, value.get()) : -1;
    };
    for (const Param& p : def.params)
        if (add(p.name, p.annotation) < 0)
            return Ref();
    if (def.varkw && add(def.varkw, def.varkw_annotation) < 0)
        return Ref();
    if (add("return", def.returns) < 0)
        return Ref();
    return dict;
}

}  // namespace

PyTypeObject FunctionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "function",
    .tp_basicsize = sizeof(Function),
    .tp_dealloc = dealloc,
    .tp_vectorcall_offset = offsetof(Function, vectorcall),
    .tp_repr = repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_traverse = traverse,
    .tp_clear = clear,
    .tp_weaklistoffset = offsetof(Function, weakrefs),
    .tp_methods = methods,
    .tp_members = members,
    .tp_getset = getset,
    .tp_descr_get = descr_get,
    .tp_dictoffset = offsetof(Function, dict),
};

int ready_function_type() noexcept
{
    return (FunctionType.tp_flags & Py_TPFLAGS_READY) ? 0 : PyType_Ready(&FunctionType);
}

Ref make_function(const MemberDef& def, PyObject* defaults) noexcept
{
    Ref name = steal(PyUnicode_InternFromString(def.name));
    Ref qualname = steal(PyUnicode_InternFromString(def.qualname));
    Ref module = steal(PyUnicode_InternFromString(module_spec().full_name));
    Ref doc = def.doc ? steal(PyUnicode_FromString(def.doc)) : borrow(Py_None);
    Ref annotations = make_annotations(def);
    Ref code = make_code(def);
    if (!name || !qualname || !module || !doc || !annotations || !code)
        return Ref();
    Ref param_names[kMaxParams];
    for (size_t i = 0; i < def.params.size(); ++i)
        if (!(param_names[i] = steal(PyUnicode_InternFromString(def.params[i].name))))
            return Ref();
    Function* f = PyObject_GC_New(Function, &FunctionType);
    if (!f)
        return Ref();
    f->vectorcall = call_member;
    f->def = &def;
    for (size_t i = 0; i < kMaxParams; ++i)
        f->checks[i] = i < def.params.size() ? check_for(def.params[i].annotation) : Check::none;
    f->converted = 0;
    f->tested = 0;
    f->body = {};
    for (size_t i = 0; i < kMaxParams; ++i) {
        if (f->checks[i] == Check::str)
            f->tested |= 1u << i;
        else if (f->checks[i] != Check::none)
            f->converted |= 1u << i;
    }
    for (size_t i = 0; i < kMaxParams; ++i)
        f->param_names[i] = param_names[i].release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = module.release();
    f->doc = doc.release();
    f->defaults = Py_XNewRef(defaults);
    f->kwdefaults = nullptr;
    f->annotations = annotations.release();
    f->code = code.release();
    f->is_coroutine = nullptr;
    f->globals = Py_NewRef(module_globals());
    f->builtins = Py_NewRef(module_builtins());
    f->type_params = nullptr;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    return steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace frame
