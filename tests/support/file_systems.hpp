// Conditions a test cannot make with chmod when it runs as root (as CI
// does): a full disk, and a user without root's rights.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace tw::test {

// Mounts a tmpfs of `bytes` over dir, in a mount namespace of this process's
// own so that nothing is seen outside it. Call before any thread starts. An
// empty text on success, else why it could not (the test then skips).
std::string mount_small_disk(const std::filesystem::path& dir, std::size_t bytes);

// Takes every free byte but about `keep_free` of the file system that holds
// dir with the file dir/filler; removing that file frees the space again.
void fill_disk(const std::filesystem::path& dir, std::size_t keep_free = 0);

// Runs fn in a child process as the unprivileged user and group 65534; fn's
// result, or -1 when the child could not drop root's rights.
int as_unprivileged_user(const std::function<int()>& fn);

// Runs fn in a child process in which the system refuses unnamed files
// (O_TMPFILE) with EOPNOTSUPP, as file systems without them do; fn's result
// (254 when it threw), or -1 when the child could not be set up.
int without_unnamed_files(const std::function<int()>& fn);

// dir/{stem}1 links to target, each further one to the one before: following
// dir/{stem}{k} takes k links. Makes dir when it is missing.
void link_chain(const std::filesystem::path& dir, const std::string& stem, const std::filesystem::path& target, int n);

}  // namespace tw::test
