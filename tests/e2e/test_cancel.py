"""Esc while the agent works: the request in flight ends at once and the turn
stops before its next tool call or request, its prompt leaves the
conversation unless the model answered it, nothing it asked for (a loop)
starts, and a cancelled turn that ends late does not end the wait for the
prompt typed after it."""
import os
import time
import unittest

from harness import E2ETest, Held, call_reply, enter_private_network, error_reply, text_reply


def setUpModule():
    enter_private_network()


class CancelTest(E2ETest):
    def test_esc_on_a_slow_answer_frees_the_worker_for_the_next_prompt_at_once(self):
        # The fake holds the first answer for a minute, as a long-thinking
        # model or a stalled link would.
        slow = Held(text_reply("Too late."))
        self.apis.script(slow, text_reply("Answer to the second prompt."))
        s = self.screen().start()
        s.wait_for("Ask me anything")
        s.enter("think very hard")
        self.assertTrue(slow.arrived.wait(20))
        s.keys("Escape")
        s.wait_for(lambda text: "Cancelled." in text and "✨ Ready" in text)
        s.enter("second prompt")
        s.wait_for(lambda text: "Answer to the second prompt." in text and "✨ Ready" in text, timeout=5)
        # No retry of the cancelled request, and nothing of it in the conversation.
        requests = self.apis.requests()
        self.assertEqual(len(requests), 2)
        self.assertEqual(requests[1][2]["contents"], [{"role": "user", "parts": [{"text": "second prompt"}]}])
        screen = s.text()
        for text in ("Network error", "Error", "Too late."):
            self.assertNotIn(text, screen)
        slow.release()
        self.assertEqual(self.quit(s), 0)

    def test_esc_during_a_delayed_write_file_reply_leaves_the_file_absent(self):
        s = self.screen()
        target = os.path.join(s.workdir, "unwanted.txt")
        reply = Held(call_reply("write_file", {"path": "unwanted.txt", "content": "should not exist"}))
        self.apis.script(reply, text_reply("Understood."))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("create unwanted.txt")
        self.assertTrue(reply.arrived.wait(20))
        s.wait_for("🫐 Thinking")
        s.keys("Escape")
        s.wait_for(lambda text: "Cancelled." in text and "✨ Ready" in text)
        # The turn has ended once its remaining-requests line is shown.
        s.wait_for("3Pro:25")
        reply.release()
        time.sleep(0.3)
        self.assertFalse(os.path.exists(target))
        self.assertNotIn("write_file(", s.text())
        self.assertEqual(len(self.apis.requests()), 1)

        # The next prompt runs on a conversation the cancelled turn left untouched.
        s.enter("never mind")
        s.wait_for("Understood.")
        requests = self.apis.requests()
        self.assertEqual(len(requests), 2)
        self.assertEqual(requests[1][2]["contents"], [{"role": "user", "parts": [{"text": "never mind"}]}])
        self.assertFalse(os.path.exists(target))
        self.assertEqual(self.quit(s), 0)

    def test_a_cancelled_turn_ending_late_keeps_the_next_prompt_busy(self):
        # A cancelled command still runs to its end: its turn ends late.
        second = Held(text_reply("Answer to the second prompt."))
        self.apis.script(call_reply("run_command", {"command": "sleep 2"}), second)
        s = self.screen().start()
        s.wait_for("Ask me anything")
        s.enter("first prompt")
        s.wait_for("run_command(")
        s.keys("Escape")
        s.wait_for(lambda text: "Cancelled." in text and "✨ Ready" in text)
        s.enter("second prompt")
        s.wait_for("🫐 Thinking")
        # The second request goes out only after the first turn has ended.
        self.assertTrue(second.arrived.wait(20))
        s.wait_for("[cmd] Exit code: 0")
        time.sleep(0.5)
        screen = s.text()
        self.assertIn("🫐 Thinking", screen)
        self.assertNotIn("✨ Ready", screen)
        s.type("typed while busy")
        time.sleep(0.3)
        self.assertNotIn("typed while busy", s.text())
        second.release()
        s.wait_for(lambda text: "Answer to the second prompt." in text and "✨ Ready" in text)
        self.assertEqual(self.quit(s), 0)

    def cancel_then_ask_again(self, script, in_flight):
        """Esc during the second prompt's turn (`script` answers it, `in_flight`
        waits for the moment); the next request holds only the answered
        conversation and the new prompt."""
        self.apis.script(text_reply("notes.txt and todo.txt"))
        s = self.screen().start()
        s.wait_for("Ask me anything")
        s.enter("list the files")
        s.wait_for(lambda text: "todo.txt" in text and "✨ Ready" in text)
        self.apis.script(*script)
        s.enter("delete notes.txt")
        in_flight(s)
        s.keys("Escape")
        s.wait_for(lambda text: "Cancelled." in text and "✨ Ready" in text)
        for item in script:
            if isinstance(item, Held):
                item.release()
        with self.apis.lock:
            self.apis.gemini_script.clear()
        self.apis.script(text_reply("Two files."))
        s.enter("what is in the folder?")
        s.wait_for(lambda text: "Two files." in text and "✨ Ready" in text)
        contents = self.apis.requests()[-1][2]["contents"]
        self.assertEqual([part.get("text") for content in contents for part in content["parts"]],
                         ["list the files", "notes.txt and todo.txt", "what is in the folder?"])
        self.assertNotIn("Error", s.text())
        self.assertEqual(self.quit(s), 0)

    def test_a_prompt_cancelled_while_its_slow_refusal_is_out_is_not_sent_again(self):
        refusal = Held(error_reply(503, "The model is overloaded."))
        self.cancel_then_ask_again([refusal], lambda s: self.assertTrue(refusal.arrived.wait(20)))

    def test_a_prompt_cancelled_during_the_rate_limit_wait_is_not_sent_again(self):
        # Enough refusals that the cancel lands in one of the backoff waits.
        self.cancel_then_ask_again([error_reply(429, "Quota exceeded.")] * 30,
                                   lambda s: s.wait_for("All models rate-limited, waiting"))

    def test_a_cancelled_turns_late_command_starts_no_loop(self):
        reply = Held(text_reply("Starting a loop.\nCMD: /loop 1s keep writing the file"))
        self.apis.script(reply)
        s = self.screen().start()
        s.wait_for("Ask me anything")
        s.enter("write the file in a loop")
        self.assertTrue(reply.arrived.wait(20))
        s.keys("Escape")
        s.wait_for(lambda text: "Cancelled." in text and "✨ Ready" in text)
        s.wait_for("3Pro:25")
        reply.release()
        # A loop started by the reply would have sent its first prompt a second after the turn.
        time.sleep(2.5)
        screen = s.text()
        self.assertNotIn("[loop]", screen)
        self.assertNotIn("Starting a loop.", screen)  # the reply in flight was dropped with its request
        self.assertEqual(len(self.apis.requests()), 1)
        self.assertEqual(self.quit(s), 0)

    def test_esc_during_the_tool_call_of_a_reply_asking_for_a_loop_starts_nothing(self):
        s = self.screen()
        target = os.path.join(s.workdir, "loop.txt")
        self.apis.script(
            {"candidates": [{"content": {"role": "model", "parts": [
                {"text": "I will write it every few seconds.\nCMD: /loop 3s write loop.txt --max 1"},
                {"functionCall": {"name": "run_command", "args": {"command": "sleep 2"}}}]},
                "finishReason": "STOP"}]},
            # What the loop's prompt would get.
            call_reply("write_file", {"path": "loop.txt", "content": "again"}),
            text_reply("Written."))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("write loop.txt every few seconds")
        s.wait_for("run_command(")
        s.keys("Escape")
        s.wait_for(lambda text: "Cancelled." in text and "✨ Ready" in text
                   and "[loop] Dropped: the turn that asked for it was cancelled." in text)
        # The turn has ended once its remaining-requests line is shown; a loop
        # would have sent its prompt 3 s after that.
        s.wait_for("3Pro:25")
        time.sleep(4.5)
        screen = s.text()
        self.assertNotIn("[loop] Iteration", screen)
        self.assertEqual(len(self.apis.requests()), 1)
        self.assertFalse(os.path.exists(target))
        self.assertEqual(self.quit(s), 0)

    def test_a_prompt_behind_a_cancelled_command_says_what_it_waits_for(self):
        self.apis.script(call_reply("run_command", {"command": "sleep 5"}), text_reply("Here now."))
        s = self.screen().start()
        s.wait_for("Ask me anything")
        s.enter("take a nap")
        s.wait_for("run_command(")
        s.keys("Escape")
        s.wait_for(lambda text: "Cancelled." in text and "✨ Ready" in text)
        s.enter("are you there?")
        s.wait_for("Waiting for the cancelled run_command call to end...")
        s.wait_for(lambda text: "Here now." in text and "✨ Ready" in text)
        self.assertEqual(len(self.apis.requests()), 2)
        self.assertEqual(self.quit(s), 0)


def descendants(root):
    """Pids of the running (not zombie) processes below root, with their command lines."""
    parent, cmdline = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmdline[int(name)] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        if fields[0] not in ("Z", "X"):
            parent[int(name)] = int(fields[1])
    found = {}
    for pid in parent:
        p = pid
        while p in parent and p != root:
            p = parent[p]
        if p == root and pid != root:
            found[pid] = cmdline.get(pid, "")
    return found


class ShellEscapeCancelTest(E2ETest):
    def test_ctrl_c_or_esc_ends_the_command_at_once(self):
        s = self.screen().start()
        s.wait_for("Ask me anything")
        program = s.program_pid()
        for cancelled, key in enumerate(("C-c", "Escape"), start=1):
            s.enter("!sleep 30")
            deadline = time.monotonic() + 10
            while not [p for p, c in descendants(program).items() if c == "sleep 30"]:
                self.assertLess(time.monotonic(), deadline, "the command never started")
                time.sleep(0.05)
            s.keys(key)
            # Far sooner than the 30 s the command would take.
            s.wait_for(lambda text: text.count("Cancelled.") == cancelled, timeout=5)
            self.assertEqual(descendants(program), {})
        s.enter("!echo next-$((6*7))")
        s.wait_for("next-42", timeout=5)
        self.assertEqual(self.apis.requests(), [])
        self.assertEqual(self.quit(s), 0)


if __name__ == "__main__":
    unittest.main()
