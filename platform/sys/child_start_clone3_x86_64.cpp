// The clone3 start's system call and clone trampoline for x86-64.
#include "platform/sys/child_start_clone3.hpp"
#include "platform/sys/child_start_plan.hpp"

namespace quorvel::child_start_detail {

// The child makes its system calls here, not through libc: it shares the
// parent thread's errno, a lazily bound PLT entry would run the dynamic
// linker on its small stack, and sanitizers intercept libc's wrappers.
QUORVEL_CHILD_CODE long child_syscall(long number, long a, long b, long c, long d, long e) {
  long result;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return result;
}

long clone_into_child_main(long number, long a, long b, long c, ChildPlan* plan) {
  long result;
  register long r10 asm("r10") = 0;  // legacy clone: no child tid
  register long r8 asm("r8") = 0;    // legacy clone: no tls
  register ChildPlan* r12 asm("r12") = plan;
  register void (*r13)(ChildPlan*) asm("r13") = &child_main;
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // The child, at the top of its own stack (16-byte aligned).
      "xor %%ebp, %%ebp\n\t"
      "mov %%r12, %%rdi\n\t"
      "call *%%r13\n\t"
      "hlt\n"
      "1:"
      : "=a"(result)
      : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r12), "r"(r13)
      : "rcx", "r11", "memory");
  return result;
}

}  // namespace quorvel::child_start_detail
