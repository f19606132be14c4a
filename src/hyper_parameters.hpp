// The estimators' hyper-parameters. One table drives the constructor (its parameters, defaults,
// annotations and stores) and the model parameters that `save` writes and `load` reads back.
#pragma once

#include "scope.hpp"

namespace ovra {

/// def __init__(self, *, <hyper-parameters>) -> None; the two estimators differ only in the
/// default of `loss`.
void def_constructor(const Scope& s, const char* loss_default);

/// Records the annotations of the saved hyper-parameters, in the order of the model parameters.
void annotate_saved_hyper_parameters(const Scope& s);

/// A new dict of the saved hyper-parameters, each the estimator's own attribute, in the order
/// of the model parameters.
Object saved_hyper_parameters(Handle estimator);

/// A new dict of the saved hyper-parameters, each read by subscription of the model parameters,
/// in their order: the keyword arguments with which `load` constructs the estimator.
Object constructor_keywords(Handle model_parameters);

}  // namespace ovra
