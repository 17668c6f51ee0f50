"""Signals that end run() from outside (a closed terminal window, a dropped
ssh link, kill): the session is saved as on a normal quit, the terminal is
given back, and the process still ends by that signal."""
import glob
import os
import signal
import time
import unittest

from pty_session import PtyTestCase, stat_fields, wait_until

MARKER = "x4321x"


def running_children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(c) for c in f.read().split()]


def ended(pid):
    try:
        return stat_fields(pid)[0] in ("Z", "X")
    except OSError:
        return True


def ends(pid, limit=20.0):
    """Waits for a process that is not our child to end."""
    return wait_until(lambda: ended(pid), limit)


class QuitSignalTest(PtyTestCase):
    def start(self, controlling=False, shell=False):
        # No core file from SIGQUIT.
        p = self.start_session(controlling=controlling, shell=shell, core_dumps=False)
        self.assertTrue(p.read_until(b"Tarnwick v0.15.0"), p.output)
        return p

    def with_conversation(self, p):
        self.resume_unsaved_conversation(p, MARKER)

    def sessions(self):
        return glob.glob(os.path.join(self.sessions_dir, "*.json"))

    def assert_saved_once(self):
        files = self.sessions()
        self.assertEqual(len(files), 1, files)
        with open(files[0], "rb") as f:
            self.assertIn(MARKER.encode(), f.read())

    def test_hangup_and_terminate_save_restore_and_end_by_the_signal(self):
        for sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                for f in self.sessions():
                    os.remove(f)
                p = self.start()
                self.with_conversation(p)
                p.proc.send_signal(sig)
                self.assertEqual(p.finish(), -sig, p.output)
                self.assertNotIn(b"RESULT", p.output)
                self.assert_restored(p)
                self.assert_saved_once()

    def test_signal_while_the_shell_escape_runs(self):
        # The command would hold the interface for 30 s; the signal ends it.
        p = self.start()
        self.with_conversation(p)
        p.type(b"!sleep 30\r")
        time.sleep(0.5)
        started = time.monotonic()
        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.finish(), -signal.SIGTERM, p.output)
        self.assertLess(time.monotonic() - started, 10)
        self.assert_restored(p)
        self.assert_saved_once()

    def test_a_repeated_signal_still_saves_and_gives_the_terminal_back(self):
        p = self.start()
        self.with_conversation(p)
        p.proc.send_signal(signal.SIGTERM)
        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.finish(), -signal.SIGTERM, p.output)
        self.assert_restored(p)
        self.assert_saved_once()

    def test_a_terminal_that_takes_no_output_does_not_hold_the_save(self):
        # Nobody reads the terminal any more (a stalled link): full redraws
        # at large sizes fill it until the program's writes would block.
        p = self.start()
        self.with_conversation(p)
        for i in range(40):
            p.resize(100, 300 - i)
            p.proc.send_signal(signal.SIGWINCH)
            time.sleep(0.02)
        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.finish(limit=15), -signal.SIGTERM)
        self.assert_saved_once()

    def test_the_terminal_itself_hanging_up(self):
        # Closing the terminal's other end: every write now fails, the kernel
        # sends SIGHUP, and the conversation must still reach the disk.
        p = self.start(controlling=True)
        self.with_conversation(p)
        p.hang_up()
        self.assertEqual(p.finish(), -signal.SIGHUP)
        self.assert_saved_once()

    def test_closing_a_terminal_window_with_a_shell_in_it(self):
        # python gets SIGHUP twice, a fraction of a millisecond apart: from
        # the kernel, and from bash passing its own on before it exits.
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                for f in self.sessions():
                    os.remove(f)
                p = self.start(controlling=True, shell=True)
                self.with_conversation(p)
                python = running_children(p.proc.pid)
                self.assertEqual(len(python), 1)
                p.hang_up()
                try:
                    self.assertTrue(ends(python[0]), "python is still running")
                finally:
                    try:
                        os.kill(python[0], signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.assert_saved_once()


if __name__ == "__main__":
    unittest.main()
