// Test helpers for crypt: an in-memory parameter source, a captured log, key material made on
// the spot, and a scratch directory. Linked only into tests.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypt/secret.h"
#include "crypt/source.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kcrypt::testing {

// Parameters in memory, names matched in any letter case. A missing parameter reads as empty.
class MemorySource final : public Source {
 public:
  std::map<std::string, std::string> params;       // canonical (lower-case) name -> value
  std::map<std::string, ktserr::Err> readErrors;   // canonical name -> error of a read
  std::map<std::string, ktserr::Err> writeErrors;  // canonical name -> error of a write
  std::map<std::string, std::string> serverKeys;   // UUID -> node data
  ktserr::Err serverKeyError;                      // error of every server-key read
  std::string keyDir;                              // the default private-key directory
  std::vector<std::string> reads;                  // canonical names, in order
  std::vector<std::pair<std::string, std::string>> writes;
  int serverKeyReads = 0;

  ktserr::Err GetConfigParam(std::string_view name, std::string* value) override;
  ktserr::Err SetConfigParam(std::string_view name, std::string_view value) override;
  ktserr::Err GetServerKeyConfig(std::string_view uuid, bool* exists, std::string* data) override;
  std::string DefaultKeyDir() override { return keyDir; }
};

// Installs itself as crypt's source and forgets held keys; undoes both when destroyed.
class ScopedSource {
 public:
  explicit ScopedSource(Source* s);
  ~ScopedSource();
};

// Sends the logger's lines to a temporary file at level debug.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Everything written so far.
  std::string Text();
  // The lines written so far.
  std::vector<std::string> Lines();

 private:
  std::FILE* out_;
};

// An RSA key pair and a data key wrapped under it. Made once per process (RSA generation is slow).
struct KeyMaterial {
  std::string privatePEM;  // PKCS #1
  std::string publicPEM;
  std::string dataKey;  // 32 bytes
  std::string wrapped;  // dataKey wrapped under publicPEM
};
const KeyMaterial& Keys();
// A second, unrelated pair.
const KeyMaterial& OtherKeys();

// The tests' scratch directories and environment guards (tests/support).
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Makes crypt hold Keys().dataKey: puts the private key into keyDir, points src at it, sets
// "kyrkey" and runs InitKYRKeys.
ktserr::Err HoldDataKey(MemorySource* src, const TempDir& keyDir);

// Changes the working directory, and back when destroyed.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();

 private:
  std::string old_;
};

}  // namespace kcrypt::testing
