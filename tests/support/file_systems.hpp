// Conditions a test cannot make with chmod when it runs as root (as CI
// does): a full disk, a user without root's rights, a user namespace that
// does not map every user; and a file's access list and attributes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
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

// Runs fn in a child process inside a user namespace of its own that maps
// only root (uid and gid 0) to root, as a container that does not map every
// user does; fn's result, or -1 when the child could not be set up.
int in_user_namespace(const std::function<int()>& fn);

// One entry of an access list: its tag (ACL_USER_OBJ 0x01, ACL_USER 0x02,
// ACL_GROUP_OBJ 0x04, ACL_GROUP 0x08, ACL_MASK 0x10, ACL_OTHER 0x20), its
// rwx bits and, for ACL_USER and ACL_GROUP, whose.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id = UINT32_MAX;
};
// The value of system.posix_acl_access (or _default) for these entries,
// which must be in the system's order (by tag, then id).
std::string access_list(std::initializer_list<AclEntry> entries);
// Mode 600 with read for one named user: the group class's bits are the
// mask's, r--, so the file shows as 640.
std::string owner_and_one_reader(std::uint32_t uid);

// Every extended attribute of the file at p (a link itself not followed),
// name to value; empty where the file system keeps none.
std::map<std::string, std::string> attributes_of(const std::filesystem::path& p);
// Sets one on the file at p; false with errno when the system refuses.
bool set_attribute(const std::filesystem::path& p, const std::string& name, const std::string& value);
// Empty where files in dir take an access list and user.* attributes, else
// why not (the test then skips).
std::string attributes_unsupported(const std::filesystem::path& dir);

// Runs fn in a child process in which the system refuses unnamed files
// (O_TMPFILE) with EOPNOTSUPP, as file systems without them do; fn's result
// (254 when it threw), or -1 when the child could not be set up.
int without_unnamed_files(const std::function<int()>& fn);

// Runs fn in a child process in which the first call of the system call
// numbered `call` (SYS_llistxattr, SYS_openat) waits until `meanwhile` has
// run in another thread: what another process does at that moment. fn's
// result (254 when it or `meanwhile` threw), or -1 when the child could not
// be set up.
int before_first_call(long call, const std::function<void()>& meanwhile, const std::function<int()>& fn);

// dir/{stem}1 links to target, each further one to the one before: following
// dir/{stem}{k} takes k links. Makes dir when it is missing.
void link_chain(const std::filesystem::path& dir, const std::string& stem, const std::filesystem::path& target, int n);

}  // namespace tw::test
