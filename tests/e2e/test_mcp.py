"""A real MCP server from the pinned npm packages, configured in
"mcp_servers.json", whose tool the scripted model calls."""
import json
import os
import sys
import unittest

from harness import SOURCE_DIR, E2ETest, call_reply, enter_private_network, text_reply

SERVER = os.path.join(SOURCE_DIR, "tests", "mcp", "npm", "node_modules", ".bin", "mcp-server-everything")


def setUpModule():
    if not os.path.exists(SERVER):
        raise unittest.SkipTest(f"{SERVER} is missing: run scripts/test-setup.sh (npm ci of tests/mcp/npm)")
    enter_private_network()


class McpToolTest(E2ETest):
    def test_model_calls_the_server_tool(self):
        s = self.screen()
        s.write_config("mcp_servers.json", {"servers": [
            {"name": "everything", "command": SERVER, "args": ["stdio"], "env": {}}]})
        self.apis.script(call_reply("mcp_everything_echo", {"message": "ping from the model"}),
                         text_reply("The server answered."))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("call the echo tool")
        screen = s.wait_for(lambda text: "The server answered." in text and "✨ Ready" in text, timeout=60)
        self.assertIn("mcp_everything_echo(message=ping from the model)", screen)
        self.assertIn("[mcp_everything_echo] Done", screen)
        self.assertNotIn("failed to start", screen)

        first, second = (body for _, _, body in self.apis.requests()[:2])
        offered = [d["name"] for tools in first.get("tools", []) for d in tools.get("functionDeclarations", [])]
        self.assertIn("mcp_everything_echo", offered)
        self.assertIn("read_file", offered)
        self.assertIn("everything", json.dumps(first["system_instruction"]))
        # The server's answer went back to the model.
        self.assertIn("Echo: ping from the model", json.dumps(second["contents"]))
        self.assertEqual(self.quit(s), 0)

    def test_replies_as_servers_really_send_them(self):
        # A server that notifies every 10 ms, logged 2,000 lines while idle,
        # wrote a byte that is not UTF-8 before a reply, answers with a string
        # cut inside an emoji, and refuses a call: every call gives its answer,
        # and the refusal shows as an error.
        fake = os.path.join(SOURCE_DIR, "tests", "mcp", "fake_mcp_server.py")
        s = self.screen()
        s.write_config("mcp_servers.json", {"servers": [
            {"name": "fake", "command": sys.executable, "args": [fake, "--notify-every", "10"], "env": {}}]})
        self.apis.script(call_reply("mcp_fake_chatter", {"lines": 2000}),
                         call_reply("mcp_fake_bad_utf8", {}),
                         call_reply("mcp_fake_cut_emoji", {}),
                         call_reply("mcp_fake_refuse", {}),
                         text_reply("All answered."))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("call the fake tools")
        screen = s.wait_for(lambda text: "All answered." in text and "✨ Ready" in text, timeout=60)
        self.assertIn("[mcp_fake_chatter] Done", screen)
        self.assertIn("[mcp_fake_bad_utf8] Done", screen)
        self.assertIn("[mcp_fake_cut_emoji] Done", screen)
        self.assertIn("[mcp_fake_refuse] Error: Access denied: /etc/shadow is outside the allowed folders", screen)
        self.assertNotIn("[mcp_fake_refuse] Done", screen)
        self.assertNotIn("failed", screen)
        requests = [json.dumps(body["contents"]) for _, _, body in self.apis.requests()]
        self.assertIn('"fine": true', requests[2])
        self.assertIn("cut \\ufffd", requests[3])
        self.assertNotIn("too many non-response lines", requests[4])
        # The model gets the whole refusal.
        self.assertIn("second part", requests[4])
        self.assertEqual(self.quit(s), 0)

    def test_answers_that_are_not_objects_leave_the_conversation_answered(self):
        # The API takes only an object as a function's response, and refuses
        # every later request that carries anything else.
        fake = os.path.join(SOURCE_DIR, "tests", "mcp", "fake_mcp_server.py")
        s = self.screen()
        s.write_config("mcp_servers.json", {"servers": [
            {"name": "fake", "command": sys.executable, "args": [fake], "env": {}}]})
        self.apis.script(call_reply("mcp_fake_list_result", {}), call_reply("mcp_fake_text_result", {}),
                         text_reply("Both answered."), text_reply("Still talking."))
        s.start()
        s.wait_for("Ask me anything")
        s.enter("call the odd tools")
        s.wait_for(lambda text: "Both answered." in text and "✨ Ready" in text, timeout=60)
        s.enter("and now?")
        screen = s.wait_for(lambda text: "Still talking." in text and "✨ Ready" in text)
        self.assertNotIn("status code 400", screen)
        self.assertEqual(self.apis.gemini_refused, [])
        answers = [part["functionResponse"]["response"] for content in self.apis.requests()[-1][2]["contents"]
                   for part in content["parts"] if "functionResponse" in part]
        self.assertEqual(answers, [{"output": ["first", "second"]}, {"output": "just text"}])
        self.assertEqual(self.quit(s), 0)


if __name__ == "__main__":
    unittest.main()
