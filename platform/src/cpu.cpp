/*
 * Asks CPUID whether the time-stamp counter runs at a constant rate; non-x86 builds answer false.
 */
#include "platform/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tavik::platform {

bool invariantTsc() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  // Leaf 0x80000000 returns the highest extended leaf in eax, which must reach 0x80000007.
  if (__get_cpuid(0x80000000U, &eax, &ebx, &ecx, &edx) == 0 ||
      eax < 0x80000007U) {
    return false;
  }
  if (__get_cpuid(0x80000007U, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  return (edx & (1U << 8U)) != 0;
#else
  return false;
#endif
}

}  // namespace tavik::platform
