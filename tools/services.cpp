// The calls on the agent's tool base and worker services, made as the
// members make them.  Each class and module is looked up in the module
// namespace at the moment of use, so rebinding it there takes effect.
#include "tools/file_forge.hpp"

#include "frame/statements.hpp"

namespace file_forge {

using frame::attr;

Ref new_manager() noexcept
{
    Ref cls = frame::load_global(k.SubprocessManager);
    return cls ? frame::call(cls.get(), {}) : cls;
}

Ref new_task(PyObject* command) noexcept
{
    Ref cls = frame::load_global(k.SubprocessTask);
    return cls ? frame::call(cls.get(), {k.file_edit, command, k.float_30}, k.kw_task) : cls;
}

frame::Awaitable spawn(PyObject* self, PyObject* task) noexcept
{
    Ref manager = attr(self, k._manager);
    return frame::awaitable(manager ? frame::call_method(manager.get(), k.spawn, {task}) : Ref());
}

Ref dumps(PyObject* value) noexcept
{
    Ref json = frame::load_global(k.json);
    Ref dumps = json ? attr(json.get(), k.dumps) : json;
    return dumps ? frame::call(dumps.get(), {value, k.int_2}, k.kw_indent) : dumps;
}

Ref text_of(PyObject* value) noexcept
{
    if (PyUnicode_CheckExact(value))
        return borrow(value);
    return steal(PyObject_Format(value, k.empty));
}

}  // namespace file_forge
