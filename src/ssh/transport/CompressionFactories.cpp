/*
 * Builds a new list on each call, so a caller may reorder or shorten its own without touching the
 * catalogue or another caller's list.
 */
#include "ssh/transport/CompressionFactories.h"

#include "ssh/components/ComponentCatalogue.h"

namespace tarnwell::ssh {

std::vector<std::shared_ptr<const SshCompressionFactory>> compressionFactories() {
    std::vector<std::shared_ptr<const SshCompressionFactory>> factories{
        ComponentCatalogue::noneCompression()};
    for (const auto& factory : ComponentCatalogue::compressions()) {
        factories.push_back(factory);
    }
    return factories;
}

}  // namespace tarnwell::ssh
