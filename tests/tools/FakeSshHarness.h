#pragma once

// The tool harness over the fake SSH client API: `ops` is the fake the registry hands the tools.
#include <memory>

#include "app/core/FakeSsh.h"
#include "tools/ToolHarness.h"

namespace tarnwell::tools {

// Holds the fake before the harness (a base constructed first) so the harness can be given it.
struct FakeSshHolder {
    std::shared_ptr<testing_fakes::FakeSshOperations> ops =
        std::make_shared<testing_fakes::FakeSshOperations>();
};

class FakeSshHarness : protected FakeSshHolder, public ToolHarness {
  protected:
    FakeSshHarness() : ToolHarness(ops) {}
};

}  // namespace tarnwell::tools
