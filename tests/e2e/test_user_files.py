"""The user's files as a new user meets them: a cloned repository whose
instruction files are a FIFO and a link to /dev/zero, hand-edited settings
that no longer parse, an export onto a FIFO, and "/resume" over a
conversation that was never saved."""
import json
import os
import subprocess
import unittest

from harness import E2ETest, enter_private_network, text_reply


def setUpModule():
    enter_private_network()


def joined(text):
    """A screen's text with the wrapped lines of the history joined again."""
    return " ".join(line.strip("│ ") for line in text.splitlines())


class SpecialAndBrokenFilesTest(E2ETest):
    def test_nothing_hangs_and_nothing_is_overwritten(self):
        s = self.screen()
        os.mkfifo(os.path.join(s.workdir, "AGENTS.md"))
        os.symlink("/dev/zero", os.path.join(s.workdir, "CLAUDE.md"))
        os.mkfifo(os.path.join(s.workdir, "pipe.md"))
        config = s.write_config("config.json", '{"max_tokens_per_response": 4096,}')
        servers_text = json.dumps({"servers": [{"name": "docs", "command": "x", "env": {"TOKEN": "secret"}}]})
        servers = s.write_config("mcp_servers.json", servers_text)
        os.chmod(servers, 0o600)
        self.apis.script(text_reply("Hello from the model."))
        s.start()
        s.wait_for("Ask me anything")

        s.enter("hello")
        s.wait_for(lambda text: "Hello from the model." in text and "✨ Ready" in text)
        system = self.apis.requests()[0][2]["system_instruction"]["parts"][0]["text"]
        self.assertNotIn("## Project Instructions", system)
        # "/agents" agrees: present, but left out of the prompt, and why.
        s.enter("/agents")
        for name in ("AGENTS.md", "CLAUDE.md"):
            path = os.path.join(s.workdir, name)
            s.wait_for(lambda text: f"[not loaded] {path} (not a regular file)" in joined(text))

        s.enter("/config")
        s.wait_for("Max tokens/response: 4096")
        s.enter("/config set temperature 1")
        s.wait_for(lambda text: f"Error: cannot read {config}: trailing comma at line 1 column 34; "
                                "fix or remove it first" in joined(text))
        s.enter("/mcp-add other y")
        # The backquotes around the field name render as code.
        s.wait_for(lambda text: f"Error: cannot read {servers}: missing field args at line 1 column 73; "
                                "fix or remove it first" in joined(text))
        with open(config) as f:
            self.assertEqual(f.read(), '{"max_tokens_per_response": 4096,}')
        with open(servers) as f:
            self.assertEqual(f.read(), servers_text)
        self.assertEqual(os.stat(servers).st_mode & 0o777, 0o600)

        s.enter("/save pipe.md")
        pipe = os.path.join(s.workdir, "pipe.md")
        s.wait_for(lambda text: f"Save failed: Failed to write {pipe}: not a regular file" in joined(text))
        self.assertEqual(self.quit(s), 0)
        self.assertEqual(len(s.session_files()), 1)


class ResumeKeepsTheConversationTest(E2ETest):
    def test_resume_saves_the_conversation_on_screen_first(self):
        first = self.screen()
        self.apis.script(text_reply("First answer."), text_reply("Second answer."))
        first.start()
        first.wait_for("Ask me anything")
        first.enter("first question")
        first.wait_for(lambda text: "First answer." in text and "✨ Ready" in text)
        self.assertEqual(self.quit(first), 0)
        [saved] = first.session_files()

        second = self.screen(home=first.home, workdir=first.workdir).start()
        second.wait_for("Ask me anything")
        second.enter("second question")
        second.wait_for(lambda text: "Second answer." in text and "✨ Ready" in text)
        second.enter("/resume")
        second.wait_for("restored (")
        second.wait_for("First answer.")
        on_disk = []
        for path in second.session_files():
            with open(path) as f:
                on_disk.append(json.load(f)["messages"])
        self.assertIn({"User": "second question"}, [m for messages in on_disk for m in messages])
        self.assertIn(saved, second.session_files())
        # The restored conversation is already on disk: resuming it again and
        # quitting make no copies.
        files = second.session_files()
        saved_id = os.path.basename(saved)[:-len(".json")]
        for _ in range(3):
            second.enter("/resume " + saved_id)
        second.wait_for(lambda text: text.count(f"Session {saved_id} restored") == 1 and "First answer." in text)
        self.assertEqual(self.quit(second), 0)
        self.assertEqual(second.session_files(), files)


class AgentsFromASubfolderTest(E2ETest):
    def test_lists_the_files_the_prompt_takes(self):
        s = self.screen(height=40)
        root = s.workdir
        subprocess.run(["git", "init", "-q", root], check=True)
        for name, text in (("AGENTS.md", "Use tabs."), ("CLAUDE.md", "Be brief."), ("src/AGENTS.md", "Sub rules.")):
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        s.workdir = os.path.join(root, "src")
        self.apis.script(text_reply("Hi."))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("/agents")
        screen = s.wait_for(lambda text: f"[loaded] {root}/CLAUDE.md (9 bytes)" in joined(text))
        self.assertIn(f"[loaded] {root}/AGENTS.md (9 bytes)", joined(screen))
        self.assertNotIn(f"{root}/src/AGENTS.md", joined(screen))
        # What the listing says is what the prompt holds.
        s.enter("hello")
        s.wait_for("Hi.")
        system = self.apis.requests()[0][2]["system_instruction"]["parts"][0]["text"]
        self.assertIn(f"### AGENTS.md ({root}/AGENTS.md)\nUse tabs.", system)
        self.assertIn(f"### CLAUDE.md ({root}/CLAUDE.md)\nBe brief.", system)
        self.assertNotIn("Sub rules.", system)
        self.assertEqual(self.quit(s), 0)


if __name__ == "__main__":
    unittest.main()
