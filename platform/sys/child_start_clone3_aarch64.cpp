// The clone3 start's system call and clone trampoline for aarch64.
#include "platform/sys/child_start_clone3.hpp"
#include "platform/sys/child_start_plan.hpp"

namespace quorvel::child_start_detail {

// The child makes its system calls here, not through libc: it shares the
// parent thread's errno, a lazily bound PLT entry would run the dynamic
// linker on its small stack, and sanitizers intercept libc's wrappers.
QUORVEL_CHILD_CODE long child_syscall(long number, long a, long b, long c, long d, long e) {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}

long clone_into_child_main(long number, long a, long b, long c, ChildPlan* plan) {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = 0;  // legacy clone: no tls
  register long x4 asm("x4") = 0;  // legacy clone: no child tid
  // The kernel keeps every register but x0 across the call, in both.
  register ChildPlan* x5 asm("x5") = plan;
  register void (*x6)(ChildPlan*) asm("x6") = &child_main;
  asm volatile(
      "svc #0\n\t"
      "cbnz x0, 1f\n\t"
      // The child, at the top of its own stack (16-byte aligned), with no
      // frame or return address above it.
      "mov x29, xzr\n\t"
      "mov x30, xzr\n\t"
      "mov x0, x5\n\t"
      "blr x6\n\t"
      "brk #0\n"
      "1:"
      : "+r"(x0)
      : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5), "r"(x6)
      : "memory");
  return x0;
}

}  // namespace quorvel::child_start_detail
