/*
 * Assembles the system prompt from fixed text with the working folder, the git line and the
 * command time-out spliced between its pieces, then appends any instruction files under a "Project
 * Instructions" heading. Git and getcwd results fall back to an empty line or "." rather than
 * failing the build. Instruction files are read through read_instructions in the order user
 * AGENTS.md, project AGENTS.md, project CLAUDE.md, and each one that yields text is cut by
 * truncate_instructions.
 */
#include "system_prompt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "config.hpp"
#include "tools/git.hpp"

namespace tw {

namespace {

// Bytes kept from each instruction file.
constexpr std::size_t kInstructionLimit = 8000;
// Status lines listed before the rest are only counted.
constexpr std::size_t kStatusLines = 10;

// The fixed text, in the pieces around the working folder, git line and
// command time-out.
constexpr std::string_view kHead = R"(You are Tarnwick, a friendly coding assistant. Be concise, use emojis, celebrate wins.

Working directory: )";
constexpr std::string_view kRulesStart = R"(
## Rules
- ALWAYS use tools — don't just describe what to do. Read files before editing.
- Use edit_file for changes (not write_file). Use grep_search/find_files to explore.
- run_command has a )";
constexpr std::string_view kTail =
    R"(s timeout. Use MCP tools (e.g. context7) for library docs.
- CRITICAL: Before ANY file creation or modification, ALWAYS plan first:
  1. Call todo_update(action:"add") for each step of work
  2. Call todo_update(action:"start", id:N) when starting a step
  3. Call todo_update(action:"done", id:N) when a step is complete
  The user sees the todo list in their status bar. Never skip this.
- Ask before ambiguous or destructive actions.
- After completing all changes, give a brief summary of what was done.

## Slash Commands (you can execute these)
If you need to manage context or control features, emit a command line using the format `CMD:/command`.
Available commands you may use:
- `CMD:/compact` — compact the conversation to free token budget when context is getting large
- `CMD:/loop <prompt>` — start a recurring loop (e.g. CMD:/loop 5m check build status)
- `CMD:/loop off` — cancel an active loop
Only emit CMD: lines when genuinely needed. They are invisible to the user.)";

// Raw bytes, not yet decoded. The buffer starts at 4096 and doubles on ERANGE; any other error, or
// a failure once it has grown past 1 MiB (at 2 MiB), gives none.
std::optional<std::string> current_dir_bytes() {
  std::vector<char> buf(4096);
  while (true) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// Runs git without a time limit and with empty input; its stdout when it
// started and exited with status 0.
std::optional<std::string> git_stdout(const std::vector<std::string>& args) {
  // A git that could not start and one that exited non-zero both give none.
  auto r = run_git_untimed(args);
  if (!r || !r->success()) return std::nullopt;
  return decode_utf8_lossy(r->out);
}

}  // namespace

Result<std::optional<std::string>> read_instructions(const std::string& path) {
  auto text = read_own_file(path);
  if (!text) return fail(text.error());
  // A file that exists but holds only white space becomes an error; a missing file passes through
  // as an empty optional.
  if (*text && trim(**text).empty()) return fail(std::string(BLANK_INSTRUCTIONS));
  return text;
}

std::string truncate_instructions(std::string_view text) {
  // E.g. a 9000-byte file keeps at most its first 8000 bytes, ending on a character boundary, then
  // "...\n(truncated, 9000 bytes total)".
  if (text.size() <= kInstructionLimit) return std::string(text);
  std::string out(cut_at_boundary(text, kInstructionLimit));
  out += "...\n(truncated, " + std::to_string(text.size()) + " bytes total)";
  return out;
}

std::string git_line() {
  auto branch = git_stdout({"branch", "--show-current"});
  // Outside a repository, or when git fails, the prompt gets no git line at all.
  if (!branch) return "";
  const std::string name(trim(*branch));
  auto status = git_stdout({"status", "--porcelain", "--short"});
  if (!status) return "Git: " + name + "\n";
  // E.g. 13 status lines list the first 10 joined by ", " and then " (+3 more)"; no lines reads
  // "clean".
  const auto lines = split_lines(*status);
  std::string summary;
  if (lines.empty()) {
    summary = "clean";
  } else {
    for (std::size_t i = 0; i < lines.size() && i < kStatusLines; ++i) {
      if (i) summary += ", ";
      summary += lines[i];
    }
    if (lines.size() > kStatusLines) summary += " (+" + std::to_string(lines.size() - kStatusLines) + " more)";
  }
  return "Git: " + name + " | " + summary + "\n";
}

std::optional<std::string> project_root() {
  // An empty or all-white-space top folder falls back to the working folder.
  if (auto top = git_stdout({"rev-parse", "--show-toplevel"}); top && !trim(*top).empty())
    return std::string(trim(*top));
  return current_dir_bytes();
}

std::string build_system_prompt() {
  const auto cwd = current_dir_bytes();
  // "." stands in when the working folder cannot be read.
  const std::string working_directory = cwd ? decode_utf8_lossy(*cwd) : ".";
  const std::string git = git_line();

  std::vector<std::string> sections;
  const std::string user_file = join_path(config_dir(), "AGENTS.md");
  // Errors and missing files alike add no section.
  if (auto text = read_instructions(user_file); text && *text)
    sections.push_back("### User Instructions (" + decode_utf8_lossy(user_file) + ")\n" + truncate_instructions(**text));

  if (const auto root = project_root()) {
    for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
      const std::string path = join_path(*root, name);
      if (auto text = read_instructions(path); text && *text)
        sections.push_back(std::string("### ") + name + " (" + decode_utf8_lossy(path) + ")\n" +
                           truncate_instructions(**text));
    }
  }

  std::string prompt;
  prompt += kHead;
  prompt += working_directory;
  prompt += "\n";
  prompt += git;
  prompt += kRulesStart;
  // Read from the atomic at each build, so a changed time-out shows in the next prompt.
  prompt += std::to_string(COMMAND_TIMEOUT_SECS.load());
  prompt += kTail;
  // The heading appears only with at least one section; sections are separated by a blank line.
  if (!sections.empty()) {
    prompt += "\n\n## Project Instructions\n";
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (i) prompt += "\n\n";
      prompt += sections[i];
    }
  }
  return prompt;
}

}  // namespace tw
