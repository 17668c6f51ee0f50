"""Saving the session at quit, seen from a real pseudo-terminal: the warning
of a failed save after the alternate screen, and no file for a history
that never reached a model."""
import os
import unittest

from pty_session import ENTER_ALT, LEAVE_ALT, PtyTestCase

class QuitSaveTest(PtyTestCase):
    def setUp(self):
        super().setUp()
        os.makedirs(os.path.dirname(self.sessions_dir))

    def run_lines(self, *lines, before_quit=None):
        """Starts run() without an API key, types each line, then quits."""
        s = self.start_session()
        self.assertTrue(s.read_until(b"GEMINI_API_KEY not set"), s.output)
        for line in lines:
            s.type(line.encode() + b"\r")
        if before_quit:
            before_quit(s)
        s.type(b"/quit\r")
        # Drained while it ends: a full terminal buffer would hold it up.
        self.assertTrue(s.read_until(b"RESULT None"), s.output[-2000:])
        self.assertEqual(s.finish(), 0, s.output[-2000:])
        return s.output

    def saved(self):
        return sorted(os.listdir(self.sessions_dir)) if os.path.isdir(self.sessions_dir) else []

    def test_failed_save_is_reported_after_the_alternate_screen(self):
        def block_the_save(s):
            self.resume_unsaved_conversation(s, "the answer")
            os.rmdir(self.sessions_dir)
            with open(self.sessions_dir, "w"):  # the folder's name is taken by a file
                pass

        out = self.run_lines(before_quit=block_the_save)
        warning = ("Warning: failed to save session: Failed to create sessions dir: "
                   f"{self.sessions_dir}: File exists (os error 17)").encode()
        self.assertIn(ENTER_ALT, out)
        self.assertIn(warning, out)
        self.assertGreater(out.index(warning), out.rindex(LEAVE_ALT), out[-400:])

    def test_only_a_conversation_is_saved(self):
        # Status lines and commands alone leave no file.
        self.run_lines("/new", "/help", "/version", "/new")
        self.assertEqual(self.saved(), [])
        # A conversation is saved once: neither the later "/new"s nor the
        # quit add a file.
        self.run_lines("/new", "/new", before_quit=lambda s: self.resume_unsaved_conversation(s, "the answer"))
        self.assertEqual(len(self.saved()), 1, self.saved())


if __name__ == "__main__":
    unittest.main()
