/*
 * Matches a file name against either a glob or an RE2 expression. Both filters compile their
 * pattern once in the constructor, so a bad pattern fails there and matches only runs the finished
 * matcher.
 */
#include "ssh/sftp/SftpFileFilter.h"

#include <re2/re2.h>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

GlobSftpFileFilter::GlobSftpFileFilter(std::string_view glob) : matcher_(glob, false) {}

bool GlobSftpFileFilter::matches(std::string_view name) const { return matcher_.matches(name); }

RegexSftpFileFilter::RegexSftpFileFilter(std::string_view expression) {
    RE2::Options options;
    // The fault travels in the exception below, so RE2 need not also write it to its log.
    options.set_log_errors(false);
    regex_ = std::make_unique<re2::RE2>(re2::StringPiece(expression.data(), expression.size()),
                                        options);
    if (!regex_->ok()) {
        throw IllegalArgumentException("Invalid regular expression " + std::string(expression) +
                                       ": " + regex_->error());
    }
}

// Defined here because deleting regex_ needs the complete RE2 type, which the header only
// forward-declares.
RegexSftpFileFilter::~RegexSftpFileFilter() = default;

bool RegexSftpFileFilter::matches(std::string_view name) const {
    return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *regex_);
}

}  // namespace tarnwell::ssh
