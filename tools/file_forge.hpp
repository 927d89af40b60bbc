// corvane.tools.file_forge: the agent tool that creates, reads and edits
// files through an isolated "file_edit" worker process.
//
// The module's constants (every text, name, key and number the class and
// its schema use, made once at module execution), the members'
// descriptions, and the calls on the agent's services.
#pragma once

#include "frame/coroutine.hpp"
#include "frame/function.hpp"
#include "frame/ops.hpp"
#include "frame/traceback.hpp"

namespace file_forge {

using frame::borrow;
using frame::Ref;
using frame::steal;

// Every text of the module, interned: X(field, text), with the operations'
// and the keywords' below.  A text that serves several purposes (a keyword
// that is also a schema property and a command key) is one constant.
#define FILE_FORGE_TEXTS(X)                                                          \
    /* the module body and the class */                                              \
    X(json, "json")                                                                  \
    X(typing, "typing")                                                              \
    X(Any, "Any")                                                                    \
    X(corvane_core_subprocess_manager, "corvane.core.subprocess_manager")            \
    X(SubprocessManager, "SubprocessManager")                                        \
    X(SubprocessTask, "SubprocessTask")                                              \
    X(corvane_tools_base, "corvane.tools.base")                                      \
    X(Tool, "Tool")                                                                  \
    X(FileForgeTool, "FileForgeTool")                                                \
    X(property, "property")                                                          \
    X(init, "__init__")                                                              \
    X(name, "name")                                                                  \
    X(description, "description")                                                    \
    X(parameters, "parameters")                                                      \
    X(execute, "execute")                                                            \
    /* what the tool says of itself */                                               \
    X(tool_name, "file_forge")                                                       \
    X(tool_description,                                                              \
      "Create, read, and edit code files. Supports surgical find/replace edits, "    \
      "file creation, directory listing, grep search, and more. Use this for all "   \
      "file operations \u2014 it runs in an isolated subprocess.")                   \
    /* the services */                                                               \
    X(_manager, "_manager")                                                          \
    X(spawn, "spawn")                                                                \
    X(error, "error")                                                                \
    X(output, "output")                                                              \
    X(get, "get")                                                                    \
    X(dumps, "dumps")                                                                \
    X(indent, "indent")                                                              \
    X(worker_type, "worker_type")                                                    \
    X(command, "command")                                                            \
    X(timeout, "timeout")                                                            \
    X(file_edit, "file_edit")                                                        \
    /* the worker command and the read answer */                                     \
    X(operation, "operation")                                                        \
    X(action, "action")                                                              \
    X(total_lines, "total_lines")                                                    \
    /* pieces of the result texts */                                                 \
    X(empty, "")                                                                     \
    X(unknown_count, "?")                                                            \
    X(error_open, "[ERROR] ")                                                        \
    X(file_open, "File: ")                                                           \
    X(count_open, " (")                                                              \
    X(count_close, " lines total)")                                                  \
    X(two_line_feeds, "\n\n")                                                        \
    /* schema keywords and types */                                                  \
    X(type, "type")                                                                  \
    X(properties, "properties")                                                      \
    X(required, "required")                                                          \
    X(enum_, "enum")                                                                 \
    X(items, "items")                                                                \
    X(object, "object")                                                              \
    X(string, "string")                                                              \
    X(array, "array")                                                                \
    X(integer, "integer")                                                            \
    X(boolean, "boolean")                                                            \
    /* the edits' fields ("find" is also an operation) */                            \
    X(replace, "replace")                                                            \
    X(all, "all")                                                                    \
    /* the schema's descriptions */                                                  \
    X(about_operation,                                                               \
      "The file operation to perform:" FILE_FORGE_OPERATIONS(FILE_FORGE_ABOUT_OPERATION)) \
    X(about_find, "Text to find")                                                    \
    X(about_replace, "Replacement text")                                             \
    X(about_all, "Replace all occurrences")

// The operations, in the schema's order: X(field, name, description).  The
// names are the schema's enum; the descriptions make its text, one line
// each.
#define FILE_FORGE_OPERATIONS(X)                                            \
    X(read, "read", "Read file content (with optional line range)")         \
    X(write, "write", "Create or overwrite a file")                         \
    X(append, "append", "Append content to a file")                         \
    X(edit, "edit", "Apply find/replace edits to a file")                   \
    X(delete_, "delete", "Delete a file or directory")                      \
    X(move, "move", "Move/rename a file")                                   \
    X(copy, "copy", "Copy a file or directory")                             \
    X(mkdir, "mkdir", "Create directories")                                 \
    X(list, "list", "List directory contents")                              \
    X(find, "find", "Find files by glob pattern")                           \
    X(grep, "grep", "Search file contents with regex")                      \
    X(diff, "diff", "Show diff between two files")
#define FILE_FORGE_ABOUT_OPERATION(field, name, about) "\n- " name ": " about

// The keywords execute passes on to the worker, in the schema's order:
// X(name, schema type, description).  Each is at once a keyword, a property
// of the schema and a key of the command (k.name), and has its description
// (k.about_name); "edits" is the one with items (an array of edits).
#define FILE_FORGE_KEYWORDS(X)                                                           \
    X(path, string, "File or directory path.")                                           \
    X(content, string, "File content (for write/append operations).")                    \
    X(edits, array, "List of find/replace edits (for 'edit' operation).")                \
    X(start_line, integer, "Start line number for read (1-indexed).")                    \
    X(end_line, integer, "End line number for read.")                                    \
    X(src, string, "Source path (for move/copy).")                                       \
    X(dst, string, "Destination path (for move/copy).")                                  \
    X(pattern, string, "Glob pattern (for find) or file filter (for list).")             \
    X(regex, string, "Regex pattern (for grep).")                                        \
    X(recursive, boolean, "Recursive listing (for list operation).")                     \
    X(file_pattern, string, "File pattern filter for grep (e.g., '*.py').")              \
    X(context_lines, integer, "Context lines around grep matches.")                      \
    X(file_a, string, "First file path (for diff).")                                     \
    X(file_b, string, "Second file path (for diff).")

struct Constants {
#define FILE_FORGE_FIELD(field, text) PyObject* field;
    FILE_FORGE_TEXTS(FILE_FORGE_FIELD)
#undef FILE_FORGE_FIELD
#define FILE_FORGE_FIELD(field, name, about) PyObject* field;
    FILE_FORGE_OPERATIONS(FILE_FORGE_FIELD)
#undef FILE_FORGE_FIELD
#define FILE_FORGE_FIELD(name, type, about) \
    PyObject* name;                          \
    PyObject* about_##name;
    FILE_FORGE_KEYWORDS(FILE_FORGE_FIELD)
#undef FILE_FORGE_FIELD
    PyObject* class_doc;
    PyObject* builtin_property;  // the host's `property`, looked up once
    PyObject* float_30;          // the worker task's timeout
    PyObject* int_2;             // the JSON indent
    // the (key, default) arguments of output.get
    PyObject* total_lines_or_unknown;
    PyObject* path_or_empty;
    // keyword names of the service calls
    PyObject* kw_task;
    PyObject* kw_indent;
    // the constructor's defaults
    PyObject* init_defaults;
    // Made once and never handed out: each access of `parameters` returns a
    // copy of the schema, each execute a copy of the keyword map.
    PyObject* schema;
    PyObject* keyword_map;
};

// Made once at module execution; kept for the rest of the process.
extern Constants k;

// A keyword that execute passes on, as the schema describes it.
struct Keyword {
    PyObject* Constants::*name;
    PyObject* Constants::*type;
    PyObject* Constants::*about;
};
inline constexpr Keyword kKeywords[] = {
#define FILE_FORGE_KEYWORD(name, type, about) \
    {&Constants::name, &Constants::type, &Constants::about_##name},
    FILE_FORGE_KEYWORDS(FILE_FORGE_KEYWORD)
#undef FILE_FORGE_KEYWORD
};

// The members, in namespace order.
extern const frame::MemberDef init_member;
extern const frame::MemberDef name_member;
extern const frame::MemberDef description_member;
extern const frame::MemberDef parameters_member;
extern const frame::MemberDef execute_member;

// The calls on the agent's services, each as the members make it.
// SubprocessManager(), the class looked up now
Ref new_manager() noexcept;
// SubprocessTask(worker_type="file_edit", command=command, timeout=30.0)
Ref new_task(PyObject* command) noexcept;
// self._manager.spawn(task), awaited at once
frame::Awaitable spawn(PyObject* self, PyObject* task) noexcept;
// json.dumps(value, indent=2), `json` looked up now
Ref dumps(PyObject* value) noexcept;

// The text of a value in an f-string: an exact str unchanged, anything
// else through format(value, "").
Ref text_of(PyObject* value) noexcept;

// The parameter schema and execute's keyword map, as the members return
// and use them; at module execution, for k.schema and k.keyword_map.
Ref make_schema() noexcept;
Ref make_keyword_map() noexcept;

}  // namespace file_forge
