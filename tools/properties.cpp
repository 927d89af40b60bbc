// FileForgeTool.name and FileForgeTool.description.  As Python:
//
//     @property                                          # 30
//     def name(self) -> str:
//         return "file_forge"
//
//     @property                                          # 34
//     def description(self) -> str:
//         return ("Create, read, and edit code files. ...")
//
// Both hand out the module's constant string: no allocation, no failure.
#include "tools/file_forge.hpp"

namespace file_forge {
namespace {

PyObject* name(frame::Function*, frame::Args&) noexcept { return Py_NewRef(k.tool_name); }

PyObject* description(frame::Function*, frame::Args&) noexcept
{
    return Py_NewRef(k.tool_description);
}

constexpr frame::Param kNameParams[] = {{"self", nullptr, 30}};
constexpr frame::Param kDescriptionParams[] = {{"self", nullptr, 34}};

}  // namespace

const frame::MemberDef name_member = {
    .name = "name",
    .qualname = "FileForgeTool.name",
    .line = 30,
    .kind = frame::Kind::plain,
    .params = kNameParams,
    .required = 1,
    .returns = "str",
    .entry = name,
};

const frame::MemberDef description_member = {
    .name = "description",
    .qualname = "FileForgeTool.description",
    .line = 34,
    .kind = frame::Kind::plain,
    .params = kDescriptionParams,
    .required = 1,
    .returns = "str",
    .entry = description,
};

}  // namespace file_forge
