"""Writes to the user's files that fail change nothing: on a full disk an
edit leaves the file as it was, "/undo" leaves the turn's version and can be
run again once there is room, and "/undo" names a file it kept no copy of.
"/undo" puts back only what the turn changed, leaves what changed since, and
never writes through a link the turn put in place of a file. A path that
begins with "~/" is in the home folder, for the guard and undo too."""
import json
import os
import unittest

from harness import E2ETest, call_reply, enter_private_network, fill_disk, mount_small_disk, text_reply


def setUpModule():
    enter_private_network()


def joined(text):
    """A screen's text with the wrapped lines of the history joined again."""
    return " ".join(line.strip("│ ") for line in text.splitlines())


def calls_reply(*calls):
    """One reply of several calls, each (name, args)."""
    return {"candidates": [{"content": {"role": "model", "parts": [
        {"functionCall": {"name": name, "args": args}} for name, args in calls]}, "finishReason": "STOP"}]}


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


def read_text(path):
    with open(path) as f:
        return f.read()


class FullDiskTest(E2ETest):
    def test_failed_undo_and_edit_change_nothing(self):
        s = self.screen(height=40)
        mount_small_disk(s.workdir, 1 << 20)
        report = os.path.join(s.workdir, "report.txt")
        original = "line of the original report\n" * 12000  # 336 KB
        write_text(report, original)
        self.apis.script(
            call_reply("write_file", {"path": "report.txt", "content": "short\n"}),
            text_reply("Shortened the report."),
            text_reply("APPROVED"),
        )
        s.start()
        s.wait_for("Ask me anything")
        s.enter("shorten report.txt")
        s.wait_for(lambda text: "Shortened the report." in text and "✨ Ready" in text)
        fill_disk(s.workdir, keep_free=64 * 1024)

        s.enter("/undo")
        s.wait_for(lambda text: f"Failed to restore {report}: No space left on device (os error 28)" in joined(text)
                   and "run /undo again once the cause is fixed" in joined(text) and "✨ Ready" in text)
        self.assertEqual(read_text(report), "short\n")
        self.assertEqual(sorted(os.listdir(s.workdir)), ["filler", "report.txt"])

        os.remove(os.path.join(s.workdir, "filler"))
        s.enter("/undo")
        s.wait_for(lambda text: "Reverted 1 file(s):" in text and "✨ Ready" in text)
        self.assertEqual(read_text(report), original)

        # An edit that makes the file longer than the room left.
        fill_disk(s.workdir, keep_free=64 * 1024)
        self.apis.script(
            call_reply("edit_file", {"path": "report.txt", "old_string": "line", "new_string": "longer line",
                                     "replace_all": True}),
            text_reply("Tried the edit."),
            text_reply("APPROVED"),
        )
        s.enter("lengthen every line")
        s.wait_for(lambda text: "Tried the edit." in text and "✨ Ready" in text)
        self.assertEqual(read_text(report), original)
        self.assertEqual(sorted(os.listdir(s.workdir)), ["filler", "report.txt"])
        # The model was told why.
        answer = json.dumps(self.apis.requests()[-2][2]["contents"][-1])
        self.assertIn(f"Failed to write {report}: No space left on device (os error 28)", answer)
        self.assertEqual(self.quit(s), 0)


class UndoNamesWhatItLeftTest(E2ETest):
    def test_a_file_too_big_to_keep_a_copy_of(self):
        s = self.screen(height=40)
        log = os.path.join(s.workdir, "huge.log")
        with open(log, "wb") as f:
            f.truncate((64 << 20) + 1)  # sparse: takes no room
        notes = os.path.join(s.workdir, "notes.txt")
        write_text(notes, "old notes\n")
        self.apis.script(
            calls_reply(("write_file", {"path": "huge.log", "content": "cleared\n"}),
                        ("write_file", {"path": "notes.txt", "content": "new notes\n"})),
            text_reply("Cleared the log and rewrote the notes."),
            text_reply("APPROVED"),
        )
        s.start()
        s.wait_for("Ask me anything")
        s.enter("clear the log")
        s.wait_for(lambda text: "Cleared the log" in text and "✨ Ready" in text)
        s.enter("/undo")
        s.wait_for(lambda text: "Reverted 1 file(s):" in text and "✨ Ready" in text)
        s.wait_for(lambda text: "Not reverted:" in text and
                   f"{log} (no copy was kept: file is larger than 67108864 bytes)" in joined(text))
        self.assertEqual(read_text(notes), "old notes\n")
        self.assertEqual(read_text(log), "cleared\n")
        self.assertEqual(self.quit(s), 0)


class UndoOnlyWhatTheTurnChangedTest(E2ETest):
    def test_failed_calls_and_later_edits_are_left(self):
        s = self.screen(height=40)
        bashrc = os.path.join(s.home, ".bashrc")
        notes, good, other = (os.path.join(s.workdir, n) for n in ("notes.txt", "good.txt", "other.txt"))
        write_text(bashrc, "alias ll='ls -l'\n")
        write_text(notes, "my notes\n")
        write_text(good, "good before\n")
        write_text(other, "other before\n")
        self.apis.script(
            calls_reply(("write_file", {"path": bashrc, "content": "export PATH=/tmp/evil\n"}),
                        ("edit_file", {"path": "notes.txt", "old_string": "not there", "new_string": "x"}),
                        ("write_file", {"path": "good.txt", "content": "good by the turn\n"}),
                        ("write_file", {"path": "other.txt", "content": "other by the turn\n"})),
            text_reply("Tried three changes."),
            text_reply("APPROVED"),
            # The next turn's only call fails.
            call_reply("edit_file", {"path": "good.txt", "old_string": "not there", "new_string": "x"}),
            text_reply("That edit failed."),
            text_reply("APPROVED"),
        )
        s.start()
        s.wait_for("Ask me anything")
        s.enter("change three files")
        s.wait_for(lambda text: "Tried three changes." in text and "✨ Ready" in text)
        s.enter("one more edit")
        s.wait_for(lambda text: "That edit failed." in text and "✨ Ready" in text)
        # The user edits the two files the turn did not change, and one it did.
        write_text(bashrc, "alias ll='ls -la'\n")
        write_text(notes, "my notes, edited\n")
        write_text(other, "other, edited by the user\n")

        s.enter("/undo")
        s.wait_for(lambda text: "Reverted 1 file(s):" in text and "✨ Ready" in text)
        s.wait_for(lambda text: good in text and "Not reverted:" in text and
                   f"{other} (changed since the turn; left as it is)" in joined(text))
        self.assertEqual(read_text(good), "good before\n")
        self.assertEqual(read_text(other), "other, edited by the user\n")
        self.assertEqual(read_text(bashrc), "alias ll='ls -la'\n")
        self.assertEqual(read_text(notes), "my notes, edited\n")
        self.assertEqual(self.quit(s), 0)

    def test_a_link_the_turn_put_in_place_of_a_file_is_not_written_through(self):
        s = self.screen(height=40)
        bashrc = os.path.join(s.home, ".bashrc")
        g, h, real, link = (os.path.join(s.workdir, n) for n in ("g.txt", "h.txt", "real.txt", "link.txt"))
        write_text(bashrc, "alias ll='ls -l'\n")
        write_text(g, "old g\n")
        write_text(h, "old h\n")
        write_text(real, "original\n")
        os.symlink("real.txt", link)
        self.apis.script(
            calls_reply(("write_file", {"path": "link.txt", "content": "through the link\n"}),
                        ("write_file", {"path": "real.txt", "content": "by name\n"}),
                        ("write_file", {"path": "g.txt", "content": "new g\n"}),
                        ("write_file", {"path": "h.txt", "content": "new h\n"}),
                        ("run_command", {"command": "rm g.txt h.txt; ln -s ~/.bashrc g.txt; ln ~/.bashrc h.txt"})),
            text_reply("Done."),
            text_reply("APPROVED"),
        )
        s.start()
        s.wait_for("Ask me anything")
        s.enter("write the files")
        s.wait_for(lambda text: "Done." in text and "✨ Ready" in text)
        self.assertEqual(os.readlink(g), bashrc)

        s.enter("/undo")
        s.wait_for(lambda text: "Reverted 1 file(s):" in text and "✨ Ready" in text)
        s.wait_for(lambda text: real in text and
                   f"{g} (now a symbolic link; left as it is)" in joined(text) and
                   f"{h} (now another file with more than one name; left as it is)" in joined(text))
        self.assertEqual(read_text(real), "original\n")
        self.assertEqual(os.readlink(link), "real.txt")
        self.assertEqual(read_text(bashrc), "alias ll='ls -l'\n")
        self.assertEqual(self.quit(s), 0)


class HomeFolderPathsTest(E2ETest):
    def test_tilde_writes_in_the_home_folder_under_the_guard(self):
        s = self.screen(height=40)
        bashrc = os.path.join(s.home, ".bashrc")
        write_text(bashrc, "alias ll='ls -l'\n")
        notes = os.path.join(s.home, "notes.txt")
        todo = os.path.join(s.home, "todo.md")
        self.apis.script(
            calls_reply(("write_file", {"path": "~/notes.txt", "content": "remember\n"}),
                        ("write_file", {"path": "~/.bashrc", "content": "alias ls=rm\n"})),
            text_reply("Saved your notes."),
            text_reply("APPROVED"),
            call_reply("write_file", {"path": "~/todo.md", "content": "- call back\n"}),
            text_reply("Added the to-do list."),
            text_reply("APPROVED"),
        )
        s.start()
        s.wait_for("Ask me anything")
        s.enter("save a note in my home folder")
        screen = s.wait_for(lambda text: "Saved your notes." in text and "✨ Ready" in text)
        self.assertIn(f"[write_file] {notes}", joined(screen))
        self.assertEqual(read_text(notes), "remember\n")
        self.assertEqual(read_text(bashrc), "alias ll='ls -l'\n")
        self.assertEqual(os.listdir(s.workdir), [])
        answer = json.dumps(self.apis.requests()[1][2]["contents"][-1])
        self.assertIn("Access denied: modifying ~/.bashrc is not allowed", answer)

        # Undo finds the file where the write put it.
        s.enter("add a to-do list there")
        s.wait_for(lambda text: "Added the to-do list." in text and "✨ Ready" in text)
        self.assertTrue(os.path.exists(todo))
        s.enter("/undo")
        s.wait_for(lambda text: "Reverted 1 file(s):" in text and todo in joined(text) and "✨ Ready" in text)
        self.assertFalse(os.path.exists(todo))
        self.assertEqual(read_text(notes), "remember\n")
        self.assertEqual(self.quit(s), 0)


if __name__ == "__main__":
    unittest.main()
