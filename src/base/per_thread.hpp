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
#pragma once

#include <pthread.h>

#include <memory>
#include <new>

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
    T* p = per_thread_detail::Slot<T>::ptr;
    if (p) [[likely]] return *p;
    return *per_thread_detail::make<T>(per_thread_detail::Slot<T>::ptr);
}

}  // namespace morva
