// save and load of both estimators.
#pragma once

#include "classes.hpp"

namespace ovra {

extern const FunctionSpec regressor_save_spec;
extern const FunctionSpec classifier_save_spec;
extern const FunctionSpec regressor_load_spec;
extern const FunctionSpec classifier_load_spec;

/// def save(self) -> None
void def_save(const Scope& s, const FunctionSpec& spec);
/// @classmethod def load(cls, load_states_fn: LoadStatesFn) -> Self
void def_load(const Scope& s, const FunctionSpec& spec);

}  // namespace ovra
