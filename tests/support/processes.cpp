#include "support/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

namespace tw::test {

namespace {

// The start of /proc/<pid>/<name>; empty once the process is gone (read by
// hand: a stream would throw when the process ends during the read).
std::string read_proc(pid_t pid, const char* name) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The state letter and process group of /proc/<pid>/stat; false once gone.
bool read_stat(pid_t pid, char& state, pid_t& pgrp) {
  const std::string all = read_proc(pid, "stat");
  const auto close = all.rfind(')');  // the command name may hold anything
  if (close == std::string::npos || close + 2 >= all.size()) return false;
  state = all[close + 2];
  // After the state: ppid, then pgrp.
  const char* p = all.c_str() + close + 3;
  char* end = nullptr;
  std::strtol(p, &end, 10);
  pgrp = static_cast<pid_t>(std::strtol(end, nullptr, 10));
  return true;
}

// The running processes for which keep(pid, pgrp) holds.
template <class Keep>
std::vector<pid_t> running_where(Keep keep) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char state = 0;
    pid_t pgrp = 0;
    if (read_stat(static_cast<pid_t>(pid), state, pgrp) && state != 'Z' && state != 'X' &&
        keep(static_cast<pid_t>(pid), pgrp))
      found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool process_running(pid_t pid) {
  char state = 0;
  pid_t pgrp = 0;
  return read_stat(pid, state, pgrp) && state != 'Z' && state != 'X';
}

std::vector<pid_t> running_in_group(pid_t pgid) {
  return running_where([&](pid_t, pid_t pgrp) { return pgrp == pgid; });
}

std::vector<pid_t> running_with(const std::string& marker) {
  return running_where([&](pid_t pid, pid_t) {
    std::string cmdline = read_proc(pid, "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    return cmdline.find(marker) != std::string::npos;
  });
}

pid_t parent_of(pid_t pid) {
  const std::string all = read_proc(pid, "stat");
  const auto close = all.rfind(')');
  if (close == std::string::npos || close + 4 >= all.size()) return -1;
  return static_cast<pid_t>(std::strtol(all.c_str() + close + 4, nullptr, 10));
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tw::test
