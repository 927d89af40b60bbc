// SeekPress.click_image.  As Python:
//
//     async def click_image(self, image_path: str, button: str = "left",   # 160
//                           confidence: float = 0.8) -> dict[str, Any]:     # 164
//         try:
//             import pyautogui                                             # 171
//             location = pyautogui.locateOnScreen(image_path, confidence=confidence)  # 172
//             if location:                                                 # 173
//                 center = pyautogui.center(location)                      # 174
//                 click_result = await self._mouse.click(center.x, center.y, button=button)  # 175
//                 return {"success": True, "image": image_path,            # 177
//                         "clicked_at": (center.x, center.y),              # 179
//                         "region": {"x": location.left, "y": location.top,  # 181
//                                    "width": location.width, "height": location.height},  # 182
//                         "click": click_result}
//             return {"success": False, "image": image_path,               # 187
//                     "error": "Image not found on screen"}
//         except ImportError:                                              # 191
//             return {"success": False, "error": "pyautogui not installed"}  # 192
//         except Exception as e:                                           # 193
//             return {"success": False, "error": str(e)}                   # 194
#include "pc/seek_press.hpp"

#include "frame/compat.hpp"
#include "frame/statements.hpp"

namespace seek_press {
namespace {

using frame::attr;

constexpr const char* kName = "click_image";

// self._mouse.click(center.x, center.y, button=button)
// (the service and its method first, then the point, in Python's order)
Awaitable click_centre(PyObject* self, PyObject* center, PyObject* button) noexcept
{
    Ref mouse = attr(self, k._mouse);
    frame::Method click = mouse ? frame::method(mouse.get(), k.click) : frame::Method();
    Ref x = click ? attr(center, k.x) : Ref();
    Ref y = x ? attr(center, k.y) : Ref();
    return frame::awaitable(y ? frame::call(click, {x.get(), y.get(), button}, k.kw_button)
                              : Ref());
}

// {"x": location.left, "y": location.top, ...}; null with the line that failed.
Ref found_region(PyObject* location, int* line) noexcept
{
    *line = 181;
    Ref left = attr(location, k.left);
    Ref top = left ? attr(location, k.top) : Ref();
    if (!top)
        return top;
    *line = 182;
    Ref width = attr(location, k.width);
    Ref height = width ? attr(location, k.height) : Ref();
    if (!height)
        return height;
    *line = 181;
    return frame::dict({
        {k.x, left.get()},
        {k.y, top.get()},
        {k.width, width.get()},
        {k.height, height.get()},
    });
}

// The handlers of the guarded block, for the exception it raised: a
// failure dictionary, or null to let the exception pass on.
Ref handled(int line) noexcept
{
    frame::add_traceback(kName, line);
    bool import_error = PyErr_ExceptionMatches(PyExc_ImportError);
    if (!import_error && !PyErr_ExceptionMatches(PyExc_Exception))
        return Ref();
    Ref exc = frame::compat::take_raised();
    frame::compat::Handling handling(exc.get());
    if (import_error) {
        Ref failed = frame::dict({{k.success, Py_False}, {k.error, k.no_pyautogui}});
        return failed ? failed : frame::fail(kName, 192);
    }
    Ref text = steal(PyObject_Str(exc.get()));
    Ref failed = text ? frame::dict({{k.success, Py_False}, {k.error, text.get()}}) : Ref();
    return failed ? failed : frame::fail(kName, 194);
}

// The steps around the await that need locals of their own, as helpers,
// so that those locals take no room in every pending call's coroutine
// state.

// pyautogui.locateOnScreen(image_path, confidence=c), c a new float of the
// held confidence [172]
Ref locate(PyObject* pyautogui, PyObject* image_path, double confidence) noexcept
{
    Ref c = frame::new_float(confidence);
    return c ? frame::call_module_attr(pyautogui, k.locateOnScreen, {image_path, c.get()},
                                       k.kw_confidence)
             : Ref();
}

// The not-found dictionary [187].
Ref not_found(PyObject* image_path) noexcept
{
    Ref failed = frame::dict({
        {k.success, Py_False},
        {k.image, image_path},
        {k.error, k.image_not_found},
    });
    return failed ? failed : handled(187);
}

// The success dictionary [177; the "clicked_at" pair 179; the region 181, 182].
Ref clicked(PyObject* image_path, PyObject* center, PyObject* location,
            PyObject* click_result) noexcept
{
    Ref x = attr(center, k.x);
    Ref y = x ? attr(center, k.y) : Ref();
    Ref clicked_at = y ? frame::pair(x.get(), y.get()) : Ref();
    if (!clicked_at)
        return handled(179);
    int line = 0;
    Ref region = found_region(location, &line);
    if (!region)
        return handled(line);
    Ref done = frame::dict({
        {k.success, Py_True},
        {k.image, image_path},
        {k.clicked_at, clicked_at.get()},
        {k.region, region.get()},
        {k.click, click_result},
    });
    return done ? done : handled(177);
}

frame::Task steps(Ref self, Ref image_path, Ref button, double confidence)
{
    Ref pyautogui = frame::import_module(k.pyautogui);
    if (!pyautogui)
        co_return handled(171);
    Ref location = locate(pyautogui.get(), image_path.get(), confidence);
    if (!location)
        co_return handled(172);
    int found = frame::truth(location.get());
    if (found < 0)
        co_return handled(173);
    if (!found)
        co_return not_found(image_path.get());
    Ref center = frame::call_module_attr(pyautogui.get(), k.center, {location.get()});
    if (!center)
        co_return handled(174);
    Ref click_result = co_await click_centre(self.get(), center.get(), button.get());
    if (!click_result)
        co_return handled(175);
    co_return clicked(image_path.get(), center.get(), location.get(), click_result.get());
}

PyObject* call(frame::Function* f, frame::Args& a) noexcept
{
    return frame::start_coroutine(
        f, steps(a.ref(0), a.ref(1), a.ref(2), a.number[3]));
}

constexpr frame::Param kParams[] = {
    {"self", nullptr, 161},
    {"image_path", "str", 162},
    {"button", "str", 163},
    {"confidence", "float", 164},
};

}  // namespace

const frame::MemberDef click_image_member = {
    .name = "click_image",
    .qualname = "SeekPress.click_image",
    .line = 160,
    .kind = frame::Kind::coroutine,
    .params = kParams,
    .required = 2,
    .returns = "dict[str, Any]",
    .doc = "Find an image on screen and click its center.\n"
           "\n"
           "        Uses PyAutoGUI's locateOnScreen for template matching.\n"
           "        ",
    .entry = call,
};

}  // namespace seek_press
