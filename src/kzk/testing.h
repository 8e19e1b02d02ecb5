// Hooks for the store's tests only.
#pragma once

#include <chrono>
#include <memory>

#include "zk/zk.h"

namespace kzk::testing {

// Closes and forgets the held session, so the next call runs InitKZK again.
void ResetSession();
// The held session, or null.
std::shared_ptr<zk::Session> CurrentSession();
// Replaces the 3 s pause between session attempts.
void SetRetryPause(std::chrono::milliseconds pause);

}  // namespace kzk::testing
