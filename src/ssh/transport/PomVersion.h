#pragma once

#include <string>
#include <string_view>

namespace tarnwell::ssh {

// Which version of the SSH library is running: the version the build records, else the first
// "version" element of "pom.xml" in the working directory, else "DEV_VERSION". The first
// answer is kept for the life of the process.
namespace PomVersion {

std::string getVersion(std::string_view artifact);

}  // namespace PomVersion

}  // namespace tarnwell::ssh
