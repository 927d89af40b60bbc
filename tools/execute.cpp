// FileForgeTool.execute.  As Python:
//
//     async def execute(self, **kwargs: Any) -> Any:                         # 139
//         operation = kwargs.get("operation", "read")                        # 140
//         command = {"action": operation}                                    # 143
//         param_map = {"path": "path", "content": "content", ...,            # 147
//                      "file_a": "file_a", "file_b": "file_b"}
//         for param, cmd_key in param_map.items():                           # 163
//             if param in kwargs and kwargs[param] is not None:              # 164
//                 command[cmd_key] = kwargs[param]                           # 165
//         task = SubprocessTask(worker_type="file_edit", command=command,    # 167
//                               timeout=30.0)
//         result = await self._manager.spawn(task)                           # 173
//         if result.error:                                                   # 175
//             return f"[ERROR] {result.error}"                               # 176
//         output = result.output                                             # 179
//         if isinstance(output, dict):
//             if operation == "read" and "content" in output:                # 182
//                 lines_info = f" ({output.get('total_lines', '?')} lines total)"  # 183
//                 return f"File: {output.get('path', '')}{lines_info}\n\n{output['content']}"  # 184
//             return json.dumps(output, indent=2)                            # 185
//         return output if type(output) is str else str(output)             # 186
#include "tools/file_forge.hpp"

namespace file_forge {
namespace {

using frame::attr;
using frame::join;

constexpr const char* kName = "execute";
Ref fail(int line) noexcept { return frame::fail(kName, line); }

// kwargs[key] when present (borrowed), else null; -1 only on a failed lookup.
int given(PyObject* kwargs, PyObject* key, PyObject** value) noexcept
{
    *value = PyDict_GetItemWithError(kwargs, key);
    return *value ? 1 : (PyErr_Occurred() ? -1 : 0);
}

}  // namespace

// param_map: each keyword execute passes on, mapped to its command key.
// Grown from a new dict rather than presized: it keeps the string-keyed
// table that the host's literal has (464 bytes, not 632), and every copy
// made at a call clones that smaller, faster table.
Ref make_keyword_map() noexcept
{
    Ref map = steal(PyDict_New());
    if (!map)
        return map;
    // Each maps to itself.
    for (const Keyword& keyword : kKeywords)
        if (PyDict_SetItem(map.get(), k.*keyword.name, k.*keyword.name) < 0)
            return Ref();
    return map;
}

namespace {

// `operation == "read" and "content" in output`: 1, 0 or -1.
int reads_content(PyObject* operation, PyObject* output) noexcept
{
    Ref equal = steal(PyObject_RichCompare(operation, k.read, Py_EQ));
    int is_read = equal ? frame::truth(equal.get()) : -1;
    if (is_read <= 0)
        return is_read;
    return PySequence_Contains(output, k.content);
}

// The steps before and after the await are helpers of the body, so that
// their many locals take no room in every pending call's coroutine state;
// each failure gets its step's entry there.

// Steps 2 to 5: the command, the keyword map, the copied keywords and the
// task [143 to 167].
Ref task_for(PyObject* kwargs, PyObject* operation) noexcept
{
    Ref command = frame::dict({{k.action, operation}});
    if (!command)
        return fail(143);

    // A new dict on every call; copying the one made at module execution
    // takes its keys table whole, with no hashing or probing.
    Ref param_map = steal(PyDict_Copy(k.keyword_map));
    if (!param_map)
        return fail(147);

    Py_ssize_t at = 0;
    PyObject* param = nullptr;
    PyObject* cmd_key = nullptr;
    while (PyDict_Next(param_map.get(), &at, &param, &cmd_key)) {
        // The membership test, the read for the None test and the read that
        // stores the value are three lookups, as the statement makes them:
        // a keyword name with its own comparison sees each one.
        int present = PyDict_Contains(kwargs, param);
        if (present < 0)
            return fail(164);
        if (!present)
            continue;
        Ref value = frame::item(kwargs, param);
        if (!value)
            return fail(164);
        if (value.get() == Py_None)
            continue;
        value = frame::item(kwargs, param);
        if (!value || PyDict_SetItem(command.get(), cmd_key, value.get()) < 0)
            return fail(165);
    }

    Ref task = new_task(command.get());
    return task ? task : fail(167);
}

// Steps 7 to 10: the text for the model [175 to 186].
Ref answer(PyObject* result, PyObject* operation) noexcept
{
    Ref error = attr(result, k.error);
    int failed = error ? frame::truth(error.get()) : -1;
    if (failed < 0)
        return fail(175);
    if (failed) {
        error = attr(result, k.error);
        Ref text = error ? text_of(error.get()) : error;
        Ref reported = text ? steal(PyUnicode_Concat(k.error_open, text.get())) : text;
        return reported ? reported : fail(176);
    }

    Ref output = attr(result, k.output);
    if (!output)
        return fail(179);

    if (PyDict_Check(output.get())) {
        int file_text = reads_content(operation, output.get());
        if (file_text < 0)
            return fail(182);
        if (file_text) {
            Ref count = frame::get_with(output.get(), k.get, k.total_lines_or_unknown);
            Ref count_text = count ? text_of(count.get()) : count;
            Ref lines_info =
                count_text ? join(k.empty, {k.count_open, count_text.get(), k.count_close})
                           : count_text;
            if (!lines_info)
                return fail(183);
            Ref path = frame::get_with(output.get(), k.get, k.path_or_empty);
            Ref path_text = path ? text_of(path.get()) : path;
            Ref content = path_text ? frame::item(output.get(), k.content) : path_text;
            Ref content_text = content ? text_of(content.get()) : content;
            Ref shown = content_text ? join(k.empty, {k.file_open, path_text.get(),
                                                      lines_info.get(), k.two_line_feeds,
                                                      content_text.get()})
                                     : content_text;
            return shown ? shown : fail(184);
        }
        Ref encoded = dumps(output.get());
        return encoded ? encoded : fail(185);
    }

    if (PyUnicode_CheckExact(output.get()))
        return output;
    Ref shown = steal(PyObject_Str(output.get()));
    return shown ? shown : fail(186);
}

frame::Task steps(Ref self, Ref kwargs)
{
    PyObject* found = nullptr;
    if (given(kwargs.get(), k.operation, &found) < 0)
        co_return fail(140);
    Ref operation = borrow(found ? found : k.read);

    Ref task = task_for(kwargs.get(), operation.get());
    if (!task)
        co_return task;

    Ref result = co_await spawn(self.get(), task.get());
    if (!result)
        co_return fail(173);

    co_return answer(result.get(), operation.get());
}

PyObject* call(frame::Function* f, frame::Args& a) noexcept
{
    return frame::start_coroutine(f, steps(a.ref(0), std::move(a.kwargs)));
}

constexpr frame::Param kParams[] = {{"self", nullptr, 139}};
constexpr const char* kLocals[] = {"operation", "command", "param_map", "param", "cmd_key",
                                   "task",      "result",  "output",    "lines_info"};

}  // namespace

const frame::MemberDef execute_member = {
    .name = "execute",
    .qualname = "FileForgeTool.execute",
    .line = 139,
    .kind = frame::Kind::coroutine,
    .params = kParams,
    .required = 1,
    .varkw = "kwargs",
    .varkw_annotation = "Any",
    .returns = "Any",
    .locals = kLocals,
    .entry = call,
};

}  // namespace file_forge
