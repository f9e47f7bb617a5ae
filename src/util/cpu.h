#pragma once
// What the processor offers this process, read from the table the dynamic loader filled
// in at start (it asked the processor and the system once, for every process). Asking
// again through the compiler's own feature test costs a start-up pass of `cpuid`
// instructions, each a trap to the hypervisor on a virtual machine.
namespace kelvo::util {

bool cpu_has_popcnt();
bool cpu_has_sse41();
bool cpu_has_avx2();
bool cpu_has_avx512f();
bool cpu_has_avx512_vpopcntdq();

}  // namespace kelvo::util
