#include "config.hpp"

#include <optional>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "system_prompt.hpp"

namespace tw {

constinit std::atomic<std::uint64_t> COMMAND_TIMEOUT_SECS{60};

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir) return out->pw_dir;
  return {};
}

std::string join_path(const std::string& base, const std::string& name) {
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

std::string config_dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return join_path(x, "tarnwick");
  const std::string home = home_dir();
  if (!home.empty()) return join_path(join_path(home, ".config"), "tarnwick");
  return "./tarnwick";
}

namespace {

// mkdir -p with 0777 (before the umask); an existing folder is fine.
int make_dirs(const std::string& path) {
  if (path.empty()) return ENOENT;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const auto slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (const int e = make_dirs(parent.substr(0, slash)); e != 0) return e;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// Shortest text that reads back as the same 32-bit float, always with a
// fraction or exponent ("1.0", "0.7"); null when not finite.
std::string float_text(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, r.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

Result<void> write_error(int err) { return fail("Write error: " + os_error_text(err)); }

// Writes text to a temporary file beside path and renames it over path, so
// readers see the old or the new file, never a torn one.
Result<void> replace_file(const std::string& path, const std::string& text) {
  std::string target = path;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Keep a link in place (dotfile setups): replace what it points to.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const bool existed = ::stat(target.c_str(), &st) == 0;
  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return write_error(errno);
  }
  if (fd < 0) return write_error(EEXIST);

  int err = 0;
  if (existed && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
  if (err == 0) err = write_all(fd, text);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return write_error(err);
  }
  return {};
}

Config read_config(const json::Node& n) {
  json::Record r(n, "struct Config",
                 {"max_tokens_per_response", "max_conversation_tokens", "temperature", "auto_compact_threshold",
                  "system_prompt", "safety_enabled", "command_timeout"});
  Config c;
  c.max_tokens_per_response = r.req("max_tokens_per_response", json::read_u32);
  c.max_conversation_tokens = r.req("max_conversation_tokens", json::read_u32);
  c.temperature = r.req("temperature", json::read_f32);
  c.auto_compact_threshold = r.req("auto_compact_threshold", json::read_u32);
  c.system_prompt = r.req("system_prompt", json::read_string);
  c.safety_enabled = r.req("safety_enabled", json::read_bool);
  c.command_timeout = r.or_default("command_timeout", json::read_u64, std::uint64_t{60});
  return c;
}

}  // namespace

std::string config_file_path() { return join_path(config_dir(), "config.json"); }

Config default_config() {
  Config c;
  c.system_prompt = build_system_prompt();
  return c;
}

namespace {
std::optional<Config> load_stored_config() {
  const std::string path = config_file_path();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  auto config = json::read(*text, read_config);
  if (!config) return std::nullopt;
  return std::move(*config);
}
}  // namespace

Config load_config() {
  if (auto stored = load_stored_config()) return std::move(*stored);
  return default_config();
}

std::uint32_t load_context_limit() {
  if (auto stored = load_stored_config()) return stored->auto_compact_threshold;
  return Config{}.auto_compact_threshold;
}

std::string config_to_text(const Config& c) {
  std::string out = "{\n";
  out += "  \"max_tokens_per_response\": " + std::to_string(c.max_tokens_per_response) + ",\n";
  out += "  \"max_conversation_tokens\": " + std::to_string(c.max_conversation_tokens) + ",\n";
  out += "  \"temperature\": " + float_text(c.temperature) + ",\n";
  out += "  \"auto_compact_threshold\": " + std::to_string(c.auto_compact_threshold) + ",\n";
  out += "  \"system_prompt\": " + dump_json(Json(c.system_prompt)) + ",\n";
  out += std::string("  \"safety_enabled\": ") + (c.safety_enabled ? "true" : "false") + ",\n";
  out += "  \"command_timeout\": " + std::to_string(c.command_timeout) + "\n";
  out += "}";
  return out;
}

Result<void> save_config(const Config& config) {
  if (const int e = make_dirs(config_dir()); e != 0) return fail("Failed to create config dir: " + os_error_text(e));
  return replace_file(config_file_path(), config_to_text(config));
}

}  // namespace tw
