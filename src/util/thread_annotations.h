// Lock annotations checked by clang's -Wthread-safety; they expand to nothing on GCC.
#pragma once

#if defined(__clang__)
#define BRIDGE_TSA(x) __attribute__((x))
#else
#define BRIDGE_TSA(x)
#endif

#define CAPABILITY(x) BRIDGE_TSA(capability(x))
#define SCOPED_CAPABILITY BRIDGE_TSA(scoped_lockable)
#define GUARDED_BY(x) BRIDGE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) BRIDGE_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BRIDGE_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BRIDGE_TSA(acquired_after(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) BRIDGE_TSA(exclusive_locks_required(__VA_ARGS__))
#define SHARED_LOCKS_REQUIRED(...) BRIDGE_TSA(shared_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) BRIDGE_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BRIDGE_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BRIDGE_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BRIDGE_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) BRIDGE_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) BRIDGE_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRIDGE_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BRIDGE_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) BRIDGE_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BRIDGE_TSA(no_thread_safety_analysis)
