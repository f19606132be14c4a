// The one include gate: every source file includes this, so all see the same pybind11
// configuration and the same small helpers. pybind11 serves as owned references only
// (`py::object`, `py::handle`); every operation goes through the helpers, which raise PythonError.
#pragma once

#include "calls.hpp"
#include "errors.hpp"
#include "objects.hpp"
