// The module `corvane.pc.seek_press`: its definition, its constants and
// its body.  As Python:
//
//     import asyncio                                            # 11
//     import logging                                            # 13
//     from typing import Any                                    # 14
//
//     from corvane.pc.mouse import MouseController              # 16
//     from corvane.pc.screen import ScreenReader, ScreenRegion  # 17
//
//     logger = logging.getLogger("corvane.pc.seek_press")       # 19
//
//     class SeekPress:                                          # 22
//         ...members at 33, 37, 93, 131, 160, 196
#include "pc/seek_press.hpp"

#include "frame/klass.hpp"
#include "frame/module.hpp"
#include "frame/statements.hpp"

namespace seek_press {

// The one definition behind the header's extern declaration. Static storage makes every pointer
// start as null, so after a make that stops halfway the fields not reached are still null.
Constants k;

namespace {

const char kModuleDoc[] =
    "Seek press \u2014 find UI elements by text, image, or color and click them.\n"
    "\n"
    "This is the highest-level interaction primitive: instead of specifying\n"
    "exact coordinates, the AI says \"click the OK button\" and this module\n"
    "finds it on screen and clicks it. Combines OCR, image matching, and\n"
    "mouse control into a single seamless operation.\n";

const char kClassDoc[] =
    "Find-and-click: locate UI elements by text or image, then click them.\n"
    "\n"
    "    Usage:\n"
    "        sp = SeekPress(mouse, screen)\n"
    "        await sp.click_text(\"OK\")              # find \"OK\" on screen and click it\n"
    "        await sp.click_text(\"Submit\", double=True)  # double-click\n"
    "        await sp.click_near_text(\"Username\", offset_y=30)  # click below \"Username\" label\n"
    "        await sp.click_color(\"#00ff00\")        # click a green element\n"
    "    ";

// Returns 0, or -1 at the first failed check, with `k` possibly half filled; make_constants does
// the cleaning up. The order matters: texts and numbers come first because the tuples further down
// are built from them.
int make_each_constant() noexcept
{
    using frame::tuple;
// Expanded once for each entry of the text list: it assigns the field, then leaves the function at
// once if the string could not be made.
#define SEEK_PRESS_MAKE(field, text)                    \
    if (!(k.field = PyUnicode_InternFromString(text))) \
        return -1;
    SEEK_PRESS_TEXTS(SEEK_PRESS_MAKE)
#undef SEEK_PRESS_MAKE
    k.class_doc = PyUnicode_FromString(kClassDoc);
    // These numbers and the class doc are tested together below, before a tuple takes one of them.
    k.float_0_2 = PyFloat_FromDouble(0.2);
    k.int_0 = PyLong_FromLong(0);
    k.int_1 = PyLong_FromLong(1);
    k.int_2 = PyLong_FromLong(2);
    k.int_20 = PyLong_FromLong(20);
    k.int_200 = PyLong_FromLong(200);
    if (!k.class_doc || !k.float_0_2 || !k.int_0 || !k.int_1 || !k.int_2 || !k.int_20 || !k.int_200)
        return -1;
    // Only the defaults tuples need these three floats, so they are local Refs and not fields of
    // `k`.
    Ref f5 = frame::new_float(5.0), f1 = frame::new_float(1.0), f08 = frame::new_float(0.8);
    if (!f5 || !f1 || !f08)
        return -1;
    // release() hands the new reference over to `k`. A tuple that could not be made leaves its
    // field null, which the loop at the end of this function catches.
    k.x_or_0 = tuple({k.x, k.int_0}).release();
    k.width_or_0 = tuple({k.width, k.int_0}).release();
    k.y_or_0 = tuple({k.y, k.int_0}).release();
    k.height_or_0 = tuple({k.height, k.int_0}).release();
    k.kw_region = tuple({k.region}).release();
    k.kw_button = tuple({k.button}).release();
    // The names must stand in the order of the trailing values in the matching call. find_color
    // passes {hex_color, tolerance, region, 1}: three names for the last three values, which
    // leaves hex_color positional.
    k.kw_find_color = tuple({k.tolerance, k.region, k.max_results}).release();
    k.kw_confidence = tuple({k.confidence}).release();
    k.kw_click_near_text = tuple({k.offset_x, k.offset_y, k.region}).release();
    k.kw_clear_first = tuple({k.clear_first}).release();
    const char left[] = "left";
    // Interning yields the same string object as `k.left`, here with a reference owned by this
    // function.
    Ref left_text = steal(PyUnicode_InternFromString(left));
    if (!left_text)
        return -1;
    // Defaults belong to the last parameters. click_text has seven parameters, two of them
    // required, so these five are button "left", double False, region None, timeout 5.0 and
    // retry_interval 1.0. A change to its kParams or `.required` has to be matched here.
    k.click_text_defaults =
        tuple({left_text.get(), Py_False, Py_None, f5.get(), f1.get()}).release();
    k.click_near_text_defaults = tuple({k.int_0, k.int_0, left_text.get(), Py_None}).release();
    k.click_color_defaults = tuple({k.int_20, left_text.get(), Py_None}).release();
    k.click_image_defaults = tuple({left_text.get(), f08.get()}).release();
    // For type_into's last four of seven parameters: offset_x 200, offset_y 0, clear_first True,
    // region None.
    k.type_into_defaults = tuple({k.int_200, k.int_0, Py_True, Py_None}).release();
    // A tuple added above must be listed here too, or its failure goes unnoticed until a call uses
    // the null.
    for (PyObject* made : {k.x_or_0, k.width_or_0, k.y_or_0, k.height_or_0, k.kw_region,
                           k.kw_button, k.kw_find_color, k.kw_confidence, k.kw_click_near_text,
                           k.kw_clear_first, k.click_text_defaults, k.click_near_text_defaults,
                           k.click_color_defaults, k.click_image_defaults, k.type_into_defaults})
        if (!made)
            return -1;
    return 0;
}

// Either every constant, or none of them kept.
int make_constants() noexcept
{
    if (make_each_constant() == 0)
        return 0;
    // Reached with some fields made and others not; releasing them here keeps the promise of all
    // or nothing.
    frame::release_constants(k);
    return -1;
}

// class SeekPress: ...  [22]
// As a class body runs: the namespace first, then each member made and
// stored in source order.
int define_class() noexcept
{
    // SeekPress names no base class, so the tuple is empty.
    Ref bases = steal(PyTuple_New(0));
    frame::ClassBody body;
    // The `||` chain runs left to right and stops at the first failure, which gives the source
    // order and leaves later members unmade. `__init__` gets nullptr because it has no defaults.
    if (!bases || body.open(k.SeekPress, bases.get(), k.class_doc) < 0 ||
        body.def(k.init, init_member, nullptr) < 0 ||
        body.def(k.click_text, click_text_member, k.click_text_defaults) < 0 ||
        body.def(k.click_near_text, click_near_text_member, k.click_near_text_defaults) < 0 ||
        body.def(k.click_color, click_color_member, k.click_color_defaults) < 0 ||
        body.def(k.click_image, click_image_member, k.click_image_defaults) < 0 ||
        body.def(k.type_into, type_into_member, k.type_into_defaults) < 0)
        return -1;
    Ref cls = body.close();
    // The name is bound in the module only after the class is complete, so a failure earlier
    // leaves no half-made SeekPress behind.
    return cls ? frame::set_global(k.SeekPress, cls.get()) : -1;
}

// Each step that fails returns through body_failed with the line of its Python statement, and the
// steps after it do not run.
int body() noexcept
{
    using namespace frame;
    if (import_module_as(k.asyncio) < 0)
        return body_failed(11);
    if (import_module_as(k.logging) < 0)
        return body_failed(13);
    if (import_names_from(k.typing, {k.Any}) < 0)
        return body_failed(14);
    if (import_names_from(k.corvane_pc_mouse, {k.MouseController}) < 0)
        return body_failed(16);
    if (import_names_from(k.corvane_pc_screen, {k.ScreenReader, k.ScreenRegion}) < 0)
        return body_failed(17);
    // Reads `logging` back from the module's globals, so it has to follow the import above.
    Ref logging = load_global(k.logging);
    Ref logger = logging ? call_method(logging.get(), k.getLogger, {k.logger_name}) : Ref();
    if (!logger || set_global(k.logger, logger.get()) < 0)
        return body_failed(19);
    if (define_class() < 0)
        return body_failed(22);
    return 0;
}

// make_constants has to succeed before body runs, since body's very first import already reads its
// name from `k`.
const frame::ModuleSpec kSpec = {
    .name = "seek_press",
    .full_name = "corvane.pc.seek_press",
    .file = "corvane/pc/seek_press",
    .doc = kModuleDoc,
    .make_constants = make_constants,
    .body = body,
};

}  // namespace
}  // namespace seek_press

// The import system finds this function by name: `PyInit_` plus the last part of the module's
// dotted name. It therefore stands outside the namespaces and must change along with the module
// name.
PyMODINIT_FUNC PyInit_seek_press()
{
    return frame::module_init(seek_press::kSpec);
}
