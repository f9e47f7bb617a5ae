/*
 * Runs a function in a forked child under a seccomp filter that ends the child on umask(2), and
 * tells from how the child ended whether the call was made. The parent only waits, so the umask
 * call and its kill stay in the child. SIGSYS means umask was called, exit 0 means it was not, and
 * any other ending, including exit 3 when the filter could not be installed, throws.
 */
#include "umask_watch.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace kelvo::testing {

bool calls_umask(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("calls_umask: fork failed");
  if (pid == 0) {
    // Calls under the x86-64 ABI are checked by number; a match kills the whole process, so
    // threads started by body are caught too.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_umask, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // PR_SET_NO_NEW_PRIVS must be set first, or an unprivileged process may not install a filter.
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(3);
    // _exit rather than return or exit, so the child never runs the parent's atexit handlers or
    // goes back into the test framework's code.
    body();
    ::_exit(0);
  }
  int status = 0;
  // Repeats waitpid until it succeeds, such as after a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) return true;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return false;
  throw std::runtime_error("calls_umask: the child ended otherwise (status " + std::to_string(status) + ")");
}

}  // namespace kelvo::testing
