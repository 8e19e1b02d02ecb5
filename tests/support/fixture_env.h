// Reading what a test fixture published: each fixture writes KEY=VALUE lines to
// <build>/fixtures/<name>/<name>.env once its server is ready.
#pragma once

#include <map>
#include <string>

namespace testsupport {

// The fixtures' folder under the build tree.
std::string FixtureDir();
// The KEY=VALUE pairs of <FixtureDir()>/<name>/<name>.env; empty when the file is missing.
std::map<std::string, std::string> ReadFixtureEnv(const std::string& name);

}  // namespace testsupport
