// The tests' scratch directories.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// A fresh private directory under $TMPDIR (or /tmp) named after prefix, removed with its
// contents when destroyed. Throws std::runtime_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tallimer-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes path()/name (making its parent directories) with the bytes; returns its full path.
  std::string Write(const std::string& name, std::string_view bytes) const;

 private:
  std::string path_;
};

}  // namespace testsupport
