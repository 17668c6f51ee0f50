"""What the keepers of the shell escape's commands do as a user meets them:
a process of another user left by a command does not freeze the interface,
`pkill -f` and `pgrep -f` see each command once, and a keeper that gets
what pkill sends still ends its tree with run()."""
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from pty_session import PtyTestCase, running_with, stat_fields, wait_until

NOBODY = 65534
SYSTEM_PYTHON = "/usr/bin/python3"


def parent_of(pid):
    return int(stat_fields(pid)[1])


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def runs_as_root(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return "\nUid:\t0\t0\t0\t" in f.read()
    except OSError:
        return False


def kill_all(marker):
    for pid in running_with(marker):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class KeeperTest(PtyTestCase):
    def start_as_nobody(self, marker):
        """run() as an ordinary user who has a setuid-root sleeper on PATH;
        the sleepers whose command line holds marker are ended at cleanup."""
        if os.geteuid() != 0:
            self.skipTest("making a setuid-root program and another user needs root")
        built = os.environ.get("TARNWICK_BINARY_DIR", "")
        modules = glob.glob(os.path.join(built, "tarnwick*.so"))
        sleeper = os.path.join(built, "tw-suid-sleep")
        if not modules or not os.path.exists(sleeper) or not os.path.exists(SYSTEM_PYTHON):
            self.skipTest("needs the built module, its setuid helper and the system's Python")
        # Everything the user runs, readable by it wherever the build is.
        shared = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, shared, True)
        if os.statvfs(shared).f_flag & os.ST_NOSUID:
            self.skipTest("the temporary folder ignores setuid")
        os.chmod(shared, 0o755)
        for module in modules:
            shutil.copy(module, shared)
        shutil.copy(sleeper, shared)
        os.chown(os.path.join(shared, "tw-suid-sleep"), 0, 0)
        os.chmod(os.path.join(shared, "tw-suid-sleep"), 0o4755)
        for root, dirs, files in os.walk(self.home):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, NOBODY, NOBODY)
        self.addCleanup(kill_all, marker)
        s = self.start_session(
            python=["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", SYSTEM_PYTHON],
            env={"PYTHONPATH": shared, "PATH": shared + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")})
        self.assertTrue(s.read_until(b"Tarnwick v0.15.0"), s.output)
        return s

    def test_a_process_of_another_user_does_not_hold_up_a_cancel(self):
        # Run by an ordinary user, the escape's command leaves a process of
        # root's (as sudo does) that the user may not signal: Ctrl+C answers
        # at once, names it, and the interface goes on; so does the end.
        s = self.start_as_nobody("tw-suid-sleep 1097")
        s.type(b"!tw-suid-sleep 1097\r")
        self.assertTrue(wait_until(lambda: any(runs_as_root(p) for p in running_with("tw-suid-sleep 1097"))))
        s.output = b""
        start = time.monotonic()
        s.type(b"\x03")
        self.assertTrue(s.read_until(b"Cancelled. Still running (could not be ended): tw-suid-sleep 1097 (pid", 10),
                        s.output)
        self.assertLess(time.monotonic() - start, 5)
        # The keys edit the input again.
        s.output = b""
        s.type(b"Q")
        self.assertTrue(s.read_until(b"Q", 5), s.output)
        start = time.monotonic()
        s.type(b"\x15\x04")
        self.assertTrue(s.read_until(b"RESULT None", 10), s.output)
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(s.finish(), 0)
        self.assertEqual(len(running_with("tw-suid-sleep 1097")), 1)

    def test_a_process_of_another_user_does_not_hold_up_a_quit_signal(self):
        # The terminal's window closed, or the program told to end, while
        # such a command runs: the end comes at once all the same.
        s = self.start_as_nobody("tw-suid-sleep 1089")
        s.type(b"!tw-suid-sleep 1089\r")
        self.assertTrue(wait_until(lambda: any(runs_as_root(p) for p in running_with("tw-suid-sleep 1089"))))
        start = time.monotonic()
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.finish(limit=15), -signal.SIGTERM)
        self.assertLess(time.monotonic() - start, 5)
        self.assert_restored(s)

    def test_pkill_and_pgrep_see_each_command_once_and_run_still_ends_the_tree(self):
        s = self.start_session()
        self.addCleanup(kill_all, "sleep 1098")
        self.assertTrue(s.read_until(b"Tarnwick v0.15.0"), s.output)
        # A dev server left running.
        s.type(b"!sleep 1098 &\r")
        self.assertTrue(s.read_until(b"\x1b[2J"), s.output)  # the escape has ended
        self.assertTrue(wait_until(lambda: [name_of(p) for p in running_with("sleep 1098")] == ["sleep"]))
        server = running_with("sleep 1098")
        found = subprocess.run(["pgrep", "-f", "sleep 1098"], capture_output=True, text=True).stdout.split()
        self.assertEqual([int(p) for p in found], server)
        # What `pkill -f` would send its keeper, had it matched.
        self.assertTrue(wait_until(lambda: name_of(parent_of(server[0])) == "tw-keeper"))
        keeper = parent_of(server[0])
        os.kill(keeper, signal.SIGTERM)
        # A pkill whose pattern its own shell holds ends that shell, nothing more.
        s.output = b""
        s.type(b"!pkill -f tw-marker-1099\r")
        self.assertTrue(s.read_until(b"\x1b[2J"), s.output)
        time.sleep(0.3)
        self.assertNotIn(b"Error waiting", s.output)
        self.assertNotIn(b"keeper", s.output)
        self.assertEqual(running_with("sleep 1098"), server)
        s.type(b"\x04")
        self.assertTrue(s.read_until(b"RESULT None"), s.output)
        self.assertEqual(running_with("sleep 1098"), [])
        self.assertEqual(s.finish(), 0)


if __name__ == "__main__":
    unittest.main()
