#pragma once

#include <string>

#include "ssh/common/Permissions.h"

namespace tarnwell::ssh {

// The SCP settings of a context: grants no permission bits and names a character set, which
// nothing consults (the SCP protocol text is always UTF-8).
class ScpPolicy : public Permissions {
  public:
    const std::string& getCharset() const noexcept { return charset_; }
    void setCharset(std::string charset) { charset_ = std::move(charset); }

  private:
    std::string charset_ = "UTF-8";
};

}  // namespace tarnwell::ssh
