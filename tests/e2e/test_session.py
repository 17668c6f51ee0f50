"""A conversation exported with /save, saved as a session on quitting, and
shown again by /resume in the next run."""
import json
import os
import unittest

from harness import E2ETest, enter_private_network, text_reply


def setUpModule():
    enter_private_network()


class SaveQuitResumeTest(E2ETest):
    def test_export_session_file_and_resume(self):
        self.apis.script(text_reply("Noted: pelican."))
        first = self.screen().start()
        first.wait_for("Ask me anything")
        first.enter("remember the word pelican")
        first.wait_for(lambda text: "Noted: pelican." in text and "✨ Ready" in text)

        first.enter("/save notes.md")
        export_path = os.path.join(first.workdir, "notes.md")
        first.wait_for(f"Conversation saved to {export_path}")
        with open(export_path) as f:
            export = f.read()
        self.assertEqual(export, "# Tarnwick Conversation\n\n"
                                 "## User\nremember the word pelican\n\n"
                                 "## Assistant\nNoted: pelican.\n\n"
                                 "## User\n/save notes.md\n\n")

        self.assertEqual(self.quit(first), 0)
        self.assertEqual(first.pane("#{alternate_on} #{cursor_flag}"), "0 1")
        files = first.session_files()
        self.assertEqual(len(files), 1)
        with open(files[0]) as f:
            raw = f.read()
        session = json.loads(raw)
        self.assertEqual(list(session), ["id", "timestamp", "cwd", "messages", "input_history",
                                         "total_input_tokens", "total_output_tokens", "total_thinking_tokens"])
        self.assertEqual(os.path.basename(files[0]), session["id"] + ".json")
        self.assertEqual(session["cwd"], first.workdir)
        self.assertEqual(session["messages"][:2], [{"User": "remember the word pelican"},
                                                   {"Assistant": "Noted: pelican."}])
        self.assertEqual(session["input_history"], ["remember the word pelican", "/save notes.md"])
        self.assertEqual((session["total_input_tokens"], session["total_output_tokens"]), (120, 30))

        second = self.screen(home=first.home, workdir=first.workdir).start()
        second.wait_for("Your tiny coding buddy")
        second.enter("/resume")
        screen = second.wait_for(f"Session {session['id']} restored ({len(session['messages'])} messages).")
        self.assertIn("remember the word pelican", screen)
        self.assertIn("Noted: pelican.", screen)
        self.assertEqual(self.quit(second), 0)
        # The second run's session holds the restored conversation (it may
        # have replaced the first file when both ended in the same second).
        with open(second.session_files()[-1]) as f:
            again = json.load(f)
        self.assertEqual(again["messages"][:len(session["messages"])], session["messages"])
        self.assertEqual(len(self.apis.requests()), 1)


class CommandRunsKeepTheConversationTest(E2ETest):
    COMMANDS = ["/help", "/config", "/model", "/version", "/tokens", "/todo", "/mcp", "/agents", "/status",
                "!echo hi"]

    def test_ten_command_only_runs_leave_the_real_conversation(self):
        mask = os.umask(0o022)
        self.addCleanup(os.umask, mask)
        self.apis.script(text_reply("Noted: heron."))
        first = self.screen().start()
        first.wait_for("Ask me anything")
        first.enter("remember the word heron")
        first.wait_for(lambda text: "Noted: heron." in text and "✨ Ready" in text)
        self.assertEqual(self.quit(first), 0)
        [saved] = first.session_files()
        # Conversations are the user's alone.
        self.assertEqual(os.stat(os.path.dirname(saved)).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(saved).st_mode & 0o777, 0o600)

        for line in self.COMMANDS:
            s = self.screen(home=first.home, workdir=first.workdir).start()
            s.wait_for("Ask me anything")
            s.enter(line)
            s.wait_for(lambda text: line in text and "✨ Ready" in text)
            self.assertEqual(self.quit(s), 0, line)
        self.assertEqual(first.session_files(), [saved])
        self.assertEqual(len(self.apis.requests()), 1)


if __name__ == "__main__":
    unittest.main()
