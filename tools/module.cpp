// The module `corvane.tools.file_forge`: its definition, its constants and
// its body.  As Python:
//
//     import json                                                         # 17
//     from typing import Any                                              # 18
//
//     from corvane.core.subprocess_manager import SubprocessManager, SubprocessTask  # 20
//     from corvane.tools.base import Tool                                 # 21
//
//
//     class FileForgeTool(Tool):                                          # 24
//         """Create, read, and edit files with surgical precision."""
//
//         def __init__(self, subprocess_manager: SubprocessManager | None = None):  # 27
//         @property
//         def name(self) -> str:                                          # 30
//         @property
//         def description(self) -> str:                                   # 34
//         @property
//         def parameters(self) -> dict[str, Any]:                         # 42
//         async def execute(self, **kwargs: Any) -> Any:                  # 139
#include "tools/file_forge.hpp"

#include "frame/klass.hpp"
#include "frame/module.hpp"
#include "frame/statements.hpp"

namespace file_forge {

Constants k;

namespace {

const char kModuleDoc[] =
    "File Forge Tool \u2014 intelligent file creation and editing via subprocesses.\n"
    "\n"
    "This tool provides Claude with powerful file manipulation capabilities:\n"
    "  - Create new files with content\n"
    "  - Read files with line ranges\n"
    "  - Apply surgical find/replace edits\n"
    "  - Search across files (grep)\n"
    "  - Find files by pattern\n"
    "  - Move, copy, delete files\n"
    "  - List directory contents\n"
    "\n"
    "All operations run in a file_edit subprocess for isolation.\n";

const char kClassDoc[] = "Create, read, and edit files with surgical precision.";

int make_each_constant() noexcept
{
    using frame::tuple;
#define FILE_FORGE_MAKE(field, text)                    \
    if (!(k.field = PyUnicode_InternFromString(text))) \
        return -1;
    FILE_FORGE_TEXTS(FILE_FORGE_MAKE)
#define FILE_FORGE_MAKE_OPERATION(field, name, about) FILE_FORGE_MAKE(field, name)
    FILE_FORGE_OPERATIONS(FILE_FORGE_MAKE_OPERATION)
#undef FILE_FORGE_MAKE_OPERATION
#define FILE_FORGE_MAKE_KEYWORD(name, type, about) \
    FILE_FORGE_MAKE(name, #name)                   \
    FILE_FORGE_MAKE(about_##name, about)
    FILE_FORGE_KEYWORDS(FILE_FORGE_MAKE_KEYWORD)
#undef FILE_FORGE_MAKE_KEYWORD
#undef FILE_FORGE_MAKE
    // The built-in, not whatever a module global of that name might be.
    k.builtin_property = frame::load_builtin(k.property).release();
    if (!k.builtin_property)
        return -1;
    k.class_doc = PyUnicode_FromString(kClassDoc);
    k.float_30 = PyFloat_FromDouble(30.0);
    k.int_2 = PyLong_FromLong(2);
    if (!k.class_doc || !k.float_30 || !k.int_2)
        return -1;
    k.total_lines_or_unknown = tuple({k.total_lines, k.unknown_count}).release();
    k.path_or_empty = tuple({k.path, k.empty}).release();
    k.kw_task = tuple({k.worker_type, k.command, k.timeout}).release();
    k.kw_indent = tuple({k.indent}).release();
    k.init_defaults = tuple({Py_None}).release();
    for (PyObject* made :
         {k.total_lines_or_unknown, k.path_or_empty, k.kw_task, k.kw_indent, k.init_defaults})
        if (!made)
            return -1;
    k.schema = make_schema().release();
    k.keyword_map = k.schema ? make_keyword_map().release() : nullptr;
    return k.keyword_map ? 0 : -1;
}

// Either every constant, or none of them kept.
int make_constants() noexcept
{
    if (make_each_constant() == 0)
        return 0;
    frame::release_constants(k);
    return -1;
}

// class FileForgeTool(Tool): ...  [24]
// As a class body runs: the namespace first, then each member made and
// stored in source order (a property made just before it is stored).
int define_class() noexcept
{
    Ref tool = frame::load_global(k.Tool);
    Ref bases = frame::tuple({tool.get()});
    frame::ClassBody body;
    if (!bases || body.open(k.FileForgeTool, bases.get(), k.class_doc) < 0 ||
        body.def(k.init, init_member, k.init_defaults) < 0 ||
        body.def_property(k.name, name_member, k.builtin_property) < 0 ||
        body.def_property(k.description, description_member, k.builtin_property) < 0 ||
        body.def_property(k.parameters, parameters_member, k.builtin_property) < 0 ||
        body.def(k.execute, execute_member, nullptr) < 0)
        return -1;
    Ref cls = body.close();
    return cls ? frame::set_global(k.FileForgeTool, cls.get()) : -1;
}

int body() noexcept
{
    using namespace frame;
    if (import_module_as(k.json) < 0)
        return body_failed(17);
    if (import_names_from(k.typing, {k.Any}) < 0)
        return body_failed(18);
    if (import_names_from(k.corvane_core_subprocess_manager,
                          {k.SubprocessManager, k.SubprocessTask}) < 0)
        return body_failed(20);
    if (import_names_from(k.corvane_tools_base, {k.Tool}) < 0)
        return body_failed(21);
    if (define_class() < 0)
        return body_failed(24);
    return 0;
}

const frame::ModuleSpec kSpec = {
    .name = "file_forge",
    .full_name = "corvane.tools.file_forge",
    .file = "corvane/tools/file_forge",
    .doc = kModuleDoc,
    .make_constants = make_constants,
    .body = body,
};

}  // namespace
}  // namespace file_forge

PyMODINIT_FUNC PyInit_file_forge()
{
    return frame::module_init(file_forge::kSpec);
}
