/*
 * Reads a custom slot as one number by switching on its variant index, which follows the declared
 * order bool, int64, double, array.
 */
#include "model/custom_fields.hpp"

namespace morva {

double slot_numeric_view(const CustomSlot& s) {
    switch (s.index()) {
        case 0: return std::get<0>(s) ? 1.0 : 0.0;
        case 1: return static_cast<double>(std::get<1>(s));
        case 2: return std::get<2>(s);
        default: return 0.0;
    }
}

}  // namespace morva
