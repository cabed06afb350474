#ifndef TAVIK_PLATFORM_CPU_H
#define TAVIK_PLATFORM_CPU_H

namespace tavik::platform {

// Whether the CPU's time stamp counter is invariant: it runs at one rate on
// every core, whatever the frequency or sleep state (CPUID 0x80000007, EDX
// bit 8). False where there is no such counter.
bool invariantTsc() noexcept;

}  // namespace tavik::platform

#endif  // TAVIK_PLATFORM_CPU_H
