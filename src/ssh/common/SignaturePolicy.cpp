#include "ssh/common/SignaturePolicy.h"

#include "ssh/common/Log.h"

namespace tarnwell::ssh {

SignaturePolicy::SignaturePolicyBuilder SignaturePolicy::SignaturePolicyBuilder::fromPolicy(
    const SignaturePolicy& policy) {
    SignaturePolicyBuilder builder;
    builder.names_ = policy.getSupportedSignatures();
    return builder;
}

std::shared_ptr<SignaturePolicy> SignaturePolicy::SignaturePolicyBuilder::build() const {
    return std::shared_ptr<SignaturePolicy>(new SignaturePolicy(names_));
}

std::shared_ptr<SignaturePolicy> SignaturePolicy::fromServerSigAlgs(const SignaturePolicy& current,
                                                                    std::string_view value) {
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string_view::npos) {
            comma = value.size();
        }
        if (comma > pos) {
            names.emplace_back(value.substr(pos, comma - pos));
        }
        pos = comma + 1;
    }
    auto policy =
        SignaturePolicyBuilder::fromPolicy(current).withSupportedSignatures(names).build();
    Log::debug("Remote side supports the signature algorithms {}", names);
    return policy;
}

}  // namespace tarnwell::ssh
