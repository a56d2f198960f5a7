// Clang's thread-safety annotations. They let the compiler check, with -Wthread-safety, that a
// member marked GUARDED_BY(mu_) is only touched while mu_ is held, that a function marked
// REQUIRES(mu_) is only called with it held, and so on. Other compilers see nothing: every macro
// expands to nothing there.
//
// libstdc++'s std::mutex carries no annotations; guard annotated state with kiv::Mutex
// (common/mutex.h) instead. scripts/thread_safety_check.sh runs the check over every translation
// unit that includes this header.
#pragma once

#if defined(__clang__)
#define KIV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIV_THREAD_ANNOTATION(x)
#endif

// A class that is a lock (a mutex) or a scoped guard of one.
#define CAPABILITY(x) KIV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KIV_THREAD_ANNOTATION(scoped_lockable)

// Data read and written only with the lock held (shared for reading, exclusive for writing).
#define GUARDED_BY(x) KIV_THREAD_ANNOTATION(guarded_by(x))
// The data a pointer points at is guarded (the pointer itself is not).
#define PT_GUARDED_BY(x) KIV_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) KIV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KIV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the lock (exclusively, or at least shared).
#define REQUIRES(...) KIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KIV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes / gives back the lock and returns with it held / released.
#define ACQUIRE(...) KIV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KIV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KIV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KIV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KIV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KIV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KIV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) KIV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Tells the analysis the lock is held here (checked at run time by the function, if at all).
#define ASSERT_CAPABILITY(x) KIV_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) KIV_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the named lock.
#define RETURN_CAPABILITY(x) KIV_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off inside one function (say why where it is used).
#define NO_THREAD_SAFETY_ANALYSIS KIV_THREAD_ANNOTATION(no_thread_safety_analysis)
