#include "tools/todo.hpp"

#include <algorithm>
#include <optional>

#include "tools/registry.hpp"

namespace tw {

namespace {

// Any non-negative integer that fits 64 bits, compared by its low 32 bits.
std::optional<std::uint32_t> task_id(const Json& args) {
  // Truncation means id 4294967297 (2^32 + 1) is looked up as task 1.
  if (auto id = arg_uint(args, "id")) return static_cast<std::uint32_t>(*id);
  return std::nullopt;
}

Json ok(const char* action, std::uint32_t id) {
  Json out = Json::object();
  out["action"] = action;
  out["id"] = id;
  out["ok"] = true;
  return out;
}

Json not_found(std::uint32_t id) { return tool_error("Task #" + std::to_string(id) + " not found"); }

}  // namespace

// Pending, and any value outside the listed cases, falls through to the white square.
const char* task_status_icon(TaskStatus status) {
  switch (status) {
    case TaskStatus::InProgress: return "\U0001F7E8";
    case TaskStatus::Done: return "\u2705";
    case TaskStatus::Pending: break;
  }
  return "\u2B1C";
}

const char* task_status_mark(TaskStatus status) {
  switch (status) {
    case TaskStatus::InProgress: return "[>]";
    case TaskStatus::Done: return "[x]";
    case TaskStatus::Pending: break;
  }
  return "[ ]";
}

std::string format_task_list(const std::vector<Task>& tasks) {
  if (tasks.empty()) return "No tasks. The agent will add tasks when working on complex requests.";
  std::string out;
  // Counts are indexed by the status's integer value, and slots 0, 1 and 2 are printed as pending,
  // in progress and done.
  std::size_t counts[3] = {0, 0, 0};
  for (const Task& t : tasks) {
    out.append(task_status_icon(t.status)).append(" #").append(std::to_string(t.id)).append(": ");
    out.append(t.text).append("\n");
    ++counts[static_cast<int>(t.status)];
  }
  // For example, one pending task and two done tasks end the list with "1 pending, 0 in progress,
  // 2 done".
  out.append("\n" + std::to_string(counts[0]) + " pending, " + std::to_string(counts[1]) + " in progress, " +
             std::to_string(counts[2]) + " done");
  return out;
}

// The note shows the first in-progress task, otherwise the first pending one. With three tasks,
// one done and "build" in progress, it gives "[1/3] build". An empty list gives "[0/0] All tasks
// done!".
std::string todo_progress_summary(const std::vector<Task>& tasks) {
  const auto n = tasks.size();
  const auto done = std::count_if(tasks.begin(), tasks.end(), [](const Task& t) { return t.status == TaskStatus::Done; });
  const std::string head = "[" + std::to_string(done) + "/" + std::to_string(n) + "] ";
  for (TaskStatus wanted : {TaskStatus::InProgress, TaskStatus::Pending}) {
    for (const Task& t : tasks) {
      if (t.status == wanted) return head + t.text;
    }
  }
  return "[" + std::to_string(n) + "/" + std::to_string(n) + "] All tasks done!";
}

Json apply_todo_update(std::vector<Task>& tasks, std::uint32_t& next_task_id, const Json& args) {
  const std::string* action_arg = arg_text(args, "action");
  // A missing or non-string action becomes empty, matches no branch and reaches the unknown-action
  // error.
  const std::string action = action_arg ? *action_arg : std::string();

  if (action == "add") {
    const std::string* text = arg_text(args, "text");
    if (!text) return tool_error("Missing 'text' for add action");
    const std::uint32_t id = next_task_id++;
    tasks.push_back(Task{*text, id, TaskStatus::Pending});
    return ok("added", id);
  }
  if (action == "list") {
    Json out = Json::object();
    out["tasks"] = format_task_list(tasks);
    return out;
  }
  if (action == "start" || action == "done" || action == "remove") {
    const auto id = task_id(args);
    if (!id) return tool_error("Missing 'id' for " + action + " action");
    auto same = [&](const Task& t) { return t.id == *id; };
    if (action == "remove") {
      const auto before = tasks.size();
      // Every task with the id is removed. Whether one was found is judged by the change in size.
      std::erase_if(tasks, same);
      if (tasks.size() == before) return not_found(*id);
      return ok("removed", *id);
    }
    // Only the first task with the id changes. Start also reopens a done task, and done accepts
    // any status.
    auto it = std::find_if(tasks.begin(), tasks.end(), same);
    if (it == tasks.end()) return not_found(*id);
    const bool start = action == "start";
    it->status = start ? TaskStatus::InProgress : TaskStatus::Done;
    return ok(start ? "started" : "completed", *id);
  }
  return tool_error("Unknown action '" + action + "'. Use: add, start, done, remove, list");
}

}  // namespace tw
