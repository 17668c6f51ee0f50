"""Text whose width terminals measure in their own ways: what each frame
sends must leave the screen exactly as a full redraw draws it."""
import unittest

from harness import E2ETest, enter_private_network, text_reply


def setUpModule():
    enter_private_network()


ANSWER = "\n".join(
    ["हिन्दी में उत्तर: यह पंक्ति ठीक है",
     "\u1112\u1161\u11ab\u1100\u1173\u11af.txt 파일 이름",
     "가족 👨‍👩‍👧 키보드 ⌨️ 경고 ⚠️ 끝",
     "```",
     "int main() {",
     "\treturn 0;",
     "}",
     "```"]
    + [f"line {i}: हिन्दी \u1100\u1161 👨‍👩‍👧 ⌨️ end" for i in range(40)])


class WidthsTest(E2ETest):
    def test_scrolling_leaves_no_stale_text(self):
        self.apis.script(text_reply(ANSWER))
        s = self.screen(width=80, height=24).start()
        s.wait_for("Ask me anything")
        s.enter("हिन्दी में बताओ")
        s.wait_for(lambda text: "line 39" in text and "✨ Ready" in text)
        for _ in range(20):
            s.keys("PPage")
        screen = s.wait_for("    return 0;")
        self.assertIn("👤 हिन्दी में बताओ", screen)
        self.assertIn("\u1112\u1161\u11ab\u1100\u1173\u11af.txt 파일 이름", screen)
        for _ in range(20):
            s.keys("NPage")
        after = s.wait_for(lambda text: "line 39" in text and "lines]" not in text)
        # A resize clears the screen and draws every cell anew.
        s.resize(79, 24)
        s.wait_for(lambda text: text.splitlines()[0].count("─") < 78)
        s.resize(80, 24)
        full = s.wait_for(lambda text: text == after)
        self.assertEqual(full, after)
        rows = after.splitlines()
        for row in rows[3:20]:
            self.assertTrue(row.startswith("│") and row.endswith("│"), row)
        self.assertEqual(self.quit(s), 0)


if __name__ == "__main__":
    unittest.main()
