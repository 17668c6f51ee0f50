"""Saving the session at quit, seen from a real pseudo-terminal: the warning
of a failed save after the alternate screen, and no file for a history
without a conversation."""
import os
import unittest

from pty_session import ENTER_ALT, LEAVE_ALT, PtyTestCase

WARNING = b"Warning: failed to save session: Failed to create sessions dir: File exists (os error 17)"


class QuitSaveTest(PtyTestCase):
    def setUp(self):
        super().setUp()
        os.makedirs(os.path.dirname(self.sessions_dir))

    def run_lines(self, *lines):
        """Starts run() without an API key, types each line, then quits."""
        s = self.start_session()
        self.assertTrue(s.read_until(b"GEMINI_API_KEY not set"), s.output)
        for line in lines:
            s.type(line.encode() + b"\r")
        s.type(b"/quit\r")
        # Drained while it ends: a full terminal buffer would hold it up.
        self.assertTrue(s.read_until(b"RESULT None"), s.output[-2000:])
        self.assertEqual(s.finish(), 0, s.output[-2000:])
        return s.output

    def saved(self):
        return sorted(os.listdir(self.sessions_dir)) if os.path.isdir(self.sessions_dir) else []

    def test_failed_save_is_reported_after_the_alternate_screen(self):
        with open(self.sessions_dir, "w"):  # the folder's name is taken by a file
            pass
        out = self.run_lines("/help")
        self.assertIn(ENTER_ALT, out)
        self.assertIn(WARNING, out)
        self.assertGreater(out.index(WARNING), out.rindex(LEAVE_ALT), out[-400:])

    def test_only_a_conversation_is_saved(self):
        # Status lines alone (the missing-key warning, "/new" notes) leave no file.
        self.run_lines("/new", "/new")
        self.assertEqual(self.saved(), [])
        # A command's echo and reply are a conversation: "/new" saves it once,
        # and neither the later "/new"s nor the quit add a file.
        self.run_lines("/help", "/new", "/new", "/new")
        self.assertEqual(len(self.saved()), 1, self.saved())


if __name__ == "__main__":
    unittest.main()
