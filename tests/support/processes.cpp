#include "support/processes.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace tw::test {

namespace {

// The state letter and process group of /proc/<pid>/stat; false once gone.
bool read_stat(pid_t pid, char& state, pid_t& pgrp) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(f)), {});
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
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(f)), {});
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    return cmdline.find(marker) != std::string::npos;
  });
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
