#include "hyper_parameters.hpp"

#include "annotations.hpp"

#include <array>

namespace ovra {

namespace {

enum class Annotation { integer, real, real_or_none, integer_or_none, text, flag, betas_or_none, groups_or_none };

/// A default value, made anew for each class.
struct Default {
    enum Kind { none, integer, real, text, flag, loss /* the class's own default */ } kind;
    double number = 0;
    const char* string = nullptr;
};

constexpr int not_saved = -1;

struct HyperParameter {
    const char* name;
    Annotation annotation;  // of the constructor's parameter
    Default value;          // the parameter's default
    int store;              // position among the constructor's stores
    int saved;              // position among the model parameters, or not_saved
    Annotation saved_annotation = Annotation::integer;  // of the model parameters' field
    const char* none_means = nullptr;  // a None argument stores the argument of this parameter instead
};

using A = Annotation;
using D = Default;

// The rows are in the order of the constructor's parameters; the stores and the model parameters
// take them in the orders of their columns.
constexpr HyperParameter table[] = {
    // name                          annotation          default              store saved      saved annotation
    {"hilbert_space_dim",             A::integer,         {D::integer, 8},      0,  0,         A::integer},
    {"epochs",                        A::integer,         {D::integer, 1000},   1,  1,         A::integer},
    {"random_state",                  A::integer,         {D::integer, 0},      2,  2,         A::integer},
    {"lr",                            A::real,            {D::real, 0.1},       3,  3,         A::real},
    {"weights_lr",                    A::real_or_none,    {D::none},            4,  4,         A::real, "lr"},
    {"opt_betas",                     A::betas_or_none,   {D::none},            5,  not_saved},
    {"loss",                          A::text,            {D::loss},            7,  5,         A::text},
    {"groups",                        A::groups_or_none,  {D::none},            9,  8,         A::groups_or_none},
    {"device",                        A::text,            {D::text, 0, "cpu"},  6,  6,         A::text},
    {"batch_size",                    A::integer_or_none, {D::none},            8,  7,         A::integer_or_none},
    {"dropout_rate",                  A::real,            {D::real, 0.0},       10, 9,         A::real},
    {"verbose",                       A::integer,         {D::integer, 0},      11, 10,        A::integer},
    {"calculate_feature_importances", A::flag,            {D::flag, 1},         12, not_saved},
};

constexpr int count = static_cast<int>(sizeof table / sizeof table[0]);

constexpr bool same_text(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

/// The row of a hyper-parameter; evaluated at compile time, a name that no row has does not compile.
constexpr int row_of(const char* name) {
    for (int i = 0; i < count; ++i)
        if (same_text(table[i].name, name)) return i;
    throw "no hyper-parameter of that name";
}

/// Rows in the order of one of the position columns.
struct Order {
    std::array<int, count> rows;
    int length;

    const int* begin() const { return rows.data(); }
    const int* end() const { return rows.data() + length; }
};

/// The rows in the order of a position column: positions 0, 1, ... each held by exactly one row.
template <int HyperParameter::*position>
constexpr Order rows_in_order() {
    Order order{{}, 0};
    for (const HyperParameter& row : table) order.length += row.*position >= 0;
    for (int p = 0; p < order.length; ++p) {
        int found = -1;
        for (int i = 0; i < count; ++i)
            if (table[i].*position == p) found = found < 0 ? i : throw "a position held twice";
        order.rows[p] = found >= 0 ? found : throw "a position held by no row";
    }
    return order;
}

constexpr Order store_order = rows_in_order<&HyperParameter::store>();
constexpr Order saved_order = rows_in_order<&HyperParameter::saved>();
static_assert(store_order.length == count, "every hyper-parameter is stored");

/// For each row, the row whose argument replaces a None argument, or -1.
constexpr auto none_rows = [] {
    std::array<int, count> rows{};
    for (int i = 0; i < count; ++i) rows[i] = table[i].none_means ? row_of(table[i].none_means) : -1;
    return rows;
}();

/// (self, *, <the rows>)
constexpr auto constructor_params = [] {
    std::array<Param, count + 1> params{Param{"self"}};
    for (int i = 0; i < count; ++i) params[i + 1] = Param{table[i].name, true};
    return params;
}();

/// The interned name of a row.
PyObject* name_of(int row) {
    static PyObject* names[count] = {};
    return intern(table[row].name, names[row]);
}

Object make_default(const Default& value, const char* loss_default) {
    switch (value.kind) {
        case Default::none: return none();
        case Default::integer: return integer(static_cast<long>(value.number));
        case Default::real: return real(value.number);
        case Default::text: return text(value.string);
        case Default::flag: return boolean(value.number != 0);
        case Default::loss: return text(loss_default);
    }
    return none();
}

Object evaluate(const Scope& s, Annotation annotation) {
    switch (annotation) {
        case A::integer: return s.name(NAME("int"));
        case A::real: return s.name(NAME("float"));
        case A::real_or_none: return or_none(s.name(NAME("float")));
        case A::integer_or_none: return or_none(s.name(NAME("int")));
        case A::text: return s.name(NAME("str"));
        case A::flag: return s.name(NAME("bool"));
        case A::betas_or_none: return betas_annotation(s);
        case A::groups_or_none: return groups_annotation(s);
    }
    return none();
}

Object construct(const Call& c) {
    auto arguments = c.arguments(constructor_params);
    Handle self = arguments[0];
    auto argument = [&](int row) { return arguments[1 + row]; };
    for (int row : store_order) {
        Handle value = argument(row);
        if (none_rows[row] >= 0 && is_none(value)) value = argument(none_rows[row]);
        setattr(self, name_of(row), value);
    }
    setattr(self, NAME("save_model_fn"), Py_None);
    setattr(self, NAME("_is_fitted"), Py_False);
    setattr(self, NAME("_grad_feature_importances"), Py_None);
    setattr(self, NAME("input_operator_count"), Py_None);
    setattr(self, NAME("output_operator_count"), Py_None);
    setattr(self, NAME("_loss_dict"), new_dict());
    return none();
}

const FunctionDef constructor_def{"__init__", constructor_params, construct};

}  // namespace

void def_constructor(const Scope& s, const char* loss_default) {
    Object kwdefaults = new_dict();
    for (int row = 0; row < count; ++row) set_item(kwdefaults, name_of(row), make_default(table[row].value, loss_default));
    Object annotations = new_dict();
    for (int row = 0; row < count; ++row) set_item(annotations, name_of(row), evaluate(s, table[row].annotation));
    set_item(annotations, NAME("return"), Py_None);
    s.def(constructor_def, {none(), kwdefaults, annotations});
}

void annotate_saved_hyper_parameters(const Scope& s) {
    for (int row : saved_order) s.annotate(name_of(row), evaluate(s, table[row].saved_annotation));
}

namespace {

/// A new dict of the saved hyper-parameters, in the order of the model parameters, each value
/// `read(source, name)`.
template <class Read>
Object saved(Handle source, Read read) {
    Object values = new_dict();
    for (int row : saved_order) set_item(values, name_of(row), read(source, name_of(row)));
    return values;
}

}  // namespace

Object saved_hyper_parameters(Handle estimator) { return saved(estimator, getattr); }

Object constructor_keywords(Handle model_parameters) {
    return saved(model_parameters, [](Handle parameters, PyObject* name) { return item(parameters, name); });
}

}  // namespace ovra
