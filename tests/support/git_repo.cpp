/*
 * Prepares an isolated git working folder for tests and runs shell commands in it, failing the
 * test through gtest when a step does not succeed.
 */
#include "support/git_repo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/process.hpp"

namespace tw::test {

std::filesystem::path enter_git_repo(const TempDir& dir, bool init) {
  isolate_home(dir);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // Stops git's upward repository search at dir, so with init false no repository above it is
  // found.
  setenv("GIT_CEILING_DIRECTORIES", dir.str().c_str(), 1);
  setenv("GIT_AUTHOR_NAME", "Test", 1);
  setenv("GIT_AUTHOR_EMAIL", "test@example.invalid", 1);
  setenv("GIT_COMMITTER_NAME", "Test", 1);
  setenv("GIT_COMMITTER_EMAIL", "test@example.invalid", 1);
  unsetenv("GIT_DIR");
  unsetenv("GIT_WORK_TREE");
  const auto repo = dir.path() / "repo";
  std::filesystem::create_directories(repo);
  // A failed chdir is reported but not fatal; later commands then run in the old working folder.
  if (::chdir(repo.c_str()) != 0) ADD_FAILURE() << "chdir " << repo;
  if (init) sh_ok("git init -q -b main");
  return repo;
}

std::string sh_ok(const std::string& script) {
  RunOptions o;
  o.argv = {"sh", "-c", script};
  auto r = run_process(o);
  if (!r) {
    ADD_FAILURE() << script << ": " << r.error().message;
    return {};
  }
  // A nonzero exit fails the test but still returns stdout; a failed launch returns empty.
  if (!r->success()) ADD_FAILURE() << script << ": " << r->err;
  return r->out;
}

}  // namespace tw::test
