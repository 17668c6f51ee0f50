"""Child processes end with their purpose: quitting while a command or an MCP
call runs leaves nothing behind, the shell escape never takes the user's
keys or the terminal, a command that needs the terminal fails at once, a
quit signal ends the running turn, and the last Telegram posts are still
sent."""
import json
import os
import signal
import sys
import textwrap
import time
import unittest

from harness import DEFAULT_SIGNALS, E2ETest, FakeApis, call_reply, enter_private_network, text_reply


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


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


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

        # Keys typed after the command's Enter are dropped, whether they came
        # in the same read as the Enter or while it ran.
        s.type("!sleep 2\rzzz")
        s.type("yy")
        s.wait_for("👤 !sleep 2", timeout=10)
        s.type("q")
        screen = s.wait_for("│q ")
        self.assertNotIn("zzz", screen)
        self.assertNotIn("yy", screen)
        s.keys("BSpace")

        def assert_keys_edit_at_once():
            # The keys reach the input at once (raw mode), Backspace included.
            s.type("xy")
            s.keys("BSpace")
            screen = s.wait_for("│x ")
            self.assertNotIn("│xy", screen)
            s.keys("BSpace")
            s.wait_gone("│x ")

        # A command that reads or sets the terminal from its background
        # group is stopped by it: it is ended at once and says why, and the
        # input still edits afterwards.
        for command, stop in (("read x </dev/tty", "SIGTTIN"), ("stty sane </dev/tty", "SIGTTOU")):
            s.enter("!" + command)
            s.wait_for(f"Error: Command needs the terminal (stopped by {stop})", timeout=5)
            assert_keys_edit_at_once()

        # A command allowed to set the terminal (it ignores SIGTTOU) puts it
        # back in line mode; raw mode is set again after it, so a key still
        # edits the input at once.
        s.enter("!trap '' TTOU; stty sane </dev/tty")
        s.wait_for("👤 !trap '' TTOU; stty sane </dev/tty")
        assert_keys_edit_at_once()

        # What a command writes to the terminal itself is painted over.
        s.enter("!printf '%s-%s' STRAY MARK >/dev/tty")
        s.wait_for("👤 !printf '%s-%s' STRAY MARK >/dev/tty")
        time.sleep(0.5)
        self.assertNotIn("STRAY-MARK", s.text())

        self.assertEqual(self.quit(s), 0)
        # Shell escapes alone are not a conversation worth a session.
        self.assertEqual(s.session_files(), [])


class TimeOutTest(E2ETest):
    def test_a_command_that_left_its_group_ends_at_its_time_out(self):
        # coreutils timeout moves itself into a group of its own.
        s = self.screen()
        self.apis.script(call_reply("run_command", {"command": "timeout 50 sleep 1071; echo x", "timeout": 1}),
                         text_reply("It took too long."))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("run the slow one")
        s.wait_for(lambda text: "It took too long." in text and "✨ Ready" in text, timeout=15)
        self.assertIn("Command timed out after 1s", json.dumps(self.apis.requests()[1][2]))
        self.assertEqual(running_with("sleep 1071"), [])
        self.assertEqual(self.quit(s), 0)


class CommandNeedingTheTerminalTest(E2ETest):
    def test_a_command_of_the_model_that_reads_the_terminal_fails_at_once(self):
        # Its standard input is the terminal, read from a background group.
        s = self.screen()
        self.apis.script(call_reply("run_command", {"command": "read answer; echo got $answer"}),
                         text_reply("It needed the terminal."))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("ask me something")
        # Well within the 60 s limit the command would otherwise sit out.
        s.wait_for(lambda text: "It needed the terminal." in text and "✨ Ready" in text, timeout=15)
        self.assertIn("Command needs the terminal (stopped by SIGTTIN)", json.dumps(self.apis.requests()[1][2]))
        self.assertEqual(self.quit(s), 0)

    def test_what_stopped_programs_wrote_to_the_terminal_is_painted_over(self):
        # A command that asks on the terminal (ssh's host-key question), and
        # an MCP server that does so as it starts: only changed cells would
        # be drawn again, so their text would stay.
        s = self.screen()
        server = os.path.join(s.root, "server.sh")
        with open(server, "w") as f:
            f.write("printf 'SERVER-%s' ASKS >/dev/tty\nexec cat >/dev/null\n")
        s.write_config("mcp_servers.json", {"servers": [{"name": "asks", "command": "sh", "args": [server],
                                                         "env": {}}]})
        self.apis.script(call_reply("run_command", {"command": "printf 'COMMAND-%s' ASKS >/dev/tty; read x </dev/tty"}),
                         text_reply("It wanted an answer."))
        s.start()
        s.wait_for("Ask me anything")
        time.sleep(1)
        self.assertNotIn("SERVER-ASKS", s.text())
        s.enter("connect")
        s.wait_for(lambda text: "It wanted an answer." in text and "✨ Ready" in text, timeout=15)
        self.assertNotIn("COMMAND-ASKS", s.text())
        self.assertEqual(self.quit(s), 0)

    def test_a_host_that_ignores_the_terminal_stops_keeps_raw_mode(self):
        # tmux starts its pane's command with SIGTTIN and SIGTTOU ignored;
        # were that passed on, the model's stty would set the terminal to
        # line mode instead of being stopped.
        s = self.screen()
        self.apis.script(call_reply("run_command", {"command": "stty sane </dev/tty"}),
                         text_reply("Tried to set the terminal."))
        s.start(signals="--ignore-signal=TTIN,TTOU,TSTP,QUIT")
        s.wait_for("Ask me anything")
        s.enter("reset the terminal")
        s.wait_for(lambda text: "Tried to set the terminal." in text and "✨ Ready" in text, timeout=15)
        self.assertIn("Command needs the terminal (stopped by SIGTTOU)", json.dumps(self.apis.requests()[1][2]))
        s.type("abc")
        s.keys("C-a")
        s.type("Q")
        s.wait_for("│Qabc ")
        s.keys("C-e", "C-u")
        self.assertEqual(self.quit(s), 0)


# A program that makes its own process group the terminal's foreground (it
# ignores SIGTTOU, which would stop it otherwise) and ends, leaving the
# foreground with a group that no longer exists.
TAKE_FOREGROUND = textwrap.dedent("""\
    import os, signal, sys
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.setpgid(0, 0)
    fd = os.open("/dev/tty", os.O_RDWR)
    os.tcsetpgrp(fd, os.getpgrp())
    os.write(fd, ("STRAY-" + sys.argv[1] + "-WRITTEN").encode())
    print("took the terminal")
    """)


class ForegroundTest(E2ETest):
    """A command that takes the terminal's foreground and keeps it: the
    interface takes it back, paints its whole frame, and reads keys on."""

    def start(self, s):
        path = os.path.join(s.root, "take_foreground.py")
        with open(path, "w") as f:
            f.write(TAKE_FOREGROUND)
        s.start()
        s.wait_for("Ask me anything")
        return f"{sys.executable} {path}"

    def assert_keys_edit(self, s):
        s.type("abc")
        s.keys("C-a")
        s.type("Q")
        s.wait_for("│Qabc ")
        s.keys("C-e", "C-u")
        s.wait_gone("│Qabc ")

    def test_shell_escape(self):
        s = self.screen(api_key=None)
        helper = self.start(s)
        s.enter(f"!{helper} 1")
        s.wait_for("took the terminal")
        self.assert_keys_edit(s)
        self.assertNotIn("-WRITTEN", s.text())

        # Left running by the command, it takes the terminal a little later,
        # while the interface waits for keys.
        s.enter(f"!(sleep 0.5; {helper} 2) >/dev/null 2>&1 &")
        s.wait_for(lambda text: "👤 !(sleep 0.5;" in text and "Ask me anything" in text)
        time.sleep(1.5)
        self.assert_keys_edit(s)
        self.assertNotIn("-WRITTEN", s.text())
        self.assertEqual(self.quit(s), 0)

    def test_command_of_the_model(self):
        s = self.screen()
        helper = os.path.join(s.root, "take_foreground.py")
        self.apis.script(call_reply("run_command", {"command": f"{sys.executable} {helper} 3"}),
                         text_reply("It took the terminal."))
        self.start(s)
        s.enter("take it")
        s.wait_for(lambda text: "It took the terminal." in text and "✨ Ready" in text, timeout=15)
        self.assertIn("took the terminal", json.dumps(self.apis.requests()[1][2]))
        time.sleep(0.3)
        self.assertNotIn("-WRITTEN", s.text())
        self.assert_keys_edit(s)
        self.assertEqual(self.quit(s), 0)

    def test_command_of_the_model_that_sets_line_mode(self):
        # Ignoring SIGTTOU, it is not stopped for setting the terminal's modes
        # from the background: keys would echo and wait for a line.
        s = self.screen()
        self.apis.script(call_reply("run_command", {"command": "trap '' TTOU; stty sane </dev/tty; echo set"}),
                         text_reply("It set the terminal."))
        self.start(s)
        s.enter("set it")
        s.wait_for(lambda text: "It set the terminal." in text and "✨ Ready" in text, timeout=15)
        self.assert_keys_edit(s)
        self.assertEqual(self.quit(s), 0)


def use_telegram(test, s, send_delay):
    s.write_config("telegram.json", {"bot_token": "123456:test-token", "chat_id": FakeApis.TELEGRAM_CHAT,
                                     "enabled": True})
    test.apis.telegram_send_delay = send_delay


class QuitSignalTest(E2ETest):
    def test_a_signal_ends_the_running_turn(self):
        # The signal kills the command; while the end of the program waits
        # for Telegram, the turn must not go on to the model's next step.
        s = self.screen()
        use_telegram(self, s, 2.0)
        self.apis.script(call_reply("run_command", {"command": "sleep 1079"}),
                         call_reply("write_file", {"path": "after_quit.txt", "content": "too late"}),
                         text_reply("Done."))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("go")
        s.wait_for("run_command(command=sleep 1079)")
        self.assertTrue(wait_until(lambda: running_with("sleep 1079")))
        os.kill(s.program_pid(), signal.SIGTERM)
        self.assertEqual(s.wait_exit(), 128 + signal.SIGTERM)
        self.assertEqual(len(self.apis.requests()), 1)
        self.assertFalse(os.path.exists(os.path.join(s.workdir, "after_quit.txt")))
        self.assertEqual(len(s.session_files()), 1)

    def test_losing_the_terminal_without_a_signal_ends_the_running_turn(self):
        # Under nohup the hang-up sends nothing: the interface ends on the
        # terminal's failed read, and the turn must end with it.
        s = self.screen()
        use_telegram(self, s, 2.0)
        self.apis.script(call_reply("run_command", {"command": "sleep 1079"}),
                         call_reply("write_file", {"path": "after_quit.txt", "content": "too late"}),
                         text_reply("Done."))
        s.start(signals=DEFAULT_SIGNALS + " --ignore-signal=HUP")
        s.wait_for("Ask me anything")
        s.enter("go")
        s.wait_for("run_command(command=sleep 1079)")
        self.assertTrue(wait_until(lambda: running_with("sleep 1079")))
        pid = s.program_pid()
        s.tmux("kill-server")
        self.assertTrue(wait_until(lambda: not running(pid)))
        self.assertEqual(running_with("sleep 1079"), [])
        self.assertEqual(len(self.apis.requests()), 1)
        self.assertFalse(os.path.exists(os.path.join(s.workdir, "after_quit.txt")))
        self.assertEqual(len(s.session_files()), 1)

    def test_a_repeat_long_after_the_first_signal_stops_the_wait(self):
        s = self.screen()
        use_telegram(self, s, 30.0)
        self.apis.script(text_reply("An answer to mirror."))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("hello")
        s.wait_for("An answer to mirror.")
        pid = s.program_pid()
        os.kill(pid, signal.SIGTERM)
        # Saved; the end now waits (at most 10 s) for the post to Telegram.
        self.assertTrue(wait_until(lambda: len(s.session_files()) == 1, 5))
        time.sleep(3.2)
        self.assertFalse(os.path.exists(s.status_file), "the program ended without waiting")
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(s.wait_exit(timeout=5), 128 + signal.SIGTERM)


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
        s.wait_for(lambda text: "The final answer." in text and "✨ Ready" in text)
        self.assertEqual(self.quit(s), 0)
        # Both posts (the tool note and the answer) took their 1.5 s each
        # before the program ended.
        self.assertIn("The final answer.", self.apis.sent_to_chat())


if __name__ == "__main__":
    unittest.main()
