// The diagnostic server's parts, as its route table (diagnostics.cc) wires them: symbol lookup
// (diagnostics_symbols.cc), thread stacks (diagnostics_threads.cc) and profiles
// (diagnostics_profiles.cc). Internal to the entry; the listener sees only
// InstallDiagnosticRoutes.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tallimer/http_server.h"

namespace tallimer::diagnostics {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;
// Memory a C library hands over with malloc.
struct MallocFree {
  void operator()(char* p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Sets res to status with text as a UTF-8 plain-text body.
void Plain(Response& res, int status, const std::string& text);

// "name+0xoff (module)" for a code address, or "0xaddr (module)" when no symbol covers it; the
// name demangled. Names come from the dynamic symbol table, so the binary's own functions need
// -rdynamic.
std::string DescribeAddress(const void* addr);

// GET and POST /debug/pprof/symbol: google-pprof's address-to-name lookup.
void SymbolLookup(const Request& req, Response& res);
// GET /debug/pprof/threads: every thread by name, with the stack of each that takes a signal.
void DumpThreads(const Request& req, Response& res);
// GET /debug/pprof/profile and /debug/pprof/heap; 501 in builds without gperftools.
void CpuProfile(const Request& req, Response& res);
void HeapProfile(const Request& req, Response& res);

}  // namespace tallimer::diagnostics
