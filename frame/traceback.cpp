#include "frame/traceback.hpp"

#include "frame/compat.hpp"
#include "frame/running.hpp"

#include <string>
#include <vector>

namespace frame {
namespace {

struct Site {
    std::string name;
    int line;
    PyObject* code;  // kept for the rest of the process
};

// Never destroyed: its objects outlive every static destructor.
std::vector<Site>& sites()
{
    static auto* all = new std::vector<Site>();
    return *all;
}

PyObject* code_for(const char* name, int line)
{
    for (const Site& s : sites())
        if (s.line == line && s.name == name)
            return s.code;
    PyCodeObject* code = PyCode_NewEmpty(module_spec().file, name, line);
    if (!code)
        return nullptr;
    sites().push_back(Site{name, line, reinterpret_cast<PyObject*>(code)});
    return reinterpret_cast<PyObject*>(code);
}

}  // namespace

void add_traceback(const char* name, int line) noexcept
{
    if (!PyErr_Occurred())
        return;
    PyFrameObject* frame = nullptr;
    {
        compat::PendingError pending;
        PyObject* code = code_for(name, line);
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

void add_member_traceback(const char* qualname, int line) noexcept
{
    std::string name = module_spec().full_name;
    name += '.';
    name += qualname;
    add_traceback(name.c_str(), line);
}

}  // namespace frame
