// Files and directories written so that a crash leaves either the old state or the new one.
//
// Every call blocks on the file system (fsync included) and returns an error naming the path and
// the system's reason ("creating directory /x: Permission denied"). Thread-safe: no state.
#pragma once

#include <string>
#include <string_view>

#include "ktserr/ktserr.h"

namespace ksys {

// Writes all of bytes to fd, again after EINTR and short writes; name is the file's name for
// the error.
ktserr::Err WriteAll(int fd, std::string_view bytes, const std::string& name);

// Fsyncs the directory dir ("" is "/"), so that the names made in it survive a crash.
ktserr::Err SyncDir(const std::string& dir);

// Makes dir and its missing parents with mode 0700; each one made is synced into its parent.
// A dir that exists already is left as it is (mode included); "" is nothing to do. An error
// when a part of the path is not a directory or cannot be made.
ktserr::Err MakeDirs(const std::string& dir);

// Writes bytes to path whole or not at all: into a new temporary file beside it (its name
// starts with "." and path's base name), which gets mode, is synced and then takes path's name.
// With replace, an existing path is replaced (rename); without, the call fails when path exists,
// with an error that says so (link). The temporary file is gone when the call returns. Readers
// see the old file or the new one, never part of one. The directory itself is not synced.
ktserr::Err WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned mode,
                                bool replace);

}  // namespace ksys
