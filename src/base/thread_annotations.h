#pragma once

// Which mutex guards which member, written where the member is declared. Clang's thread-safety
// analysis (-Wthread-safety) checks these; other compilers read them as comments, and
// `Mutex::assertHeld` checks the same at run time where it matters.

#if defined(__clang__)
#define VOCANTA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VOCANTA_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) VOCANTA_THREAD_ANNOTATION(capability(x))
// An object that holds a lock for its lifetime (a scoped lock).
#define SCOPED_CAPABILITY VOCANTA_THREAD_ANNOTATION(scoped_lockable)
// A member that may only be read or written while the named mutex is held.
#define GUARDED_BY(x) VOCANTA_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose target may only be used while the named mutex is held.
#define PT_GUARDED_BY(x) VOCANTA_THREAD_ANNOTATION(pt_guarded_by(x))
// A function the caller must call with the named mutexes held.
#define REQUIRES(...) VOCANTA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function the caller must call without the named mutexes held (it takes them itself).
#define EXCLUDES(...) VOCANTA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VOCANTA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VOCANTA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that returns only when the named mutex is held by the calling thread.
#define ASSERT_CAPABILITY(x) VOCANTA_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS VOCANTA_THREAD_ANNOTATION(no_thread_safety_analysis)
