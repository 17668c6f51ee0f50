"""Esc while the agent works: the turn stops before its next tool call or
request, and a cancelled turn that ends late does not end the wait for the
prompt typed after it."""
import json
import os
import time
import unittest

from harness import E2ETest, Held, call_reply, enter_private_network, text_reply


def setUpModule():
    enter_private_network()


class CancelTest(E2ETest):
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
        reply.release()
        # The turn has ended once its remaining-requests line is shown.
        s.wait_for("3Pro:25")
        time.sleep(0.3)
        self.assertFalse(os.path.exists(target))
        self.assertNotIn("write_file(", s.text())
        self.assertEqual(len(self.apis.requests()), 1)

        # The next prompt runs, and the model learns that its call was cancelled.
        s.enter("never mind")
        s.wait_for("Understood.")
        requests = self.apis.requests()
        self.assertEqual(len(requests), 2)
        self.assertIn("Cancelled by the user", json.dumps(requests[1][2]))
        self.assertFalse(os.path.exists(target))
        self.assertEqual(self.quit(s), 0)

    def test_a_cancelled_turn_ending_late_keeps_the_next_prompt_busy(self):
        first = Held(text_reply("Late answer to the first prompt."))
        second = Held(text_reply("Answer to the second prompt."))
        self.apis.script(first, second)
        s = self.screen().start()
        s.wait_for("Ask me anything")
        s.enter("first prompt")
        self.assertTrue(first.arrived.wait(20))
        s.keys("Escape")
        s.wait_for(lambda text: "Cancelled." in text and "✨ Ready" in text)
        s.enter("second prompt")
        s.wait_for("🫐 Thinking")
        first.release()
        # The second request goes out only after the first turn has ended.
        self.assertTrue(second.arrived.wait(20))
        s.wait_for("Late answer to the first prompt.")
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


if __name__ == "__main__":
    unittest.main()
