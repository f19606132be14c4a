// What the module initialisation defines, in the order it binds them.
#pragma once

#include "scope.hpp"

namespace ovra {

void define_layer_factory(const Scope& module);      // _init_weighted_layer
void define_persistence_types(const Scope& module);  // ModelParameters, SaveModelKwargs, SaveModelFn, LoadStatesFn
void define_base(const Scope& module);               // OVRABase
void define_regressor(const Scope& module);          // OVRARegressor
void define_classifier(const Scope& module);         // OVRAClassifier

}  // namespace ovra
