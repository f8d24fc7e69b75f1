// Lock annotations checked by clang's -Wthread-safety; they expand to nothing on GCC.
#pragma once

#if defined(__clang__)
#define BRIDGE_TSA(x) __attribute__((x))
#else
#define BRIDGE_TSA(x)
#endif

#define GUARDED_BY(x) BRIDGE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) BRIDGE_TSA(pt_guarded_by(x))
#define EXCLUSIVE_LOCKS_REQUIRED(...) BRIDGE_TSA(exclusive_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) BRIDGE_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS BRIDGE_TSA(no_thread_safety_analysis)
