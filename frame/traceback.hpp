// Traceback entries for failures raised by compiled code.
//
// The host shows a synthetic frame per entry: a code object carrying the
// function name, the module's file and the line, run in the module's
// namespace.  One code object per (name, line) is made on first use and
// kept.
#pragma once

#include "frame/ref.hpp"

namespace frame {

// Adds an entry `name` at `line` to the exception being raised.  Keeps the
// exception as it was if the entry cannot be made.
void add_traceback(const char* name, int line) noexcept;

// Same, for the full dotted name of a member: module, qualified name.
void add_member_traceback(const char* qualname, int line) noexcept;

// Same, for the module body: "init " and the module's full name.
void add_init_traceback(int line) noexcept;

// A body step failed: adds the entry and gives the null result that the
// body hands back.  `co_return fail("click_text", 62);`
inline Ref fail(const char* name, int line) noexcept
{
    add_traceback(name, line);
    return Ref();
}

}  // namespace frame
