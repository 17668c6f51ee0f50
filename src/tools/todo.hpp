// The model's task list: items, their texts and the todo_update actions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tw {

enum class TaskStatus : std::uint8_t { Pending = 0, InProgress = 1, Done = 2 };

struct Task {
  std::string text;
  std::uint32_t id = 0;
  TaskStatus status = TaskStatus::Pending;
};

// "⬜", "🟨", "✅": how people see a status.
const char* task_status_icon(TaskStatus status);
// "[ ]", "[>]", "[x]": how the model sees it.
const char* task_status_mark(TaskStatus status);

// The list as text (icon lines and the count line), or the no-tasks text.
std::string format_task_list(const std::vector<Task>& tasks);
// "[{done}/{n}] {text}" of the running or next task; for a non-empty list.
std::string todo_progress_summary(const std::vector<Task>& tasks);
// Carries out one todo_update call. next_task_id moves only on a successful add.
Json apply_todo_update(std::vector<Task>& tasks, std::uint32_t& next_task_id, const Json& args);

}  // namespace tw
