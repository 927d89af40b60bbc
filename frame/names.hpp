// Interned names that the frame itself looks up, made once at module
// execution.
#pragma once

#include "frame/ref.hpp"

namespace frame {

// Every name of the frame: X(field, text).
#define FRAME_NAMES(X)                             \
    X(cr_await, "cr_await")                        \
    X(send, "send")                                \
    X(throw_, "throw")                             \
    X(close, "close")                              \
    X(replace, "replace")                          \
    X(is_coroutine, "_is_coroutine")               \
    X(asyncio_coroutines, "asyncio.coroutines")    \
    X(mro_entries, "__mro_entries__")              \
    X(prepare, "__prepare__")                      \
    X(module, "__module__")                        \
    X(qualname, "__qualname__")                    \
    X(doc, "__doc__")                              \
    X(orig_bases, "__orig_bases__")                \
    X(import, "__import__")                        \
    X(warnings, "warnings")                        \
    X(warn, "warn")                                \
    X(linecache, "linecache")                      \
    X(getline, "getline")                          \
    X(traceback, "traceback")                      \
    X(format_list, "format_list")                  \
    X(rstrip, "rstrip")

struct FrameNames {
#define FRAME_NAME_FIELD(field, text) PyObject* field;
    FRAME_NAMES(FRAME_NAME_FIELD)
#undef FRAME_NAME_FIELD
};

// Valid once make_frame_names() has succeeded.
const FrameNames& names() noexcept;
// 0, or -1 with an exception set.  Kept for the rest of the process.
int make_frame_names() noexcept;

}  // namespace frame
