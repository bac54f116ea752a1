#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "alloc_failure.hpp"
#include "base/per_thread.hpp"

using namespace morva;

namespace {

std::atomic<int> g_alive{0};
// Only the test's own threads count theirs: pool workers make one of every
// type when they start, whenever that is.
thread_local bool t_counts = false;

struct Counted {
    std::vector<double> v;
    bool counted = t_counts;
    Counted() {
        if (counted) g_alive.fetch_add(1);
    }
    ~Counted() {
        if (counted) g_alive.fetch_sub(1);
    }
};

}  // namespace

// A thread's first request that cannot allocate is a std::bad_alloc the
// caller sees (not an abort), the next request makes the object, each thread
// has its own, and a thread's object is freed when the thread ends.
TEST(PerThread, FirstRequestOutOfMemoryIsReportedAndObjectsEndWithTheirThread) {
    const int before = g_alive.load();
    Counted* mine = nullptr;
    Counted* other = nullptr;
    bool ran_out = false;
    std::thread t([&] {
        t_counts = true;
        ran_out = test_alloc::runs_out_of_memory(0, [] { per_thread<Counted>(); });
        mine = &per_thread<Counted>();
        mine->v.push_back(1.0);
        EXPECT_EQ(&per_thread<Counted>(), mine);
        std::thread u([&] {
            t_counts = true;
            other = &per_thread<Counted>();
        });
        u.join();
        EXPECT_EQ(g_alive.load(), before + 1);
    });
    t.join();
    EXPECT_TRUE(ran_out);
    EXPECT_NE(mine, other);
    EXPECT_EQ(g_alive.load(), before);
}

namespace {
struct Listed {
    int made = 1;
};
}  // namespace

// Every type per_thread serves is listed as the program loads, within the
// table: a thread that starts makes them all at once.
TEST(PerThread, ThreadObjectsAreMadeAtOnceForEveryType) {
    EXPECT_LE(per_thread_detail::n_listed.load(), per_thread_detail::kMaxTypes);
    Listed* made_at_start = nullptr;
    std::thread([&] {
        make_thread_objects();
        made_at_start = per_thread_detail::Slot<Listed>::ptr;
        EXPECT_EQ(made_at_start, &per_thread<Listed>());
    }).join();
    EXPECT_NE(made_at_start, nullptr);
}
