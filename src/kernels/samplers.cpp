#include "kernels/samplers.hpp"

#include <array>
#include <cmath>
#include <new>
#include <numbers>

#include "base/error.hpp"
#include "base/per_thread.hpp"

namespace morva {

namespace {

// ---------------------------------------------------------------------------
// Ziggurat tables (Marsaglia and Tsang, 2000), 256 layers of equal area v
// under an unnormalised density f that decreases on [0, inf). Layer 0 is the
// base strip [0, r] x [0, f(r)] plus the tail beyond r, expressed as a
// rectangle of width x[0] = v / f(r); layer i >= 1 spans [0, x[i]] x
// [f(x[i]), f(x[i+1])], with x[1] = r, x[i+1] = f^-1(f(x[i]) + v / x[i]) and
// x[256] = 0. v follows from r (base rectangle plus exact tail area), and r is
// the published root for which the recurrence closes at the top layer.
struct Ziggurat {
    std::array<double, 257> x;
    std::array<double, 257> f;
    double r;
};

template <class Density, class Inverse>
Ziggurat build_ziggurat(double r, double v, Density f, Inverse f_inv) {
    Ziggurat z{};
    z.r = r;
    z.x[0] = v / f(r);
    z.x[1] = r;
    for (int i = 1; i < 255; ++i) z.x[i + 1] = f_inv(v / z.x[i] + f(z.x[i]));
    z.x[256] = 0.0;
    for (int i = 0; i < 257; ++i) z.f[i] = f(z.x[i]);
    return z;
}

const Ziggurat& normal_ziggurat() {
    static const Ziggurat z = [] {
        const double r = 3.6541528853610088;
        const auto f = [](double x) { return std::exp(-0.5 * x * x); };
        const auto f_inv = [](double y) { return std::sqrt(-2.0 * std::log(y)); };
        // Tail area of exp(-x^2/2) beyond r is sqrt(pi/2) * erfc(r / sqrt 2).
        const double v = r * f(r) + std::sqrt(std::numbers::pi / 2.0) * std::erfc(r / std::numbers::sqrt2);
        return build_ziggurat(r, v, f, f_inv);
    }();
    return z;
}

const Ziggurat& exponential_ziggurat() {
    static const Ziggurat z = [] {
        const double r = 7.69711747013104972;
        const auto f = [](double x) { return std::exp(-x); };
        const auto f_inv = [](double y) { return -std::log(y); };
        const double v = (r + 1.0) * std::exp(-r);
        return build_ziggurat(r, v, f, f_inv);
    }();
    return z;
}

// ---------------------------------------------------------------------------
// Binomial (Kachitvichyanukul and Schmeiser, 1988). Both take p <= 0.5.

// Above 110 successes the mass of any binomial with mean below 10 is under
// 1e-70; a walk that gets there (or past n) only means rounding left the
// cumulative sum short of u, so it restarts with a fresh uniform rather than
// walking on through underflowed probabilities.
constexpr int64_t kBinvLimit = 110;

// q^n of the inversion for the last p drawn with, by n: the ticks draw
// runs of counts with one probability (a class's survival, an age's
// displacement), and the same arguments give the same value.
struct InversionMemo {
    static constexpr int64_t kSize = 128;
    double p = -1.0;
    uint64_t known[kSize / 64] = {};
    double r[kSize];
};

// This thread's memo, or none when it cannot be made: a draw then computes
// q^n itself, the value the memo would hold, so running out of memory never
// fails a draw (nor leaves a stage that draws half done).
InversionMemo* inversion_memo() noexcept {
    try {
        return &per_thread<InversionMemo>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// q^n, computed through log1p so that a tiny p keeps its precision.
double inversion_start(int64_t n, double p) {
    InversionMemo* memo = n < InversionMemo::kSize ? inversion_memo() : nullptr;
    if (!memo) return std::exp(static_cast<double>(n) * std::log1p(-p));
    InversionMemo& m = *memo;
    if (m.p != p) {
        m.p = p;
        for (uint64_t& k : m.known) k = 0;
    }
    uint64_t& word = m.known[n / 64];
    const uint64_t bit = uint64_t{1} << (n % 64);
    if (!(word & bit)) {
        m.r[n] = std::exp(static_cast<double>(n) * std::log1p(-p));
        word |= bit;
    }
    return m.r[n];
}

int64_t binomial_inversion(SessionRng& rng, int64_t n, double p) {
    const double q = 1.0 - p;
    const double s = p / q;
    const double a = (static_cast<double>(n) + 1.0) * s;
    const double r = inversion_start(n, p);
    for (;;) {
        double u = rng.unit_f64();
        double pr = r;
        int64_t y = 0;
        for (;;) {
            if (u <= pr) return y;
            u -= pr;
            ++y;
            if (y > n || y > kBinvLimit) break;
            pr *= a / static_cast<double>(y) - s;
        }
    }
}

// Stirling series remainder of ln Gamma(x): 1/(12x) - 1/(360x^3) + ...;
// x2 = x * x.
double stirling_tail(double x, double x2) {
    return (13860.0 - (462.0 - (132.0 - (99.0 - 140.0 / x2) / x2) / x2) / x2) / x / 166320.0;
}

int64_t binomial_btpe(SessionRng& rng, int64_t n, double p) {
    const double nd = static_cast<double>(n);
    const double q = 1.0 - p;
    const double npq = nd * p * q;
    const double ffm = nd * p + p;
    const int64_t m = saturating_i64(std::floor(ffm));
    const double md = static_cast<double>(m);
    const double p1 = std::floor(2.195 * std::sqrt(npq) - 4.6 * q) + 0.5;
    const double xm = md + 0.5;
    const double xl = xm - p1;
    const double xr = xm + p1;
    const double c = 0.134 + 20.5 / (15.3 + md);
    const double al = (ffm - xl) / (ffm - xl * p);
    const double lambda_l = al * (1.0 + 0.5 * al);
    const double ar = (xr - ffm) / (xr * q);
    const double lambda_r = ar * (1.0 + 0.5 * ar);
    const double p2 = p1 * (1.0 + 2.0 * c);
    const double p3 = p2 + c / lambda_l;
    const double p4 = p3 + c / lambda_r;

    for (;;) {
        const double u = rng.unit_f64() * p4;
        // Open interval: v goes under a logarithm below.
        double v = rng.open_unit_f64();
        double yd;
        if (u <= p1) {
            // Triangular centre: always accepted.
            return saturating_i64(std::floor(xm - p1 * v + u));
        }
        if (u <= p2) {
            // Parallelograms either side of the centre.
            const double x = xl + (u - p1) / c;
            v = v * c + 1.0 - std::fabs(md - x + 0.5) / p1;
            if (v > 1.0) continue;
            yd = std::floor(x);
        } else if (u <= p3) {
            // Left exponential tail.
            yd = std::floor(xl + std::log(v) / lambda_l);
            if (yd < 0.0) continue;
            v = v * (u - p2) * lambda_l;
        } else {
            // Right exponential tail.
            yd = std::floor(xr - std::log(v) / lambda_r);
            if (yd > nd) continue;
            v = v * (u - p3) * lambda_r;
        }
        const int64_t y = saturating_i64(yd);
        if (y < 0 || y > n) continue;

        // Compare v with f(y) / f(m).
        const int64_t k = y >= m ? y - m : m - y;
        const double kd = static_cast<double>(k);
        if (kd <= 20.0 || kd >= npq / 2.0 - 1.0) {
            // Near the mode (or far out, where the squeeze is loose): the
            // ratio by its recurrence.
            const double s = p / q;
            const double a = s * (nd + 1.0);
            double f = 1.0;
            if (m < y) {
                for (int64_t i = m + 1; i <= y; ++i) f *= a / static_cast<double>(i) - s;
            } else if (m > y) {
                for (int64_t i = y + 1; i <= m; ++i) f /= a / static_cast<double>(i) - s;
            }
            if (v <= f) return y;
            continue;
        }

        // Squeeze on ln(f(y) / f(m)) around its normal approximation.
        const double rho = (kd / npq) * ((kd * (kd / 3.0 + 0.625) + 0.16666666666666666) / npq + 0.5);
        const double t = -kd * kd / (2.0 * npq);
        const double big_a = std::log(v);
        if (big_a < t - rho) return y;
        if (big_a > t + rho) continue;

        // ln(f(y) / f(m)) by Stirling's formula: the factorials m! and
        // (n-m)! add their remainders, y! and (n-y)! subtract theirs.
        const double x1 = static_cast<double>(y) + 1.0;
        const double f1 = md + 1.0;
        const double z = static_cast<double>(n - m) + 1.0;
        const double w = static_cast<double>(n - y) + 1.0;
        const double bound = xm * std::log(f1 / x1) + (static_cast<double>(n - m) + 0.5) * std::log(z / w) +
                             static_cast<double>(y - m) * std::log(w * p / (x1 * q)) +
                             stirling_tail(f1, f1 * f1) + stirling_tail(z, z * z) -
                             stirling_tail(x1, x1 * x1) - stirling_tail(w, w * w);
        if (big_a <= bound) return y;
    }
}

// ---------------------------------------------------------------------------
// Poisson by Ahrens and Dieter's PD (1982), for mu >= 10. Counts stay in
// float64: a mean near the 1.844e19 guard has draws beyond the int64 range.

struct PdDensity {
    double px, py, fx, fy;
};

constexpr std::array<double, 10> kFactorials = {1.0,   1.0,    2.0,     6.0,      24.0,
                                                120.0, 720.0, 5040.0, 40320.0, 362880.0};
constexpr double kInvSqrt2Pi = 0.3989422804014327;

// Procedure F: px, py with py * exp(px) the Poisson probability of k, and
// fx, fy giving the corrected normal density the hat is built on.
PdDensity pd_density(double k, double mu, double s, double omega, double c0, double c1, double c2,
                     double c3) {
    PdDensity d;
    if (k < 10.0) {
        d.px = -mu;
        d.py = std::pow(mu, k) / kFactorials[static_cast<size_t>(k)];
    } else {
        double del = 0.08333333333333333 / k;
        del = del - 4.8 * del * del * del;
        const double v = (mu - k) / k;
        if (std::fabs(v) <= 0.25) {
            // k * (ln(1 + v) - v) by its adjusted series.
            constexpr double a0 = -0.5, a1 = 0.3333333, a2 = -0.2500068, a3 = 0.2000118,
                             a4 = -0.1661269, a5 = 0.1421878, a6 = -0.1384794, a7 = 0.1250060;
            d.px = k * v * v * (((((((a7 * v + a6) * v + a5) * v + a4) * v + a3) * v + a2) * v + a1) * v + a0) -
                   del;
        } else {
            d.px = k * std::log(1.0 + v) - (mu - k) - del;
        }
        d.py = kInvSqrt2Pi / std::sqrt(k);
    }
    const double x = (k - mu + 0.5) / s;
    const double xx = x * x;
    d.fx = -0.5 * xx;
    d.fy = omega * (((c3 * xx + c2) * xx + c1) * xx + c0);
    return d;
}

double poisson_pd(SessionRng& rng, double mu) {
    const double s = std::sqrt(mu);
    const double d = 6.0 * mu * mu;
    const double big_l = std::floor(mu - 1.1484);

    // Step N: a normal sample, accepted outright at or above L.
    const double g = mu + s * standard_normal(rng);
    double k = 0.0;
    double u = 0.0;
    if (g >= 0.0) {
        k = std::floor(g);
        if (k >= big_l) return k;
        // Step S: squeeze.
        u = rng.unit_f64();
        const double diff = mu - k;
        if (d * u >= diff * diff * diff) return k;
    }

    // Step P: constants of the corrected normal density.
    const double omega = kInvSqrt2Pi / s;
    const double b1 = 0.041666666666666664 / mu;
    const double b2 = 0.3 * b1 * b1;
    const double c3 = 0.1428571 * b1 * b2;
    const double c2 = b2 - 15.0 * c3;
    const double c1 = b1 - 6.0 * b2 + 45.0 * c3;
    const double c0 = 1.0 - b1 + 3.0 * b2 - 15.0 * c3;
    const double c = 0.1069 / mu;

    // Step Q: quotient acceptance of the normal sample.
    if (g >= 0.0) {
        const PdDensity f = pd_density(k, mu, s, omega, c0, c1, c2, c3);
        if (f.fy - u * f.fy <= f.py * std::exp(f.px - f.fx)) return k;
    }

    // Steps E and H: double-exponential hat.
    for (;;) {
        const double e = standard_exponential(rng);
        u = rng.unit_f64();
        u = u + u - 1.0;
        const double t = 1.8 + std::copysign(e, u);
        if (t <= -0.6744) continue;
        k = std::floor(mu + s * t);
        const PdDensity f = pd_density(k, mu, s, omega, c0, c1, c2, c3);
        if (c * std::fabs(u) <= f.py * std::exp(f.px + e) - f.fy * std::exp(f.fx + e)) return k;
    }
}

// Marsaglia and Tsang (2000) for shape > 1.
double gamma_marsaglia_tsang(SessionRng& rng, double shape) {
    const double d = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        const double x = standard_normal(rng);
        const double vp = 1.0 + c * x;
        if (vp <= 0.0) continue;
        const double v = vp * vp * vp;
        const double u = rng.open_unit_f64();
        const double xx = x * x;
        if (u < 1.0 - 0.0331 * xx * xx) return d * v;
        if (std::log(u) < xx / 2.0 + d * (1.0 - v + std::log(v))) return d * v;
    }
}

}  // namespace

// ---------------------------------------------------------------------------


int64_t uniform_i64(SessionRng& rng, int64_t lo, int64_t hi) {
    MORVA_CHECK(lo < hi, "uniform integer range must not be empty");
    // Width of the range as an unsigned number: 1 to 2^64 - 1.
    const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * range;
    uint64_t low = static_cast<uint64_t>(m);
    if (low < range) {
        // Reject the 2^64 mod range products that would favour small values.
        const uint64_t threshold = (0 - range) % range;
        while (low < threshold) {
            m = static_cast<unsigned __int128>(rng.next_u64()) * range;
            low = static_cast<uint64_t>(m);
        }
    }
    return static_cast<int64_t>(static_cast<uint64_t>(lo) + static_cast<uint64_t>(m >> 64));
}

// One word gives the layer (low 8 bits), the sign (bit 8) and the abscissa
// (top 53 bits), so most draws cost one word.
double standard_normal(SessionRng& rng) {
    const Ziggurat& z = normal_ziggurat();
    for (;;) {
        const uint64_t w = rng.next_u64();
        const unsigned i = static_cast<unsigned>(w & 0xFF);
        const bool negative = ((w >> 8) & 1) != 0;
        const double x = static_cast<double>(w >> 11) * 0x1p-53 * z.x[i];
        if (x < z.x[i + 1]) return negative ? -x : x;
        if (i == 0) {
            // Tail beyond r (Marsaglia, 1964).
            double a, b;
            do {
                a = -std::log(rng.open_unit_f64()) / z.r;
                b = -std::log(rng.open_unit_f64());
            } while (b + b < a * a);
            return negative ? -(z.r + a) : z.r + a;
        }
        if (z.f[i] + rng.unit_f64() * (z.f[i + 1] - z.f[i]) < std::exp(-0.5 * x * x)) {
            return negative ? -x : x;
        }
    }
}

double standard_exponential(SessionRng& rng) {
    const Ziggurat& z = exponential_ziggurat();
    for (;;) {
        const uint64_t w = rng.next_u64();
        const unsigned i = static_cast<unsigned>(w & 0xFF);
        const double x = static_cast<double>(w >> 11) * 0x1p-53 * z.x[i];
        if (x < z.x[i + 1]) return x;
        // The tail beyond r is r plus a fresh exponential.
        if (i == 0) return z.r - std::log(rng.open_unit_f64());
        if (z.f[i] + rng.unit_f64() * (z.f[i + 1] - z.f[i]) < std::exp(-x)) return x;
    }
}

double binomial(SessionRng& rng, int64_t n, double p) {
    if (n < 1 || p <= 0.0) return 0.0;
    if (p >= 1.0) return static_cast<double>(n);
    if (std::isnan(p)) MORVA_FAULT("clamped binomial parameters must be valid");
    const bool mirrored = p > 0.5;
    const double q = mirrored ? 1.0 - p : p;
    const int64_t y = static_cast<double>(n) * q < 10.0 ? binomial_inversion(rng, n, q)
                                                         : binomial_btpe(rng, n, q);
    return static_cast<double>(mirrored ? n - y : y);
}

double poisson(SessionRng& rng, double lambda) {
    if (lambda <= 1e-10) return 0.0;
    if (lambda >= 1.844e19) return lambda;
    if (std::isnan(lambda)) MORVA_FAULT("positive lambda must be valid");
    if (lambda < 12.0) {
        const double limit = std::exp(-lambda);
        double k = 0.0;
        double prod = rng.unit_f64();
        while (prod > limit) {
            prod *= rng.unit_f64();
            k += 1.0;
        }
        return k;
    }
    return poisson_pd(rng, lambda);
}

double gamma(SessionRng& rng, double shape) {
    if (shape >= 0x1p104) return shape;
    if (shape >= 1e8) {
        const double z = standard_normal(rng);
        const double prod = z * std::sqrt(shape);
        const double g = prod + shape;
        return g > 0.0 ? g : 0.0;  // NaN gives 0 too
    }
    if (shape <= 1e-10) return 0.0;
    if (std::isnan(shape)) MORVA_FAULT("positive gamma shape must be valid");
    if (shape == 1.0) return standard_exponential(rng);
    if (shape < 1.0) {
        const double u = rng.open_unit_f64();
        const double g = gamma_marsaglia_tsang(rng, shape + 1.0);
        return g * std::pow(u, 1.0 / shape);
    }
    return gamma_marsaglia_tsang(rng, shape);
}

namespace {

// The conditional binomials of a multinomial over k categories, of which the
// m with nonzero probability are given: probs[j] is that of category
// col(j), increasing. Draws are added to acc. A zero category would make no
// draw and leave the remaining mass as it is, so the dense and the listed
// forms share this.
template <class Col>
void add_multinomial(SessionRng& rng, int64_t n, const double* probs, size_t m, Col col, size_t k,
                     double* acc) {
    if (n < 1 || k == 0) return;
    if (k == 1) {
        acc[0] += static_cast<double>(n);
        return;
    }
    int64_t remaining = n;
    double mass = 1.0;
    for (size_t j = 0; j < m; ++j) {
        const size_t i = col(j);
        // The last category takes whatever is left.
        if (i + 1 >= k) break;
        if (remaining < 1) return;
        if (mass > 0.0 && probs[j] > 0.0) {
            double q = probs[j] / mass;
            // Explicit comparisons: a NaN quotient must reach binomial's check.
            if (q <= 0.0) q = 0.0;
            else if (q >= 1.0) q = 1.0;
            const int64_t b = saturating_i64(binomial(rng, remaining, q));
            acc[i] += static_cast<double>(b);
            remaining -= b;
        }
        mass -= probs[j];
    }
    if (remaining >= 1) acc[k - 1] += static_cast<double>(remaining);
}

// Real-valued split of n over k categories, written to out[0, k): a
// Dirichlet draw scaled to n, or the expectation when n <= 1.0000000001.
// Categories of probability 0 get 0.0 and add +0.0 to sums that start at
// +0.0 (or are already nonzero), so leaving them out changes no bit.
void dirichlet_split(SessionRng& rng, const double* probs, size_t k, double n, double* out) {
    bool finite = std::isfinite(n);
    for (size_t i = 0; i < k; ++i) finite = finite && std::isfinite(probs[i]);
    // Non-finite inputs would otherwise come back as NaN counts.
    if (!finite) MORVA_FAULT("continuous_multinomial(): n and probs must be finite");

    if (n <= 1.0000000001) {
        for (size_t i = 0; i < k; ++i) out[i] = probs[i] * n;
        return;
    }
    const double m = n - 1.0;
    double sum = 0.0;
    for (size_t i = 0; i < k; ++i) {
        const double a = probs[i] * m;
        out[i] = a > 1e-10 ? gamma(rng, a) : 0.0;
        sum += out[i];
    }
    if (sum > 1e-10) {
        const double scale = n / sum;
        for (size_t i = 0; i < k; ++i) out[i] *= scale;
    } else {
        for (size_t i = 0; i < k; ++i) out[i] = probs[i] * n;
    }
    double total = -0.0;
    for (size_t i = 0; i < k; ++i) total += out[i];
    const double tolerance = (n > 1.0 ? n : 1.0) * 1e-6;
    if (total > 1e-10 && std::fabs(total - n) > tolerance) {
        const double scale = n / total;
        for (size_t i = 0; i < k; ++i) out[i] *= scale;
    }
}

}  // namespace

void multinomial(SessionRng& rng, int64_t n, std::span<const double> probs, std::span<double> out) {
    const size_t k = probs.size();
    MORVA_CHECK(out.size() >= k, "multinomial output is shorter than its probabilities");
    for (double& o : out) o = 0.0;
    // Adding to zeros writes the draws.
    add_multinomial(rng, n, probs.data(), k, [](size_t j) { return j; }, k, out.data());
}

void multinomial_listed(SessionRng& rng, int64_t n, std::span<const double> probs,
                        std::span<const uint32_t> cols, size_t k, double* acc) {
    MORVA_CHECK(probs.size() == cols.size(), "multinomial: one probability per listed category");
    add_multinomial(rng, n, probs.data(), probs.size(), [&](size_t j) { return size_t{cols[j]}; }, k,
                    acc);
}

void continuous_multinomial(SessionRng& rng, std::span<const double> probs, std::span<double> out,
                            double n) {
    const size_t k = probs.size() < out.size() ? probs.size() : out.size();
    dirichlet_split(rng, probs.data(), k, n, out.data());
}

void continuous_multinomial_listed(SessionRng& rng, std::span<const double> probs,
                                   std::span<const uint32_t> cols, double n, double* acc,
                                   std::span<double> draw) {
    const size_t k = probs.size();
    MORVA_CHECK(cols.size() == k && draw.size() >= k,
                "continuous multinomial: one probability and one draw per listed category");
    dirichlet_split(rng, probs.data(), k, n, draw.data());
    for (size_t j = 0; j < k; ++j) acc[cols[j]] += draw[j];
}

double continuous_binomial(SessionRng& rng, double n, double p) {
    if (!std::isfinite(n) || !std::isfinite(p)) MORVA_FAULT("continuous_binomial(): n and p must be finite");
    if (p <= 1e-10) return 0.0;
    if (p >= 0.9999999999) return n;
    if (n <= 1.0000000001) return n * p;
    const double m = n - 1.0;
    const double a = p * m;
    const double b = (1.0 - p) * m;
    const double x = gamma(rng, a > 1e-10 ? a : 1e-10);
    const double y = gamma(rng, b > 1e-10 ? b : 1e-10);
    if (x == 0.0) return 0.0;
    return (x / (x + y)) * n;
}

double continuous_poisson(SessionRng& rng, double lambda) {
    if (!std::isfinite(lambda)) MORVA_FAULT("continuous_poisson(): lambda must be finite");
    if (lambda <= 1e-10) return 0.0;
    return gamma(rng, lambda);
}

}  // namespace morva
