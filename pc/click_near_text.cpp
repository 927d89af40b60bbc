// SeekPress.click_near_text.  As Python:
//
//     async def click_near_text(self, target: str,                         # 93
//                               offset_x: int = 0,                         # 96
//                               offset_y: int = 0,                         # 97
//                               button: str = "left",
//                               region: ScreenRegion | None = None) -> dict[str, Any]:
//         result = await self._screen.find_text(target, region=region)     # 107
//         if not result.get("found") or not result.get("matches"):         # 109
//             return {"success": False, "target": target,                  # 111
//                     "error": f"Text '{target}' not found on screen"}     # 113
//         match = result["matches"][0]                                     # 116
//         cx = match.get("x", 0) + match.get("width", 0) // 2 + offset_x   # 117
//         cy = match.get("y", 0) + match.get("height", 0) // 2 + offset_y  # 118
//         click_result = await self._mouse.click(cx, cy, button=button)    # 120
//         return {"success": True, "target": target,                       # 123
//                 "offset": (offset_x, offset_y),                          # 125
//                 "clicked_at": (cx, cy),                                  # 126
//                 "match": match, "click": click_result}
#include "pc/seek_press.hpp"

namespace seek_press {
namespace {

using frame::steal;

constexpr const char* kName = "click_near_text";
Ref fail(int line) noexcept { return frame::fail(kName, line); }

// The centre along one axis moved by the offset.
Ref moved_centre(PyObject* match, PyObject* key_or_0, PyObject* size_or_0, PyObject* offset) noexcept
{
    Ref c = centre(match, key_or_0, size_or_0);
    return c ? steal(PyNumber_Add(c.get(), offset)) : c;
}

frame::Task steps(Ref self, Ref target, Ref offset_x, Ref offset_y, Ref button, Ref region)
{
    Ref result = co_await find_text(self.get(), target.get(), region.get());
    if (!result)
        co_return fail(107);
    int found = reports_matches(result.get());
    if (found < 0)
        co_return fail(109);
    if (!found) {
        Ref text = frame::join(k.empty, {k.text_open, target.get(), k.text_not_found});
        if (!text)
            co_return fail(113);
        Ref failed = frame::dict({
            {k.success, Py_False},
            {k.target, target.get()},
            {k.error, text.get()},
        });
        if (!failed)
            co_return fail(111);
        co_return failed;
    }
    Ref match = first_match(result.get());
    if (!match)
        co_return fail(116);
    Ref cx = moved_centre(match.get(), k.x_or_0, k.width_or_0, offset_x.get());
    if (!cx)
        co_return fail(117);
    Ref cy = moved_centre(match.get(), k.y_or_0, k.height_or_0, offset_y.get());
    if (!cy)
        co_return fail(118);
    Ref click_result = co_await click(self.get(), cx.get(), cy.get(), button.get());
    if (!click_result)
        co_return fail(120);
    Ref offset = frame::pair(offset_x.get(), offset_y.get());
    if (!offset)
        co_return fail(125);
    Ref clicked_at = frame::pair(cx.get(), cy.get());
    if (!clicked_at)
        co_return fail(126);
    Ref done = frame::dict({
        {k.success, Py_True},
        {k.target, target.get()},
        {k.offset, offset.get()},
        {k.clicked_at, clicked_at.get()},
        {k.match, match.get()},
        {k.click, click_result.get()},
    });
    if (!done)
        co_return fail(123);
    co_return done;
}

PyObject* call(frame::Function* f, frame::Args& a) noexcept
{
    return frame::start_coroutine(f, steps(a.ref(0), a.ref(1),
                                           a.ref(2), a.ref(3),
                                           a.ref(4), a.ref(5)));
}

constexpr frame::Param kParams[] = {
    {"self", nullptr, 94},
    {"target", "str", 95},
    {"offset_x", "int", 96},
    {"offset_y", "int", 97},
    {"button", "str", 98},
    {"region", "ScreenRegion | None", 99},
};

}  // namespace

const frame::MemberDef click_near_text_member = {
    .name = "click_near_text",
    .qualname = "SeekPress.click_near_text",
    .line = 93,
    .kind = frame::Kind::coroutine,
    .params = kParams,
    .required = 2,
    .returns = "dict[str, Any]",
    .doc = "Find text on screen and click at an offset from it.\n"
           "\n"
           "        Useful for clicking input fields near their labels:\n"
           "        - click_near_text(\"Username\", offset_y=30) \u2014 click below the label\n"
           "        - click_near_text(\"Email\", offset_x=200) \u2014 click to the right\n"
           "        ",
    .entry = call,
};

}  // namespace seek_press
