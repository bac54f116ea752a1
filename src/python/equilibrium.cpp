// equilibrium_metrics(blueprint, params) and equilibrium_metrics_flat(...)
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "binding/registry.hpp"
#include "kernels/equilibrium.hpp"
#include "model/blueprint.hpp"
#include "model/ecology.hpp"

namespace morva {
namespace {

using binding::Args;
using np::ArrayView;
using np::DType;

// Both entry points return this new (competition strength, survival rate) float tuple.
PyObject* metrics_tuple(const EquilibriumMetrics& m) {
    return Py_BuildValue("(dd)", m.expected_competition_strength, m.expected_survival_rate);
}

// Converts the blueprint first and the ecology parameters second. The first conversion error is
// raised as is.
PyObject* equilibrium_metrics_py(Args& a) {
    auto bp = Blueprint::from_python(a.obj(0));
    if (!bp) return py::fail(bp.error());
    auto eco = EcologyParams::from_python(a.obj(1));
    if (!eco) return py::fail(eco.error());
    // Neither object is validated; the calibration only checks the sizes it reads.
    auto m = equilibrium_metrics(*bp, *eco, 0);
    if (!m) return py::fail(m.error());
    return metrics_tuple(*m);
}

// Python code run by a later conversion (__index__, __float__) may have
// changed an array converted earlier: it must still be what it was taken as.
PyObject* equilibrium_metrics_flat(Args& a) {
    // `declared` is optional, so position 11 may be None, as the signature's default allows.
    double k = 0.0, eggs = 0.0, sex_ratio = 0.0, external = -1.0;
    ArrayView sr, repro, fert, cw;
    std::optional<ArrayView> declared;
    uint64_t adult = 0, n_ages = 0;
    bool sex_chromosomes = false, discrete = false;
    if (!a.f64(0, k) || !a.f64(1, eggs) || !a.f64(2, sex_ratio) ||
        !a.array(3, DType::F64, 2, sr) || !a.array(4, DType::F64, 1, repro) ||
        !a.array(5, DType::F64, 1, fert) || !a.array(6, DType::F64, 1, cw) ||
        !a.u64(7, adult) || !a.u64(8, n_ages) || !a.boolean(9, sex_chromosomes) ||
        !a.boolean(10, discrete) || !a.array(11, DType::F64, 2, declared) || !a.f64(12, external))
        return nullptr;
    // The 2-D arrays keep their rank, and a present declaration is rechecked as well.
    if (!a.recheck_array(3, sr, DType::F64, 2) || !a.recheck_array(4, repro, DType::F64, 1) ||
        !a.recheck_array(5, fert, DType::F64, 1) || !a.recheck_array(6, cw, DType::F64, 1) ||
        (declared && !a.recheck_array(11, *declared, DType::F64, 2)))
        return nullptr;

    // n_ages is formatted once and shared by every shape message below.
    const std::string n_text = std::to_string(n_ages);
    // Example with n_ages 4: shape (2, 4) passes, while (4, 2) fails and is reported with its
    // actual shape.
    const auto is_2_by_a = [&](const ArrayView& v) {
        return v.dim(0) == 2 && static_cast<uint64_t>(v.dim(1)) == n_ages;
    };
    if (!is_2_by_a(sr))
        return py::fail(Error::value(format("survival_rates shape must be (2, {}), got {}",
                                            {n_text, fmt_shape(sr.shape())})));
    // The three 1-D arrays share one loop, with the name table supplying each array's name for its
    // error message.
    const std::pair<const char*, const ArrayView*> per_age[] = {
        {"reproduction_rates", &repro}, {"fertility", &fert}, {"competition_weights", &cw}};
    for (const auto& [name, v] : per_age) {
        if (static_cast<uint64_t>(v->dim(0)) != n_ages)
            return py::fail(Error::value(format("{} must have length {}, got {}",
                                                {name, n_text, std::to_string(v->dim(0))})));
    }
    // Shapes are checked before contiguity, so a wrongly shaped strided array reports its shape
    // first.
    if (!sr.c_contiguous()) return py::fail(Error::value("survival_rates must be C-contiguous"));
    for (const auto& [name, v] : per_age) {
        if (!v->c_contiguous())
            return py::fail(Error::value(std::string(name) + " must be C-contiguous"));
    }
    // An empty array counts as no declaration, whatever its shape.
    if (declared && declared->size() == 0) declared.reset();
    // A non-empty declaration must match survival_rates' (2, n_ages) shape and be C-contiguous.
    if (declared) {
        if (!is_2_by_a(*declared))
            return py::fail(Error::value(format("declared_distribution shape must be (2, {}), got {}",
                                                {n_text, fmt_shape(declared->shape())})));
        if (!declared->c_contiguous())
            return py::fail(Error::value("declared_distribution must be C-contiguous"));
    }

    EquilibriumInputs in;
    std::vector<double> sr_copy, repro_copy, fert_copy, cw_copy, declared_copy;
    // Each span points into its array, or into the matching local copy, and all of them stay alive
    // through the core call.
    in.survival_rates = np::f64_values(sr, sr_copy);
    in.reproduction_rates = np::f64_values(repro, repro_copy);
    in.fertility = np::f64_values(fert, fert_copy);
    in.competition_weights = np::f64_values(cw, cw_copy);
    if (declared) {
        // The declaration is always copied. memcpy tolerates misalignment, and the C-contiguity
        // check above makes raw byte order the row order.
        declared_copy.resize(declared->size());
        std::memcpy(declared_copy.data(), declared->data(), declared_copy.size() * sizeof(double));
        in.declared_distribution = declared_copy;
    }
    in.new_adult_age = adult;
    in.n_ages = n_ages;
    in.discrete_generation = discrete;
    in.carrying_capacity = k;
    in.eggs_per_female = eggs;
    // With sex chromosomes, the given ratio is ignored. A sex_ratio of 0.3 becomes 0.5.
    in.sex_ratio = sex_chromosomes ? 0.5 : sex_ratio;
    in.external_expected_eggs = external;
    // The shapes match n_ages by now; what remains is n_ages >= 2 and
    // new_adult_age <= n_ages, without which the calibration would index
    // past its blocks.
    if (Status ok = check_equilibrium_inputs(in); !ok) return py::fail(ok.error());
    // The core call returns plain metrics with no error path, so every check has to come before
    // it.
    return metrics_tuple(equilibrium_metrics_core(in));
}

}  // namespace

// Registers the blueprint form under the name equilibrium_metrics.
binding::MethodSpec equilibrium_metrics_function() {
    return binding::function<&equilibrium_metrics_py>(
        "equilibrium_metrics(blueprint, params)\n--\n\n"
        "Python-exposed equilibrium-metric calibration (parity with the\n"
        "Python reference ``compute_equilibrium_metrics``).\n\n"
        "## Parameters\n"
        "- `blueprint`: The frozen blueprint (dimensions).\n"
        "- `params`: Current runtime parameters.\n\n"
        "## Returns\n"
        "``(expected_competition_strength, expected_survival_rate)``.");
}

// Registers the flat-argument form, whose docstring lists the thirteen arguments in positional
// order.
binding::MethodSpec equilibrium_metrics_flat_function() {
    return binding::function<&equilibrium_metrics_flat>(
        "equilibrium_metrics_flat(carrying_capacity, eggs_per_female, sex_ratio, survival_rates, "
        "reproduction_rates, fertility, competition_weights, new_adult_age, n_ages, "
        "has_sex_chromosomes, discrete_generation, declared_distribution=None, "
        "external_expected_eggs=None)\n--\n\n"
        "Flat-signature equilibrium metrics for the Python sync channel.\n\n"
        "Mirrors ``compute_equilibrium_metrics`` in the Python reference\n"
        "(same statement order, bit-identical results) without materializing\n"
        "a contract pair: the sensitive-parameter sync path runs on every\n"
        "committed ecology write, so it must stay an O(n_ages) call.\n\n"
        "``has_sex_chromosomes`` and ``discrete_generation`` carry the two model\n"
        "facts the calibration must honour to describe the state the owning engine\n"
        "reaches: the genetic offspring sex split, and whether the tick reads\n"
        "per-age fertility at all.  Both default decisions live in the kernel core,\n"
        "so this entry point only forwards them.");
}

}  // namespace morva
