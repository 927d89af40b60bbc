// SeekPress.click_text.  As Python:
//
//     async def click_text(self, target: str, button: str = "left",          # 37
//                          double: bool = False,                              # 41
//                          region: ScreenRegion | None = None,
//                          timeout: float = 5.0,                              # 43
//                          retry_interval: float = 1.0) -> dict[str, Any]:    # 44
//         import time                                                        # 56
//         start = time.time()                                                # 57
//         attempts = 0
//         while time.time() - start < timeout:                               # 60
//             attempts += 1                                                  # 61
//             result = await self._screen.find_text(target, region=region)   # 62
//             if result.get("found") and result.get("matches"):              # 64
//                 match = result["matches"][0]                               # 65
//                 cx = match.get("x", 0) + match.get("width", 0) // 2        # 66
//                 cy = match.get("y", 0) + match.get("height", 0) // 2       # 67
//                 if double:
//                     click_result = await self._mouse.double_click(cx, cy)  # 70
//                 else:
//                     click_result = await self._mouse.click(cx, cy, button=button)  # 72
//                 return {"success": True, "target": target,                 # 75
//                         "clicked_at": (cx, cy), "match": match,            # 77
//                         "attempts": attempts, "click": click_result}
//             if time.time() - start + retry_interval < timeout:             # 83
//                 await asyncio.sleep(retry_interval)                        # 84
//         return {"success": False, "target": target,                        # 87
//                 "error": f"Text '{target}' not found on screen after {attempts} attempts",  # 89
//                 "attempts": attempts}
#include "pc/seek_press.hpp"

#include "frame/statements.hpp"

namespace seek_press {
namespace {

using frame::borrow;
using frame::steal;

constexpr const char* kName = "click_text";
Ref fail(int line) noexcept { return frame::fail(kName, line); }

// time.time() - start (+ `extra` when given) < limit: 1, 0 or -1.
int elapsed_below(PyObject* time, PyObject* start, const double* extra, double limit) noexcept
{
    Ref now = frame::call_module_attr(time, k.time, {});
    if (!now)
        return -1;
    Ref elapsed = steal(PyNumber_Subtract(now.get(), start));
    if (!elapsed)
        return -1;
    if (extra) {
        Ref interval = frame::new_float(*extra);
        if (!interval)
            return -1;
        elapsed = steal(PyNumber_Add(elapsed.get(), interval.get()));
        if (!elapsed)
            return -1;
    }
    Ref bound = frame::new_float(limit);
    if (!bound)
        return -1;
    Ref below = steal(PyObject_RichCompare(elapsed.get(), bound.get(), Py_LT));
    return below ? frame::truth(below.get()) : -1;
}

// asyncio.sleep(retry_interval), the interval as a new float
Awaitable sleep_for(double seconds) noexcept
{
    Ref delay = frame::new_float(seconds);
    return delay ? sleep(delay.get()) : frame::awaitable(Ref());
}

// The result dictionaries, built outside the body so that what they are
// made of takes no room in every pending call's coroutine state.

// The success dictionary [75; the pair at 77].
Ref clicked(PyObject* target, PyObject* cx, PyObject* cy, PyObject* match, PyObject* attempts,
            PyObject* click_result) noexcept
{
    Ref clicked_at = frame::pair(cx, cy);
    if (!clicked_at)
        return fail(77);
    Ref done = frame::dict({
        {k.success, Py_True},
        {k.target, target},
        {k.clicked_at, clicked_at.get()},
        {k.match, match},
        {k.attempts, attempts},
        {k.click, click_result},
    });
    return done ? done : fail(75);
}

// The failure dictionary [87; the error text at 89].
Ref not_found(PyObject* target, PyObject* attempts) noexcept
{
    Ref count = steal(PyObject_Format(attempts, k.empty));
    Ref text = count ? frame::join(k.empty, {k.text_open, target, k.not_found_after, count.get(),
                                             k.attempts_close})
                     : Ref();
    if (!text)
        return fail(89);
    Ref failed = frame::dict({
        {k.success, Py_False},
        {k.target, target},
        {k.error, text.get()},
        {k.attempts, attempts},
    });
    return failed ? failed : fail(87);
}

frame::Task steps(Ref self, Ref target, Ref button, bool dbl, Ref region, double timeout,
                  double retry_interval)
{
    Ref time = frame::import_module(k.time);
    if (!time)
        co_return fail(56);
    Ref start = frame::call_module_attr(time.get(), k.time, {});
    if (!start)
        co_return fail(57);
    Ref attempts = borrow(k.int_0);
    for (;;) {
        int searching = elapsed_below(time.get(), start.get(), nullptr, timeout);
        if (searching < 0)
            co_return fail(60);
        if (!searching)
            break;
        attempts = steal(PyNumber_InPlaceAdd(attempts.get(), k.int_1));
        if (!attempts)
            co_return fail(61);
        Ref result = co_await find_text(self.get(), target.get(), region.get());
        if (!result)
            co_return fail(62);
        int found = reports_matches(result.get());
        if (found < 0)
            co_return fail(64);
        if (found) {
            Ref match = first_match(result.get());
            if (!match)
                co_return fail(65);
            Ref cx = centre(match.get(), k.x_or_0, k.width_or_0);
            if (!cx)
                co_return fail(66);
            Ref cy = centre(match.get(), k.y_or_0, k.height_or_0);
            if (!cy)
                co_return fail(67);
            Ref click_result;
            if (dbl) {
                click_result = co_await double_click(self.get(), cx.get(), cy.get());
                if (!click_result)
                    co_return fail(70);
            } else {
                click_result = co_await click(self.get(), cx.get(), cy.get(), button.get());
                if (!click_result)
                    co_return fail(72);
            }
            co_return clicked(target.get(), cx.get(), cy.get(), match.get(), attempts.get(),
                              click_result.get());
        }
        int pause = elapsed_below(time.get(), start.get(), &retry_interval, timeout);
        if (pause < 0)
            co_return fail(83);
        if (pause) {
            Ref slept = co_await sleep_for(retry_interval);
            if (!slept)
                co_return fail(84);
        }
    }
    co_return not_found(target.get(), attempts.get());
}

PyObject* call(frame::Function* f, frame::Args& a) noexcept
{
    return frame::start_coroutine(
        f, steps(a.ref(0), a.ref(1), a.ref(2), a.flag[3],
                 a.ref(4), a.number[5], a.number[6]));
}

constexpr frame::Param kParams[] = {
    {"self", nullptr, 38},
    {"target", "str", 39},
    {"button", "str", 40},
    {"double", "bool", 41},
    {"region", "ScreenRegion | None", 42},
    {"timeout", "float", 43},
    {"retry_interval", "float", 44},
};

}  // namespace

const frame::MemberDef click_text_member = {
    .name = "click_text",
    .qualname = "SeekPress.click_text",
    .line = 37,
    .kind = frame::Kind::coroutine,
    .params = kParams,
    .required = 2,
    .returns = "dict[str, Any]",
    .doc = "Find text on screen via OCR and click its center.\n"
           "\n"
           "        Args:\n"
           "            target: Text to find (case-insensitive)\n"
           "            button: Mouse button\n"
           "            double: Double-click if True\n"
           "            region: Limit search to screen region\n"
           "            timeout: How long to keep looking\n"
           "            retry_interval: Time between OCR attempts\n"
           "        ",
    .entry = call,
};

}  // namespace seek_press
