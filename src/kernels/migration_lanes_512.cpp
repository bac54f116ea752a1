// The move's loops for processors with 512-bit vectors (AVX-512).
#include "kernels/migration_lanes.hpp"

namespace morva::spatial::move_impl {

[[gnu::target("avx512f")]] void run_range_512(const PassInputs& in, size_t t0, size_t t1, double* scratch,
                                              unsigned char& sound) {
    run_range_as<X512>(in, t0, t1, scratch, sound);
}

}  // namespace morva::spatial::move_impl
