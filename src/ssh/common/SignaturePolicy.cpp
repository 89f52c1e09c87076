/*
 * Turns an announced name list into a new policy by way of the builder, leaving the current policy
 * untouched for those who still hold it.
 */
#include "ssh/common/SignaturePolicy.h"

#include "ssh/common/Log.h"
#include "ssh/common/Utils.h"

namespace tarnwell::ssh {

SignaturePolicy::SignaturePolicyBuilder SignaturePolicy::SignaturePolicyBuilder::fromPolicy(
    const SignaturePolicy& policy) {
    SignaturePolicyBuilder builder;
    builder.names_ = policy.getSupportedSignatures();
    return builder;
}

std::shared_ptr<SignaturePolicy> SignaturePolicy::SignaturePolicyBuilder::build() const {
    // The constructor is private, so make_shared cannot call it.
    return std::shared_ptr<SignaturePolicy>(new SignaturePolicy(names_));
}

std::shared_ptr<SignaturePolicy> SignaturePolicy::fromServerSigAlgs(const SignaturePolicy& current,
                                                                    std::string_view value) {
    const std::vector<std::string> names = Utils::splitNames(value);
    // withSupportedSignatures clears the names copied from current: {a} with the value "b,c" gives
    // {b, c}.
    auto policy =
        SignaturePolicyBuilder::fromPolicy(current).withSupportedSignatures(names).build();
    Log::debug("Remote side supports the signature algorithms {}", names);
    return policy;
}

}  // namespace tarnwell::ssh
