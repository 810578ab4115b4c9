// Clang's thread-safety annotations: which lock guards which field, and
// which functions must be called with it held. Under clang with
// -Wthread-safety the compiler checks every access against them; other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define KV_TSA(x) __attribute__((x))
#else
#define KV_TSA(x)
#endif

#define KV_CAPABILITY(x) KV_TSA(capability(x))
#define KV_SCOPED_CAPABILITY KV_TSA(scoped_lockable)
#define KV_GUARDED_BY(x) KV_TSA(guarded_by(x))
#define KV_PT_GUARDED_BY(x) KV_TSA(pt_guarded_by(x))
#define KV_REQUIRES(...) KV_TSA(requires_capability(__VA_ARGS__))
#define KV_EXCLUDES(...) KV_TSA(locks_excluded(__VA_ARGS__))
#define KV_ACQUIRE(...) KV_TSA(acquire_capability(__VA_ARGS__))
#define KV_RELEASE(...) KV_TSA(release_capability(__VA_ARGS__))
#define KV_RETURN_CAPABILITY(x) KV_TSA(lock_returned(x))
#define KV_NO_THREAD_SAFETY_ANALYSIS KV_TSA(no_thread_safety_analysis)
