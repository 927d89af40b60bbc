/* Counts object creations by type, for bench/bench_file_forge.py (3.13+).
 *
 * Why not gc.get_objects() or tracemalloc: a dict holding only strings is
 * never tracked by the collector, so gc.get_objects() misses most schema
 * dicts; and dicts and lists come from per-type free lists, which tracemalloc
 * never sees being handed out again.  The ref tracer (new in 3.13) is called
 * from _Py_NewReference for every object made, free-list reuse included, so
 * its count is exact.
 *
 *     _alloc_counter.start()
 *     value = tool.parameters
 *     counts = _alloc_counter.stop()   # {"dict": 22, "list": 3}
 *
 * While counting, tracemalloc must be off: it owns the same hook.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define SLOTS 64

typedef struct {
    PyTypeObject* type;
    Py_ssize_t count;
} Slot;

static Slot slots[SLOTS];
static Py_ssize_t overflow;
static int counting;

/* Runs inside object creation: must not allocate or touch the object
 * beyond its type. */
static int tracer(PyObject* op, PyRefTracerEvent event, void* data)
{
    (void)data;
    if (event != PyRefTracer_CREATE)
        return 0;
    PyTypeObject* type = Py_TYPE(op);
    for (int i = 0; i < SLOTS; i++) {
        if (slots[i].type == type) {
            slots[i].count++;
            return 0;
        }
        if (slots[i].type == NULL) {
            slots[i].type = type;
            slots[i].count = 1;
            return 0;
        }
    }
    overflow++;
    return 0;
}

static PyObject* start(PyObject* self, PyObject* unused)
{
    (void)self;
    (void)unused;
    void* data = NULL;
    if (counting || PyRefTracer_GetTracer(&data) != NULL) {
        PyErr_SetString(PyExc_RuntimeError, "another ref tracer is installed (tracemalloc?)");
        return NULL;
    }
    memset(slots, 0, sizeof slots);
    overflow = 0;
    counting = 1;
    if (PyRefTracer_SetTracer(tracer, NULL) < 0)
        return NULL;
    Py_RETURN_NONE;
}

static PyObject* stop(PyObject* self, PyObject* unused)
{
    (void)self;
    (void)unused;
    if (!counting) {
        PyErr_SetString(PyExc_RuntimeError, "not counting");
        return NULL;
    }
    /* Uninstall before building the answer, whose objects must not count. */
    if (PyRefTracer_SetTracer(NULL, NULL) < 0)
        return NULL;
    counting = 0;
    PyObject* result = PyDict_New();
    if (!result)
        return NULL;
    for (int i = 0; i < SLOTS && slots[i].type; i++) {
        PyObject* n = PyLong_FromSsize_t(slots[i].count);
        if (!n || PyDict_SetItemString(result, slots[i].type->tp_name, n) < 0) {
            Py_XDECREF(n);
            Py_DECREF(result);
            return NULL;
        }
        Py_DECREF(n);
    }
    if (overflow) {
        PyObject* n = PyLong_FromSsize_t(overflow);
        if (!n || PyDict_SetItemString(result, "(other types)", n) < 0) {
            Py_XDECREF(n);
            Py_DECREF(result);
            return NULL;
        }
        Py_DECREF(n);
    }
    return result;
}

static PyMethodDef methods[] = {
    {"start", start, METH_NOARGS, "Start counting object creations."},
    {"stop", stop, METH_NOARGS, "Stop counting; {type name: objects made}."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_alloc_counter", NULL, -1, methods,
};

PyMODINIT_FUNC PyInit__alloc_counter(void)
{
    return PyModule_Create(&module);
}
