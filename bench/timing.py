"""Small timing helper shared by the benchmarks: best of several repeats."""
import time


def best_of(fn, repeat=5, number=None):
    """Seconds per call of `fn`, best of `repeat` batches."""
    if number is None:
        number, t = 1, 0.0
        while t < 0.05:
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            t = time.perf_counter() - t0
            if t < 0.05:
                number *= 4
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def report(name, engine_s, numpy_s):
    print(f"  {name:<40} engine {engine_s * 1e6:10.2f} us   numpy {numpy_s * 1e6:10.2f} us   "
          f"ratio {numpy_s / engine_s:6.2f}x")
