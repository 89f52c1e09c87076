// The main of every test binary.
#include <gmock/gmock.h>

#include "ssh/common/ExitHooks.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // As the program does before it returns: the default engine, the shared executor and every
    // other thread of the stack stop and are waited for while the static objects they use are
    // still there.
    tarnwell::ssh::ExitHooks::runAll();
    return result;
}
