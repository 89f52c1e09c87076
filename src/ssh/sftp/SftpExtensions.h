/*
 * Provides a small class hierarchy whose objects differ only in their type and in the extension
 * name they return. Most names are passed up through constructors to one stored string, while
 * three classes return a compile-time constant instead. The function at the end builds a fresh
 * object of each concrete class and hands ownership to the caller, so no registry state is shared.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tarnwell::ssh {

// The SFTP extensions this system knows by name. They carry no message handling; the client
// names the extensions it sends directly. Each answers its wire name.
class SftpExtension {
  public:
    // Virtual because the list below owns its objects through base pointers and destroys them that
    // way.
    virtual ~SftpExtension() = default;
    virtual std::string getName() const = 0;
};

// Keeps the name given at construction, so subclasses need no getName of their own.
class AbstractSftpExtension : public SftpExtension {
  public:
    explicit AbstractSftpExtension(std::string name) : name_(std::move(name)) {}
    std::string getName() const override { return name_; }

  private:
    std::string name_;
};

// Adds no behaviour; the digest classes only group related extensions by type, and the inherited
// constructors pass the name through.
class AbstractDigestExtension : public AbstractSftpExtension {
  public:
    using AbstractSftpExtension::AbstractSftpExtension;
};
class AbstractMD5Extension : public AbstractDigestExtension {
  public:
    using AbstractDigestExtension::AbstractDigestExtension;
};
class FileHashingExtension : public AbstractDigestExtension {
  public:
    using AbstractDigestExtension::AbstractDigestExtension;
};

// Defines a final class whose default constructor fixes the name, which lets the list below create
// it without arguments. The closing semicolon is left out of the macro and comes from each use.
#define TARNWELL_SFTP_EXTENSION(Class, Base, Name) \
    class Class final : public Base {              \
      public:                                      \
        Class() : Base(Name) {}                    \
    }

TARNWELL_SFTP_EXTENSION(CopyDataSftpExtension, AbstractSftpExtension, "copy-data");
TARNWELL_SFTP_EXTENSION(CopyFileSftpExtension, AbstractSftpExtension, "copy-file");
TARNWELL_SFTP_EXTENSION(FileHandleHashingExtension, FileHashingExtension, "check-file-handle");
TARNWELL_SFTP_EXTENSION(FilenameHashingExtension, FileHashingExtension, "check-file-name");
// Names with an @domain suffix follow the SSH convention for extensions defined outside the
// standard; the part after the @ belongs to the wire name and must match exactly.
TARNWELL_SFTP_EXTENSION(HardLinkExtension, AbstractSftpExtension, "hardlink@openssh.com");
TARNWELL_SFTP_EXTENSION(MD5FileExtension, AbstractMD5Extension, "md5-hash");
TARNWELL_SFTP_EXTENSION(MD5HandleExtension, AbstractMD5Extension, "md5-hash-handle");
TARNWELL_SFTP_EXTENSION(PosixRenameExtension, AbstractSftpExtension, "posix-rename@openssh.com");
TARNWELL_SFTP_EXTENSION(StatVFSExtension, AbstractSftpExtension, "statvfs@openssh.com");

#undef TARNWELL_SFTP_EXTENSION

// The filtered directory listing: OPENDIR of a path with a glob or regular expression that the
// server applies (the client's filtered listing sends it and falls back to local filtering).
class OpenDirectoryWithFilterExtension final : public SftpExtension {
  public:
    // A static constant, so code can use the name without creating an object; getName builds a new
    // string from it on each call.
    static constexpr const char* NAME = "open-directory-with-filter@tarnwell.com";
    std::string getName() const override { return NAME; }
};
class CreateMultipartFileExtension final : public SftpExtension {
  public:
    static constexpr const char* NAME = "create-multipart-file@tarnwell.com";
    std::string getName() const override { return NAME; }
};
class OpenMultipartFileExtension final : public SftpExtension {
  public:
    static constexpr const char* NAME = "open-multipart-file@tarnwell.com";
    std::string getName() const override { return NAME; }
};

// One instance of every known extension, in registry order.
inline std::vector<std::unique_ptr<SftpExtension>> knownSftpExtensions() {
    // A class defined above is not listed automatically: a new extension also needs its own
    // push_back here, at the place its order requires.
    std::vector<std::unique_ptr<SftpExtension>> out;
    out.push_back(std::make_unique<CopyDataSftpExtension>());
    out.push_back(std::make_unique<CopyFileSftpExtension>());
    out.push_back(std::make_unique<FileHandleHashingExtension>());
    out.push_back(std::make_unique<FilenameHashingExtension>());
    out.push_back(std::make_unique<HardLinkExtension>());
    out.push_back(std::make_unique<MD5FileExtension>());
    out.push_back(std::make_unique<MD5HandleExtension>());
    out.push_back(std::make_unique<PosixRenameExtension>());
    out.push_back(std::make_unique<StatVFSExtension>());
    out.push_back(std::make_unique<OpenDirectoryWithFilterExtension>());
    out.push_back(std::make_unique<CreateMultipartFileExtension>());
    out.push_back(std::make_unique<OpenMultipartFileExtension>());
    return out;
}

}  // namespace tarnwell::ssh
