"""The sanitized run of the C++ tests (scripts/test-sanitized.sh) fails on a
sanitizer's report from any process a test starts, whichever user it runs as
and wherever the build is, and passes a run without one."""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "test-sanitized.sh")

# A test whose forked child, running as the user nobody, does what argv[1]
# says; the test itself ignores how the child ended, and passes.
PROGRAM = r"""
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, NULL) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(3);
    volatile int i = 2;
    if (strcmp(argv[1], "overflow") == 0) {
      int* a = malloc(2 * sizeof(int));
      a[i] = 1;
      free(a);
    } else if (strcmp(argv[1], "overflowed-int") == 0) {
      volatile int x = INT_MAX;
      x += i;
    }
    _exit(0);
  }
  waitpid(pid, NULL, 0);
  return 0;
}
"""


class SanitizedRunTest(unittest.TestCase):
    def test_a_report_from_a_child_of_another_user_fails_the_run(self):
        if os.geteuid() != 0:
            self.skipTest("acting as another user needs root")
        if not shutil.which("ctest") or not shutil.which("cc"):
            self.skipTest("needs ctest and a C compiler")
        # Made for its owner alone, as root's home folder is.
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root, True)
        self.assertEqual(os.stat(root).st_mode & 0o777, 0o700)
        source = os.path.join(root, "child.c")
        with open(source, "w") as f:
            f.write(PROGRAM)
        program = os.path.join(root, "child")
        built = subprocess.run(["cc", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
                                source, "-o", program], capture_output=True, text=True)
        if built.returncode != 0:
            self.skipTest("no sanitizers here: " + built.stderr)

        cases = [
            ("nothing", 0, None),
            ("overflow", 1, "heap-buffer-overflow"),
            ("overflowed-int", 1, "signed integer overflow"),
        ]
        for child, status, report in cases:
            with self.subTest(child=child):
                build = os.path.join(root, "build-" + child)
                os.mkdir(build)
                with open(os.path.join(build, "CTestTestfile.cmake"), "w") as f:
                    f.write(f'add_test(child "{program}" "{child}")\n')
                run = subprocess.run(["bash", SCRIPT, build, "1"], capture_output=True, text=True,
                                     stdin=subprocess.DEVNULL, timeout=120)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                if report:
                    self.assertIn(report, run.stderr)
                self.assertNotIn("Can't open file", run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
