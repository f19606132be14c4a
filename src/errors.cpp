#include "errors.hpp"

#include <frameobject.h>

namespace ovra {

namespace {

/// The UTF-8 text of `value` when it is a string, else `fallback`. The text lives as long as `value`.
const char* utf8_or(PyObject* value, const char* fallback) {
    const char* text = value && PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
    if (!text) PyErr_Clear();
    return text ? text : fallback;
}

/// A frame that stands for `function`, placed in the module's file (the shared library) with no line
/// of source. NULL, with no error set, when it cannot be made.
PyFrameObject* stand_in_frame(Handle function, Handle globals) {
    Object file = hold(PyDict_GetItemString(globals.ptr(), "__file__"));
    PyCodeObject* code = PyCode_NewEmpty(utf8_or(file.ptr(), "ovrasklearn"), utf8_or(function.ptr(), "?"), 0);
    PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, globals.ptr(), nullptr) : nullptr;
    Py_XDECREF(code);
    if (!frame) PyErr_Clear();
    return frame;
}

}  // namespace

void add_traceback_entry(Handle function, Handle globals) {
    Object raised = fetch_exception();
    if (!raised) return;
    Object traceback = Object::adopt(PyException_GetTraceback(raised.ptr()));
    PyFrameObject* frame = traceback || !globals ? nullptr : stand_in_frame(function, globals);
    restore_exception(std::move(raised));
    if (!frame) return;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace ovra
