// The two training loops of OVRABase.
#pragma once

#include "function.hpp"

namespace ovra {

extern const FunctionDef fit_no_batch_def;  // _fit_no_batch(self, X, y)
extern const FunctionDef fit_batch_def;     // _fit_batch(self, X, y, batch_size_override=None, use_dataloader=False)

/// `self.batch_size and self.batch_size > 0`: whether rows go in batches of batch_size.
bool batch_size_is_positive(Handle estimator);

}  // namespace ovra
