// SeekPress.click_color.  As Python:
//
//     async def click_color(self, hex_color: str,                          # 131
//                           tolerance: int = 20,                           # 134
//                           button: str = "left",
//                           region: ScreenRegion | None = None) -> dict[str, Any]:
//         result = await self._screen.find_color(                          # 139
//             hex_color, tolerance=tolerance, region=region, max_results=1)
//         if not result.get("found") or not result.get("matches"):         # 143
//             return {"success": False, "color": hex_color,                # 145
//                     "error": f"Color {hex_color} not found on screen"}   # 147
//         match = result["matches"][0]                                     # 150
//         click_result = await self._mouse.click(match["x"], match["y"], button=button)  # 151
//         return {"success": True, "color": hex_color,                     # 154
//                 "clicked_at": (match["x"], match["y"]),                  # 156
//                 "click": click_result}
#include "pc/seek_press.hpp"

namespace seek_press {
namespace {

using frame::item;

constexpr const char* kName = "click_color";
Ref fail(int line) noexcept { return frame::fail(kName, line); }

// self._mouse.click(match["x"], match["y"], button=button), in Python's
// order: the service and its method first, then the point.
Awaitable click_point(PyObject* self, PyObject* match, PyObject* button) noexcept
{
    Ref mouse = frame::attr(self, k._mouse);
    frame::Method click = mouse ? frame::method(mouse.get(), k.click) : frame::Method();
    Ref x = click ? item(match, k.x) : Ref();
    Ref y = x ? item(match, k.y) : Ref();
    return frame::awaitable(y ? frame::call(click, {x.get(), y.get(), button}, k.kw_button)
                              : Ref());
}

frame::Task steps(Ref self, Ref hex_color, Ref tolerance, Ref button, Ref region)
{
    Ref result = co_await find_color(self.get(), hex_color.get(), tolerance.get(), region.get());
    if (!result)
        co_return fail(139);
    int found = reports_matches(result.get());
    if (found < 0)
        co_return fail(143);
    if (!found) {
        Ref text = frame::join(k.empty, {k.color_open, hex_color.get(), k.color_not_found});
        if (!text)
            co_return fail(147);
        Ref failed = frame::dict({
            {k.success, Py_False},
            {k.color, hex_color.get()},
            {k.error, text.get()},
        });
        if (!failed)
            co_return fail(145);
        co_return failed;
    }
    Ref match = first_match(result.get());
    if (!match)
        co_return fail(150);
    Ref click_result = co_await click_point(self.get(), match.get(), button.get());
    if (!click_result)
        co_return fail(151);
    Ref x = item(match.get(), k.x);
    Ref y = x ? item(match.get(), k.y) : Ref();
    Ref clicked_at = y ? frame::pair(x.get(), y.get()) : Ref();
    if (!clicked_at)
        co_return fail(156);
    Ref done = frame::dict({
        {k.success, Py_True},
        {k.color, hex_color.get()},
        {k.clicked_at, clicked_at.get()},
        {k.click, click_result.get()},
    });
    if (!done)
        co_return fail(154);
    co_return done;
}

PyObject* call(frame::Function* f, frame::Args& a) noexcept
{
    return frame::start_coroutine(f, steps(a.ref(0), a.ref(1),
                                           a.ref(2), a.ref(3),
                                           a.ref(4)));
}

constexpr frame::Param kParams[] = {
    {"self", nullptr, 132},
    {"hex_color", "str", 133},
    {"tolerance", "int", 134},
    {"button", "str", 135},
    {"region", "ScreenRegion | None", 136},
};

}  // namespace

const frame::MemberDef click_color_member = {
    .name = "click_color",
    .qualname = "SeekPress.click_color",
    .line = 131,
    .kind = frame::Kind::coroutine,
    .params = kParams,
    .required = 2,
    .returns = "dict[str, Any]",
    .doc = "Find a colored element on screen and click it.",
    .entry = call,
};

}  // namespace seek_press
