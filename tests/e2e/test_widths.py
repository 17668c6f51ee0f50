"""Text whose width terminals measure in their own ways: what each frame
sends must leave the screen exactly as a full redraw draws it."""
import time
import unittest

from harness import E2ETest, enter_private_network, row_with, text_reply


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
     "```",
     # Code points the terminal's table does not know: newer, noncharacters, unassigned.
     "new \u2ffc\u2ffd\u31ef\ua7cb\u1c89 none \ufffe\uffff\ufdd0 unassigned \u0378\U0002a6e0 wide \U0002b739 end",
     "**cafe**\u0301 in bold, \u200eleft\u200f and \u061c marks, 👍🏽 thumbs"]
    + [f"line {i}: हिन्दी \u1100\u1161 👨‍👩‍👧 ⌨️ \u2ffc\ufffe\u0378 end" for i in range(40)])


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
        # The mark that starts a span joins the letter before it; bidi marks never arrive.
        self.assertIn("cafe\u0301 in bold", screen)
        self.assertIn("left and  marks", screen)
        for row in screen.splitlines()[3:20]:
            self.assertTrue(row.startswith("│") and row.endswith("│"), row)
        for _ in range(20):
            s.keys("NPage")
        after = s.wait_for(lambda text: "line 39" in text and "lines]" not in text)
        self.full_redraw_matches(s, after)
        rows = after.splitlines()
        for row in rows[3:20]:
            self.assertTrue(row.startswith("│") and row.endswith("│"), row)
        self.assertEqual(self.quit(s), 0)

    def full_redraw_matches(self, s, shown):
        """A resize clears the screen and draws every cell anew."""
        s.resize(s.width - 1, s.height)
        s.wait_for(lambda text: text != shown)
        s.resize(s.width + 1, s.height)
        full = s.wait_for(lambda text: text == shown)
        self.assertEqual(full, shown)

    def test_wide_text_wraps_and_joiners_leave_no_trace(self):
        korean = " ".join(["파일을"] * 30) + " 끝"
        chinese = ("这是一个很长的中文句子用来测试换行是否正确因为每个汉字占两个字符宽度"
                   "所以这一行会超过屏幕宽度很多很多最后三个字是结束了")
        joiners = "joiner at the end: a\u200d\nbold **👨\u200d**👩 tail\n- item 👨\u200d"
        self.apis.script(text_reply(korean + "\n\n" + chinese + "\n\n" + joiners))
        s = self.screen(width=80, height=24).start()
        s.wait_for("Ask me anything")
        # Typed key by key, the input ends in a joiner on the way.
        for key in ["👨", "\u200d", "👩", "\u200d", "👧", "x"]:
            s.type(key)
            time.sleep(0.15)
        typed = s.wait_for("👨\u200d👩\u200d👧x")
        _, row = row_with(typed, "👨\u200d👩\u200d👧x")
        self.assertEqual(row.rstrip(" │"), "│👨\u200d👩\u200d👧x")
        self.assertTrue(row.endswith(" │"), row)
        self.full_redraw_matches(s, typed)

        s.keys("C-u")
        s.enter("go")
        screen = s.wait_for(lambda text: "tail" in text and "✨ Ready" in text)
        # Nothing of the wide lines is lost past the pane's edge.
        self.assertIn("끝", screen)
        self.assertIn("结束了", screen)
        for row in screen.splitlines()[3:20]:
            self.assertTrue(row.startswith("│") and row.endswith("│"), row)
        self.full_redraw_matches(s, screen)
        self.assertEqual(self.quit(s), 0)


if __name__ == "__main__":
    unittest.main()
