// `with manager: body` as the interpreter runs it.
#pragma once

#include "common.hpp"

namespace ovra {

/// The special method `name` of o's type, bound to o.
inline py::object special_method(py::handle o, PyObject* name, const char* missing) {
    PyObject* descriptor = _PyType_Lookup(Py_TYPE(o.ptr()), name);
    if (!descriptor) {
        PyErr_Format(PyExc_TypeError, missing, Py_TYPE(o.ptr())->tp_name);
        throw py::error_already_set();
    }
    descrgetfunc bind = Py_TYPE(descriptor)->tp_descr_get;
    if (!bind) return borrow(descriptor);
    return steal(bind(descriptor, o.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()))));
}

/// Runs `body` inside the context of `manager`: __exit__ gets the exception's type, value and
/// traceback when the body raised (a true result suppresses it), or three Nones otherwise.
template <class Body>
void with_block(py::handle manager, Body&& body) {
    py::object enter = special_method(manager, NAME("__enter__"),
                                      "'%.200s' object does not support the context manager protocol");
    py::object exit = special_method(
        manager, NAME("__exit__"), "'%.200s' object does not support the context manager protocol (missed __exit__ method)");
    call(enter);
    try {
        body();
    } catch (...) {
        set_error_from_current_exception();
        py::error_already_set raised;
        py::object trace = raised.trace() ? raised.trace() : none();
        py::object suppress;
        try {
            suppress = call(exit, raised.type(), raised.value(), trace);
        } catch (py::error_already_set& from_exit) {
            PyException_SetContext(from_exit.value().ptr(), raised.value().inc_ref().ptr());
            throw;
        }
        if (truth(suppress)) return;
        throw raised;
    }
    call(exit, none(), none(), none());
}

}  // namespace ovra
