#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/common/Policy.h"

namespace tarnwell::ssh {

// The signature algorithms the server announced ("server-sig-algs", RFC 8308): a sorted set of
// names without duplicates. Never changed after it is built; a context replaces it whole.
class SignaturePolicy : public Policy {
  public:
    class SignaturePolicyBuilder {
      public:
        // Starts from the names of `policy`.
        static SignaturePolicyBuilder fromPolicy(const SignaturePolicy& policy);
        // Replaces the builder's names with `names`.
        template <class Range>
        SignaturePolicyBuilder& withSupportedSignatures(const Range& names) {
            names_.clear();
            for (const auto& name : names) {
                names_.emplace(name);
            }
            return *this;
        }
        SignaturePolicyBuilder& withSupportedSignatures(std::initializer_list<std::string> names) {
            return withSupportedSignatures<std::initializer_list<std::string>>(names);
        }
        std::shared_ptr<SignaturePolicy> build() const;

      private:
        std::set<std::string> names_;
    };

    // No names: the server announced nothing.
    SignaturePolicy() : names_(std::make_shared<const std::set<std::string>>()) {}

    // The names in ascending order; read-only.
    const std::set<std::string>& getSupportedSignatures() const noexcept { return *names_; }

    // The policy that replaces `current` when the server sends "server-sig-algs" with `value`:
    // its names are exactly the comma-separated names of the value (empty names dropped). Logs
    // "Remote side supports the signature algorithms {}" at DEBUG.
    static std::shared_ptr<SignaturePolicy> fromServerSigAlgs(const SignaturePolicy& current,
                                                              std::string_view value);

  private:
    explicit SignaturePolicy(std::set<std::string> names)
        : names_(std::make_shared<const std::set<std::string>>(std::move(names))) {}

    std::shared_ptr<const std::set<std::string>> names_;
};

}  // namespace tarnwell::ssh
