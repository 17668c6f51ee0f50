"""Saving the session at quit, seen from a real pseudo-terminal: the warning
of a failed save after the alternate screen, and no file for a history
without a conversation."""
import os
import shutil
import tempfile
import unittest

from test_run_terminal import ENTER_ALT, LEAVE_ALT, Session

WARNING = b"Warning: failed to save session: Failed to create sessions dir: File exists (os error 17)"


class QuitSaveTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.sessions = os.path.join(self.home, ".config", "tarnwick", "sessions")
        os.makedirs(os.path.dirname(self.sessions))
        self.session = None

    def end_session(self):
        s, self.session = self.session, None
        if s is not None:
            if s.proc.poll() is None:
                s.proc.kill()
                s.proc.wait()
            s.close()

    def tearDown(self):
        self.end_session()
        shutil.rmtree(self.home, ignore_errors=True)

    def run_lines(self, *lines):
        """Starts run() without an API key, types each line, then quits."""
        self.session = s = Session(self.home)
        self.assertTrue(s.read_until(b"GEMINI_API_KEY not set"), s.output)
        for line in lines:
            os.write(s.master, line.encode() + b"\r")
        os.write(s.master, b"/quit\r")
        # Drained while it ends: a full terminal buffer would hold it up.
        self.assertTrue(s.read_until(b"RESULT None"), s.output[-2000:])
        self.assertEqual(s.finish(), 0, s.output[-2000:])
        return s.output

    def saved(self):
        return sorted(os.listdir(self.sessions)) if os.path.isdir(self.sessions) else []

    def test_failed_save_is_reported_after_the_alternate_screen(self):
        with open(self.sessions, "w"):  # the folder's name is taken by a file
            pass
        out = self.run_lines("/help")
        self.assertIn(ENTER_ALT, out)
        self.assertIn(WARNING, out)
        self.assertGreater(out.index(WARNING), out.rindex(LEAVE_ALT), out[-400:])

    def test_only_a_conversation_is_saved(self):
        # Status lines alone (the missing-key warning, "/new" notes) leave no file.
        self.run_lines("/new", "/new")
        self.assertEqual(self.saved(), [])
        self.end_session()
        # A command's echo and reply are a conversation: "/new" saves it once,
        # and neither the later "/new"s nor the quit add a file.
        self.run_lines("/help", "/new", "/new", "/new")
        self.assertEqual(len(self.saved()), 1, self.saved())


if __name__ == "__main__":
    unittest.main()
