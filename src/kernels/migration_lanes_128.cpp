// The move's loops for every processor (the baseline's 128-bit vectors).
#include "kernels/migration_lanes.hpp"

namespace morva::spatial::move_impl {

void run_range_128(const PassInputs& in, size_t t0, size_t t1, double* scratch, unsigned char& sound) {
    run_range_as<X128>(in, t0, t1, scratch, sound);
}

}  // namespace morva::spatial::move_impl
