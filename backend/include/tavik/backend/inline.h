#ifndef TAVIK_BACKEND_INLINE_H
#define TAVIK_BACKEND_INLINE_H

// Marks the few functions of a queued call's path (the clock read, the
// claim and publication of an entry) that must be inlined into the call
// site whatever the compiler's size heuristics say: there the call's
// constants fold into the stores, where a call would pass them through the
// stack.
#if defined(__GNUC__) || defined(__clang__)
#define TAVIK_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define TAVIK_ALWAYS_INLINE __forceinline
#else
#define TAVIK_ALWAYS_INLINE inline
#endif

#endif  // TAVIK_BACKEND_INLINE_H
