// Any settings text parses or fails cleanly; what parses maps onto FreeTDS without a line break
// reaching the freetds.conf section, and a user id and password quoted by the store come back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/ado_text.h"
#include "db/engine.h"
#include "db/freetds_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  db::FreeTDSTarget target;
  if (!db::MapToFreeTDS(text, 0, &target) && !target.confSection.empty()) {
    // Every line of the section is "[name]" or a tab-indented "key = value".
    size_t start = 0;
    while (start < target.confSection.size()) {
      const size_t nl = target.confSection.find('\n', start);
      if (nl == std::string::npos) std::abort();
      const std::string_view line(target.confSection.data() + start, nl - start);
      if (start != 0 &&
          (line.empty() || line[0] != '\t' || line.find(" = ") == std::string::npos)) {
        std::abort();
      }
      start = nl + 1;
    }
  }

  // Split the input in two and use the halves as user and password.
  const std::string_view user = text.substr(0, size / 2), password = text.substr(size / 2);
  const db::ConnSettings s =
      db::SQLServerEngine().Settings("h", user, password, "KYRReporting", db::SecureSettings{}, "");
  std::vector<std::pair<std::string, std::string>> kv;
  if (db::ParseADO(s.mssql, &kv)) std::abort();
  std::map<std::string, std::string> m(kv.begin(), kv.end());
  if (m["user id"] != user || m["password"] != password || m["database"] != "KYRReporting") {
    std::abort();
  }
  return 0;
}
