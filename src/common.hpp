// The one include gate: every source file includes this, so all see the same Python configuration
// and the same small helpers: references (`Object`, `Handle`), and operations that throw
// PythonError when the interpreter raises.
#pragma once

#include "calls.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "references.hpp"
