"""Prompts answered by the scripted model: tool calls that change a file of
the working folder, undo, the fallback to the next model after a 429, the
reply shapes of the live API that give no answer or refuse the request, and
what a failed prompt leaves behind for /retry and the next prompt."""
import http.client
import json
import os
import ssl
import unittest

from harness import (GEMINI_HOST, SYSTEM_BUNDLE, E2ETest, Held, RawReply, call_reply, enter_private_network,
                     error_reply, text_reply)


def setUpModule():
    enter_private_network()


ANSWER = "## Summary\n\nChanged **beta** to `gamma` in notes.txt.\n\n- first point\n- second point"


class EditAndUndoTest(E2ETest):
    def test_read_edit_answer_then_undo(self):
        s = self.screen()
        notes = os.path.join(s.workdir, "notes.txt")
        with open(notes, "w") as f:
            f.write("alpha\nbeta\n")
        self.apis.script(
            call_reply("read_file", {"path": "notes.txt"}, prompt=100, output=10),
            call_reply("edit_file", {"path": "notes.txt", "old_string": "beta", "new_string": "gamma"},
                       prompt=200, output=20),
            text_reply(ANSWER, prompt=1234, output=56),
            text_reply("APPROVED"),  # the review of the change
        )
        s.start()
        s.wait_for("Ask me anything")
        s.enter("please rename beta in notes.txt")
        screen = s.wait_for("second point")
        for shown in ("read_file(path=notes.txt)",
                      f"[read_file] {notes}",
                      "edit_file(new_string=gamma, old_string=beta, path=notes.txt)",
                      f"[edit_file] {notes}",
                      "Summary",
                      "Changed beta to gamma in notes.txt.",
                      "first point"):
            self.assertIn(shown, screen)
        self.assertNotIn("**beta**", screen)
        # The token line: input and output totals over the three replies, and
        # the context of the last one.
        screen = s.wait_for(lambda text: "✨ Ready" in text and "In:1.5K Out:86" in text)
        self.assertIn("1.3K/160K ctx", screen)
        with open(notes) as f:
            self.assertEqual(f.read(), "alpha\ngamma\n")

        requests = self.apis.requests()
        self.assertEqual(len(requests), 4, [m for m, _, _ in requests])
        self.assertTrue(all(key == "test-key" for _, key, _ in requests))
        # The second request carries what read_file returned.
        self.assertIn("alpha\\nbeta", json.dumps(requests[1][2]))

        s.enter("/undo")
        s.wait_for(lambda text: "Reverted 1 file(s):" in text and "✨ Ready" in text)
        s.wait_for(f"• {notes}")
        with open(notes) as f:
            self.assertEqual(f.read(), "alpha\nbeta\n")
        self.assertEqual(self.quit(s), 0)


class RateLimitFallbackTest(E2ETest):
    def test_429_falls_back_to_the_next_model(self):
        answer = Held(text_reply("Answer from the fallback model.", prompt=50, output=5))
        self.apis.script(error_reply(429, "Resource has been exhausted (e.g. check quota)."), answer)
        s = self.screen().start()
        s.wait_for("Ask me anything")
        s.enter("hello")
        self.assertTrue(answer.arrived.wait(20))
        # While the fallback model's reply is outstanding the header names it.
        screen = s.wait_for("Gemini 3.1 Flash-Lite")
        self.assertIn("🫐 Thinking", screen)
        answer.release()
        screen = s.wait_for("Answer from the fallback model.")
        # The remaining-requests line: the refused request was not counted,
        # the fallback's was.
        screen = s.wait_for("3Pro:25 3F:250 3L:999 | Pro:25 F:250 L:1000")
        self.assertNotIn("Error", screen)
        self.assertEqual(self.apis.models_asked(), ["gemini-3-flash-preview", "gemini-3.1-flash-lite-preview"])
        self.assertEqual(self.quit(s), 0)


class LiveReplyShapesTest(E2ETest):
    def test_empty_blocked_refused_and_garbled_replies(self):
        s = self.screen()
        self.apis.script(
            {"candidates": [{"content": {"role": "model"}, "finishReason": "MAX_TOKENS"}]},
            {"promptFeedback": {"blockReason": "PROHIBITED_CONTENT"}},
            {"candidates": [{"content": {"role": "model", "parts": [{"functionCall": {"name": "git_status"}}]},
                             "finishReason": "STOP"}]},
            text_reply("The tree is clean."),
            (400, {"error": {"code": 400, "message": "API key not valid: test-key",
                             "status": "INVALID_ARGUMENT"}}),
            RawReply(b"SSH-2.0-OpenSSH_9.2\r\n"),
        )
        s.start()
        s.wait_for("Ask me anything")
        s.enter("first")
        s.wait_for(lambda text: "No answer (finish reason: MAX_TOKENS)" in text and "✨ Ready" in text)
        s.enter("second")
        s.wait_for(lambda text: "No answer: prompt blocked (PROHIBITED_CONTENT)" in text and "✨ Ready" in text)
        s.enter("is the tree clean?")
        screen = s.wait_for(lambda text: "The tree is clean." in text and "✨ Ready" in text)
        self.assertIn("git_status", screen)
        s.enter("fourth")
        screen = s.wait_for(lambda text: "status code 400: API key not valid: ***" in text and "✨ Ready" in text)
        self.assertNotIn("test-key", screen)
        s.enter("fifth")
        s.wait_for(lambda text: "Bad Status: malformed status line" in text and "✨ Ready" in text)

        requests = self.apis.requests()
        self.assertEqual(len(requests), 6, [m for m, _, _ in requests])
        # The empty reply was never sent back; the call without arguments went back with {}.
        for _, _, body in requests:
            for content in body["contents"]:
                self.assertTrue(content["parts"], body["contents"])
        # The unanswered prompts went out once and then left the conversation.
        contents = requests[3][2]["contents"]
        self.assertEqual(contents[0]["parts"][0].get("text"), "is the tree clean?")
        self.assertEqual(contents[1], {"role": "model", "parts": [{"functionCall": {"name": "git_status", "args": {}}}]})
        self.assertEqual(self.quit(s), 0)


def prompt_texts(request):
    return [part["text"] for content in request[2]["contents"] for part in content["parts"] if "text" in part]


class FailedTurnTest(E2ETest):
    def test_a_failed_prompt_is_sent_once_by_retry_and_never_carried_by_a_new_prompt(self):
        unreadable = b'{"candidates":'
        failures = [
            ("refused with 400", [error_reply(400, "Invalid value at 'contents'")],
             "status code 400: Invalid value at 'contents'"),
            ("500 after its retry", [error_reply(500, "Internal error")] * 2, "Check your network connection"),
            ("a reply that cannot be read",
             [RawReply(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                       + str(len(unreadable)).encode() + b"\r\n\r\n" + unreadable)],
             "Failed to read JSON"),
            ("stopped for safety", [{"candidates": [{"finishReason": "SAFETY", "index": 0}]}],
             "No answer (finish reason: SAFETY)"),
            ("stopped at the token limit",
             [{"candidates": [{"content": {"role": "model"}, "finishReason": "MAX_TOKENS"}]}],
             "No answer (finish reason: MAX_TOKENS)"),
        ]
        s = self.screen(height=40)
        self.apis.script(text_reply("notes.txt and todo.txt"))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("list the files")
        s.wait_for(lambda text: "todo.txt" in text and "✨ Ready" in text)
        answered = ["list the files", "notes.txt and todo.txt"]
        for n, (name, replies, shown) in enumerate(failures):
            with self.subTest(name):
                prompt = f"delete notes {n}"
                self.apis.script(*replies, text_reply(f"Deleted {n}."))
                s.enter(prompt)
                s.wait_for(lambda text: shown in text and "✨ Ready" in text)
                s.enter("/retry")
                s.wait_for(lambda text: f"Deleted {n}." in text and "✨ Ready" in text)
                self.assertEqual(prompt_texts(self.apis.requests()[-1]), answered + [prompt])
                answered += [prompt, f"Deleted {n}."]

        # A new prompt after a failed one does not carry it.
        self.apis.script(error_reply(400, "Invalid value at 'contents'"), text_reply("Two files."))
        s.enter("delete everything")
        s.wait_for(lambda text: "status code 400" in text and "✨ Ready" in text)
        s.enter("what is in the folder?")
        s.wait_for(lambda text: "Two files." in text and "✨ Ready" in text)
        self.assertEqual(prompt_texts(self.apis.requests()[-1]), answered + ["what is in the folder?"])
        self.assertEqual(self.quit(s), 0)


class CompactTest(E2ETest):
    def test_talking_on_after_compact(self):
        s = self.screen(height=40)
        with open(os.path.join(s.workdir, "notes.txt"), "w") as f:
            f.write("alpha\n")
        self.apis.script(
            call_reply("read_file", {"path": "notes.txt"}),
            text_reply("It says alpha."),
            text_reply("You are welcome."),
            text_reply("Nothing else in there."),
        )
        s.start()
        s.wait_for("Ask me anything")
        for prompt, answer in (("what is in notes.txt?", "It says alpha."), ("thanks", "You are welcome."),
                               ("anything else?", "Nothing else in there.")):
            s.enter(prompt)
            s.wait_for(lambda text: answer in text and "✨ Ready" in text)
        s.enter("/compact")
        s.wait_for(lambda text: "Conversation compacted to save tokens." in text and "✨ Ready" in text)
        # Compaction kept the last call with what it returned, and the user goes on talking.
        for prompt, answer in (("what did the file say?", "It said alpha."), ("and now?", "Still alpha.")):
            self.apis.script(text_reply(answer))
            s.enter(prompt)
            screen = s.wait_for(lambda text: answer in text and "✨ Ready" in text)
            self.assertNotIn("Please ensure", screen)
        self.assertEqual(self.apis.gemini_refused, [])
        contents = self.apis.requests()[-2][2]["contents"]
        self.assertTrue(contents[1]["parts"][0]["text"].startswith("[Previous conversation compacted."), contents)
        self.assertEqual(contents[2]["parts"][0]["functionCall"]["name"], "read_file")
        self.assertEqual(contents[3]["parts"][0]["functionResponse"]["name"], "read_file")
        self.assertEqual(self.quit(s), 0)


class FakeApiTurnRulesTest(E2ETest):
    def test_the_fake_refuses_what_the_api_refuses(self):
        prompt = {"role": "user", "parts": [{"text": "hi"}]}
        said = {"role": "model", "parts": [{"text": "ok"}]}

        def calls(n):
            return {"role": "model", "parts": [{"functionCall": {"name": "git_status", "args": {}}}] * n}

        def answers(n, image=False):
            parts = [{"functionResponse": {"name": "git_status", "response": {"ok": 1}}}] * n
            return {"role": "user", "parts": parts + ([{"inlineData": {"mimeType": "image/png", "data": "AAA="}}]
                                                      if image else [])}

        def answered_with(value):
            answer = answers(1)
            answer["parts"][0] = {"functionResponse": {"name": "git_status", "response": value}}
            return answer

        place = "Please ensure that function call turn comes immediately after a user turn or after a function " \
                "response turn."
        after = "Please ensure that function response turn comes immediately after a function call turn."
        count = "Please ensure that the number of function response parts is equal to the number of function " \
                "call parts of the function call turn."
        cases = [
            ("starts with a call", [calls(1), answers(1)], place),
            ("a call after the model's text", [prompt, said, calls(1), answers(1)], place),
            ("answers after a prompt", [prompt, answers(1), said], after),
            ("fewer answers than calls", [prompt, calls(2), answers(1)], count),
            ("more answers than calls", [prompt, calls(1), answers(2)], count),
            ("a prompt after unanswered calls", [prompt, calls(1), prompt], count),
            ("calls at the end", [prompt, calls(1)], count),
            ("sound, an image beside the answer", [prompt, calls(1), answers(1, image=True), said, prompt], None),
            ("an answer that is a list", [prompt, calls(1), answered_with([1, 2])],
             "Invalid JSON payload received. Unknown name \"response\" at 'contents[2].parts[0].function_response': "
             "Proto field is not repeating, cannot start list."),
            ("an answer that is text", [prompt, calls(1), answered_with("ok")],
             "Invalid value at 'contents[2].parts[0].function_response.response' "
             "(type.googleapis.com/google.protobuf.Struct), \"ok\""),
        ]
        context = ssl.create_default_context(cafile=SYSTEM_BUNDLE)
        for name, contents, refusal in cases:
            with self.subTest(name):
                self.apis.script(text_reply("answered"))
                connection = http.client.HTTPSConnection(GEMINI_HOST, 443, context=context, timeout=20)
                try:
                    connection.request("POST", "/v1beta/models/gemini-3-flash-preview:generateContent?key=k",
                                       json.dumps({"contents": contents}), {"Content-Type": "application/json"})
                    reply = connection.getresponse()
                    body = json.loads(reply.read())
                finally:
                    connection.close()
                if refusal is None:
                    self.assertEqual((reply.status, body), (200, text_reply("answered")))
                else:
                    self.assertEqual((reply.status, body), (400, {"error": {"code": 400, "message": refusal,
                                                                            "status": "INVALID_ARGUMENT"}}))
        # A refusal leaves the scripted reply for the next request.
        self.assertEqual(len(self.apis.gemini_script), len(cases) - 1)


if __name__ == "__main__":
    unittest.main()
