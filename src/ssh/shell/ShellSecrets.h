#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/SecureString.h"

namespace tarnwell::ssh {

// The passwords typed into one chain of shells (a shell and the children su made in it), as the
// bytes typed, so that an echo of one never reaches a log line or a result. Any thread.
class ShellSecrets {
  public:
    void add(std::span<const std::uint8_t> secret);
    // Shorter runs of a secret say too little to matter; a shorter secret is masked whole.
    static constexpr std::size_t RUN = 6;

    // Replaces every stretch of the text made of runs of RUN bytes of a secret (a piece of an
    // echo, a line editor's redraw, an error that quotes part of what was typed) with
    // "********"; with `tail`, also a start of one that ends the text (a line logged while it is
    // still being read).
    void mask(std::string& text, bool tail = false) const;

  private:
    mutable std::mutex mutex_;
    std::vector<platform::SecureString> secrets_;
};

}  // namespace tarnwell::ssh
