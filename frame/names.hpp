// Interned names that the frame itself looks up, made once at module
// execution.
#pragma once

#include "frame/ref.hpp"

namespace frame {

struct FrameNames {
    PyObject* cr_await;
    PyObject* send;
    PyObject* throw_;
    PyObject* close;
    PyObject* replace;
    PyObject* is_coroutine;
    PyObject* asyncio_coroutines;
    PyObject* mro_entries;
    PyObject* prepare;
    PyObject* module;
    PyObject* qualname;
    PyObject* doc;
    PyObject* orig_bases;
    PyObject* import;
    PyObject* warnings;
    PyObject* warn;
};

// Valid once make_frame_names() has succeeded.
const FrameNames& names() noexcept;
// 0, or -1 with an exception set.  Kept for the rest of the process.
int make_frame_names() noexcept;

}  // namespace frame
