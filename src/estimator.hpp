// Steps that the regressor and the classifier share.
#pragma once

#include "scope.hpp"

#include <initializer_list>

namespace ovra {

/// def <def.name>(self, X: np.ndarray) -> np.ndarray
void def_predict(const Scope& s, const FunctionDef& def);

/// The argument tests of `fit` and the reseed of PyTorch's generator that follows them.
void begin_fit(const Call& c, Handle self, Handle X, Handle y, Handle batch_size_override);

/// The two invariants of `_fit`: both operator counts are set.
void check_operator_counts(Handle self);

struct LossChoice {
    const char* loss;         // the value of the `loss` hyper-parameter
    const char* module_name;  // the torch.nn class it selects
};

/// Sets `loss_fn` from the first matching entry, or raises the unsupported-loss ValueError.
void select_loss(const Call& c, Handle self, std::initializer_list<LossChoice> table);

/// What prediction does with the layer output before leaving the no-grad context.
using OutputStep = Object (*)(const Call&, Object);

/// Checks the fit, then runs the layer stack in evaluation mode under torch.no_grad() over the rows
/// of X (in chunks of batch_size when that is positive); `step`, when given, runs on the output
/// inside the context. `result_name` names the local that the result is bound to.
Object predict_without_grad(const Call& c, Handle self, Handle X, OutputStep step,
                                const char* result_name);

/// tensor.cpu().detach().numpy()
Object to_numpy(Handle tensor);

}  // namespace ovra
