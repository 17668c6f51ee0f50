"""Child processes end with their purpose: quitting while a command or an MCP
call runs leaves nothing behind, the shell escape never takes the user's
keys or the terminal, and the last Telegram posts are still sent."""
import os
import sys
import textwrap
import time
import unittest

from harness import E2ETest, FakeApis, call_reply, enter_private_network, text_reply


def setUpModule():
    enter_private_network()


def running_with(marker):
    """Pids of running (not zombie) processes whose command line holds marker."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open(f"/proc/{name}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if marker in cmdline and state not in ("Z", "X"):
            found.append(int(name))
    return found


def wait_until(test, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


# An MCP server whose one tool starts a helper and then never answers; it
# does not read its input meanwhile, so a closed pipe does not end it.
HANGING_SERVER = textwrap.dedent("""\
    import json, subprocess, sys, time
    def send(obj):
        sys.stdout.write(json.dumps(obj) + "\\n")
        sys.stdout.flush()
    for line in sys.stdin:
        msg = json.loads(line)
        if "id" not in msg:
            continue
        if msg["method"] == "initialize":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"protocolVersion": "2024-11-05",
                  "capabilities": {}, "serverInfo": {"name": "hang"}}})
        elif msg["method"] == "tools/list":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": [{"name": "wait"}]}})
        else:
            subprocess.Popen(["sleep", "1078"])
            time.sleep(1000)
    """)


class QuitEndsChildrenTest(E2ETest):
    def quit_while_busy(self, s):
        s.keys("C-c")
        s.wait_for("Cancelled.")
        s.keys("C-d")
        self.assertEqual(s.wait_exit(), 0)

    def test_quitting_while_a_command_runs(self):
        s = self.screen()
        self.apis.script(call_reply("run_command", {"command": "sleep 1077; echo done"}))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("wait a while")
        s.wait_for("run_command(command=sleep 1077; echo done)")
        self.assertTrue(wait_until(lambda: running_with("sleep 1077")))
        self.quit_while_busy(s)
        time.sleep(2)
        self.assertEqual(running_with("sleep 1077"), [])

    def test_quitting_while_an_mcp_call_hangs(self):
        s = self.screen()
        script = os.path.join(s.root, "hanging_server.py")
        with open(script, "w") as f:
            f.write(HANGING_SERVER)
        s.write_config("mcp_servers.json", {"servers": [
            {"name": "hang", "command": sys.executable, "args": [script], "env": {}}]})
        self.apis.script(call_reply("mcp_hang_wait", {}))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("call the server")
        s.wait_for("mcp_hang_wait()")
        self.assertTrue(wait_until(lambda: running_with("sleep 1078")))
        self.assertTrue(running_with(script))
        self.quit_while_busy(s)
        time.sleep(2)
        self.assertEqual(running_with("sleep 1078"), [])
        self.assertEqual(running_with(script), [])


class ShellEscapeTest(E2ETest):
    def test_the_escape_leaves_keys_and_terminal_to_the_interface(self):
        s = self.screen(api_key=None)
        s.start()
        s.wait_for("Ask me anything")

        # A command that reads its input ends at once instead of eating keys.
        s.enter("!cat")
        s.wait_for("👤 !cat", timeout=5)
        s.type("abc")
        s.wait_for("│abc ", timeout=5)
        s.keys("C-u")
        s.wait_gone("│abc ")

        # Keys typed while a command runs are dropped, Ctrl+C included.
        s.enter("!sleep 2")
        time.sleep(0.3)
        s.type("zzz")
        s.keys("C-c")
        time.sleep(2.5)
        s.type("q")
        screen = s.wait_for("│q ")
        self.assertNotIn("zzz", screen)
        s.keys("BSpace")

        # A command that resets the terminal leaves raw mode in place: a key
        # still edits the input at once.
        s.enter("!stty sane")
        s.wait_for("👤 !stty sane")
        s.type("xy")
        s.keys("BSpace")
        screen = s.wait_for("│x ")
        self.assertNotIn("│xy", screen)
        s.keys("BSpace")

        # What a command writes to the terminal itself is painted over.
        s.enter("!printf '%s-%s' STRAY MARK >/dev/tty")
        s.wait_for("👤 !printf '%s-%s' STRAY MARK >/dev/tty")
        time.sleep(0.5)
        self.assertNotIn("STRAY-MARK", s.text())

        self.assertEqual(self.quit(s), 0)
        self.assertEqual(len(s.session_files()), 1)


class TelegramDrainTest(E2ETest):
    def test_the_last_answer_is_posted_after_quitting(self):
        s = self.screen()
        s.write_config("telegram.json", {"bot_token": "123456:test-token", "chat_id": FakeApis.TELEGRAM_CHAT,
                                         "enabled": True})
        self.apis.telegram_send_delay = 1.5
        self.apis.script(call_reply("list_directory", {"path": "."}), text_reply("The final answer."))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("look around")
        s.wait_for("The final answer.")
        self.assertEqual(self.quit(s), 0)
        # Both posts (the tool note and the answer) took their 1.5 s each
        # before the program ended.
        self.assertIn("The final answer.", self.apis.sent_to_chat())


if __name__ == "__main__":
    unittest.main()
