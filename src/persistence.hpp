// save and load of both estimators.
#pragma once

#include "scope.hpp"

namespace ovra {

extern const FunctionDef regressor_save_def;
extern const FunctionDef classifier_save_def;
extern const FunctionDef regressor_load_def;
extern const FunctionDef classifier_load_def;

/// def save(self) -> None
void def_save(const Scope& s, const FunctionDef& def);
/// @classmethod def load(cls, load_states_fn: LoadStatesFn) -> Self
void def_load(const Scope& s, const FunctionDef& def);

}  // namespace ovra
