// `with manager: body` as the interpreter runs it.
#pragma once

#include "function.hpp"

namespace ovra {

/// The special method `name` of o's type, bound to o, as a `with` statement looks it up; a type
/// without it raises TypeError with the `missing` message.
Object special_method(Handle o, PyObject* name, const char* missing);

/// Calls `exit` for the exception that the body of a `with` block in the call `c` is raising, as
/// the statement does, and says whether `exit` suppressed it. Otherwise the exception is raised
/// again unchanged, or whatever `exit` raised instead is thrown.
bool exit_with_exception(const Call& c, Handle exit);

/// Runs `body` inside the context of `manager`: __exit__ gets the exception's type, value and
/// traceback when the body raised (a true result suppresses it), or three Nones otherwise.
template <class Body>
void with_block(const Call& c, Handle manager, Body&& body) {
    Object enter = special_method(manager, NAME("__enter__"),
                                      "'%.200s' object does not support the context manager protocol");
    Object exit = special_method(
        manager, NAME("__exit__"), "'%.200s' object does not support the context manager protocol (missed __exit__ method)");
    call(enter);
    try {
        body();
    } catch (...) {
        if (thread_is_ending()) throw;  // it runs no more Python code, __exit__ included
        release_dropped_references();
        set_error_from_current_exception();
        if (exit_with_exception(c, exit)) return;
        throw PythonError();
    }
    call(exit, none(), none(), none());
}

}  // namespace ovra
