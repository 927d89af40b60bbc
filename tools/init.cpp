// FileForgeTool.__init__.  As Python:
//
//     def __init__(self, subprocess_manager: SubprocessManager | None = None):  # 27
//         self._manager = subprocess_manager or SubprocessManager()            # 28
#include "tools/file_forge.hpp"

namespace file_forge {
namespace {

constexpr const char* kQualname = "FileForgeTool.__init__";

PyObject* init(frame::Function*, frame::Args& a) noexcept
{
    PyObject* self = a.value[0];
    PyObject* given = a.value[1];
    int keep = frame::truth(given);
    if (keep < 0) {
        frame::add_member_traceback(kQualname, 28);
        return nullptr;
    }
    // Every tool given no true manager gets a new one of its own.
    Ref manager = keep ? borrow(given) : new_manager();
    if (!manager || frame::set_attr(self, k._manager, manager.get()) < 0) {
        frame::add_member_traceback(kQualname, 28);
        return nullptr;
    }
    Py_RETURN_NONE;
}

constexpr frame::Param kParams[] = {
    {"self", nullptr, 27},
    {"subprocess_manager", "SubprocessManager | None", 27},
};

}  // namespace

const frame::MemberDef init_member = {
    .name = "__init__",
    .qualname = kQualname,
    .line = 27,
    .kind = frame::Kind::plain,
    .params = kParams,
    .required = 1,
    .entry = init,
};

}  // namespace file_forge
