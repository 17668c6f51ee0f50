// A temporary folder removed with everything in it when the object dies.
#pragma once
#include <filesystem>
#include <string>

namespace tw::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

// Points HOME and XDG_CONFIG_HOME into dir (call before any thread starts).
void isolate_home(const TempDir& dir);

}  // namespace tw::test
