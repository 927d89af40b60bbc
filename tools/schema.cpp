// FileForgeTool.parameters: the JSON schema of execute's keywords.  As
// Python:
//
//     @property                                                   # 42
//     def parameters(self) -> dict[str, Any]:
//         return {
//             "type": "object",
//             "properties": {
//                 "operation": {"type": "string", "enum": ["read", ..., "diff"],
//                               "description": "The file operation to perform:\n..."},
//                 "path": {"type": "string", "description": "File or directory path."},
//                 ...
//                 "edits": {"type": "array",
//                           "items": {"type": "object",
//                                     "properties": {"find": {...}, "replace": {...},
//                                                    "all": {...}},
//                                     "required": ["find", "replace"]},
//                           "description": "List of find/replace edits (for 'edit' operation)."},
//                 ...
//             },
//             "required": ["operation"],
//         }
//
// The tree is built anew on every access, as a copy of the one built at
// module execution, so a caller may change its copy freely; only the
// containers are new (22 dicts, 3 lists), every key and text is a module
// constant.
#include "tools/file_forge.hpp"

#include <iterator>

namespace file_forge {
namespace {

using frame::dict;

// A new list of the given constants.
Ref list(std::initializer_list<PyObject*> items) noexcept
{
    Ref l = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!l)
        return l;
    Py_ssize_t i = 0;
    for (PyObject* o : items)
        PyList_SET_ITEM(l.get(), i++, Py_NewRef(o));
    return l;
}

// {"type": type, "description": about}
Ref plain(PyObject* type, PyObject* about) noexcept
{
    return dict({{k.type, type}, {k.description, about}});
}

Ref operation_schema() noexcept
{
#define FILE_FORGE_OPERATION_NAME(field, name, about) k.field,
    Ref names = list({FILE_FORGE_OPERATIONS(FILE_FORGE_OPERATION_NAME)});
#undef FILE_FORGE_OPERATION_NAME
    if (!names)
        return names;
    return dict({{k.type, k.string}, {k.enum_, names.get()}, {k.description, k.about_operation}});
}

Ref edits_schema(PyObject* about) noexcept
{
    Ref find = plain(k.string, k.about_find);
    Ref replace = find ? plain(k.string, k.about_replace) : Ref();
    Ref all = replace ? plain(k.boolean, k.about_all) : Ref();
    if (!all)
        return all;
    Ref fields = dict({{k.find, find.get()}, {k.replace, replace.get()}, {k.all, all.get()}});
    Ref required = fields ? list({k.find, k.replace}) : Ref();
    if (!required)
        return required;
    Ref edit = dict(
        {{k.type, k.object}, {k.properties, fields.get()}, {k.required, required.get()}});
    if (!edit)
        return edit;
    return dict({{k.type, k.array}, {k.items, edit.get()}, {k.description, about}});
}

// "properties": the operation's schema, then one per keyword execute
// passes on, in the schema's order.
Ref properties() noexcept
{
    Ref props = steal(_PyDict_NewPresized(1 + static_cast<Py_ssize_t>(std::size(kKeywords))));
    if (!props)
        return props;
    auto put = [&](PyObject* key, Ref schema) {
        return schema && PyDict_SetItem(props.get(), key, schema.get()) == 0;
    };
    if (!put(k.operation, operation_schema()))
        return Ref();
    for (const Keyword& keyword : kKeywords) {
        PyObject* name = k.*keyword.name;
        PyObject* about = k.*keyword.about;
        if (!put(name, name == k.edits ? edits_schema(about) : plain(k.*keyword.type, about)))
            return Ref();
    }
    return props;
}

// The schema's containers in preorder, found once in k.schema: each with
// its parent's place in the plan and the key the parent holds it under.
struct Node {
    PyObject* tmpl;  // borrowed from k.schema
    int parent;      // -1 for the schema itself
    PyObject* key;
};
// Room for more containers than the schema has; the plan ends at the first
// node without a template.
constexpr int kMaxNodes = 64;
Node g_plan[kMaxNodes];

int plan(PyObject* tmpl, int parent, PyObject* key, int& n) noexcept
{
    if (n == kMaxNodes - 1) {
        PyErr_SetString(PyExc_SystemError, "parameter schema larger than planned");
        return -1;
    }
    const int at = n++;
    g_plan[at] = {tmpl, parent, key};
    if (!PyDict_CheckExact(tmpl))
        return 0;  // a list, of strings only
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(tmpl, &pos, &k, &v))
        if ((PyDict_CheckExact(v) || PyList_CheckExact(v)) && plan(v, at, k, n) < 0)
            return -1;
    return 0;
}

// A copy of k.schema with every container new and every string shared,
// made in the plan's order: each container copied whole from its template
// (a dict's keys table in one piece, so it keeps the room its template was
// made with), then stored in its parent's copy in place of the template's
// own, the key keeping its place.  Each copy is held by its parent from
// then on; the schema's copy holds them all.
Ref copy_schema() noexcept
{
    PyObject* made[kMaxNodes];
    Ref schema = steal(PyDict_Copy(g_plan[0].tmpl));
    if (!schema)
        return schema;
    made[0] = schema.get();
    for (int n = 1; g_plan[n].tmpl; ++n) {
        const Node& node = g_plan[n];
        PyObject* c = PyList_CheckExact(node.tmpl)
                          ? PyList_GetSlice(node.tmpl, 0, PyList_GET_SIZE(node.tmpl))
                          : PyDict_Copy(node.tmpl);
        if (!c)
            return Ref();
        const int stored = PyDict_SetItem(made[node.parent], node.key, c);
        Py_DECREF(c);
        if (stored < 0)
            return Ref();
        made[n] = c;
    }
    return schema;
}

}  // namespace

// Built once; every access returns a copy of it.
Ref make_schema() noexcept
{
    Ref props = properties();
    Ref required = props ? list({k.operation}) : Ref();
    Ref schema = required ? dict({{k.type, k.object},
                                  {k.properties, props.get()},
                                  {k.required, required.get()}})
                          : Ref();
    if (!schema)
        return schema;
    int n = 0;
    if (plan(schema.get(), -1, nullptr, n) < 0)
        return Ref();
    return schema;
}

namespace {

PyObject* parameters(frame::Function*, frame::Args&) noexcept
{
    Ref schema = copy_schema();
    if (!schema) {
        frame::add_member_traceback("FileForgeTool.parameters", 42);
        return nullptr;
    }
    return schema.release();
}

constexpr frame::Param kParams[] = {{"self", nullptr, 42}};

}  // namespace

const frame::MemberDef parameters_member = {
    .name = "parameters",
    .qualname = "FileForgeTool.parameters",
    .line = 42,
    .kind = frame::Kind::plain,
    .params = kParams,
    .required = 1,
    .returns = "dict[str, Any]",
    .entry = parameters,
};

}  // namespace file_forge
