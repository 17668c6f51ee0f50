/*
 * Owns a uniquely named folder under the system temp directory for one test. It also has helpers
 * to write and read files there and to point HOME and XDG_CONFIG_HOME into it.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tw::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
  // mkdtemp replaces the X's in place and creates the folder; failure throws, so no TempDir exists
  // without one.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
  const auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  // Binary mode writes the bytes unchanged and replaces any existing file.
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void isolate_home(const TempDir& dir) {
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "xdg");
  setenv("HOME", (dir.path() / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir.path() / "xdg").c_str(), 1);
}

}  // namespace tw::test
