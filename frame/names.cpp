#include "frame/names.hpp"

namespace frame {
namespace {

FrameNames g_names;
bool g_made = false;

}  // namespace

const FrameNames& names() noexcept { return g_names; }

int make_frame_names() noexcept
{
    if (g_made)
        return 0;
    struct {
        PyObject** slot;
        const char* text;
    } table[] = {
        {&g_names.cr_await, "cr_await"},
        {&g_names.send, "send"},
        {&g_names.throw_, "throw"},
        {&g_names.close, "close"},
        {&g_names.replace, "replace"},
        {&g_names.is_coroutine, "_is_coroutine"},
        {&g_names.asyncio_coroutines, "asyncio.coroutines"},
        {&g_names.mro_entries, "__mro_entries__"},
        {&g_names.prepare, "__prepare__"},
        {&g_names.module, "__module__"},
        {&g_names.qualname, "__qualname__"},
        {&g_names.doc, "__doc__"},
        {&g_names.orig_bases, "__orig_bases__"},
        {&g_names.import, "__import__"},
        {&g_names.warnings, "warnings"},
        {&g_names.warn, "warn"},
    };
    for (auto& entry : table) {
        if (!*entry.slot)
            *entry.slot = PyUnicode_InternFromString(entry.text);
        if (!*entry.slot)
            return -1;
    }
    g_made = true;
    return 0;
}

}  // namespace frame
