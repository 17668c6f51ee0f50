#include "tools/todo.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(TaskList, ActionsAndFailures) {
  std::vector<Task> tasks;
  // next is the id the next add will take. A failed add does not use one up, so three successful
  // adds leave it at 4, as the last check expects.
  std::uint32_t next = 1;
  struct Step {
    const char* args;
    const char* result;
  };
  // An id must be a non-negative whole JSON number: a string, -1 and 2.5 are all reported as a
  // missing id. 4294967299 is 2^32 + 3, and the expected result completes task 3, as keeping its
  // low 32 bits would. Done may be repeated, start moves a done task back to in progress, and an
  // empty text is accepted and listed as "#2: ".
  const Step steps[] = {
      {R"({"action": "add", "text": "first"})", R"({"action": "added", "id": 1, "ok": true})"},
      {R"({"action": "remove", "id": 1})", R"({"action": "removed", "id": 1, "ok": true})"},
      {R"({"action": "add", "text": ""})", R"({"action": "added", "id": 2, "ok": true})"},
      {R"({"action": "add"})", R"({"error": "Missing 'text' for add action"})"},
      {R"({"action": "add", "text": "third"})", R"({"action": "added", "id": 3, "ok": true})"},
      {R"({"action": "start", "id": "3"})", R"({"error": "Missing 'id' for start action"})"},
      {R"({"action": "done", "id": -1})", R"({"error": "Missing 'id' for done action"})"},
      {R"({"action": "remove", "id": 2.5})", R"({"error": "Missing 'id' for remove action"})"},
      {R"({"action": "start", "id": 9})", R"({"error": "Task #9 not found"})"},
      {R"({"action": "remove", "id": 1})", R"({"error": "Task #1 not found"})"},
      {R"({"action": "done", "id": 4294967299})", R"({"action": "completed", "id": 3, "ok": true})"},
      {R"({"action": "done", "id": 3})", R"({"action": "completed", "id": 3, "ok": true})"},
      {R"({"action": "start", "id": 3})", R"({"action": "started", "id": 3, "ok": true})"},
      {R"({"action": "ADD", "text": "x"})", R"({"error": "Unknown action 'ADD'. Use: add, start, done, remove, list"})"},
      {R"(["add", "x"])", R"({"error": "Unknown action ''. Use: add, start, done, remove, list"})"},
      {R"({"action": "list"})", R"({"tasks": "\u2b1c #2: \n\ud83d\udfe8 #3: third\n\n1 pending, 1 in progress, 0 done"})"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(apply_todo_update(tasks, next, Json::parse(s.args)), Json::parse(s.result)) << s.args;
  }
  EXPECT_EQ(next, 4u);
}

TEST(TaskList, TextsAndSummaries) {
  EXPECT_EQ(format_task_list({}), "No tasks. The agent will add tasks when working on complex requests.");
  // Each task is a line with a status mark, #id and text, followed by a blank line and the
  // pending, in-progress and done counts.
  EXPECT_EQ(format_task_list({{"a", 1, TaskStatus::Pending}}), "\u2B1C #1: a\n\n1 pending, 0 in progress, 0 done");
  EXPECT_EQ(format_task_list({{"a", 1, TaskStatus::Done}, {"b", 5, TaskStatus::InProgress}}),
            "\u2705 #1: a\n\U0001F7E8 #5: b\n\n0 pending, 1 in progress, 1 done");

  struct Case {
    std::vector<Task> tasks;
    const char* summary;
  };
  // The summary gives done over total, then the first in-progress task's text, else the first
  // pending one's, else a fixed all-done line.
  const Case cases[] = {
      {{{"one", 1, TaskStatus::Done}, {"two", 2, TaskStatus::Pending}, {"three", 3, TaskStatus::InProgress}},
       "[1/3] three"},
      {{{"one", 1, TaskStatus::Done}, {"two", 2, TaskStatus::Pending}, {"three", 3, TaskStatus::Pending}}, "[1/3] two"},
      {{{"one", 1, TaskStatus::Done}, {"two", 2, TaskStatus::Done}, {"three", 3, TaskStatus::Done}},
       "[3/3] All tasks done!"},
  };
  for (const auto& c : cases) EXPECT_EQ(todo_progress_summary(c.tasks), c.summary);
  EXPECT_STREQ(task_status_mark(TaskStatus::Pending), "[ ]");
  EXPECT_STREQ(task_status_mark(TaskStatus::InProgress), "[>]");
  EXPECT_STREQ(task_status_mark(TaskStatus::Done), "[x]");
}

}  // namespace
}  // namespace tw
