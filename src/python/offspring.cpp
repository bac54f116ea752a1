// compute_offspring_tensor(meiosis, fusion)
#include "base/numeric.hpp"
#include "base/text.hpp"
#include "binding/registry.hpp"
#include "kernels/offspring.hpp"
#include "kernels/state.hpp"

namespace morva {
namespace {

using binding::Args;
using np::ArrayView;
using np::DType;

// Reads meiosis as (2, Z, G) and fusion as (G, G, Z), with Z and G both taken from meiosis's
// shape; for example, meiosis (2, 4, 3) gives Z = 4 and G = 3, requires fusion (3, 3, 4), and
// returns 4^3 = 64 values.
PyObject* compute_offspring_tensor(Args& a) {
    ArrayView meiosis, fusion;
    // Each check requires a 3-D float64 array, and a false return ends the call with nullptr and
    // no further reporting here.
    if (!a.array(0, DType::F64, 3, meiosis) || !a.array(1, DType::F64, 3, fusion)) return nullptr;
    std::vector<int64_t> ms = meiosis.shape(), fs = fusion.shape();
    if (ms[0] != 2)
        return py::fail(Error::value("meiosis must have a leading sex axis of 2, got shape " +
                                     fmt_shape(ms)));
    const int64_t z = ms[1], g = ms[2];
    if (fs[0] != g || fs[1] != g || fs[2] != z)
        return py::fail(Error::value(format("fusion shape must be ({}, {}, {}), got {}",
                                            {std::to_string(g), std::to_string(g),
                                             std::to_string(z), fmt_shape(fs)})));
    // Contiguity is checked before any buffer is made, so a transposed or sliced view fails here
    // with ValueError.
    if (!meiosis.c_contiguous()) return py::fail(Error::value("meiosis must be C-contiguous"));
    if (!fusion.c_contiguous()) return py::fail(Error::value("fusion must be C-contiguous"));
    // With no gamete genotypes both tables are empty whatever Z is, so Z^3 can
    // exceed any array (or 64 bits) without a larger input behind it.
    const auto uz = static_cast<uint64_t>(z);
    // Z*Z*Z is taken as a float64 element count; an empty result means it does not fit, so an
    // oversized Z fails with ValueError before the output vector is allocated.
    auto n = f64_array_len({uz, uz, uz});
    if (!n)
        return py::fail(Error::value("offspring tensor size n_ztypes^3 overflows (n_ztypes = " +
                                     std::to_string(z) + ")"));
    std::vector<double> out(*n);
    // Declared before the call so that whatever f64_values places in them stays alive while
    // compute_offspring reads through the returned pointers.
    std::vector<double> meiosis_copy, fusion_copy;
    compute_offspring(np::f64_values(meiosis, meiosis_copy).data(),
                      np::f64_values(fusion, fusion_copy).data(), static_cast<size_t>(z),
                      static_cast<size_t>(g), out.data());
    return np::new_f64_1d(out);
}

}  // namespace

// The docstring's first part, up to the dashes line, becomes the text signature that inspect
// reports; module.cpp's step table registers this spec as compute_offspring_tensor.
binding::MethodSpec compute_offspring_tensor_function() {
    return binding::function<&compute_offspring_tensor>(
        "compute_offspring_tensor(meiosis, fusion)\n--\n\n"
        "Compute the offspring tensor from 3-D meiosis/fusion tables.\n\n"
        "## Parameters\n"
        "- `meiosis`: Read-only `(2, n_ztypes, n_gtypes)` meiosis table.\n"
        "- `fusion`: Read-only `(n_gtypes, n_gtypes, n_ztypes)` fusion table.\n\n"
        "## Returns\n"
        "A fresh `(n_ztypes^3,)` row-major flat tensor as a NumPy array.\n\n"
        "## Errors\n"
        "Raises `ValueError` on shape mismatches.");
}

}  // namespace morva
