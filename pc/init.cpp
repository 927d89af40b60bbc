// SeekPress.__init__.  As Python:
//
//     def __init__(self, mouse: MouseController, screen: ScreenReader):  # 33
//         self._mouse = mouse                                            # 34
//         self._screen = screen                                          # 35
#include "pc/seek_press.hpp"

namespace seek_press {
namespace {

// All three parameters sit on the `def` line, hence 33 for each, and all are required, so
// define_class passes no defaults tuple for this member.
constexpr frame::Param kParams[] = {
    {"self", nullptr, 33},
    {"mouse", "MouseController", 33},
    {"screen", "ScreenReader", 33},
};

PyObject* init(frame::Function*, frame::Args& a) noexcept
{
    PyObject* self = a.value[0];
    // The service calls look `_mouse` and `_screen` up on the instance by these same names each
    // time they run, so a later rebinding takes effect.
    if (frame::set_attr(self, k._mouse, a.value[1]) < 0) {
        frame::add_member_traceback("SeekPress.__init__", 34);
        return nullptr;
    }
    if (frame::set_attr(self, k._screen, a.value[2]) < 0) {
        frame::add_member_traceback("SeekPress.__init__", 35);
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

const frame::MemberDef init_member = {
    .name = "__init__",
    .qualname = "SeekPress.__init__",
    .line = 33,
    .kind = frame::Kind::plain,
    .params = kParams,
    .required = 3,
    .entry = init,
};

}  // namespace seek_press
