#pragma once

// Included by a test binary that uses the default engine: stops the engine and its shared
// executor before the process ends, so that the workers' provider state is released while the
// leak check can still tell it from a leak.
#include <gtest/gtest.h>

#include "ssh/transport/SshEngine.h"

namespace tarnwell::test {

class StopEngineAtExit : public ::testing::Environment {
  public:
    void TearDown() override { ssh::SshEngine::getDefaultInstance()->shutdownNow(false, 0); }
};
// One registration per binary, however many of its files include this.
inline auto* const stopEngineAtExit = ::testing::AddGlobalTestEnvironment(new StopEngineAtExit);

}  // namespace tarnwell::test
