#pragma once

#include <chrono>
#include <functional>

namespace parlivo::test {

// Polls `done` until it holds or `limit` passes; its last answer. Tests wait on the
// condition itself through this, never on a fixed sleep: a busy machine only makes
// the wait longer.
bool eventually(const std::function<bool()> &done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace parlivo::test
