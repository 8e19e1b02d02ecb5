// Environment variables set for the length of a scope.
#pragma once

#include <string>

namespace testsupport {

// Sets name to value (null: unsets it) and restores the old state when destroyed, also when the
// test fails on the way. Not thread-safe: the environment is the process's.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace testsupport
