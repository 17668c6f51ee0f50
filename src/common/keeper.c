// The keeper: a tiny program that every started command runs under.
//
// It starts the command as its only child and is a child subreaper, so every
// process the command leaves behind (a background job, a program that moved
// to a group or session of its own, a daemon that forked twice) becomes the
// keeper's child once its parent has gone. The keeper reaps all of them and,
// when asked, kills the whole tree: it signals only its own unreaped children
// (whose numbers cannot have been reused), reaps them, and goes on with the
// orphans that their deaths hand over, until it has no child left. A child
// it may not signal (another user's: sudo, a setuid program) is said so, and
// kept and reaped until it ends by itself.
//
// Only SIGKILL ends it: every other signal stays blocked, so `pkill -f`, a
// stray kill or a terminal's signals cannot let its tree escape. Its own
// command line is its name alone: the command's words reach it on a
// descriptor, so `ps` and `pgrep -f` see each command once.
//
// Built without a C library (a few system calls are all it needs) and
// embedded in the module, so that each command costs a process of a few
// pages rather than a copy of the host.
//
//   argv: the keeper's name only
//   envp: the command's environment
//   fd 0-2: the command's standard streams (one that is closed becomes
//         /dev/null)
//   fd 3: reports to the parent (keeper_protocol.h); after a kill, the
//         command's end is reported once nothing of its tree is left
//   fd 4: a byte here kills the tree at once; end of file only means the
//         parent no longer listens
//   fd 5: end of file kills the tree (the interface has ended, or the
//         parent has died)
//   fd 6: the command, as NUL-terminated strings: the mode ("k": keep what
//         the command leaves running until told to kill it; "r": leave it
//         running and end as soon as the command has ended), the program's
//         path, then the command's argv
//   any other descriptor is closed: nothing of the host reaches the command
//
// The command starts in a process group of its own, with an empty signal
// mask and every signal at its default action (a host may ignore some, and
// the C library's posix_spawn ignores its own internal ones: that would
// survive exec).
#include <asm/unistd.h>
#include <fcntl.h>
#include <linux/prctl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>

#include "common/keeper_protocol.h"

#ifndef __WALL
#define __WALL 0x40000000
#endif
// The same number on x86-64 and AArch64; older headers lack it.
#ifndef __NR_close_range
#define __NR_close_range 436
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

enum { REPORT_FD = 3, CONTROL_FD = 4, GENERATION_FD = 5, COMMAND_FD = 6, FIRST_FREE_FD = 7 };
enum { E_INTR = 4, E_BADF = 9, E_PERM = 1, E_INVAL = 22, E_NOSYS = 38 };

// ---- System calls ------------------------------------------------------------

#if defined(__x86_64__)
static long sys6(long n, long a, long b, long c, long d, long e, long f) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  xor %rbp, %rbp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call keeper_main\n"
    "  hlt\n");
#elif defined(__aarch64__)
static long sys6(long n, long a, long b, long c, long d, long e, long f) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  return x0;
}
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x0, sp\n"
    "  bl keeper_main\n"
    "  brk #0\n");
#else
#error "the keeper knows the system calls of x86-64 and AArch64 only"
#endif

#define SYS(n, ...) sys_args(n, __VA_ARGS__, 0, 0, 0, 0, 0, 0)
#define sys_args(n, a, b, c, d, e, f, ...) sys6(n, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), (long)(f))

// The compiler may turn struct set-up into these calls.
void* memset(void* dst, int c, size_t n) {
  unsigned char* d = dst;
  while (n--) *d++ = (unsigned char)c;
  return dst;
}
void* memcpy(void* dst, const void* src, size_t n) {
  unsigned char* d = dst;
  const unsigned char* s = src;
  while (n--) *d++ = *s++;
  return dst;
}

// The kernel's own layout, not the C library's.
struct kernel_sigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

static uint64_t sig_bit(int sig) { return (uint64_t)1 << (sig - 1); }

static void set_action(int sig, void* handler) {
  struct kernel_sigaction sa = {handler, 0, 0, 0};
  SYS(__NR_rt_sigaction, sig, &sa, 0, sizeof(uint64_t));
}

static void set_mask(uint64_t mask) { SYS(__NR_rt_sigprocmask, SIG_SETMASK, &mask, 0, sizeof(uint64_t)); }

static __attribute__((noreturn)) void leave(int code) {
  for (;;) SYS(__NR_exit_group, code);
}

// ---- State ----------------------------------------------------------------------

static long g_self;
static long g_command;
static int g_command_ended;
static int g_command_status;
static int g_release;
static int g_end_reported;
static long g_sigfd = -1;

static void report(int kind, int value) {
  const struct keeper_report r = {kind, value};
  // The parent may have stopped listening: SIGPIPE is blocked, EPIPE dropped.
  while (SYS(__NR_write, REPORT_FD, &r, sizeof r) == -E_INTR) {
  }
}

// One child changed state: only the command's stops, continues and end matter.
static void child_changed(long pid, int status) {
  if (pid != g_command || g_command_ended) return;
  if (WIFSTOPPED(status)) {
    report(KEEPER_STOPPED, WSTOPSIG(status));
    return;
  }
  if (WIFCONTINUED(status)) {
    report(KEEPER_CONTINUED, SIGCONT);
    return;
  }
  g_command_ended = 1;
  g_command_status = status;
}

// The command's end, once; `ending` when the keeper ends right after, so
// that the parent may reap it at once.
static void report_end(int ending) {
  if (!g_command_ended || g_end_reported) return;
  g_end_reported = 1;
  report(ending ? KEEPER_ENDED : KEEPER_EXITED, g_command_status);
}

// ---- Descriptors ------------------------------------------------------------------

static long parse_number(const char* s, const char** end) {
  long v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  *end = s;
  return v;
}

// Calls `each` with every process listed in a /proc-style folder (numeric
// names only); `buf` holds one read of entries.
static void each_entry(long dir, char* buf, long size, void (*each)(long number, long dir)) {
  long got;
  while ((got = SYS(__NR_getdents64, dir, buf, size)) > 0) {
    for (long off = 0; off < got;) {
      // struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, name.
      const unsigned short reclen = *(const unsigned short*)(buf + off + 16);
      const char* name = buf + off + 19;
      off += reclen;
      const char* end;
      const long number = parse_number(name, &end);
      if (end != name && *end == 0) each(number, dir);
    }
  }
}

static void close_listed(long fd, long dir) {
  if (fd >= FIRST_FREE_FD && fd != dir) SYS(__NR_close, fd);
}

// Closes every descriptor from FIRST_FREE_FD up: the host's own that were
// not close-on-exec.
static void close_inherited(void) {
  if (SYS(__NR_close_range, FIRST_FREE_FD, ~0U, 0) != -E_NOSYS) return;
  static char buf[4096];
  const long dir = SYS(__NR_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  each_entry(dir, buf, sizeof buf, close_listed);
  SYS(__NR_close, dir);
}

// A descriptor of the keeper's own, moved above the standard streams
// should one of those have stayed closed.
static long own_fd(long fd) {
  if (fd < 0 || fd > 2) return fd;
  const long moved = SYS(__NR_fcntl, fd, F_DUPFD_CLOEXEC, FIRST_FREE_FD);
  SYS(__NR_close, fd);
  return moved;
}

// ---- Killing the tree ---------------------------------------------------------------

// Appends text at `at`; returns the new end.
static char* put(char* at, const char* text) {
  while (*text) *at++ = *text++;
  *at = 0;
  return at;
}
static char* put_number(char* at, long v) {
  char digits[24];
  int n = 0;
  do digits[n++] = (char)('0' + v % 10), v /= 10;
  while (v > 0);
  while (n > 0) *at++ = digits[--n];
  *at = 0;
  return at;
}

// The parent pid in the text of /proc/<pid>/stat, or -1.
static long stat_parent(long pid) {
  char path[48];
  put(put_number(put(path, "/proc/"), pid), "/stat");
  const long fd = SYS(__NR_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  const long got = SYS(__NR_read, fd, text, sizeof text - 1);
  SYS(__NR_close, fd);
  if (got <= 0) return -1;
  text[got] = 0;
  // The command name may hold anything, spaces and ")" included.
  const char* close = 0;
  for (const char* p = text; *p; ++p)
    if (*p == ')') close = p;
  if (!close || !close[1] || !close[2] || !close[3] || close[3] != ' ') return -1;
  const char* end;
  return parse_number(close + 4, &end);
}

// What one round of SIGKILLs to the keeper's children did.
static int g_signalled, g_refused;

static void kill_one(long pid) {
  // Only a child not yet reaped, whose number is still its own, is
  // signalled: a /proc of another pid namespace (unshare -p without a /proc
  // of its own) lists other processes' numbers.
  char info[128];  // siginfo_t
  if (SYS(__NR_waitid, P_PID, pid, info, WEXITED | WNOHANG | WNOWAIT | __WALL, 0) != 0) return;
  const long r = SYS(__NR_kill, pid, SIGKILL);
  if (r == 0)
    ++g_signalled;
  else if (r == -E_PERM)
    ++g_refused;  // another user's process
}

static void kill_if_child(long pid, long dir) {
  (void)dir;
  if (pid != g_self && stat_parent(pid) == g_self) kill_one(pid);
}

// SIGKILL to every process whose parent is the keeper: read from the
// kernel's list of its children, else found among all processes.
static void kill_children(void) {
  static char buf[8192];
  g_signalled = g_refused = 0;
  char path[64];
  put(put_number(put(put_number(put(path, "/proc/"), g_self), "/task/"), g_self), "/children");
  const long list = SYS(__NR_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (list >= 0) {
    // Space-separated numbers, possibly split across reads.
    long got, pid = 0;
    while ((got = SYS(__NR_read, list, buf, sizeof buf)) > 0) {
      for (long i = 0; i < got; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') {
          pid = pid * 10 + (buf[i] - '0');
        } else {
          if (pid > 0) kill_one(pid);
          pid = 0;
        }
      }
    }
    if (pid > 0) kill_one(pid);
    SYS(__NR_close, list);
    return;
  }
  const long dir = SYS(__NR_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  each_entry(dir, buf, sizeof buf, kill_if_child);
  SYS(__NR_close, dir);
}

// Empties the SIGCHLD descriptor: wait4 asks the children themselves.
static void drain_notices(void) {
  char info[128];
  while (SYS(__NR_read, g_sigfd, info, sizeof info) > 0) {
  }
}

// Waits until a child may have changed state, or for at most `seconds`
// when that is not 0.
static void await_children(long seconds) {
  struct pollfd p = {(int)g_sigfd, POLLIN, 0};
  struct timespec limit = {seconds, 0};
  SYS(__NR_ppoll, &p, 1, seconds ? &limit : 0, 0, 0);
  drain_notices();
}

static __attribute__((noreturn)) void kill_tree(void) {
  // Its group first, in one go, while the command is unreaped: the group's
  // number is then still its own.
  if (!g_command_ended) SYS(__NR_kill, -g_command, SIGKILL);
  int lingering_reported = 0;
  for (;;) {
    int status = 0;
    long pid;
    while ((pid = SYS(__NR_wait4, -1, &status, WNOHANG | __WALL, 0)) > 0 || pid == -E_INTR)
      if (pid > 0) child_changed(pid, status);
    if (pid < 0) break;  // no child left: the tree is gone
    kill_children();
    // Only children that refused the signal are left: the parent need not
    // wait for them. They are kept and reaped until they end by themselves,
    // and asked again now and then (one may have switched back to our
    // user), which also reaches what they hand over without a notice.
    if (g_refused > 0 && g_signalled == 0 && !lingering_reported) {
      report(KEEPER_LINGERING, g_refused);
      lingering_reported = 1;
    }
    await_children(g_refused > 0 ? 1 : 0);
  }
  // Told only now: once nothing of its tree is left.
  report_end(1);
  leave(0);
}

// ---- Starting and keeping -------------------------------------------------------------

// Reaps every child that has changed state. The keeper ends with the
// command in mode "r" (what it left is let go, to init), else once the
// command and all it left have ended.
static void reap_ready(void) {
  long pid;
  do {
    int status = 0;
    pid = SYS(__NR_wait4, -1, &status, WNOHANG | WUNTRACED | WCONTINUED | __WALL, 0);
    if (pid > 0) child_changed(pid, status);
  } while (pid > 0 || pid == -E_INTR);
  if (!g_command_ended) return;
  const int ending = g_release || pid < 0;
  report_end(ending);
  if (ending) leave(0);
}

static __attribute__((noreturn)) void start_command(const char* program, char** argv, char** envp, long error_fd) {
  SYS(__NR_setpgid, 0, 0);
  // Everything but the standard streams is the keeper's own and
  // close-on-exec already; made so once more in one call, for certain.
  SYS(__NR_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
  for (int sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) set_action(sig, SIG_DFL);
  set_mask(0);
  const long err = SYS(__NR_execve, program, argv, envp);
  const int code = (int)-err;
  SYS(__NR_write, error_fd, &code, sizeof code);
  leave(127);
}

static __attribute__((noreturn)) void start_failed(long error) {
  report(KEEPER_START_FAILED, (int)-error);
  leave(127);
}

static int is_error(long r) { return r < 0 && r > -4096; }

// The command's strings from COMMAND_FD, in memory of their own, with a
// null after the last; 0 or an error.
static long read_command(char*** out) {
  const long size = SYS(__NR_lseek, COMMAND_FD, 0, 2 /* SEEK_END */);
  if (size <= 0) return size < 0 ? size : -E_INVAL;
  char* text = (char*)SYS(__NR_mmap, 0, size + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (is_error((long)text)) return (long)text;
  for (long at = 0; at < size;) {
    const long got = SYS(__NR_pread64, COMMAND_FD, text + at, size - at, at);
    if (got == -E_INTR) continue;
    if (got <= 0) return got < 0 ? got : -E_INVAL;
    at += got;
  }
  SYS(__NR_close, COMMAND_FD);
  text[size] = 0;
  long n = 0;
  for (long i = 0; i < size; ++i) n += text[i] == 0;
  if (text[size - 1] != 0 || n < 3) return -E_INVAL;
  char** strings = (char**)SYS(__NR_mmap, 0, (n + 1) * sizeof(char*), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (is_error((long)strings)) return (long)strings;
  char* p = text;
  for (long i = 0; i < n; ++i) {
    strings[i] = p;
    while (*p) ++p;
    ++p;
  }
  strings[n] = 0;
  *out = strings;
  return 0;
}

__attribute__((noreturn, used)) void keeper_main(long* sp) {
  const long argc = sp[0];
  char** envp = (char**)(sp + 1) + argc + 1;

  // Nothing but SIGKILL ends the keeper: every other signal stays pending.
  set_mask(~(uint64_t)0);
  close_inherited();
  // The standard streams must be open before the keeper makes descriptors
  // of its own, which would otherwise land there and be replaced by
  // /dev/null below. A command whose inherited stream was closed (or
  // close-on-exec) gets /dev/null in its place.
  for (int fd = 0; fd <= 2; ++fd)
    if (SYS(__NR_fcntl, fd, F_GETFD) == -E_BADF) SYS(__NR_openat, AT_FDCWD, "/dev/null", O_RDWR);
  for (int fd = REPORT_FD; fd <= GENERATION_FD; ++fd) SYS(__NR_fcntl, fd, F_SETFD, FD_CLOEXEC);
  SYS(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  SYS(__NR_prctl, PR_SET_NAME, "tw-keeper", 0, 0, 0);
  g_self = SYS(__NR_getpid, 0);

  char** strings = 0;
  const long loaded = read_command(&strings);
  if (loaded < 0) start_failed(loaded);
  g_release = strings[0][0] == 'r';

  const uint64_t chld = sig_bit(SIGCHLD);
  g_sigfd = own_fd(SYS(__NR_signalfd4, -1, &chld, sizeof chld, O_CLOEXEC | O_NONBLOCK));
  int error_pipe[2];
  const long piped = SYS(__NR_pipe2, error_pipe, O_CLOEXEC);
  if (g_sigfd < 0) start_failed(g_sigfd);
  if (piped < 0) start_failed(piped);
  error_pipe[0] = (int)own_fd(error_pipe[0]);
  error_pipe[1] = (int)own_fd(error_pipe[1]);

  // A plain fork: the keeper is only a few pages.
  const long pid = SYS(__NR_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) {
    SYS(__NR_close, error_pipe[0]);
    start_command(strings[1], strings + 2, envp, error_pipe[1]);
  }
  SYS(__NR_close, error_pipe[1]);
  if (pid < 0) start_failed(pid);
  g_command = pid;
  SYS(__NR_setpgid, pid, pid);  // whichever of the two comes first
  int exec_error = 0;
  long got;
  while ((got = SYS(__NR_read, error_pipe[0], &exec_error, sizeof exec_error)) == -E_INTR) {
  }
  SYS(__NR_close, error_pipe[0]);
  if (got == sizeof exec_error) {
    int status;
    while (SYS(__NR_wait4, pid, &status, __WALL, 0) == -E_INTR) {
    }
    start_failed(-exec_error);
  }
  report(KEEPER_STARTED, (int)pid);

  // The command's streams belong to it alone: the parent must see their end.
  const long null_fd = SYS(__NR_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null_fd >= 0)
      SYS(__NR_dup3, null_fd, fd, 0);
    else
      SYS(__NR_close, fd);
  }
  if (null_fd > 2) SYS(__NR_close, null_fd);

  struct pollfd watch[3] = {{CONTROL_FD, POLLIN, 0}, {GENERATION_FD, POLLIN, 0}, {(int)g_sigfd, POLLIN, 0}};
  for (;;) {
    reap_ready();
    const long ready = SYS(__NR_ppoll, watch, 3, 0, 0, 0);
    if (ready < 0) continue;
    if (watch[0].revents) {
      char byte;
      if (SYS(__NR_read, CONTROL_FD, &byte, 1) > 0) kill_tree();
      watch[0].fd = -1;  // the parent no longer listens: keep on alone
    }
    if (watch[1].revents) kill_tree();
    if (watch[2].revents) drain_notices();
  }
}
