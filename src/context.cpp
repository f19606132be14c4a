#include "context.hpp"

namespace ovra {

namespace {

/// The exception being handled (as `sys.exception()` gives it), or an empty object.
py::object handled_exception() {
    py::object handled = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
    return is_none(handled) ? py::object() : handled;
}

}  // namespace

py::object special_method(py::handle o, PyObject* name, const char* missing) {
    // Both are held: the descriptor's __get__ may run code that changes the type or the class.
    py::object type = borrow(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())));
    py::object descriptor = borrow(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(type.ptr()), name));
    if (!descriptor) {
        PyErr_Format(PyExc_TypeError, missing, Py_TYPE(o.ptr())->tp_name);
        throw PythonError();
    }
    descrgetfunc bind = Py_TYPE(descriptor.ptr())->tp_descr_get;
    if (!bind) return descriptor;
    return steal(bind(descriptor.ptr(), o.ptr(), type.ptr()));
}

bool exit_with_exception(const Call& c, py::handle exit) {
    add_traceback_entry(c);
    py::object raised = fetch_exception();
    py::object type = borrow(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())));
    py::object traceback = py::reinterpret_steal<py::object>(PyException_GetTraceback(raised.ptr()));
    // While __exit__ runs, the body's exception is the one being handled, as in an `except`
    // block: sys.exception() shows it, and the interpreter makes it the context of whatever
    // __exit__ raises.
    py::object outer = handled_exception();
    PyErr_SetHandledException(raised.ptr());
    PyObject* argv[] = {type.ptr(), raised.ptr(), traceback ? traceback.ptr() : Py_None};
    PyObject* result = PyObject_Vectorcall(exit.ptr(), argv, 3, nullptr);
    int suppress = result ? PyObject_IsTrue(result) : -1;
    Py_XDECREF(result);
    PyErr_SetHandledException(outer.ptr());
    if (suppress < 0) throw PythonError();
    if (!suppress) restore_exception(std::move(raised));
    return suppress;
}

}  // namespace ovra
