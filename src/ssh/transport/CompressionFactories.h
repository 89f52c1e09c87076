#pragma once

#include <memory>
#include <vector>

#include "ssh/components/SshCompression.h"

namespace tarnwell::ssh {

// The compression factories a context's compression lists start with, in order: "none", then
// every compression method registered with the process.
std::vector<std::shared_ptr<const SshCompressionFactory>> compressionFactories();

}  // namespace tarnwell::ssh
