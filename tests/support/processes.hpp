// Looking at other processes through /proc, for tests of child handling.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tw::test {

// True while the process exists and is not a zombie.
bool process_running(pid_t pid);
// The running (not zombie) processes whose process group is pgid.
std::vector<pid_t> running_in_group(pid_t pgid);
// The running (not zombie) processes whose command line holds marker.
std::vector<pid_t> running_with(const std::string& marker);
// The parent of a process; -1 once it is gone.
pid_t parent_of(pid_t pid);
// Polls until done() holds or the limit passes; the last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tw::test
