// SeekPress.type_into.  As Python:
//
//     async def type_into(self, label_text: str, value: str,               # 196
//                         offset_x: int = 200,                             # 200
//                         offset_y: int = 0,                               # 201
//                         clear_first: bool = True,                        # 202
//                         region: ScreenRegion | None = None) -> dict[str, Any]:
//         from corvane.pc.keyboard import KeyboardController               # 210
//         click_result = await self.click_near_text(                       # 213
//             label_text, offset_x=offset_x, offset_y=offset_y, region=region)
//         if not click_result.get("success"):                              # 217
//             return click_result                                          # 218
//         await asyncio.sleep(0.2)                                         # 220
//         kb = KeyboardController("fast")                                  # 223
//         type_result = await kb.type_text(value, clear_first=clear_first)  # 224
//         return {"success": True, "label": label_text, "value": value,    # 227
//                 "clicked_at": click_result.get("clicked_at"),            # 230
//                 "typed": type_result}
#include "pc/seek_press.hpp"

#include "frame/statements.hpp"

namespace seek_press {
namespace {

constexpr const char* kName = "type_into";
// Gives back a Ref so that `co_return fail(n)` can end the coroutine in one statement; n is the
// line in the Python text above.
Ref fail(int line) noexcept { return frame::fail(kName, line); }

// The Refs are taken by value, so the coroutine state holds them across every co_await and the
// pointers from get() stay valid while a service call is pending.
frame::Task steps(Ref self, Ref label_text, Ref text, Ref offset_x, Ref offset_y,
                  bool clear_first, Ref region)
{
    // Done before the click, so a failed import ends the call with nothing clicked on the screen.
    Ref keyboard_class = frame::import_from(k.corvane_pc_keyboard, k.KeyboardController);
    if (!keyboard_class)
        co_return fail(210);
    Ref click_result = co_await click_near_label(self.get(), label_text.get(), offset_x.get(),
                                                 offset_y.get(), region.get());
    if (!click_result)
        co_return fail(213);
    Ref success = frame::get(click_result.get(), k.get, k.success);
    // -1 stands both for a failed get and for a failed truth test; a missing "success" reads as
    // None and so as 0.
    int clicked = success ? frame::truth(success.get()) : -1;
    if (clicked < 0)
        co_return fail(217);
    if (!clicked) {
        // The label was not clicked, so the answer of click_near_text goes back unchanged. Since
        // an override may have produced it, its type is checked first; the other exit returns a
        // dict built here and needs no such check.
        if (frame::expect_dict_or_none(click_result.get()) < 0)
            co_return fail(218);
        co_return click_result;
    }
    // The result matters only as a sign of failure, such as an exception raised while waiting.
    Ref paused = co_await sleep(k.float_0_2);
    if (!paused)
        co_return fail(220);
    // A new controller for each call, made only after the click and the pause have succeeded.
    Ref kb = frame::call(keyboard_class.get(), {k.fast});
    if (!kb)
        co_return fail(223);
    Ref type_result = co_await type_text(kb.get(), text.get(), clear_first);
    if (!type_result)
        co_return fail(224);
    Ref clicked_at = frame::get(click_result.get(), k.get, k.clicked_at);
    if (!clicked_at)
        co_return fail(230);
    Ref done = frame::dict({
        {k.success, Py_True},
        {k.label, label_text.get()},
        {k.value, text.get()},
        {k.clicked_at, clicked_at.get()},
        {k.typed, type_result.get()},
    });
    if (!done)
        co_return fail(227);
    co_return done;
}

PyObject* call(frame::Function* f, frame::Args& a) noexcept
{
    // The indexes follow kParams. clear_first, at 5, is read as a C++ bool from `flag`; the others
    // are passed as references.
    return frame::start_coroutine(
        f, steps(a.ref(0), a.ref(1), a.ref(2),
                 a.ref(3), a.ref(4), a.flag[5], a.ref(6)));
}

// The number is the parameter's own line in the Python source. The order here must agree with the
// indexes in call and with type_into_defaults.
constexpr frame::Param kParams[] = {
    {"self", nullptr, 197},
    {"label_text", "str", 198},
    {"value", "str", 199},
    {"offset_x", "int", 200},
    {"offset_y", "int", 201},
    {"clear_first", "bool", 202},
    {"region", "ScreenRegion | None", 203},
};

}  // namespace

// The three required parameters include self; the other four take their values from
// type_into_defaults.
const frame::MemberDef type_into_member = {
    .name = "type_into",
    .qualname = "SeekPress.type_into",
    .line = 196,
    .kind = frame::Kind::coroutine,
    .params = kParams,
    .required = 3,
    .returns = "dict[str, Any]",
    .doc = "Find a label on screen, click the input field next to it, and type text.\n"
           "\n"
           "        This is the highest-level form-filling operation:\n"
           "        type_into(\"Username\", \"user@example.com\")\n"
           "        ",
    .entry = call,
};

}  // namespace seek_press
