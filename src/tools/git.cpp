/*
 * Wraps git and the shell as JSON tools. Each handler reads its arguments with kind-checked
 * readers, builds an argv and passes it to run_process, either through git_options and run_git or
 * through its own RunOptions. Both captured streams are decoded lossily, trimmed and cut to
 * MAX_OUTPUT_BYTES, and their full decoded lengths decide the "truncated" flag. Failures are
 * returned as objects with an "error" text. Push and pull wrap the caller's cancel test in a
 * ProcessWatch, so a remote that is still waiting can be abandoned.
 */
#include "tools/git.hpp"

#include <optional>

#include "common/text.hpp"
#include "config.hpp"

namespace tw {

namespace {

// Argument readers: a value counts only when it has the right JSON kind.
const Json* arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> text_arg(const Json& args, const char* key) {
  const Json* v = arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool flag_arg(const Json& args, const char* key) {
  const Json* v = arg(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A negative integer, a float or a value of any other kind gives none, so the caller falls back to
// its default. For example, count -3 makes git_log use DEFAULT_GIT_LOG_COUNT.
std::optional<std::uint64_t> count_arg(const Json& args, const char* key) {
  const Json* v = arg(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

Json error(std::string text) {
  Json out = Json::object();
  out["error"] = std::move(text);
  return out;
}

Json missing(const char* key) { return error(std::string("Missing '") + key + "' argument"); }

// A value that git would read as an option must not reach it as a name.
std::optional<Json> refuse_option(const char* key, std::string_view value) {
  // Only a leading "-" counts: "a-b" passes, while "-f" is refused with the value quoted in the
  // message.
  if (!starts_with(value, "-")) return std::nullopt;
  return error(std::string("Invalid '") + key + "' argument: '" + std::string(value) +
               "' must not start with '-'");
}

// Decoded text and its full decoded length (the kept part decoded, plus the
// bytes beyond what was kept).
struct Decoded {
  std::string text;
  std::uint64_t total;
};

Decoded decode(const std::string& kept, std::uint64_t total) {
  Decoded d{decode_utf8_lossy(kept), 0};
  // The bytes that were never kept are added to the decoded length of the kept part. If 100 kept
  // bytes decode to 102 and the stream had 150, total is 102 + 50 = 152.
  d.total = d.text.size() + (total - kept.size());
  return d;
}

// Trimming comes first, so the byte limit applies to the trimmed text.
std::string shown(const std::string& text) { return truncate_output(trim(text)); }

}  // namespace

std::string truncate_output(std::string_view text) {
  if (text.size() <= MAX_OUTPUT_BYTES) return std::string(text);
  std::string out(cut_at_boundary(text, MAX_OUTPUT_BYTES));
  // The marker is added after the cut, so the result can be up to 14 bytes longer than
  // MAX_OUTPUT_BYTES.
  out += "...(truncated)";
  return out;
}

RunOptions git_options(const std::vector<std::string>& args) {
  RunOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"GIT_TERMINAL_PROMPT", "0"}};
  return o;
}

Json run_git(const std::vector<std::string>& args, const ProcessWatch* watch) {
  RunOptions o = git_options(args);
  o.in = Stdio::Inherit;
  // The limit is read on every call, so a change to COMMAND_TIMEOUT_SECS affects later runs but
  // not one already started.
  o.timeout_secs = COMMAND_TIMEOUT_SECS.load();
  o.watch = watch;
  auto r = run_process(o);
  if (!r) {
    if (r.error().kind == ProcessError::Kind::Start) return error("Failed to run git: " + r.error().message);
    return error(r.error().message);
  }
  const Decoded out = decode(r->out, r->out_total);
  const Decoded err = decode(r->err, r->err_total);
  // Either stream going over the limit sets "truncated". "total_bytes" reports only stdout's full
  // length, and only on success.
  const bool cut = out.total > MAX_OUTPUT_BYTES || err.total > MAX_OUTPUT_BYTES;
  Json result = Json::object();
  result["output"] = shown(out.text);
  // On success the error stream is dropped. On failure both the output and the error text are
  // shown.
  if (r->success()) {
    result["success"] = true;
    if (cut) result["total_bytes"] = out.total;
  } else {
    result["error"] = shown(err.text);
    result["success"] = false;
  }
  if (cut) result["truncated"] = true;
  return result;
}

Json tool_git_status(const Json&) { return run_git({"status", "--short"}); }

Json tool_git_diff(const Json& args) {
  if (flag_arg(args, "staged")) return run_git({"diff", "--cached"});
  return run_git({"diff"});
}

Json tool_git_log(const Json& args) {
  const std::uint64_t count = count_arg(args, "count").value_or(DEFAULT_GIT_LOG_COUNT);
  // The count becomes git's "-N" limit: 5 gives "-5".
  return run_git({"log", "--oneline", "-" + std::to_string(count)});
}

Json tool_git_commit(const Json& args) {
  const auto message = text_arg(args, "message");
  if (!message) return missing("message");
  // Staging is best effort: the commit runs whatever it gave.
  if (flag_arg(args, "add_all")) (void)run_git({"add", "-A"});
  return run_git({"commit", "-m", *message});
}

Json tool_git_add(const Json& args) {
  const auto files = text_arg(args, "files");
  if (!files) return missing("files");
  std::vector<std::string> git_args = {"add"};
  // The words are split at whitespace, so a name containing spaces becomes several words. Any word
  // starting with "-" refuses the whole call before git runs, so nothing is staged.
  for (const auto word : split_whitespace(*files)) {
    if (auto refused = refuse_option("files", word)) return *refused;
    git_args.emplace_back(word);
  }
  return run_git(git_args);
}

Json tool_git_branch(const Json& args) {
  // With a name, it creates that branch and switches to it. Without one, it lists local and remote
  // branches.
  if (const auto name = text_arg(args, "name")) return run_git({"checkout", "-b", *name});
  return run_git({"branch", "-a"});
}

Json tool_git_checkout(const Json& args) {
  const auto branch = text_arg(args, "branch");
  if (!branch) return missing("branch");
  if (auto refused = refuse_option("branch", *branch)) return *refused;
  // "--" makes the value a revision only: a file name fails instead of
  // discarding that file's uncommitted changes.
  return run_git({"checkout", *branch, "--"});
}

namespace {
// A slow or silent remote holds the caller until the time limit; the
// caller's cancel ends the wait (and the command) at once.
Json run_git_with_remote(const std::vector<std::string>& args, const std::function<bool()>& cancelled) {
  // With no callback there is no watch, so only the time limit can end the command.
  if (!cancelled) return run_git(args);
  const ProcessWatch watch{-1, cancelled};
  return run_git(args, &watch);
}
}  // namespace

Json tool_git_push(const Json& args, const std::function<bool()>& cancelled) {
  // The default remote goes through the same option test as a given one.
  const std::string remote = text_arg(args, "remote").value_or(std::string(DEFAULT_GIT_REMOTE));
  if (auto refused = refuse_option("remote", remote)) return *refused;
  std::vector<std::string> git_args = {"push", remote};
  if (const auto branch = text_arg(args, "branch")) {
    if (auto refused = refuse_option("branch", *branch)) return *refused;
    git_args.push_back(*branch);
  }
  return run_git_with_remote(git_args, cancelled);
}

Json tool_git_pull(const Json& args, const std::function<bool()>& cancelled) {
  const std::string remote = text_arg(args, "remote").value_or(std::string(DEFAULT_GIT_REMOTE));
  if (auto refused = refuse_option("remote", remote)) return *refused;
  return run_git_with_remote({"pull", remote}, cancelled);
}

Json tool_run_command(const Json& args, Stdio input, const ProcessWatch* watch) {
  const auto command = text_arg(args, "command");
  if (!command) return missing("command");
  for (const auto fragment : ALWAYS_BLOCKED_COMMANDS)
    if (command->find(fragment) != std::string::npos)
      return error("Blocked dangerous command: " + std::string(fragment));

  // The text reaches sh -c unchanged, so pipes and redirections work. The fragment test above is a
  // plain substring match on that raw text, so "echo x > /dev/null" is refused by "> /dev/".
  RunOptions o;
  o.argv = {"sh", "-c", *command};
  o.in = input;
  o.watch = watch;
  // A negative or non-integer timeout falls back to COMMAND_TIMEOUT_SECS; 0 is passed on as given.
  o.timeout_secs = count_arg(args, "timeout");
  if (!o.timeout_secs) o.timeout_secs = COMMAND_TIMEOUT_SECS.load();
  auto r = run_process(o);
  if (!r) {
    if (r.error().kind == ProcessError::Kind::Start) return error("Failed to run command: " + r.error().message);
    return error(r.error().message);
  }
  const Decoded out = decode(r->out, r->out_total);
  const Decoded err = decode(r->err, r->err_total);
  Json result = Json::object();
  result["success"] = r->success();
  // The exit code is null whenever exited() is false.
  result["exit_code"] = r->exited() ? Json(r->exit_code()) : Json(nullptr);
  result["stdout"] = shown(out.text);
  result["stderr"] = shown(err.text);
  // Unlike run_git, truncation is reported whether or not the command succeeded.
  if (out.total > MAX_OUTPUT_BYTES || err.total > MAX_OUTPUT_BYTES) {
    result["truncated"] = true;
    result["total_stdout_bytes"] = out.total;
  }
  return result;
}

std::expected<ProcessOutput, ProcessError> run_git_untimed(const std::vector<std::string>& args) {
  RunOptions o = git_options(args);
  o.in = Stdio::Null;
  return run_process(o);
}

}  // namespace tw
