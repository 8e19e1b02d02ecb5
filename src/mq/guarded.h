// The boundary where an exception out of another module's callback (the handler, the store's
// probe write) ends.
#pragma once

#include <exception>

#include "kfmt/kfmt.h"
#include "ktserr/ktserr.h"

namespace mq {

// f(), or a Retriable "<what> threw" error when f throws: a "try again" failure (a handler that
// threw, std::bad_alloc mid-batch say, may have stored nothing: its batch is offered again, never
// passed).
template <class F>
ktserr::Err Guarded(const char* what, const F& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return ktserr::Retriable(kfmt::Sprintf("%s threw: %s", what, e.what()));
  } catch (...) {
    return ktserr::Retriable(kfmt::Sprintf("%s threw", what));
  }
}

}  // namespace mq
