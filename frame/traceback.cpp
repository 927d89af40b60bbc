#include "frame/traceback.hpp"

#include "frame/compat.hpp"
#include "frame/running.hpp"

#include <cstring>
#include <initializer_list>

namespace frame {
namespace {

// A name is given in parts (the module's name, ".", a qualified name) and
// joined only when its code object is made.
using Parts = std::initializer_list<const char*>;

struct Site {
    char* name;  // the parts joined; the sites are kept for the rest of the process
    int line;
    PyObject* code;
};
Site* g_sites;
std::size_t g_nsites;
std::size_t g_room;

bool is_joined(const char* name, Parts parts) noexcept
{
    for (const char* part : parts) {
        const std::size_t n = std::strlen(part);
        if (std::strncmp(name, part, n) != 0)
            return false;
        name += n;
    }
    return *name == '\0';
}

// The code object of the entry (borrowed), or null with an exception set.
// Allocates through the host, so that running out of memory is a
// MemoryError like any other.
PyObject* code_for(Parts parts, int line) noexcept
{
    for (std::size_t i = 0; i < g_nsites; ++i)
        if (g_sites[i].line == line && is_joined(g_sites[i].name, parts))
            return g_sites[i].code;
    if (g_nsites == g_room) {
        const std::size_t room = g_room ? 2 * g_room : 16;
        auto* grown = static_cast<Site*>(PyMem_RawRealloc(g_sites, room * sizeof(Site)));
        if (!grown) {
            PyErr_NoMemory();
            return nullptr;
        }
        g_sites = grown;
        g_room = room;
    }
    std::size_t length = 1;
    for (const char* part : parts)
        length += std::strlen(part);
    char* name = static_cast<char*>(PyMem_RawMalloc(length));
    if (!name) {
        PyErr_NoMemory();
        return nullptr;
    }
    char* end = name;
    for (const char* part : parts) {
        const std::size_t n = std::strlen(part);
        std::memcpy(end, part, n);
        end += n;
    }
    *end = '\0';
    PyCodeObject* code = PyCode_NewEmpty(module_spec().file, name, line);
    if (!code) {
        PyMem_RawFree(name);
        return nullptr;
    }
    g_sites[g_nsites++] = Site{name, line, reinterpret_cast<PyObject*>(code)};
    return reinterpret_cast<PyObject*>(code);
}

void add(Parts parts, int line) noexcept
{
    if (!PyErr_Occurred())
        return;
    PyFrameObject* frame = nullptr;
    {
        compat::PendingError pending;
        PyObject* code = code_for(parts, line);
        PyObject* globals = module_globals();
        if (code && globals)
            frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals,
                                nullptr);
        PyErr_Clear();  // a failure here must not replace the real one
    }
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

}  // namespace

void add_traceback(const char* name, int line) noexcept { add({name}, line); }

void add_member_traceback(const char* qualname, int line) noexcept
{
    add({module_spec().full_name, ".", qualname}, line);
}

void add_init_traceback(int line) noexcept { add({"init ", module_spec().full_name}, line); }

}  // namespace frame
