"""The Telegram bridge against the Bot API fake: answers are mirrored to the
chat, and a message from the chat arrives as a prompt."""
import time
import unittest

from harness import E2ETest, FakeApis, call_reply, enter_private_network, error_reply, text_reply

TOKEN = "123456:test-token"


def setUpModule():
    enter_private_network()


class TelegramBridgeTest(E2ETest):
    def wait_sent(self, text, timeout=20.0):
        deadline = time.monotonic() + timeout
        while text not in self.apis.sent_to_chat():
            if time.monotonic() > deadline:
                self.fail(f"{text!r} never reached the chat; sent: {self.apis.sent_to_chat()}")
            time.sleep(0.05)

    def test_answer_mirrored_and_chat_message_prompted(self):
        s = self.screen()
        s.write_config("telegram.json", {"bot_token": TOKEN, "chat_id": FakeApis.TELEGRAM_CHAT, "enabled": True})
        self.apis.script(text_reply("Answer for the terminal."), text_reply("Answer for the chat."))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("hello from the terminal")
        s.wait_for(lambda text: "Answer for the terminal." in text and "✨ Ready" in text)
        self.wait_sent("Answer for the terminal.")

        self.apis.send_from_chat("question from the chat")
        screen = s.wait_for(lambda text: "Answer for the chat." in text and "✨ Ready" in text)
        self.assertIn("[Telegram] question from the chat", screen)
        self.wait_sent("Answer for the chat.")
        prompts = [body["contents"][-1]["parts"][0].get("text") for _, _, body in self.apis.requests()]
        self.assertEqual(prompts, ["hello from the terminal", "question from the chat"])
        self.assertNotIn(TOKEN, screen)
        self.assertEqual(self.quit(s), 0)

    def test_a_failed_chat_prompt_is_told_to_the_chat_and_retry_sends_it_again(self):
        s = self.screen()
        s.write_config("telegram.json", {"bot_token": TOKEN, "chat_id": FakeApis.TELEGRAM_CHAT, "enabled": True})
        self.apis.script(text_reply("Answer for the terminal."), error_reply(400, "Invalid value at 'contents'"),
                         text_reply("Deployed the site."))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("hello from the terminal")
        s.wait_for(lambda text: "Answer for the terminal." in text and "✨ Ready" in text)

        self.apis.send_from_chat("deploy the site")
        s.wait_for(lambda text: "status code 400" in text and "✨ Ready" in text)
        self.wait_sent("[error] API request failed: status code 400: Invalid value at 'contents'")

        s.enter("/retry")
        s.wait_for(lambda text: "Deployed the site." in text and "✨ Ready" in text)
        self.wait_sent("Deployed the site.")
        requests = self.apis.requests()
        prompts = [body["contents"][-1]["parts"][0].get("text") for _, _, body in requests]
        # The answered terminal prompt is never sent again; the chat's goes once more.
        self.assertEqual(prompts, ["hello from the terminal", "deploy the site", "deploy the site"])
        texts = [part.get("text") for content in requests[-1][2]["contents"] for part in content["parts"]]
        self.assertEqual(texts, ["hello from the terminal", "Answer for the terminal.", "deploy the site"])
        posted = self.apis.sent_to_chat()
        self.assertEqual([p for p in posted if p.startswith("[error]")],
                         ["[error] API request failed: status code 400: Invalid value at 'contents'"])
        self.assertFalse([p for p in posted if "test-key" in p or "key=" in p], posted)
        self.assertEqual(self.quit(s), 0)

    def test_answer_with_open_markdown_is_resent_as_plain_text(self):
        s = self.screen()
        s.write_config("telegram.json", {"bot_token": TOKEN, "chat_id": FakeApis.TELEGRAM_CHAT, "enabled": True})
        answer = "Rename my_var to snake_case_name."
        self.apis.script(text_reply(answer))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("how should I name it?")
        s.wait_for(lambda text: "snake_case_name." in text and "✨ Ready" in text)
        self.wait_sent(answer)
        # Refused once with Markdown (HTTP 400), then delivered without it.
        self.assertEqual([b["text"] for b in self.apis.telegram_refused], [answer])
        delivered = [b for b in self.apis.telegram_sent if b.get("text") == answer]
        self.assertEqual(len(delivered), 1)
        self.assertNotIn("parse_mode", delivered[0])
        time.sleep(0.5)  # a failed send would show up as an error entry by now
        self.assertNotIn("Telegram send failed", s.text())
        self.assertEqual(self.quit(s), 0)


class RateLimitedToolTest(E2ETest):
    """send_telegram against a chat that answers 429: the wait for the chat
    ends at the user's cancel, and nothing is posted once it ended."""

    def start_send(self, message, retry_after, program=None):
        s = self.screen()
        s.write_config("telegram.json", {"bot_token": TOKEN, "chat_id": FakeApis.TELEGRAM_CHAT, "enabled": True})
        self.apis.telegram_rate_limited[message] = retry_after
        self.apis.script(call_reply("send_telegram", {"message": message}), text_reply("Not reached."))
        s.start(**({"program": program} if program else {}))
        s.wait_for("Ask me anything")
        s.enter("tell the chat")
        deadline = time.monotonic() + 20
        while not self.apis.posts_of(message):
            self.assertLess(time.monotonic(), deadline, "the tool never posted")
            time.sleep(0.05)
        return s

    def test_esc_ends_the_wait_and_the_next_prompt_runs_at_once(self):
        s = self.start_send("Build finished", retry_after=20)
        with self.apis.lock:
            self.apis.gemini_script.clear()
        self.apis.script(text_reply("Here for the next prompt."))
        s.keys("Escape")
        cancelled_at = time.monotonic()
        s.wait_for(lambda text: "Cancelled." in text and "✨ Ready" in text)
        s.enter("next prompt")
        # The call would hold the worker for the 20 s the chat asked for.
        s.wait_for(lambda text: "Here for the next prompt." in text and "✨ Ready" in text, timeout=20)
        self.assertLess(time.monotonic() - cancelled_at, 5.0)
        self.assertEqual(len(self.apis.posts_of("Build finished")), 1)
        self.assertEqual(self.quit(s), 0)

    def test_nothing_is_posted_after_run_returns(self):
        # The host goes on after run(): a send left waiting would post then.
        program = "import time, tarnwick; tarnwick.run(); print('run() returned', flush=True); time.sleep(30)"
        s = self.start_send("Deploy done", retry_after=4, program=program)
        first = self.apis.posts_of("Deploy done")[0]
        s.keys("Escape")
        s.wait_for(lambda text: "Cancelled." in text and "✨ Ready" in text)
        s.keys("C-d")
        s.wait_for("run() returned")
        # Past the time the chat asked for, with room to spare.
        time.sleep(max(0.0, first + 4 + 2.5 - time.monotonic()))
        self.assertEqual(self.apis.posts_of("Deploy done"), [first])


class TokenCheckTest(E2ETest):
    def test_a_rate_limited_check_is_not_an_invalid_token(self):
        self.apis.telegram_getme_reply = (429, {"ok": False, "error_code": 429,
                                                "description": "Too Many Requests: retry after 7",
                                                "parameters": {"retry_after": 7}})
        s = self.screen().start()
        s.wait_for("Ask me anything")
        s.enter(f"/telegram setup {TOKEN} {FakeApis.TELEGRAM_CHAT}")
        screen = s.wait_for("Try again in 7 s.")
        self.assertIn("Too Many Requests: retry after 7", screen)
        self.assertNotIn("Invalid bot token", screen)
        self.assertNotIn("check your token", screen)
        self.assertEqual(self.quit(s), 0)


class QuittingWithPostsQueuedTest(E2ETest):
    """Posts still queued when the user quits: one line on standard error
    says so, and Ctrl+C skips them; run() returns normally either way."""

    def quit_with_posts_queued(self, send_delay):
        s = self.screen()
        s.write_config("telegram.json", {"bot_token": TOKEN, "chat_id": FakeApis.TELEGRAM_CHAT, "enabled": True})
        self.apis.telegram_send_delay = send_delay
        self.apis.script(call_reply("list_directory", {"path": "."}), text_reply("Listed it for the chat."))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("list the folder")
        s.wait_for(lambda text: "Listed it for the chat." in text and "✨ Ready" in text)
        s.keys("C-d")
        screen = s.wait_for("before quitting")
        line = next(row for row in screen.splitlines() if "before quitting" in row)
        self.assertRegex(line, r"^Sending [1-9]\d* Telegram messages? before quitting; Ctrl\+C skips (it|them)\.$")
        return s

    def test_ctrl_c_skips_the_posts(self):
        # Each post takes 8 s: left alone, the wait would run to its 10 s bound.
        s = self.quit_with_posts_queued(send_delay=8.0)
        started = time.monotonic()
        s.keys("C-c")
        self.assertEqual(s.wait_exit(), 0)
        self.assertLess(time.monotonic() - started, 5.0)
        screen = s.text()
        self.assertNotIn("Traceback", screen)
        self.assertNotIn("KeyboardInterrupt", screen)

    def test_left_alone_the_posts_go_out(self):
        s = self.quit_with_posts_queued(send_delay=0.5)
        self.assertEqual(s.wait_exit(), 0)
        self.assertIn("Listed it for the chat.", self.apis.sent_to_chat())
        self.assertNotIn("Traceback", s.text())


if __name__ == "__main__":
    unittest.main()
