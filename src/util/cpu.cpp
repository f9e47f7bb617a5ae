#include "util/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
// glibc's header spells its functions' return type _Bool, the C keyword, which g++
// takes in C++ as an extension and clang++ (the fuzz build) does not.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#define KELVO_CPU_ACTIVE(name) CPU_FEATURE_ACTIVE(name)
#else
#define KELVO_CPU_ACTIVE(name) false
#endif

namespace kelvo::util {

// "Active" is what the processor has and the system lets a process use (AVX state
// saved by the kernel), as the compiler's test means it.
bool cpu_has_popcnt() { return KELVO_CPU_ACTIVE(POPCNT); }
bool cpu_has_sse41() { return KELVO_CPU_ACTIVE(SSE4_1); }
bool cpu_has_avx2() { return KELVO_CPU_ACTIVE(AVX2); }
bool cpu_has_avx512f() { return KELVO_CPU_ACTIVE(AVX512F); }
bool cpu_has_avx512_vpopcntdq() { return KELVO_CPU_ACTIVE(AVX512_VPOPCNTDQ); }

}  // namespace kelvo::util
