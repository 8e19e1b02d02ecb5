// Names of code addresses, from the dynamic symbol table (dladdr), demangled here and nowhere
// else: the lines of a thread's stack and google-pprof's symbol lookup.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tallimer/diagnostics.h"

namespace tallimer::diagnostics {
namespace {

// The demangled name of a symbol, or the symbol as it stands when it is not a mangled C++ name.
std::string Demangle(const char* symbol) {
  int status = -1;
  MallocText demangled(abi::__cxa_demangle(symbol, nullptr, nullptr, &status));
  return status == 0 && demangled ? demangled.get() : symbol;
}

}  // namespace

std::string DescribeAddress(const void* addr) {
  Dl_info info{};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", addr);
  if (dladdr(addr, &info) == 0) return buf;
  std::string out;
  if (info.dli_sname != nullptr) {
    out = Demangle(info.dli_sname);
    std::snprintf(buf, sizeof buf, "+0x%" PRIxPTR,
                  reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_saddr));
    out += buf;
  } else {
    out = buf;
  }
  if (info.dli_fname != nullptr && *info.dli_fname != '\0') {
    out += " (";
    out += info.dli_fname;
    out += ")";
  }
  return out;
}

// google-pprof's lookup: GET answers "num_symbols: 1" (lookup is available); POST (or GET with a
// query) carries addresses joined by '+', answered one "0xaddr name" line per address that a
// symbol covers.
void SymbolLookup(const Request& req, Response& res) {
  const std::string& list = req.method == "POST" ? req.body : req.query;
  if (list.empty()) {
    Plain(res, 200, "num_symbols: 1\n");
    return;
  }
  std::string out;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find_first_of("+, \t\r\n", start);
    if (end == std::string::npos) end = list.size();
    const std::string token = list.substr(start, end - start);
    start = end + 1;
    char* stop = nullptr;
    errno = 0;
    unsigned long long pc = std::strtoull(token.c_str(), &stop, 16);
    if (token.empty() || *stop != '\0' || errno != 0) continue;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(pc)), &info) == 0 ||
        info.dli_sname == nullptr) {
      continue;
    }
    char head[32];
    std::snprintf(head, sizeof head, "0x%llx ", pc);
    out += head;
    out += Demangle(info.dli_sname);
    out += '\n';
  }
  Plain(res, 200, out);
}

}  // namespace tallimer::diagnostics
