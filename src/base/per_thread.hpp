// One object of a type for each thread that asks for it, made on the
// thread's first request and freed when the thread ends.
//
// Not a plain `thread_local`: glibc allocates a loaded module's thread-local
// block on a thread's first use of it, and registers a thread_local's
// destructor then, and aborts the whole process when either allocation
// fails. Here the object comes from operator new (a failure is a
// std::bad_alloc the caller reports), is freed through a pthread key's
// destructor, and the thread reaches it again through one pointer of
// initial-exec thread-local storage, which lives in the block glibc sets up
// when it starts the thread and so is never allocated lazily.
//
// Every type asked for is listed when the module loads, so that a thread can
// make all of its objects at once, where it starts (make_thread_objects).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace morva {

namespace per_thread_detail {

template <class T>
struct Slot {
    [[gnu::tls_model("initial-exec")]] static thread_local T* ptr;
};
template <class T>
[[gnu::tls_model("initial-exec")]] thread_local T* Slot<T>::ptr = nullptr;

// Runs on the ending thread itself, so the slot it clears is its own.
template <class T>
void destroy(void* p) {
    Slot<T>::ptr = nullptr;
    delete static_cast<T*>(p);
}

// The key whose destructor frees a thread's T; made once per type.
template <class T>
pthread_key_t key() {
    struct Key {
        pthread_key_t k{};
        Key() {
            if (pthread_key_create(&k, &destroy<T>) != 0) throw std::bad_alloc();
        }
    };
    // A failed creation throws out of the initialisation, which is tried
    // again on the next call.
    static const Key made;
    return made.k;
}

// The types per_thread has been instantiated for, listed by static
// initialisers as the module loads: a fixed table, so listing allocates
// nothing. A test checks that the engine's types fit it.
inline constexpr size_t kMaxTypes = 32;
inline std::atomic<size_t> n_listed{0};
inline void (*listed[kMaxTypes])() = {};

inline bool list_type(void (*make_here)()) {
    const size_t i = n_listed.fetch_add(1);
    if (i < kMaxTypes) listed[i] = make_here;
    return true;
}

template <class T>
void make_here();

template <class T>
struct Listed {
    static inline const bool done = list_type(&make_here<T>);
};

template <class T>
[[gnu::noinline]] T* make(T*& slot) {
    const pthread_key_t k = key<T>();
    auto obj = std::make_unique<T>();
    if (pthread_setspecific(k, obj.get()) != 0) throw std::bad_alloc();
    slot = obj.release();
    return slot;
}

}  // namespace per_thread_detail

// This thread's T, value-initialised on its first request. Throws
// std::bad_alloc when it cannot be made; never ends the process.
template <class T>
T& per_thread() {
    // Names the type's entry of the table, which lists it.
    static_cast<void>(&per_thread_detail::Listed<T>::done);
    T* p = per_thread_detail::Slot<T>::ptr;
    if (p) [[likely]] return *p;
    return *per_thread_detail::make<T>(per_thread_detail::Slot<T>::ptr);
}

namespace per_thread_detail {
template <class T>
void make_here() {
    per_thread<T>();
}
}  // namespace per_thread_detail

// Makes this thread's object of every type per_thread serves, and the C++
// runtime's per-thread data, which the runtime makes on a thread's first
// throw and which the C library cannot fail to make without ending the
// process. Called where a thread starts: afterwards, the thread's first
// error is reported like any other. Throws std::bad_alloc when an object
// cannot be made (those made stay).
inline void make_thread_objects() {
#if defined(__GLIBC__) && defined(__GLIBCXX__)
    // The C library that ends the process, with the C++ library whose header
    // declares the call. Through a volatile pointer: that header declares it
    // const (and std::uncaught_exceptions pure), so a direct call whose
    // result goes unused is dropped.
    decltype(&abi::__cxa_get_globals) volatile make_runtime_data = &abi::__cxa_get_globals;
    static_cast<void>(make_runtime_data());
#endif
    const size_t n = per_thread_detail::n_listed.load();
    for (size_t i = 0; i < n && i < per_thread_detail::kMaxTypes; ++i)
        if (per_thread_detail::listed[i]) per_thread_detail::listed[i]();
}

}  // namespace morva
