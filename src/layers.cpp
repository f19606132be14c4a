// The layer stack: the factory `_init_weighted_layer` and the assembly of an estimator's stack.
#include "layers.hpp"

#include "annotations.hpp"
#include "definitions.hpp"

namespace ovra {

namespace {

// The flag makes each parameter keyword-only. The order here must match the structured binding in
// init_weighted_layer, which takes the arguments by position.
constexpr Param factory_params[] = {
    {"hilbert_space_dim", true}, {"input_operator_count", true}, {"output_operator_count", true},
    {"device", true},            {"groups", true},
};

// Nests two objects: the PytorchGeneralXMV is built first and handed to the WeightedLayer, and
// both receive the same device object. Each class is looked up in the module just before its call,
// so a rebound name takes effect on the next call.
Object init_weighted_layer(const Call& c) {
    auto [hilbert_space_dim, input_operator_count, output_operator_count, device, groups] =
        c.arguments(factory_params);
    Object general = c.global(NAME("PytorchGeneralXMV"));
    Object xmv_layer = call(general, "hilbert_space_dims"_kw = hilbert_space_dim,
                                "input_operator_count"_kw = input_operator_count,
                                "output_operator_count"_kw = output_operator_count, "device"_kw = device);
    Object weighted = c.global(NAME("WeightedLayer"));
    return call(weighted, "xmv_layer"_kw = xmv_layer, "groups"_kw = groups, "device"_kw = device);
}

const FunctionDef factory_def{"_init_weighted_layer", factory_params, init_weighted_layer};

}  // namespace

void define_layer_factory(const Scope& module) {
    // The default device is made once, here, and shared by every call that omits it.
    Object device = module.attribute(NAME("torch"), NAME("device"));
    // Only device and groups can be omitted; hilbert_space_dim and the two counts get no default.
    Object kwdefaults = new_dict();
    set_item(kwdefaults, NAME("device"), call(device, text("cpu")));
    set_item(kwdefaults, NAME("groups"), Py_None);
    Object annotations = new_dict();
    set_item(annotations, NAME("hilbert_space_dim"), module.name(NAME("int")));
    set_item(annotations, NAME("input_operator_count"), module.name(NAME("int")));
    set_item(annotations, NAME("output_operator_count"), module.name(NAME("int")));
    set_item(annotations, NAME("device"), module.name(NAME("str")));
    set_item(annotations, NAME("groups"), groups_annotation(module));
    // Looked up while the module is being initialised, so the import that binds WeightedLayer has
    // to run before this function.
    set_item(annotations, NAME("return"), module.name(NAME("WeightedLayer")));
    module.def(factory_def, {none(), kwdefaults, annotations});
}

// Both operator counts must be set on the estimator first, because its constructor leaves them
// None. The factory is fetched by its module name, not called directly, so a replacement bound
// there is used.
void assemble_layer_stack(const Call& c, Handle estimator) {
    Object factory = c.global(NAME("_init_weighted_layer"));
    Object hilbert_space_dim = getattr(estimator, NAME("hilbert_space_dim"));
    Object input_operator_count = getattr(estimator, NAME("input_operator_count"));
    Object output_operator_count = getattr(estimator, NAME("output_operator_count"));
    Object device = getattr(estimator, NAME("device"));
    Object groups = getattr(estimator, NAME("groups"));
    setattr(estimator, NAME("weighted_layer"),
            call(factory, "hilbert_space_dim"_kw = hilbert_space_dim, "input_operator_count"_kw = input_operator_count,
                 "output_operator_count"_kw = output_operator_count, "device"_kw = device, "groups"_kw = groups));

    Object dropout_rate = getattr(estimator, NAME("dropout_rate"));
    // With the default rate the test 0.0 > 0.0 is false and the bare weighted layer stays; a rate
    // of 0.2 goes on to the wrapping.
    if (!truth(compare(dropout_rate, real(0.0), Py_GT))) return;
    Object dropout = c.global(NAME("DropoutLayer"));
    // Read again, not reused: each use reads the attribute, and the calls above may have changed it.
    Object underlying_layer = getattr(estimator, NAME("weighted_layer"));
    dropout_rate = getattr(estimator, NAME("dropout_rate"));
    device = getattr(estimator, NAME("device"));
    setattr(estimator, NAME("weighted_layer"),
            call(dropout, "underlying_layer"_kw = underlying_layer, "dropout_rate"_kw = dropout_rate, "device"_kw = device));
}

}  // namespace ovra
