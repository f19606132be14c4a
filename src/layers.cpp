// The layer stack: the factory `_init_weighted_layer` and the assembly of an estimator's stack.
#include "annotations.hpp"
#include "definitions.hpp"
#include "layers.hpp"

namespace ovra {

namespace {

// All five are keyword-only, so any positional argument is refused. The order fixes the indices
// that init_weighted_layer reads: c[0] is hilbert_space_dim and c[4] is groups.
const Param factory_params[] = {
    {"hilbert_space_dim", true}, {"input_operator_count", true}, {"output_operator_count", true},
    {"device", true},            {"groups", true},
};

py::object init_weighted_layer(const Call& c) {
    py::handle hilbert_space_dim = c[0], input_operator_count = c[1], output_operator_count = c[2];
    py::handle device = c[3], groups = c[4];
    // Both classes are looked up in the module's globals during the call, so rebinding either name
    // there affects the next call.
    py::object general = c.global(NAME("PytorchGeneralXMV"));
    py::object xmv_layer = general("hilbert_space_dims"_a = hilbert_space_dim,
                                   "input_operator_count"_a = input_operator_count,
                                   "output_operator_count"_a = output_operator_count, "device"_a = device);
    py::object weighted = c.global(NAME("WeightedLayer"));
    return weighted("xmv_layer"_a = xmv_layer, "groups"_a = groups, "device"_a = device);
}

// The function object keeps a pointer to this spec, so it needs static storage.
const FunctionSpec factory_spec{"_init_weighted_layer", factory_params, init_weighted_layer};

}  // namespace

void define_layer_factory(const Scope& module) {
    // The default device is made once, here, and shared by every call that omits it.
    py::object device = module.attribute(NAME("torch"), NAME("device"));
    py::dict kwdefaults;
    // Only device and groups get entries, so omitting any of the other three arguments raises a
    // TypeError.
    kwdefaults["device"] = call(device, py::str("cpu"));
    kwdefaults["groups"] = none();
    py::dict annotations;
    annotations["hilbert_space_dim"] = module.name(NAME("int"));
    annotations["input_operator_count"] = module.name(NAME("int"));
    annotations["output_operator_count"] = module.name(NAME("int"));
    annotations["device"] = module.name(NAME("str"));
    annotations["groups"] = groups_annotation(module);
    annotations["return"] = module.name(NAME("WeightedLayer"));
    // The none() fills the place of the positional defaults, since the table has no positional
    // parameters.
    module.def(factory_spec, {none(), kwdefaults, annotations});
}

void assemble_layer_stack(py::handle estimator, PyObject* globals) {
    py::object factory = lookup_global(globals, NAME("_init_weighted_layer"));
    py::object hilbert_space_dim = getattr(estimator, NAME("hilbert_space_dim"));
    py::object input_operator_count = getattr(estimator, NAME("input_operator_count"));
    py::object output_operator_count = getattr(estimator, NAME("output_operator_count"));
    py::object device = getattr(estimator, NAME("device"));
    py::object groups = getattr(estimator, NAME("groups"));
    setattr(estimator, NAME("weighted_layer"),
            factory("hilbert_space_dim"_a = hilbert_space_dim, "input_operator_count"_a = input_operator_count,
                    "output_operator_count"_a = output_operator_count, "device"_a = device, "groups"_a = groups));

    py::object dropout_rate = getattr(estimator, NAME("dropout_rate"));
    // A rate of 0.0 leaves the plain layer in place, while 0.1 goes on to the wrapping. If the
    // comparison raises, weighted_layer has already been set.
    if (!truth(compare(dropout_rate, py::float_(0.0), Py_GT))) return;
    py::object dropout = lookup_global(globals, NAME("DropoutLayer"));
    py::object underlying_layer = getattr(estimator, NAME("weighted_layer"));
    // Read again instead of reusing the earlier values, so the wrapper gets what the estimator
    // reports at this point.
    dropout_rate = getattr(estimator, NAME("dropout_rate"));
    device = getattr(estimator, NAME("device"));
    // Replaces the layer set above with a wrapper around it. If the construction fails, the
    // unwrapped layer stays on the estimator.
    setattr(estimator, NAME("weighted_layer"),
            dropout("underlying_layer"_a = underlying_layer, "dropout_rate"_a = dropout_rate, "device"_a = device));
}

}  // namespace ovra
