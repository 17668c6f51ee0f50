"""run() ends every process its commands started, however far they moved
from the command, and nothing of the host's own."""
import os
import unittest

from pty_session import PtyTestCase, running_with

# The host starts a program of its own before run(), and waits for it after.
PROGRAM = (
    "import subprocess, tarnwick\n"
    "own = subprocess.Popen(['sleep', '1061'])\n"
    "r = tarnwick.run()\n"
    "print('OWN RUNNING', own.poll() is None, flush=True)\n"
    "own.kill()\n"
    "print('OWN REAPED', own.wait(), flush=True)\n"
    "print('RESULT', repr(r), flush=True)\n")


class HostChildrenTest(PtyTestCase):
    def test_what_commands_left_ends_with_run_and_the_hosts_own_child_does_not(self):
        s = self.start_session(program=PROGRAM)
        # Should the test fail before the host waits for its child.
        self.addCleanup(lambda: [os.kill(pid, 9) for pid in running_with("sleep 1061")])
        self.assertTrue(s.read_until(b"Tarnwick v0.15.0"), s.output)
        # Left behind in the command's group, in a group of its own, and in a
        # session of its own with no parent left.
        leftovers = {"sleep 1062 &": "sleep 1062", "timeout 50 sleep 1063 &": "sleep 1063",
                     "setsid -f sleep 1064": "sleep 1064"}
        for command, marker in leftovers.items():
            s.output = b""
            s.type(b"!" + command.encode() + b"\r")
            # Keys typed before the escape has ended would be dropped: its
            # end shows as the whole frame drawn anew.
            self.assertTrue(s.read_until(b"\x1b[2J"), s.output)
            self.assertTrue(running_with(marker), marker)

        s.type(b"\x04")
        self.assertTrue(s.read_until(b"RESULT None"), s.output)
        for marker in leftovers.values():
            self.assertEqual(running_with(marker), [], marker)
        self.assertIn(b"OWN RUNNING True", s.output)
        self.assertIn(b"OWN REAPED -9", s.output)
        self.assertEqual(s.finish(), 0)


if __name__ == "__main__":
    unittest.main()
