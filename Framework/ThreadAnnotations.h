/**
 * Lock annotations that clang checks with -Wthread-safety (scripts/check-locks.sh):
 * a member marked GUARDED_BY(mutex_) may only be touched with mutex_ held, a
 * function marked REQUIRES(mutex_) only be called with it held. Other compilers
 * see nothing.
 */
#pragma once

#if defined(__clang__)
#  define VANTIRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#  define VANTIRO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name)           VANTIRO_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY          VANTIRO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(m)              VANTIRO_THREAD_ANNOTATION(guarded_by(m))
#define PT_GUARDED_BY(m)           VANTIRO_THREAD_ANNOTATION(pt_guarded_by(m))
#define REQUIRES(...)              VANTIRO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...)       VANTIRO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...)               VANTIRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...)        VANTIRO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...)               VANTIRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...)        VANTIRO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...)       VANTIRO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...)              VANTIRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS  VANTIRO_THREAD_ANNOTATION(no_thread_safety_analysis)
