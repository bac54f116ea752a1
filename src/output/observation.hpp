// Observation projection: counts laid out [deme][sex][age][genotype] are
// weighted by a mask [group][sex][age][genotype] and summed over genotypes,
// and on request over ages and over the selected demes.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

struct _object;

namespace morva {

// [n_demes, n_sexes, n_ages, n_ztypes]
using Dimensions = std::array<uint64_t, 4>;

// The demes a projection walks, in order: a list of indices, or all demes 0
// to n - 1 without the list (a store may declare far more demes than it will
// ever record, and must not pay for them up front).
class DemeSelection {
public:
    DemeSelection(std::span<const uint64_t> list) : list_(list.data()), size_(list.size()) {}
    template <class R>
        requires std::convertible_to<const R&, std::span<const uint64_t>>
    DemeSelection(const R& list) : DemeSelection(std::span<const uint64_t>(list)) {}

    static DemeSelection all(uint64_t n_demes) {
        DemeSelection s{std::span<const uint64_t>{}};
        s.size_ = n_demes;
        s.all_ = true;
        return s;
    }

    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool is_all() const { return all_; }
    uint64_t operator[](uint64_t i) const { return all_ ? i : list_[i]; }

private:
    const uint64_t* list_ = nullptr;
    uint64_t size_ = 0;
    bool all_ = false;
};

struct ObservationSpec {
    std::vector<double> mask;
    Dimensions dimensions{};
    std::vector<uint64_t> selected;  // unused while `all_demes` is set
    bool collapse_age = false;
    bool aggregate = false;
    bool all_demes = false;  // every deme of `dimensions`, in order

    DemeSelection demes() const {
        return all_demes ? DemeSelection::all(dimensions[0]) : DemeSelection(selected);
    }
};

inline constexpr const char* kLayoutMismatch =
    "Observation dimensions or deme selection do not match the population layout";

// Length of the projection of `n_counts` counts, or the layout ValueError.
// Runs every check of `project` without touching any values, so a selector
// can be tried against a layout without building a zero state.
Result<size_t> projected_length(uint64_t n_counts, size_t mask_len, const Dimensions& dims,
                                DemeSelection selected, bool collapse_age, bool aggregate);

// The projection, laid out [group][deme slot][sex][age slot]. Each cell sums
// its demes, each deme sums its ages, each age sums its genotype products:
// three separate accumulators, so results are reproducible bit for bit.
Result<std::vector<double>> project(std::span<const double> ind, std::span<const double> mask,
                                    const Dimensions& dims, DemeSelection selected,
                                    bool collapse_age, bool aggregate);

// The projection written into `out`, whose length is the projected_length
// that the same arguments passed.
void project_into(std::span<const double> ind, std::span<const double> mask, const Dimensions& dims,
                  DemeSelection selected, bool collapse_age, bool aggregate, std::span<double> out);

// A new 1-D float64 array holding the projection; the layout ValueError or a
// MemoryError is raised on failure. Built in place, without a further copy.
_object* projection_array(std::span<const double> ind, std::span<const double> mask,
                          const Dimensions& dims, DemeSelection selected, bool collapse_age,
                          bool aggregate);

}  // namespace morva
