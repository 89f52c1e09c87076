#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ssh/sftp/GlobMatcher.h"

namespace re2 {
class RE2;
}

namespace tarnwell::ssh {

// Decides on one file name (a listing entry's name, never a path) whether a filtered listing
// keeps it. Names come from the server, so matching is linear in the name's length whatever the
// pattern.
class SftpFileFilter {
  public:
    virtual ~SftpFileFilter() = default;
    virtual bool matches(std::string_view name) const = 0;
};

// A glob ("*", "?", "[...]", "{a,b}", "\"), matched against the whole name ignoring letter case.
// IllegalArgumentException naming the fault for a malformed glob.
class GlobSftpFileFilter final : public SftpFileFilter {
  public:
    explicit GlobSftpFileFilter(std::string_view glob);
    bool matches(std::string_view name) const override;

  private:
    GlobMatcher matcher_;
};

// A regular expression (RE2 syntax, case significant) that must match the whole name.
// IllegalArgumentException with the pattern's error for an invalid expression.
class RegexSftpFileFilter final : public SftpFileFilter {
  public:
    explicit RegexSftpFileFilter(std::string_view expression);
    ~RegexSftpFileFilter() override;
    bool matches(std::string_view name) const override;

  private:
    std::unique_ptr<re2::RE2> regex_;
};

}  // namespace tarnwell::ssh
