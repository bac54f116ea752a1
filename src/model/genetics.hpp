// The eight genetics tensors of one model variant.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "binding/error.hpp"
#include "model/blueprint.hpp"

struct _object;

namespace morva {

// Declared order: reading, validation and comparison all follow it.
inline constexpr std::array<std::string_view, 8> GENETICS_TENSOR_FIELDS = {
    "viability_fitness",  "fecundity_fitness", "sexual_selection_fitness",   "zygote_viability_fitness",
    "offspring_tensor",   "meiosis_map",       "female_ztype_compatibility", "male_ztype_compatibility"};

bool is_genetics_tensor(std::string_view name);

struct GeneticsTensors {
    std::vector<double> viability_fitness;           // 2·A·Z [sex][age][ztype]
    std::vector<double> fecundity_fitness;           // 2·Z   [sex][ztype]
    std::vector<double> sexual_selection_fitness;    // Z·Z   [female][male]
    std::vector<double> zygote_viability_fitness;    // 2·Z   [sex][ztype]
    std::vector<double> offspring_tensor;            // Z·Z·Z [female][male][offspring]
    std::vector<double> meiosis_map;                 // 2·Z·G [sex][ztype][gtype]
    std::vector<double> female_ztype_compatibility;  // Z
    std::vector<double> male_ztype_compatibility;    // Z

    // Reads the eight attributes of the same names in declared order; the
    // first failure's Python exception is left set (Error::python()).
    static Result<GeneticsTensors> from_python(_object* params);

    // Element count of the named tensor for this blueprint; products saturate
    // rather than wrap, so an overflow can only read as a size mismatch.
    static Result<uint64_t> expected_len(const Blueprint& bp, std::string_view name);

    Status validate(const Blueprint& bp) const;
    Result<std::span<const double>> field_slice(std::string_view name) const;
    Result<std::vector<double>*> tensor_mut(std::string_view name);
    // Values, then name, then length; the tensor is replaced only when all pass.
    Status tensor_write(const Blueprint& bp, std::string_view name, std::vector<double> values);

    GeneticsTensors clone() const { return *this; }
    // IEEE element comparison: a NaN makes a record unequal even to its copy.
    bool operator==(const GeneticsTensors& other) const;
};

}  // namespace morva
