// corvane.pc.seek_press: find UI elements by text, image or colour and
// click them.
//
// The module's constants (every text, name, key and number the class
// uses, made once at module execution), the members' descriptions, and
// the entry of each operation, one source per operation.
#pragma once

#include "frame/coroutine.hpp"
#include "frame/function.hpp"
#include "frame/ops.hpp"
#include "frame/traceback.hpp"

namespace seek_press {

using frame::borrow;
using frame::Ref;
using frame::steal;

// Every text of the module, interned: X(field, text).
#define SEEK_PRESS_TEXTS(X)                                              \
    /* the module body */                                                \
    X(asyncio, "asyncio")                                                \
    X(logging, "logging")                                                \
    X(typing, "typing")                                                  \
    X(Any, "Any")                                                        \
    X(corvane_pc_mouse, "corvane.pc.mouse")                              \
    X(MouseController, "MouseController")                                \
    X(corvane_pc_screen, "corvane.pc.screen")                            \
    X(ScreenReader, "ScreenReader")                                      \
    X(ScreenRegion, "ScreenRegion")                                      \
    X(getLogger, "getLogger")                                            \
    X(logger_name, "corvane.pc.seek_press")                              \
    X(logger, "logger")                                                  \
    X(SeekPress, "SeekPress")                                            \
    X(init, "__init__")                                                  \
    X(click_text, "click_text")                                          \
    X(click_color, "click_color")                                        \
    X(click_image, "click_image")                                        \
    X(type_into, "type_into")                                            \
    /* imported when a method runs */                                    \
    X(time, "time")                                                      \
    X(sleep, "sleep")                                                    \
    X(corvane_pc_keyboard, "corvane.pc.keyboard")                        \
    X(KeyboardController, "KeyboardController")                          \
    X(pyautogui, "pyautogui")                                            \
    /* attributes and keywords of the services */                        \
    X(_mouse, "_mouse")                                                  \
    X(_screen, "_screen")                                                \
    X(find_text, "find_text")                                            \
    X(find_color, "find_color")                                          \
    X(click, "click")                                                    \
    X(double_click, "double_click")                                      \
    X(get, "get")                                                        \
    X(button, "button")                                                  \
    X(region, "region")                                                  \
    X(tolerance, "tolerance")                                            \
    X(max_results, "max_results")                                        \
    X(click_near_text, "click_near_text")                                \
    X(offset_x, "offset_x")                                              \
    X(offset_y, "offset_y")                                              \
    X(type_text, "type_text")                                            \
    X(clear_first, "clear_first")                                        \
    X(locateOnScreen, "locateOnScreen")                                  \
    X(confidence, "confidence")                                          \
    X(center, "center")                                                  \
    X(x, "x")                                                            \
    X(y, "y")                                                            \
    X(width, "width")                                                    \
    X(height, "height")                                                  \
    X(left, "left")                                                      \
    X(top, "top")                                                        \
    X(fast, "fast")                                                      \
    /* result keys */                                                    \
    X(success, "success")                                                \
    X(target, "target")                                                  \
    X(clicked_at, "clicked_at")                                          \
    X(match, "match")                                                    \
    X(attempts, "attempts")                                              \
    X(error, "error")                                                    \
    X(offset, "offset")                                                  \
    X(color, "color")                                                    \
    X(image, "image")                                                    \
    X(label, "label")                                                    \
    X(value, "value")                                                    \
    X(typed, "typed")                                                    \
    X(found, "found")                                                    \
    X(matches, "matches")                                                \
    /* pieces of the error texts */                                      \
    X(empty, "")                                                         \
    X(text_open, "Text '")                                               \
    X(not_found_after, "' not found on screen after ")                   \
    X(attempts_close, " attempts")                                       \
    X(text_not_found, "' not found on screen")                           \
    X(color_open, "Color ")                                              \
    X(color_not_found, " not found on screen")                           \
    X(image_not_found, "Image not found on screen")                      \
    X(no_pyautogui, "pyautogui not installed")

// Plain pointers, not Refs: the struct owns a reference through each field but has no destructor
// to drop it, so giving them up takes an explicit release_constants. The methods pass the fields
// on without taking ownership.
struct Constants {
// Declares one field per entry of the text list. make_each_constant expands the same list to fill
// them, so a new text needs only its X line. The field is not always spelled like its text: `init`
// holds "__init__" and `corvane_pc_mouse` holds "corvane.pc.mouse".
#define SEEK_PRESS_FIELD(field, text) PyObject* field;
    SEEK_PRESS_TEXTS(SEEK_PRESS_FIELD)
#undef SEEK_PRESS_FIELD
    PyObject* class_doc;
    // Seconds type_into waits between the click and the typing.
    PyObject* float_0_2;
    // Serves as the starting count of attempts, the fallback in the (key, 0) pairs, the index in
    // first_match and the default for offsets.
    PyObject* int_0;
    // The step by which click_text counts attempts, and the max_results that find_color asks for.
    PyObject* int_1;
    // The divisor with which centre halves a width or height.
    PyObject* int_2;
    // The first of click_color's defaults.
    PyObject* int_20;
    // The default offset_x of type_into.
    PyObject* int_200;
    // the (key, default) arguments of match.get
    PyObject* x_or_0;
    // With these pairs a key missing from the match counts as 0. For x 100 and width 41, centre
    // gives 100 + 41 // 2 = 120; without a width it gives 100, the left edge.
    PyObject* width_or_0;
    PyObject* y_or_0;
    PyObject* height_or_0;
    // keyword names of the service calls
    PyObject* kw_region;
    // Each of these tuples names the last values of one call, in order; values before them go by
    // position. With {x, y, button} and this one-name tuple, only button is a keyword.
    PyObject* kw_button;
    PyObject* kw_find_color;
    PyObject* kw_confidence;
    // Names three of the four values that click_near_label passes; the label itself stays
    // positional.
    PyObject* kw_click_near_text;
    PyObject* kw_clear_first;
    // the members' defaults
    PyObject* click_text_defaults;
    // Each defaults tuple lines up with the end of its member's parameter list, and define_class
    // hands it over together with the member's description.
    PyObject* click_near_text_defaults;
    PyObject* click_color_defaults;
    PyObject* click_image_defaults;
    PyObject* type_into_defaults;
};

// Made once at module execution; kept for the rest of the process.
extern CORVANE_HIDDEN Constants k;

// The members, in namespace order.
extern const frame::MemberDef init_member;
// A const at namespace scope has internal linkage unless it was declared extern before. The source
// defining a member must therefore include this header, or module.cpp would not link against it.
extern const frame::MemberDef click_text_member;
extern const frame::MemberDef click_near_text_member;
extern const frame::MemberDef click_color_member;
extern const frame::MemberDef click_image_member;
extern const frame::MemberDef type_into_member;

// The calls on the desktop services, each as the methods make it; what
// they return is awaited at once.
using frame::Awaitable;
// This and the other service calls give an Awaitable even when the lookup or the call failed,
// built then from an empty Ref. The caller sees the failure as a null result of co_await, so each
// result needs a null test.
Awaitable find_text(PyObject* self, PyObject* target, PyObject* region) noexcept;
// Always asks for a single match, since max_results is fixed at 1.
Awaitable find_color(PyObject* self, PyObject* hex_color, PyObject* tolerance,
                     PyObject* region) noexcept;
// The button goes by keyword, while the coordinates go by position.
Awaitable click(PyObject* self, PyObject* x, PyObject* y, PyObject* button) noexcept;
// Passes only the coordinates on, with no button.
Awaitable double_click(PyObject* self, PyObject* x, PyObject* y) noexcept;
// Takes the delay as a Python number: type_into passes the shared 0.2, click_text a float made for
// the call.
Awaitable sleep(PyObject* delay) noexcept;
// Passes no button, so click_near_text falls back on its own default, which is "left" in this
// class.
Awaitable click_near_label(PyObject* self, PyObject* label, PyObject* offset_x, PyObject* offset_y,
                           PyObject* region) noexcept;
// clear_first arrives as a C++ bool and is turned into Py_True or Py_False for the call.
Awaitable type_text(PyObject* kb, PyObject* text, bool clear_first) noexcept;

// What every search reads of the screen service's answer, inline so
// that each body reads it without a call of its own.
// result.get("found") and then result.get("matches"), for truth: 1, 0 or -1.
[[gnu::always_inline]] inline int reports_matches(PyObject* result) noexcept
{
    // For a dict without the key, get answers None, which counts as false and not as an error.
    Ref found = frame::get(result, k.get, k.found);
    if (!found)
        return -1;
    // Covers two outcomes at once: 0 ends the test without asking for the matches, as Python's
    // `and` does, and -1 passes the error on.
    int yes = frame::truth(found.get());
    if (yes <= 0)
        return yes;
    // {"found": True, "matches": []} gives 0 here, so click_text treats it as nothing found and
    // keeps trying.
    Ref matches = frame::get(result, k.get, k.matches);
    return matches ? frame::truth(matches.get()) : -1;
}

// result["matches"][0]
inline Ref first_match(PyObject* result) noexcept
{
    // Subscripts instead of calling get, so a missing key is an error here. Callers test
    // reports_matches first.
    Ref matches = frame::item(result, k.matches);
    if (!matches)
        return matches;
    // A shortcut for exact lists and tuples; a subclass could have its own `__getitem__` and is
    // left to the general path. The size test must come before the macro, which does no bounds
    // check. The macro yields a borrowed reference, hence borrow and not steal.
    if ((PyList_CheckExact(matches.get()) || PyTuple_CheckExact(matches.get())) &&
        PySequence_Fast_GET_SIZE(matches.get()) > 0)
        return frame::borrow(PySequence_Fast_GET_ITEM(matches.get(), 0));
    // Other sequence types end up here, and so does an empty list or tuple, for which ordinary
    // subscripting raises the IndexError that Python would.
    return frame::item(matches.get(), k.int_0);
}

// match.get(key, 0) + match.get(size, 0) // 2
Ref centre(PyObject* match, PyObject* key_or_0, PyObject* size_or_0) noexcept;

}  // namespace seek_press
