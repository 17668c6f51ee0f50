"""Stopping the interface from a job-control shell and taking it up again:
the shell gets its terminal back meanwhile, and after fg the interface has
raw mode, the alternate screen and a whole frame again."""
import os
import signal
import sys
import time
import unittest

from pty_session import ENTER_ALT, LEAVE_ALT, PASTE_OFF, PASTE_ON, SHOW_CURSOR, PtyTestCase, stat_fields, wait_until


def only_child(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        children = [int(c) for c in f.read().split()]
    assert len(children) == 1, children
    return children[0]


def state(pid):
    return stat_fields(pid)[0]


class SuspendTest(PtyTestCase):
    def test_stop_from_outside_then_fg(self):
        s = self.start_session(controlling=True, job_control=True)
        self.assertTrue(s.read_until(b"Tarnwick v0.15.0"), s.output)
        python = only_child(s.proc.pid)
        s.type(b"ab")
        time.sleep(0.5)  # drawn a key at a time

        s.output = b""
        os.kill(python, signal.SIGTSTP)
        self.assertTrue(s.read_until(b"Stopped"), s.output)
        wait_until(lambda: state(python) == "T")
        self.assertEqual(state(python), "T")
        # The terminal was given back before it stopped.
        for restored in (PASTE_OFF, LEAVE_ALT, SHOW_CURSOR):
            self.assertIn(restored, s.output)

        s.output = b""
        s.type(b"fg\r")
        # Taken again, and painted whole: the frame, and the text typed before.
        self.assertTrue(s.read_until(b"Tarnwick v0.15.0"), s.output)
        self.assertTrue(s.read_until(b"ab"), s.output)
        for entered in (ENTER_ALT, PASTE_ON, b"\x1b[2J"):
            self.assertIn(entered, s.output)
        self.assertFalse(s.cooked(), "the terminal is in line mode")
        # Keys edit at once: Ctrl+A, then Q goes before the text.
        s.type(b"\x01Q")
        self.assertTrue(s.read_until(b"Qab"), s.output)

        s.type(b"\x05\x15\x04")  # Ctrl+E, Ctrl+U, Ctrl+D: empty the line and quit
        self.assertTrue(s.read_until(b"RESULT None"), s.output)
        s.type(b"exit\r")
        self.assertEqual(s.finish(), 0)


# Makes its own process group the terminal's foreground (ignoring SIGTTOU,
# which would stop it otherwise) and ends, leaving the foreground with a group
# that no longer exists; touches the file it is given once it has it.
TAKE_FOREGROUND = """\
import os, signal, sys
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
os.setpgid(0, 0)
os.tcsetpgrp(os.open("/dev/tty", os.O_RDWR), os.getpgrp())
open(sys.argv[1], "w").close()
print("took the terminal")
"""


class ForegroundTest(PtyTestCase):
    def start_with_helper(self, helper_text):
        """The interface under an interactive shell, the interface's python,
        and the helper that takes the foreground with the file it touches."""
        s = self.start_session(controlling=True, job_control=True)
        self.assertTrue(s.read_until(b"Tarnwick v0.15.0"), s.output)
        helper = os.path.join(self.home, "take_foreground.py")
        with open(helper, "w") as f:
            f.write(helper_text)
        return s, only_child(s.proc.pid), f"{sys.executable} {helper} {os.path.join(self.home, 'taken')}"

    def test_a_command_that_keeps_the_foreground(self):
        # Under an interactive shell a read from the background would stop
        # the interface (SIGTTIN), and the shell would show its prompt.
        s, python, helper = self.start_with_helper(TAKE_FOREGROUND)
        taken = os.path.join(self.home, "taken")
        # Run by the shell escape (its output shows once it has ended), and
        # left running by it to take the terminal later, while the interface
        # waits for keys.
        for command, ended in ((helper, b"took the terminal"),
                               (f"(sleep 0.5; {helper}) >/dev/null 2>&1 &", None)):
            s.output = b""
            s.type(b"!" + command.encode() + b"\r")
            wait_until(lambda: os.path.exists(taken), 20)
            os.remove(taken)
            if ended:
                self.assertTrue(s.read_until(ended), s.output)
            s.type(b"ab\x01Q")
            self.assertTrue(s.read_until(b"Qab"), s.output)
            self.assertNotIn(b"Stopped", s.output)
            self.assertNotEqual(state(python), "T")
            s.type(b"\x05\x15")  # Ctrl+E, Ctrl+U
        s.type(b"\x04")
        self.assertTrue(s.read_until(b"RESULT None"), s.output)
        s.type(b"exit\r")
        self.assertEqual(s.finish(), 0)

    def test_quit_by_a_signal_while_a_program_of_ours_holds_the_foreground(self):
        # No key was read since it took the terminal; giving the terminal
        # back from the background would stop the interface on its way out.
        s, python, helper = self.start_with_helper(TAKE_FOREGROUND + "import time; time.sleep(60)\n")
        s.type(f"!(sleep 0.5; {helper}) >/dev/null 2>&1 &\r".encode())
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.home, "taken")), 20))
        s.output = b""
        os.kill(python, signal.SIGTERM)
        self.assertTrue(s.read_until(b"Terminated"), s.output[-2000:])
        self.assertNotIn(b"Stopped", s.output)
        for restored in (PASTE_OFF, LEAVE_ALT, SHOW_CURSOR):
            self.assertIn(restored, s.output)
        s.type(b"exit 0\r")
        self.assertEqual(s.finish(), 0)


if __name__ == "__main__":
    unittest.main()
