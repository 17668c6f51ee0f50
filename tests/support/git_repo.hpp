// Real git in a throw-away repository, isolated from the user's settings.
#pragma once
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace tw::test {

// Points HOME/XDG_CONFIG_HOME into dir, ignores the system git config, sets a
// commit identity, stops git's repository search at dir, and makes
// dir/"repo" the working folder (a fresh repository on branch main when
// init is true). Call before any thread starts.
std::filesystem::path enter_git_repo(const TempDir& dir, bool init = true);

// Runs a shell script in the working folder; fails the test unless it exits
// with status 0. Returns its stdout.
std::string sh_ok(const std::string& script);

}  // namespace tw::test
