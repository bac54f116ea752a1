// migrate_csr_deterministic(...) and migrate_csr_stochastic(...)
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "binding/registry.hpp"
#include "kernels/migration.hpp"

namespace morva {
namespace {

using binding::Args;
using np::ArrayView;
using np::DType;

// A module function computes on the calling thread alone and starts no pool.
constexpr auto kThreads = spatial::MigrationThreads::Caller;

// Views of the six positional arrays: counts and sperm as 4-D float64, indptr and dest as 1-D
// int64, weights and rate as 1-D float64.
struct MigrationInputs {
    ArrayView ind, sperm, indptr, dest, weights, rate;

    // Converts in argument order and stops at the first array that fails.
    bool convert(Args& a) {
        return a.array(0, DType::F64, 4, ind) && a.array(1, DType::F64, 4, sperm) &&
               a.array(2, DType::I64, 1, indptr) && a.array(3, DType::I64, 1, dest) &&
               a.array(4, DType::F64, 1, weights) && a.array(5, DType::F64, 1, rate);
    }

    // A later argument's __index__ may have changed an array in place.
    bool recheck(Args& a) const {
        // All six views are rechecked, because any conversion after position 5 may run Python
        // code.
        return a.recheck_array(0, ind, DType::F64, 4) && a.recheck_array(1, sperm, DType::F64, 4) &&
               a.recheck_array(2, indptr, DType::I64, 1) && a.recheck_array(3, dest, DType::I64, 1) &&
               a.recheck_array(4, weights, DType::F64, 1) && a.recheck_array(5, rate, DType::F64, 1);
    }
};

// Shapes, then layout; the dimensions of the call come from the counts.
struct Prepared {
    // Taken from the counts' shape, not from any argument.
    uint64_t n_demes = 0, n_ages = 0, n_ztypes = 0;
    // The input shapes also shape the two result arrays.
    std::vector<int64_t> ind_shape, sperm_shape;
    // Storage for whatever cannot be read in place (Fortran order, misalignment).
    std::vector<double> ind_copy, sperm_copy, weights_copy, rate_copy;
    // CSR indices are always copied into row-major vectors.
    std::vector<int64_t> indptr_values, dest_values;
    // These spans point into the arrays or into this object's own copy vectors. A move keeps them
    // valid, since moved vectors keep their buffers, but a copy of a Prepared would still point at
    // the original's buffers.
    std::span<const double> ind, sperm, weights, rate;
};

std::optional<Prepared> prepare(const MigrationInputs& in) {
    Prepared p;
    p.ind_shape = in.ind.shape();
    // Rank 4 is already guaranteed by convert, so only the sex axis needs checking.
    if (p.ind_shape[1] != 2) {
        py::fail(Error::value(
            "individual_count_all must have shape (n_demes, 2, n_ages, n_ztypes), got " +
            fmt_shape(p.ind_shape)));
        return std::nullopt;
    }
    const int64_t d = p.ind_shape[0], a = p.ind_shape[2], z = p.ind_shape[3];
    p.sperm_shape = in.sperm.shape();
    // Example: counts of shape (3, 2, 5, 4) require sperm of shape (3, 5, 4, 4).
    if (p.sperm_shape != std::vector<int64_t>{d, a, z, z}) {
        py::fail(Error::value(format("sperm_storage_all must have shape ({}, {}, {}, {}), got {}",
                                     {std::to_string(d), std::to_string(a), std::to_string(z),
                                      std::to_string(z), fmt_shape(p.sperm_shape)})));
        return std::nullopt;
    }
    // All six arrays must be contiguous before any value is read. Either C or Fortran order passes
    // here.
    for (const ArrayView* v : {&in.ind, &in.sperm, &in.indptr, &in.dest, &in.weights, &in.rate}) {
        if (!v->contiguous()) {
            py::fail(Error::value("The given array is not contiguous"));
            return std::nullopt;
        }
    }
    // Shape entries are non-negative, so these casts keep their values.
    p.n_demes = static_cast<uint64_t>(d);
    p.n_ages = static_cast<uint64_t>(a);
    p.n_ztypes = static_cast<uint64_t>(z);
    // Row-major values: a Fortran-ordered stack is copied in logical order,
    // never read as it lies.
    p.ind = np::f64_values(in.ind, p.ind_copy);
    p.sperm = np::f64_values(in.sperm, p.sperm_copy);
    p.weights = np::f64_values(in.weights, p.weights_copy);
    p.rate = np::f64_values(in.rate, p.rate_copy);
    p.indptr_values = np::copy_row_major<int64_t>(in.indptr);
    p.dest_values = np::copy_row_major<int64_t>(in.dest);
    return p;
}

// Shared path of both modes: recheck, prepare, build the CSR graph, then run the mode-specific
// kernel passed as `run`.
template <class Run>
PyObject* migrate(Args& a, const MigrationInputs& in, Run&& run) {
    if (!in.recheck(a)) return nullptr;
    auto p = prepare(in);
    if (!p) return nullptr;
    // The graph refers to vectors and spans held by `p`, which outlives the kernel call.
    const spatial::CsrGraph graph{p->indptr_values, p->dest_values, p->weights};
    Result<spatial::Migrated> r = run(*p, graph);
    if (!r) return py::fail(r.error());
    // Results are returned as new float64 arrays with the input shapes, built from the kernel's
    // buffers.
    py::Ref ind(np::new_f64(p->ind_shape, r->ind.data()));
    if (!ind) return nullptr;
    py::Ref sperm(np::new_f64(p->sperm_shape, r->sperm.data()));
    if (!sperm) return nullptr;
    // PyTuple_Pack takes its own references, and the two Refs release theirs on return.
    return PyTuple_Pack(2, ind.get(), sperm.get());
}

PyObject* migrate_csr_deterministic_py(Args& a) {
    MigrationInputs in;
    bool stay_after = false;  // checked, and by design without effect on the move
    // stay_after must convert as a bool at position 6, but its value is never passed to the
    // kernel.
    if (!in.convert(a) || !a.boolean(6, stay_after)) return nullptr;
    return migrate(a, in, [](const Prepared& p, const spatial::CsrGraph& g) {
        return spatial::migrate_csr_deterministic(p.ind, p.sperm, g, p.rate, p.n_demes, p.n_ages,
                                                  p.n_ztypes, kThreads);
    });
}

PyObject* migrate_csr_stochastic_py(Args& a) {
    MigrationInputs in;
    uint64_t seed = 0;
    bool continuous = false;
    // Seed is read at position 6 and the sampling mode at position 7. The lambda captures them by
    // reference, which holds because migrate calls it before returning.
    if (!in.convert(a) || !a.u64(6, seed) || !a.boolean(7, continuous)) return nullptr;
    return migrate(a, in, [&](const Prepared& p, const spatial::CsrGraph& g) {
        return spatial::migrate_csr_stochastic(p.ind, p.sperm, g, p.rate, seed, continuous,
                                               p.n_demes, p.n_ages, p.n_ztypes, kThreads);
    });
}

}  // namespace

// Registers the deterministic mode, with seven positional arguments.
binding::MethodSpec migrate_csr_deterministic_function() {
    return binding::function<&migrate_csr_deterministic_py>(
        "migrate_csr_deterministic(individual_count_all, sperm_storage_all, indptr, dest_idx, "
        "weights, rate, stay_after)\n--\n\n"
        "Deterministic CSR migration exposed to Python.\n\n"
        "## Parameters\n"
        "- `individual_count_all`: Stacked state array.\n"
        "- `sperm_storage_all`: Stacked sperm array.\n"
        "- `indptr`: CSR migration row pointer (``n_demes + 1``).\n"
        "- `dest_idx`: CSR destination index per entry.\n"
        "- `weights`: CSR normalized outbound weight per entry.\n"
        "- `rate`: ``(n_demes, 2, n_ages)`` migration-rate column (flat).\n\n"
        "## Returns\n"
        "New stacked ``(individual_count, sperm_storage)`` arrays.");
}

// Registers the stochastic mode, with eight positional arguments.
binding::MethodSpec migrate_csr_stochastic_function() {
    return binding::function<&migrate_csr_stochastic_py>(
        "migrate_csr_stochastic(individual_count_all, sperm_storage_all, indptr, dest_idx, "
        "weights, rate, seed, continuous_sampling)\n--\n\n"
        "Stochastic CSR migration exposed to Python.\n\n"
        "## Parameters\n"
        "- `individual_count_all`: Stacked state array.\n"
        "- `sperm_storage_all`: Stacked sperm array.\n"
        "- `indptr`: CSR migration row pointer (``n_demes + 1``).\n"
        "- `dest_idx`: CSR destination index per entry.\n"
        "- `weights`: CSR normalized outbound weight per entry.\n"
        "- `rate`: ``(n_demes, 2, n_ages)`` migration-rate column (flat).\n"
        "- `seed`: RNG seed.\n"
        "- `continuous_sampling`: Use continuous sampling.\n\n"
        "## Returns\n"
        "New stacked arrays.");
}

}  // namespace morva
