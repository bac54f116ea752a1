#include "model/custom_fields.hpp"

namespace morva {

bool slot_values_equal(const CustomSlot& a, const CustomSlot& b) {
    if (a.index() != b.index()) return false;
    switch (a.index()) {
        case 0: return std::get<0>(a) == std::get<0>(b);
        case 1: return std::get<1>(a) == std::get<1>(b);
        case 2: return std::get<2>(a) == std::get<2>(b);
        default: {
            const SlotArray& x = std::get<3>(a);
            const SlotArray& y = std::get<3>(b);
            if (x.shape != y.shape || x.data.size() != y.data.size()) return false;
            for (size_t i = 0; i < x.data.size(); ++i)
                if (!(x.data[i] == y.data[i])) return false;
            return true;
        }
    }
}

double slot_numeric_view(const CustomSlot& s) {
    switch (s.index()) {
        case 0: return std::get<0>(s) ? 1.0 : 0.0;
        case 1: return static_cast<double>(std::get<1>(s));
        case 2: return std::get<2>(s);
        default: return 0.0;
    }
}

}  // namespace morva
