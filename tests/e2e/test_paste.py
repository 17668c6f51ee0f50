"""Pasting into the input line: a multi-line paste is text, never keys."""
import json
import os
import time
import unittest

from harness import E2ETest, Held, enter_private_network, text_reply


def setUpModule():
    enter_private_network()


PASTE = "first\n!touch PASTED\n/clear\n"


class PasteTest(E2ETest):
    def test_multi_line_paste_is_inserted_not_run(self):
        s = self.screen().start()
        s.wait_for("Ask me anything")
        s.enter("/help")
        s.wait_for("💡 Tip: Type / to see command suggestions!")

        s.paste(PASTE)
        # The three lines wait in the input box; nothing ran: no shell command,
        # no /clear (the help is still there), no prompt.
        screen = s.wait_for("[3L] /clear")
        self.assertIn("> (multi-line, \\ + Enter)", screen)
        self.assertIn("💡 Tip: Type / to see command suggestions!", screen)
        time.sleep(0.5)
        self.assertFalse(os.path.exists(os.path.join(s.workdir, "PASTED")))
        self.assertEqual(self.apis.requests(), [])

        # Enter sends the whole paste as one prompt.
        self.apis.script(text_reply("Got all three lines."))
        s.enter()
        screen = s.wait_for("Got all three lines.")
        self.assertIn("👤 first", screen)
        self.assertIn("   !touch PASTED", screen)
        self.assertIn("   /clear", screen)
        requests = self.apis.requests()
        self.assertEqual(len(requests), 1)
        self.assertIn("first\\n!touch PASTED\\n/clear", json.dumps(requests[0][2]))
        self.assertFalse(os.path.exists(os.path.join(s.workdir, "PASTED")))
        self.assertEqual(self.quit(s), 0)

    def test_paste_while_busy_is_ignored(self):
        answer = Held(text_reply("Done thinking."))
        self.apis.script(answer)
        s = self.screen().start()
        s.wait_for("Ask me anything")
        s.enter("hello")
        self.assertTrue(answer.arrived.wait(20))
        s.wait_for("🫐 Thinking")
        s.paste("ignored\n/clear\n")
        time.sleep(0.5)
        answer.release()
        screen = s.wait_for(lambda text: "Done thinking." in text and "Ask me anything" in text)
        self.assertNotIn("ignored", screen)
        self.assertIn("👤 hello", screen)
        self.assertEqual(len(self.apis.requests()), 1)
        # Typing works again, and so does a paste at the cursor.
        s.type("ab")
        s.keys("Left")
        s.paste("X\tY")
        s.wait_for("aX  Yb")
        s.keys("End", "C-u")
        self.assertEqual(self.quit(s), 0)

    def test_a_paste_whose_rest_comes_after_a_pause(self):
        # A lossy link retransmits after a second or more: the rest of the
        # paste is more of it, not keys, so none of its line breaks is Enter.
        s = self.screen().start()
        s.wait_for("Ask me anything")
        s.chain(s.bytes_command(b"\x1b[200~first\r!touch PAUSED-1\r/cl"), ["run-shell", "sleep 1.5"],
                s.bytes_command(b"ear\r!touch PAUSED-2\rlast\x1b[201~"))
        screen = s.wait_for("[5L] last")
        self.assertIn("> (multi-line, \\ + Enter)", screen)
        time.sleep(0.5)
        self.assertEqual([n for n in os.listdir(s.workdir) if n.startswith("PAUSED")], [])
        self.assertEqual(self.apis.requests(), [])

        # A paste that never ends: an Enter typed on its own after it is a key.
        s.keys("C-u")
        s.chain(s.bytes_command(b"\x1b[200~never ends"), ["run-shell", "sleep 1.5"])
        self.apis.script(text_reply("Got it."))
        s.keys("C-m")
        s.wait_for("Got it.")
        requests = self.apis.requests()
        self.assertEqual(len(requests), 1)
        self.assertIn("never ends", json.dumps(requests[0][2]))
        self.assertEqual(self.quit(s), 0)

    def test_split_markers_and_alt_bracket(self):
        s = self.screen().start()
        s.wait_for("Ask me anything")
        # The start marker split after its Esc: the Esc acts on its own (it
        # closes pop-ups), and the paste is text all the same, also when a
        # lost segment holds the rest back for over a second, or the rest
        # comes in pieces.
        for pause, pieces in ((0.15, [b"[200~"]), (1.2, [b"[200~"]), (0.05, [b"[2", b"00~"])):
            with self.subTest(pause=pause, pieces=pieces):
                commands = [s.bytes_command(b"\x1b")]
                for piece in pieces:
                    commands += [["run-shell", f"sleep {pause}"], s.bytes_command(piece)]
                s.chain(*commands, s.bytes_command(b"first\r!touch SPLIT\rlast\x1b[201~"))
                screen = s.wait_for("[3L] last")
                self.assertNotIn("[200~", screen)
                time.sleep(0.5)
                self.assertFalse(os.path.exists(os.path.join(s.workdir, "SPLIT")))
                self.assertEqual(self.apis.requests(), [])
                s.keys("C-u")
                s.wait_gone("[3L] last")

        # Alt+[ (a character key, inserted) and letters typed after it.
        s.chain(s.bytes_command(b"x"), ["run-shell", "sleep 0.1"], s.bytes_command(b"\x1b["), ["run-shell", "sleep 0.2"],
                s.bytes_command(b"abc"))
        s.wait_for("│x[abc ")
        s.keys("C-u")
        self.assertEqual(self.quit(s), 0)

    def test_bracketed_paste_survives_a_shell_escape_that_resets_it(self):
        s = self.screen().start()
        s.wait_for("Ask me anything")
        # Not the command line's text: that shows while the command runs.
        s.enter("!printf '\\033[?2004l' | tee /dev/tty | wc -c; echo reset-\"done\"")
        s.wait_for("reset-done")
        s.paste("one\ntwo\n")
        s.wait_for("[2L] two")
        self.assertEqual(self.apis.requests(), [])
        s.keys("C-u")
        self.assertEqual(self.quit(s), 0)


class PasteDuringShellEscapeTest(E2ETest):
    """The shell escape's command runs while the keyboard is read and dropped:
    a paste made meanwhile runs nothing and reaches neither the input nor the
    model, also when it is still arriving as the command ends."""

    def assert_nothing_ran(self, s, prefix):
        # Keys edit the input again, and it holds only them.
        s.type("ok")
        screen = s.wait_for("│ok ")
        self.assertNotIn("touch", screen)
        self.assertEqual([n for n in os.listdir(s.workdir) if n.startswith(prefix)], [])
        self.assertEqual(self.apis.requests(), [])
        s.keys("C-u")
        self.assertEqual(self.quit(s), 0)

    def test_a_large_paste_while_the_command_runs(self):
        text = "".join(f"!touch pasted-{i}\nsay {i}\n/clear\n" for i in range(2400))
        self.assertGreater(len(text), 72_000)
        s = self.screen().start()
        s.wait_for("Ask me anything")
        s.type("!sleep 2")
        s.chain(["send-keys", "-t", "tw", "C-m"], ["run-shell", "sleep 0.5"], s.paste_command(text))
        s.wait_for("👤 !sleep 2", timeout=15)
        self.assert_nothing_ran(s, "pasted-")

    def test_a_paste_still_arriving_when_the_command_ends(self):
        s = self.screen().start()
        s.wait_for("Ask me anything")
        s.enter("!while [ ! -e gate ]; do sleep 0.05; done")
        # The paste starts while the command runs; the command ends; the rest
        # of the paste comes well within the quiet gap that would end it.
        s.chain(["run-shell", "sleep 0.3"], s.bytes_command(b"\x1b[200~!touch straddle-1\rsay one\r"),
                ["run-shell", f"sleep 0.2; touch {os.path.join(s.workdir, 'gate')}; sleep 0.3"],
                s.bytes_command(b"!touch straddle-2\rsay two\r\x1b[201~"))
        s.wait_for("👤 !while", timeout=15)
        self.assert_nothing_ran(s, "straddle-")

    def test_a_paste_whose_rest_comes_after_a_pause(self):
        # The rest comes while the command still runs, and after it ended.
        for command, pause in (("!sleep 3", 1.5), ("!sleep 1", 1.6)):
            with self.subTest(command=command):
                s = self.screen().start()
                s.wait_for("Ask me anything")
                s.type(command)
                s.chain(["send-keys", "-t", "tw", "C-m"], ["run-shell", "sleep 0.3"],
                        s.bytes_command(b"\x1b[200~say one\r!touch paused-1\r"), ["run-shell", f"sleep {pause}"],
                        s.bytes_command(b"!touch paused-2\rsay two\r\x1b[201~"))
                s.wait_for(f"👤 {command}", timeout=15)
                s.wait_for("Ask me anything", timeout=15)
                self.assert_nothing_ran(s, "paused-")

    def test_a_paste_start_split_after_the_esc_that_ends_the_command(self):
        s = self.screen().start()
        s.wait_for("Ask me anything")
        s.type("!sleep 5")
        s.chain(["send-keys", "-t", "tw", "C-m"], ["run-shell", "sleep 0.5"], s.bytes_command(b"\x1b"),
                ["run-shell", "sleep 0.15"], s.bytes_command(b"[200~say one\r!touch split-1\rsay two\r\x1b[201~"))
        s.wait_for("Cancelled.", timeout=15)
        self.assert_nothing_ran(s, "split-")


if __name__ == "__main__":
    unittest.main()
