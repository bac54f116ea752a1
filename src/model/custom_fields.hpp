// Custom slots: named, typed user values kept per deme.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace morva {

struct SlotArray {
    std::vector<uint64_t> shape;  // 0 to 32 dimensions
    std::vector<double> data;     // product(shape) elements, row-major
    bool operator==(const SlotArray&) const = default;
};

// Variants in declared order: Bool, Int, Float, Array.
using CustomSlot = std::variant<bool, int64_t, double, SlotArray>;

using CustomSlotMap = std::unordered_map<std::string, CustomSlot>;

constexpr size_t kMaxSlotDims = 32;

// Numeric view: Bool 1/0, Int nearest double, Float itself, Array 0.
double slot_numeric_view(const CustomSlot& s);

}  // namespace morva
