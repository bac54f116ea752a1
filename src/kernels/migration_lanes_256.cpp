// The move's loops for processors with 256-bit vectors (AVX2).
#include "kernels/migration_lanes.hpp"

namespace morva::spatial::move_impl {

[[gnu::target("avx2")]] void run_range_256(const PassInputs& in, size_t t0, size_t t1, double* scratch,
                                           unsigned char& sound) {
    run_range_as<X256>(in, t0, t1, scratch, sound);
}

}  // namespace morva::spatial::move_impl
