"""What the user sees without a conversation: the welcome screen, /help,
resizing, and the start without an API key."""
import re
import unittest

from harness import E2ETest, display_width, enter_private_network, row_with


def setUpModule():
    enter_private_network()


def assert_centred(test, line, text, width):
    """`text` stands centred between the history pane's side borders."""
    test.assertEqual(display_width(line), width, line)
    test.assertTrue(line.startswith("│") and line.endswith("│"), line)
    inner = line[1:-1]
    test.assertEqual(inner.strip(" "), text.strip(" "))
    left = inner.index(text)
    right = len(inner) - left - len(text)
    test.assertLessEqual(abs(left - right), 1, line)


class WelcomeTest(E2ETest):
    def test_welcome_help_and_resize(self):
        s = self.screen(width=100, height=30).start()
        screen = s.wait_for(lambda text: "Your tiny coding buddy" in text and "💡 Ctrl+C/D: quit" in text)
        lines = screen.splitlines()
        # Header (3 rows), history, input box (3 rows), status line.
        self.assertTrue(lines[0].startswith("┌") and " 🧠 Tarnwick " in lines[0], lines[0])
        self.assertIn("✨ Ready", lines[1])
        self.assertEqual(lines[3].strip("│ "), "")
        self.assertEqual(lines[4].strip("│ "), "")
        assert_centred(self, lines[5], " twk", 100)
        assert_centred(self, lines[6], "Tarnwick v0.15.0", 100)
        assert_centred(self, lines[7], "Your tiny coding buddy", 100)
        assert_centred(self, lines[9], "  Type a message  |  /help  |  /  for commands", 100)
        assert_centred(self, lines[11], "  Ctrl+C/D quit  |  Ctrl+L clear  |  up/down history", 100)
        self.assertTrue(lines[26].startswith("┌ > "), lines[26])
        self.assertIn("Ask me anything or type / for commands...", lines[27])
        self.assertTrue(lines[29].startswith("Tarnwick v0.15.0"), lines[29])
        self.assertTrue(lines[29].rstrip().endswith("💡 Ctrl+C/D: quit | /help"), lines[29])
        self.assertEqual(display_width(lines[29].rstrip()), 100)
        self.assertEqual(s.pane("#{cursor_x},#{cursor_y} #{cursor_flag} #{alternate_on}"), "1,27 1 1")

        s.enter("/help")
        screen = s.wait_for("💡 Tip: Type / to see command suggestions!")
        self.assertIn("!<command>  Run shell command directly (e.g. !ls -la)", screen)
        self.assertNotIn("┌ Commands", screen)
        # The top of the help text is reached by scrolling back.
        for _ in range(40):
            s.keys("PPage")
        screen = s.wait_for("📖 Available Commands")
        self.assertIn("👤 /help", screen)
        self.assertIn("/help       Show this help", screen)
        self.assertRegex(screen, r"\[\d+/\d+ lines\]")

        s.resize(80, 24)
        screen = s.wait_for(lambda text: display_width(text.splitlines()[0]) == 80)
        lines = screen.splitlines()
        self.assertEqual(len(lines), 24)
        self.assertTrue(lines[20].startswith("┌ > "), lines[20])
        self.assertTrue(lines[23].startswith("Tarnwick v0.15.0"), lines[23])
        self.assertEqual(display_width(lines[23].rstrip()), 80, lines[23])
        for line in lines[3:20]:
            self.assertEqual(display_width(line), 80, line)
        # Back to the welcome screen at the new size.
        s.keys("C-l")
        screen = s.wait_for("Your tiny coding buddy")
        _, line = row_with(screen, "Tarnwick v0.15.0 ")
        assert_centred(self, line, "Tarnwick v0.15.0", 80)

        self.assertEqual(self.quit(s), 0)
        self.assertEqual(self.apis.requests(), [])


class MissingKeyTest(E2ETest):
    def test_warning_and_prompt_refused(self):
        s = self.screen(api_key=None).start()
        # The program gives "⚠️" two columns; tmux draws it in one and shows
        # the blank the program wrote under the second.
        s.wait_for("⚠️  Error: GEMINI_API_KEY not set. Set it with: export GEMINI_API_KEY=your_key")
        s.enter("hello there")
        screen = s.wait_for("Agent is not running. Check GEMINI_API_KEY and restart.")
        self.assertIn("hello there", screen)
        self.assertIn("✨ Ready", screen)
        self.assertEqual(self.quit(s), 0)
        self.assertEqual(self.apis.requests(), [])
        # Nothing reached a model: no session is kept.
        self.assertEqual(s.session_files(), [])


if __name__ == "__main__":
    unittest.main()
