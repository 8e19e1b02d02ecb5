/*
 * Parses a fixture's KEY=VALUE file into a map; a file that cannot be opened gives an empty map.
 */
#include "support/fixture_env.h"

#include <fstream>

namespace testsupport {

std::string FixtureDir() { return TALLIMER_FIXTURE_DIR; }

std::map<std::string, std::string> ReadFixtureEnv(const std::string& name) {
  std::map<std::string, std::string> out;
  std::ifstream in(FixtureDir() + "/" + name + "/" + name + ".env");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so values keep any later '='; a repeated key keeps its last value.
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace testsupport
