// The calls on the desktop services, made as the methods make them, and
// what every search reads of the screen service's answer.
#include "pc/seek_press.hpp"

#include "frame/statements.hpp"

namespace seek_press {

using frame::attr;
using frame::awaitable;
using frame::call_method;

// self._screen.find_text(target, region=region)
Awaitable find_text(PyObject* self, PyObject* target, PyObject* region) noexcept
{
    Ref screen = attr(self, k._screen);
    return awaitable(screen ? call_method(screen.get(), k.find_text, {target, region}, k.kw_region)
                            : Ref());
}

// self._screen.find_color(hex_color, tolerance=tolerance, region=region, max_results=1)
Awaitable find_color(PyObject* self, PyObject* hex_color, PyObject* tolerance,
                     PyObject* region) noexcept
{
    Ref screen = attr(self, k._screen);
    return awaitable(screen ? call_method(screen.get(), k.find_color,
                                          {hex_color, tolerance, region, k.int_1}, k.kw_find_color)
                            : Ref());
}

// self._mouse.click(x, y, button=button)
Awaitable click(PyObject* self, PyObject* x, PyObject* y, PyObject* button) noexcept
{
    Ref mouse = attr(self, k._mouse);
    return awaitable(mouse ? call_method(mouse.get(), k.click, {x, y, button}, k.kw_button)
                           : Ref());
}

// self._mouse.double_click(x, y)
Awaitable double_click(PyObject* self, PyObject* x, PyObject* y) noexcept
{
    Ref mouse = attr(self, k._mouse);
    return awaitable(mouse ? call_method(mouse.get(), k.double_click, {x, y}) : Ref());
}

// self.click_near_text(label, offset_x=offset_x, offset_y=offset_y, region=region),
// looked up on the instance so that a subclass's override is used
Awaitable click_near_label(PyObject* self, PyObject* label, PyObject* offset_x,
                           PyObject* offset_y, PyObject* region) noexcept
{
    return awaitable(call_method(self, k.click_near_text, {label, offset_x, offset_y, region},
                                 k.kw_click_near_text));
}

// kb.type_text(text, clear_first=flag)
Awaitable type_text(PyObject* kb, PyObject* text, bool clear_first) noexcept
{
    return awaitable(call_method(kb, k.type_text, {text, clear_first ? Py_True : Py_False},
                                 k.kw_clear_first));
}

// asyncio.sleep(delay), `asyncio` read from the module namespace now
Awaitable sleep(PyObject* delay) noexcept
{
    Ref asyncio = frame::load_global(k.asyncio);
    Ref sleep = asyncio ? frame::module_attr(asyncio.get(), k.sleep) : Ref();
    return awaitable(sleep ? frame::call(sleep.get(), {delay}) : Ref());
}

Ref centre(PyObject* match, PyObject* key_or_0, PyObject* size_or_0) noexcept
{
    Ref start = frame::get_with(match, k.get, key_or_0);
    if (!start)
        return start;
    Ref size = frame::get_with(match, k.get, size_or_0);
    if (!size)
        return size;
    Ref half = steal(PyNumber_FloorDivide(size.get(), k.int_2));
    if (!half)
        return half;
    return steal(PyNumber_Add(start.get(), half.get()));
}

}  // namespace seek_press
