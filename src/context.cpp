#include "context.hpp"

namespace ovra {

namespace {

/// The exception being handled (as `sys.exception()` gives it), or an empty object.
Object handled_exception() {
    Object handled = Object::adopt(PyErr_GetHandledException());
    return is_none(handled) ? Object() : handled;
}

}  // namespace

Object special_method(Handle o, PyObject* name, const char* missing) {
    // Both are held: the descriptor's __get__ may run code that changes the type or the class.
    Object type = hold(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())));
    Object descriptor = hold(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(type.ptr()), name));
    if (!descriptor) {
        PyErr_Format(PyExc_TypeError, missing, Py_TYPE(o.ptr())->tp_name);
        throw PythonError();
    }
    descrgetfunc bind = Py_TYPE(descriptor.ptr())->tp_descr_get;
    if (!bind) return descriptor;
    return steal(bind(descriptor.ptr(), o.ptr(), type.ptr()));
}

bool exit_with_exception(const Call& c, Handle exit) {
    add_traceback_entry(c);
    Object raised = fetch_exception();
    Object type = hold(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())));
    Object traceback = Object::adopt(PyException_GetTraceback(raised.ptr()));
    // While __exit__ runs, the body's exception is the one being handled, as in an `except`
    // block: sys.exception() shows it, and the interpreter makes it the context of whatever
    // __exit__ raises.
    Object outer = handled_exception();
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
