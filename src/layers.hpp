// The layer stack that the estimators train.
#pragma once

#include "function.hpp"

namespace ovra {

/// Builds the estimator's layer stack from its own attributes into `weighted_layer`, wrapped in
/// a DropoutLayer when its dropout_rate is above 0.0.
void assemble_layer_stack(const Call& c, Handle estimator);

}  // namespace ovra
