/*
 * Takes the command line without the program name, passes it through the property parser, runs one
 * application object over the rest, and destroys that object before the exit hooks run.
 */
#include <iostream>
#include <string>
#include <vector>

#include "app/runtime/TarnwellMcpApplication.h"
#include "ssh/common/ExitHooks.h"
#include "ssh/common/Properties.h"

int main(int argc, char** argv) {
    using namespace tarnwell;
    std::vector<std::string> args(argv + 1, argv + argc);
    // Properties first: the stack reads them from its first use on.
    args = ssh::Properties::parseArguments(args);
    ssh::ExitHooks::install();
    int code = 0;
    {
        app::TarnwellMcpApplication application;
        code = application.execute(args, std::cout, std::cerr);
    }
    ssh::ExitHooks::runAll();
    return code;
}
