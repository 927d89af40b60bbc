/* Cost of single C-API steps, the way the frame makes them and the cheaper
 * ways it could, for bench/api_costs.py.  Each op_* runs one step n times
 * on objects handed in from Python; api_costs.py times it and, under
 * callgrind (--toggle-collect=op_*), counts its instructions.
 *
 * Built for 3.11 and 3.13 alike; nothing here is used by the modules.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <time.h>

#define NOINLINE __attribute__((noinline))

static PyObject* vcall_method(PyObject* name, PyObject* obj, PyObject* a, PyObject* b)
{
    PyObject* stack[4] = {NULL, obj, a, b};
    return PyObject_VectorcallMethod(name, stack + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
}

/* d.get(key, 0) through the method, as frame::call_method_with makes it. */
NOINLINE static int op_get_method(Py_ssize_t n, PyObject** o)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* r = vcall_method(o[2], o[0], o[1], o[3]);
        if (!r)
            return -1;
        Py_DECREF(r);
    }
    return 0;
}

/* The same answer for an exact dict, whose get cannot be overridden. */
NOINLINE static int op_get_exact_dict(Py_ssize_t n, PyObject** o)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* r;
        if (PyDict_CheckExact(o[0])) {
            r = PyDict_GetItemWithError(o[0], o[1]);
            if (!r && PyErr_Occurred())
                return -1;
            r = Py_NewRef(r ? r : o[3]);
        } else {
            r = vcall_method(o[2], o[0], o[1], o[3]);
            if (!r)
                return -1;
        }
        Py_DECREF(r);
    }
    return 0;
}

/* obj[key] for a dict, then [0] of the list found, by the generic protocol. */
NOINLINE static int op_subscript_generic(Py_ssize_t n, PyObject** o)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* list = PyObject_GetItem(o[0], o[1]);
        if (!list)
            return -1;
        PyObject* first = PyObject_GetItem(list, o[2]);
        Py_DECREF(list);
        if (!first)
            return -1;
        Py_DECREF(first);
    }
    return 0;
}

/* The same with the exact-dict and exact-list paths taken first. */
NOINLINE static int op_subscript_exact(Py_ssize_t n, PyObject** o)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* list;
        if (PyDict_CheckExact(o[0])) {
            list = PyDict_GetItemWithError(o[0], o[1]);
            if (!list) {
                if (!PyErr_Occurred())
                    PyErr_SetObject(PyExc_KeyError, o[1]);
                return -1;
            }
            Py_INCREF(list);
        } else if (!(list = PyObject_GetItem(o[0], o[1]))) {
            return -1;
        }
        PyObject* first;
        if (PyList_CheckExact(list) && PyList_GET_SIZE(list) > 0)
            first = Py_NewRef(PyList_GET_ITEM(list, 0));
        else
            first = PyObject_GetItem(list, o[2]);
        Py_DECREF(list);
        if (!first)
            return -1;
        Py_DECREF(first);
    }
    return 0;
}

/* instance.attr */
NOINLINE static int op_getattr_instance(Py_ssize_t n, PyObject** o)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* r = PyObject_GetAttr(o[0], o[1]);
        if (!r)
            return -1;
        Py_DECREF(r);
    }
    return 0;
}

/* coro.cr_await, as the frame asks a host coroutine before awaiting it. */
NOINLINE static int op_cr_await_getattr(Py_ssize_t n, PyObject** o)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* r = PyObject_GetAttr(o[0], o[1]);
        if (!r)
            return -1;
        Py_DECREF(r);
    }
    return 0;
}

static getter cr_await_get;

/* The same value from the host's own getter, found once in PyCoro_Type. */
NOINLINE static int op_cr_await_getter(Py_ssize_t n, PyObject** o)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* r = cr_await_get(o[0], NULL);
        if (!r)
            return -1;
        Py_DECREF(r);
    }
    return 0;
}

/* A six-entry result dict, made and dropped: presized, then inserted. */
NOINLINE static int op_dict6_insert(Py_ssize_t n, PyObject** o)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* d = _PyDict_NewPresized(6);
        if (!d)
            return -1;
        for (int k = 0; k < 6; k++)
            if (PyDict_SetItem(d, PyTuple_GET_ITEM(o[0], k), PyTuple_GET_ITEM(o[1], k)) < 0)
                return -1;
        Py_DECREF(d);
    }
    return 0;
}

/* The same from a template of the six keys: copied, then the values set. */
NOINLINE static int op_dict6_copy(Py_ssize_t n, PyObject** o)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* d = PyDict_Copy(o[2]);
        if (!d)
            return -1;
        for (int k = 0; k < 6; k++)
            if (PyDict_SetItem(d, PyTuple_GET_ITEM(o[0], k), PyTuple_GET_ITEM(o[1], k)) < 0)
                return -1;
        Py_DECREF(d);
    }
    return 0;
}

/* execute's keyword map: 14 constant entries, built by insertion ... */
NOINLINE static int op_map14_insert(Py_ssize_t n, PyObject** o)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_ssize_t size = PyTuple_GET_SIZE(o[0]);
        PyObject* d = _PyDict_NewPresized(size);
        if (!d)
            return -1;
        for (Py_ssize_t k = 0; k < size; k++)
            if (PyDict_SetItem(d, PyTuple_GET_ITEM(o[0], k), PyTuple_GET_ITEM(o[0], k)) < 0)
                return -1;
        Py_DECREF(d);
    }
    return 0;
}

/* ... or copied from a template made once: an equal, new dict. */
NOINLINE static int op_map14_copy(Py_ssize_t n, PyObject** o)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* d = PyDict_Copy(o[1]);
        if (!d)
            return -1;
        Py_DECREF(d);
    }
    return 0;
}

/* return value -> StopIteration, made at once (as the frame does) ... */
NOINLINE static int op_stop_eager(Py_ssize_t n, PyObject** o)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, o[0]);
        if (!stop)
            return -1;
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
        PyErr_Clear();
    }
    return 0;
}

/* ... or left to normalisation, as the host does for a non-tuple value. */
NOINLINE static int op_stop_lazy(Py_ssize_t n, PyObject** o)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        PyErr_SetObject(PyExc_StopIteration, o[0]);
        PyErr_Clear();
    }
    return 0;
}

/* --- the schema tree of FileForgeTool.parameters --------------------------
 * A plan is made once from a template tree: for each container, its items
 * with the child plans of nested containers.  "insert" builds every dict
 * presized and inserts each entry; "copy" copies each dict from its
 * template (the keys table is copied whole, no hashing or probing) and sets
 * only the entries that hold nested containers. */

typedef struct Node {
    PyObject* tmpl; /* borrowed from the template tree */
    Py_ssize_t n;
    PyObject** keys;
    PyObject** values;     /* leaf values (strings), or NULL where a child */
    struct Node** children;
} Node;

static Node* plan_of(PyObject* t)
{
    Node* node = PyMem_Calloc(1, sizeof(Node));
    node->tmpl = t;
    node->n = PyDict_Check(t) ? PyDict_GET_SIZE(t) : PyList_GET_SIZE(t);
    node->keys = PyMem_Calloc(node->n + 1, sizeof(PyObject*));
    node->values = PyMem_Calloc(node->n + 1, sizeof(PyObject*));
    node->children = PyMem_Calloc(node->n + 1, sizeof(Node*));
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *v;
    if (PyDict_Check(t)) {
        while (PyDict_Next(t, &pos, &k, &v)) {
            node->keys[i] = k;
            if (PyDict_Check(v) || PyList_Check(v))
                node->children[i] = plan_of(v);
            else
                node->values[i] = v;
            i++;
        }
    } else {
        for (i = 0; i < node->n; i++)
            node->values[i] = PyList_GET_ITEM(t, i);
    }
    return node;
}

static PyObject* build_insert(Node* node)
{
    if (PyList_Check(node->tmpl)) {
        PyObject* l = PyList_New(node->n);
        for (Py_ssize_t i = 0; l && i < node->n; i++)
            PyList_SET_ITEM(l, i, Py_NewRef(node->values[i]));
        return l;
    }
    PyObject* d = _PyDict_NewPresized(node->n);
    for (Py_ssize_t i = 0; d && i < node->n; i++) {
        PyObject* v = node->children[i] ? build_insert(node->children[i]) : Py_NewRef(node->values[i]);
        if (!v || PyDict_SetItem(d, node->keys[i], v) < 0) {
            Py_XDECREF(v);
            Py_CLEAR(d);
            break;
        }
        Py_DECREF(v);
    }
    return d;
}

static PyObject* build_copy(Node* node)
{
    if (PyList_Check(node->tmpl))
        return PyList_GetSlice(node->tmpl, 0, node->n);
    PyObject* d = PyDict_Copy(node->tmpl);
    for (Py_ssize_t i = 0; d && i < node->n; i++) {
        if (!node->children[i])
            continue;
        PyObject* v = build_copy(node->children[i]);
        if (!v || PyDict_SetItem(d, node->keys[i], v) < 0) {
            Py_XDECREF(v);
            Py_CLEAR(d);
            break;
        }
        Py_DECREF(v);
    }
    return d;
}

static Node* schema_plan;

NOINLINE static int op_schema_insert(Py_ssize_t n, PyObject** o)
{
    (void)o;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* r = build_insert(schema_plan);
        if (!r)
            return -1;
        Py_DECREF(r);
    }
    return 0;
}

NOINLINE static int op_schema_copy(Py_ssize_t n, PyObject** o)
{
    (void)o;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* r = build_copy(schema_plan);
        if (!r)
            return -1;
        Py_DECREF(r);
    }
    return 0;
}

typedef int (*op_fn)(Py_ssize_t, PyObject**);
static const struct {
    const char* name;
    op_fn fn;
} ops[] = {
    {"get_method", op_get_method},
    {"get_exact_dict", op_get_exact_dict},
    {"subscript_generic", op_subscript_generic},
    {"subscript_exact", op_subscript_exact},
    {"getattr_instance", op_getattr_instance},
    {"cr_await_getattr", op_cr_await_getattr},
    {"cr_await_getter", op_cr_await_getter},
    {"dict6_insert", op_dict6_insert},
    {"dict6_copy", op_dict6_copy},
    {"map14_insert", op_map14_insert},
    {"map14_copy", op_map14_copy},
    {"stop_eager", op_stop_eager},
    {"stop_lazy", op_stop_lazy},
    {"schema_insert", op_schema_insert},
    {"schema_copy", op_schema_copy},
    {NULL, NULL},
};

/* run(name, n, *objects) -> nanoseconds for the n steps */
static PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    (void)self;
    if (nargs < 2 || nargs > 8) {
        PyErr_SetString(PyExc_TypeError, "run(name, n, *objects)");
        return NULL;
    }
    const char* name = PyUnicode_AsUTF8(args[0]);
    Py_ssize_t n = PyLong_AsSsize_t(args[1]);
    if (!name || (n == -1 && PyErr_Occurred()))
        return NULL;
    PyObject* objs[8] = {NULL};
    for (Py_ssize_t i = 2; i < nargs; i++)
        objs[i - 2] = args[i];
    for (int i = 0; ops[i].name; i++) {
        if (strcmp(ops[i].name, name) != 0)
            continue;
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        int err = ops[i].fn(n, objs);
        clock_gettime(CLOCK_MONOTONIC, &b);
        if (err < 0)
            return NULL;
        return PyLong_FromLongLong((long long)(b.tv_sec - a.tv_sec) * 1000000000LL +
                                   (b.tv_nsec - a.tv_nsec));
    }
    PyErr_Format(PyExc_ValueError, "no op %s", name);
    return NULL;
}

static PyObject* set_schema(PyObject* self, PyObject* tmpl)
{
    (void)self;
    Py_INCREF(tmpl); /* kept for the plan's borrowed pointers */
    schema_plan = plan_of(tmpl);
    Py_RETURN_NONE;
}

static PyObject* op_names(PyObject* self, PyObject* unused)
{
    (void)self;
    (void)unused;
    PyObject* l = PyList_New(0);
    for (int i = 0; l && ops[i].name; i++) {
        PyObject* s = PyUnicode_FromString(ops[i].name);
        if (!s || PyList_Append(l, s) < 0) {
            Py_XDECREF(s);
            Py_CLEAR(l);
            break;
        }
        Py_DECREF(s);
    }
    return l;
}

static PyMethodDef methods[] = {
    {"run", (PyCFunction)(void (*)(void))run, METH_FASTCALL, NULL},
    {"set_schema", set_schema, METH_O, NULL},
    {"ops", op_names, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_api_costs", NULL, -1, methods};

PyMODINIT_FUNC PyInit__api_costs(void)
{
    for (PyGetSetDef* g = PyCoro_Type.tp_getset; g && g->name; g++)
        if (strcmp(g->name, "cr_await") == 0)
            cr_await_get = g->get;
    if (!cr_await_get) {
        PyErr_SetString(PyExc_RuntimeError, "no cr_await getter");
        return NULL;
    }
    return PyModule_Create(&module);
}
