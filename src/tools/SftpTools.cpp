/*
 * Implements the SFTP tools on handles kept in the shared registry: an SSH handle opens a session,
 * a session handle opens files, and later calls name these handles again. A tool reads its
 * arguments first, outside the failure handling, and then runs its work in guardedSftp, which
 * turns an exception into an error result. Most tools get there through onSession or onFile, which
 * look up the handle and start the result object with it. Listings and file reads also keep their
 * results within the message limit, since a result carries its content twice.
 */
#include <algorithm>
#include <exception>
#include <vector>

#include "app/core/TextUtils.h"
#include "ssh/common/Exceptions.h"
#include "ssh/sftp/PosixPermissions.h"
#include "ssh/sftp/SftpChannel.h"
#include "tools/CarriedTextSize.h"
#include "tools/McpToolset.h"
#include "tools/ToolBase64.h"

namespace tarnwell::tools {

namespace H = app::McpToolsetHelpers;

namespace {

// One tool call is one call of the SFTP stack: all its replies come within the response
// time-out, however many requests it makes.
template <class Body>
mcp::CallToolResult guardedSftp(std::string_view toolName, Body&& body) {
    // Declared outside the try, so the scope spans the whole body and still exists while the
    // failure message is built.
    ssh::SftpCallScope call;
    try {
        return body();
    } catch (...) {
        return H::error(std::string(toolName) +
                        " failed: " + H::failureMessage(std::current_exception()));
    }
}

// A file position as the wire carries it; a negative one is refused before anything is sent.
std::uint64_t fileOffset(std::int64_t offset) {
    // Without this check the cast would wrap: -1 would become 18446744073709551615, a position far
    // beyond the file.
    if (offset < 0) {
        throw ssh::NumberFormatException("The offset " + std::to_string(offset) + " is negative");
    }
    return static_cast<std::uint64_t>(offset);
}

// The common frame of the session and file tools: the handle lookup, then the body guarded;
// the body gets the session or file and a result object that already holds the handle under
// its argument's name.
template <class Handle, class Body>
mcp::CallToolResult onHandle(const Handle& handle, const std::string& key, const std::string& id,
                             std::string_view toolName, Body&& body) {
    // An unknown handle is answered before the SFTP call scope begins, and without the "failed:"
    // wording that guardedSftp gives to exceptions.
    if (!handle) {
        return H::error("Unknown " + key + ": " + id);
    }
    return guardedSftp(toolName, [&] {
        // The handle goes in first because the object keeps insertion order. The result is local
        // to this call and lent to the body by reference, so the body may move it out but must not
        // keep a reference to it.
        Json result = Json::object();
        result[key] = id;
        return body(*handle, result);
    });
}

// The session's handle argument must be called "sftpHandle" in the tool's input, as that key is
// used both in the error text and in the result.
template <class Body>
mcp::CallToolResult onSession(app::HandleRegistry& registry, const std::string& id,
                              std::string_view toolName, Body&& body) {
    return onHandle(registry.sftp(id), "sftpHandle", id, toolName, std::forward<Body>(body));
}

template <class Body>
mcp::CallToolResult onFile(app::HandleRegistry& registry, const std::string& id,
                           std::string_view toolName, Body&& body) {
    return onHandle(registry.sftpFile(id), "sftpFileHandle", id, toolName, std::forward<Body>(body));
}

}  // namespace

// The type and the three kind flags are always written. The other attributes appear only when
// present, so a reader must expect missing keys rather than nulls; each optional value is
// dereferenced only after its own has-check.
Json McpToolset::sftpAttributesToMap(const ssh::SftpFileAttributes& attributes) {
    Json map = Json::object();
    map["type"] = attributes.getType();
    map["directory"] = attributes.isDirectory();
    map["file"] = attributes.isFile();
    map["link"] = attributes.isLink();
    if (attributes.hasSize()) {
        map["size"] = static_cast<std::int64_t>(*attributes.getSize());
    }
    if (attributes.hasPermissions()) {
        map["permissions"] = attributes.toPermissionsString();
    }
    if (attributes.hasUsername()) {
        map["username"] = *attributes.username();
    }
    if (attributes.hasGroup()) {
        map["group"] = *attributes.group();
    }
    if (attributes.hasUid()) {
        map["uid"] = *attributes.uid();
    }
    if (attributes.hasGid()) {
        map["gid"] = *attributes.gid();
    }
    if (attributes.hasLastModifiedTime()) {
        // Both times go out as numbers in milliseconds, not as formatted dates.
        map["lastModifiedTime"] = attributes.lastModifiedTime()->toMillis();
    }
    if (attributes.hasLastAccessTime()) {
        map["lastAccessTime"] = attributes.lastAccessTime()->toMillis();
    }
    return map;
}

Json McpToolset::sftpFileToMap(const ssh::SftpFile& file) {
    Json map = Json::object();
    map["filename"] = file.getFilename();
    map["absolutePath"] = file.getAbsolutePath();
    // Unlike the optional attributes, this key is always there and is null when the file has no
    // long name.
    map["longName"] = file.getLongname() ? Json(*file.getLongname()) : Json(nullptr);
    map["attributes"] = sftpAttributesToMap(file.getAttributes());
    return map;
}

// Builds its result by hand instead of through onSession, because the handle it looks up is an SSH
// one and the new sftpHandle should come first.
mcp::CallToolResult McpToolset::sftpOpen(const Json& args, app::HandleRegistry& registry) {
    std::string sshId = *H::stringArg(args, "sshHandle", true);
    auto remotePathArg = H::stringArg(args, "remotePath", false);
    auto client = registry.ssh(sshId);
    if (!client) {
        return H::error("Unknown sshHandle: " + sshId);
    }
    return guardedSftp("sftp_open", [&] {
        // A missing path and one of only white space both open the session at "/". The result
        // reports the path really used, so "  " comes back as "/".
        std::string remotePath = !remotePathArg || app::text::isBlank(*remotePathArg)
                                     ? std::string("/")
                                     : *remotePathArg;
        auto sftp = registry.sshOperations().openSftp(*client, remotePath);
        // Registered only after the open succeeded, so a failed open leaves no handle behind.
        std::string id = registry.registerSftp(sftp);
        Json result = Json::object();
        result["sftpHandle"] = id;
        result["sshHandle"] = sshId;
        result["remotePath"] = remotePath;
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::sftpPwd(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sftpHandle", true);
    return onSession(registry, id, "sftp_pwd", [&](ssh::SftpClient& sftp, Json& result) {
        result["pwd"] = sftp.pwd();
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::sftpCd(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sftpHandle", true);
    std::string path = *H::stringArg(args, "path", true);
    return onSession(registry, id, "sftp_cd", [&](ssh::SftpClient& sftp, Json& result) {
        sftp.cd(path);
        // Asks the session again instead of echoing the argument, so that the caller sees where
        // the change of directory led. The session keeps that directory for later calls on the
        // same handle.
        result["pwd"] = sftp.pwd();
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::sftpLs(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sftpHandle", true);
    auto path = H::stringArg(args, "path", false);
    auto filter = H::stringArg(args, "filter", false);
    bool regexFilter = H::boolArg(args, "regexFilter", false);
    std::int32_t maximumFiles = H::intArg(args, "maximumFiles", 0);
    return onSession(registry, id, "sftp_ls", [&](ssh::SftpClient& sftp, Json& result) {
        static constexpr const char* ADVICE = "list fewer entries with filter and maximumFiles";
        result["path"] = path ? *path : std::string(".");
        // This empty array reserves the key's place after "path" and lets the size count below
        // include it; the real entries replace it at the end.
        result["entries"] = Json::array();
        // The result is counted as its entries come, so that a listing too large to send is
        // refused once that is certain, before the rest is read or built. The count stays below
        // the size as sent (the envelope is left out).
        std::size_t size = carriedJsonSize(result, 0);
        Json entries = Json::array();
        bool tooLarge = false;
        // The sink returns false to stop the listing. An entry whose counted size is 300 adds 306
        // bytes when it is the first and 308 when it comes later.
        const ssh::SftpClient::EntrySink take = [&](ssh::SftpFile&& file) {
            Json entry = sftpFileToMap(file);
            // A line of its own in the array, and a comma in each copy after the first.
            size += carriedJsonSize(entry, 2) + 6 + (entries.empty() ? 0 : 2);
            // Tested before the entry is stored, so the one that crosses the limit is counted in
            // size but is not in entries.
            if (size > MAX_RESULT_BYTES) {
                tooLarge = true;
                return false;
            }
            entries.push_back(std::move(entry));
            return true;
        };
        // A blank filter is the same as none. The regexFilter and maximumFiles arguments reach the
        // session only in the filtered branch.
        if (!filter || app::text::isBlank(*filter)) {
            if (path) {
                sftp.list(*path, take);
            } else {
                sftp.list(take);
            }
        } else {
            sftp.list(path ? *path : std::string("."), *filter, regexFilter, maximumFiles, take);
        }
        if (tooLarge) {
            // The refused entry is added back for the message: with 1000 entries stored, the text
            // speaks of the first 1001. The shift by 20 turns bytes into MiB, so 8388608 shows as
            // 8.
            return H::error("The result of sftp_ls exceeds the limit of " +
                            std::to_string(MAX_RESULT_BYTES) + " bytes (" +
                            std::to_string(MAX_RESULT_BYTES >> 20) +
                            " MiB) for one message: its first " +
                            std::to_string(entries.size() + 1) + " entries take at least " +
                            std::to_string(size) + " bytes as sent; " + ADVICE + ".");
        }
        result["entries"] = std::move(entries);
        // The count left out the envelope, so a listing that passed here may still be too large
        // once wrapped; the advice goes along for that reason. Moving the result avoids copying a
        // long listing.
        return H::ok(std::move(result), ADVICE);
    });
}

mcp::CallToolResult McpToolset::sftpStat(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sftpHandle", true);
    std::string path = *H::stringArg(args, "path", true);
    bool followLink = H::boolArg(args, "followLink", true);
    return onSession(registry, id, "sftp_stat", [&](ssh::SftpClient& sftp, Json& result) {
        // Links are followed unless the caller sets followLink to false, which selects statLink
        // instead of stat.
        auto attributes = followLink ? sftp.stat(path) : sftp.statLink(path);
        result["path"] = path;
        result["attributes"] = sftpAttributesToMap(attributes);
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::sftpMkdir(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sftpHandle", true);
    std::string path = *H::stringArg(args, "path", true);
    bool parents = H::boolArg(args, "parents", false);
    return onSession(registry, id, "sftp_mkdir", [&](ssh::SftpClient& sftp, Json& result) {
        // The flag chooses between two session calls and is echoed in the result, so the caller
        // can tell which one ran.
        if (parents) {
            sftp.mkdirs(path);
        } else {
            sftp.mkdir(path);
        }
        result["path"] = path;
        result["parents"] = parents;
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::sftpRmdir(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sftpHandle", true);
    std::string path = *H::stringArg(args, "path", true);
    return onSession(registry, id, "sftp_rmdir", [&](ssh::SftpClient& sftp, Json& result) {
        sftp.rmdir(path);
        result["path"] = path;
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::sftpRm(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sftpHandle", true);
    std::string path = *H::stringArg(args, "path", true);
    bool recursive = H::boolArg(args, "recursive", false);
    bool force = H::boolArg(args, "force", false);
    return onSession(registry, id, "sftp_rm", [&](ssh::SftpClient& sftp, Json& result) {
        // rm takes force before recursive, the reverse of the order in which the tool reads and
        // reports them. Both are bools, so swapping them would compile without a warning.
        sftp.rm(path, force, recursive);
        result["path"] = path;
        result["recursive"] = recursive;
        result["force"] = force;
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::sftpRename(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sftpHandle", true);
    std::string oldPath = *H::stringArg(args, "oldPath", true);
    std::string newPath = *H::stringArg(args, "newPath", true);
    bool posix = H::boolArg(args, "posix", false);
    return onSession(registry, id, "sftp_rename", [&](ssh::SftpClient& sftp, Json& result) {
        // The posix flag goes to the session but is not part of the result. Both paths are
        // strings, so their order, old before new, is not checked by the compiler.
        sftp.rename(oldPath, newPath, posix);
        result["oldPath"] = oldPath;
        result["newPath"] = newPath;
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::sftpSymlink(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sftpHandle", true);
    std::string target = *H::stringArg(args, "target", true);
    std::string linkPath = *H::stringArg(args, "linkPath", true);
    return onSession(registry, id, "sftp_symlink", [&](ssh::SftpClient& sftp, Json& result) {
        // The target comes first and the link to be made second; the compiler cannot notice an
        // exchange of the two strings.
        sftp.symlink(target, linkPath);
        result["target"] = target;
        result["linkPath"] = linkPath;
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::sftpChmod(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sftpHandle", true);
    std::string path = *H::stringArg(args, "path", true);
    std::string permissions = *H::stringArg(args, "permissions", true);
    return onSession(registry, id, "sftp_chmod", [&](ssh::SftpClient& sftp, Json& result) {
        // Parsed inside the guarded body and before the request, so a mode string the builder
        // rejects by throwing gives an "sftp_chmod failed" result and changes nothing.
        auto parsed =
            ssh::PosixPermissionsBuilder::create().fromFileModeString(permissions).build();
        sftp.chmod(parsed, path);
        result["path"] = path;
        result["permissions"] = permissions;
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::sftpChown(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sftpHandle", true);
    std::string path = *H::stringArg(args, "path", true);
    auto owner = H::stringArg(args, "owner", false);
    auto group = H::stringArg(args, "group", false);
    return onSession(registry, id, "sftp_chown", [&](ssh::SftpClient& sftp, Json& result) {
        // The owner is read as optional so that its absence gets this message. A group alone is
        // refused too, and an unknown session is reported before either.
        if (!owner) {
            return H::error("sftp_chown requires owner or both owner and group");
        }
        if (group) {
            sftp.chown(*owner, *group, path);
        } else {
            sftp.chown(*owner, path);
        }
        result["path"] = path;
        result["owner"] = *owner;
        // The key stays in the result as null when only the owner was changed.
        result["group"] = group ? Json(*group) : Json(nullptr);
        return H::ok(result);
    });
}

// Does its own lookup instead of using onSession, which lets it check the flags before the guarded
// part and place the new file handle ahead of the session handle.
mcp::CallToolResult McpToolset::sftpFileOpen(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sftpHandle", true);
    std::string path = *H::stringArg(args, "path", true);
    bool read = H::boolArg(args, "read", true);
    bool write = H::boolArg(args, "write", false);
    bool create = H::boolArg(args, "create", false);
    bool truncate = H::boolArg(args, "truncate", false);
    bool append = H::boolArg(args, "append", false);
    auto sftp = registry.sftp(id);
    if (!sftp) {
        return H::error("Unknown sftpHandle: " + id);
    }
    // These are the open bits of SFTP version 3. Since read defaults to true, asking for write,
    // create and truncate gives 1 + 2 + 8 + 16 = 27; with read set to false it gives 26.
    std::int32_t flags = (read ? 0x01 : 0) | (write ? 0x02 : 0) | (append ? 0x04 : 0) |
                         (create ? 0x08 : 0) | (truncate ? 0x10 : 0);
    // Reached only when the caller turns read off and sets nothing else.
    if (flags == 0) {
        return H::error("sftp_file_open requires at least one of read/write/create/truncate/append");
    }
    return guardedSftp("sftp_file_open", [&] {
        auto file = sftp->openFile(path, flags);
        // As with sessions, a file gets its handle only once it is open.
        std::string fileId = registry.registerSftpFile(file);
        Json result = Json::object();
        result["sftpFileHandle"] = fileId;
        result["sftpHandle"] = id;
        result["path"] = path;
        result["flags"] = flags;
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::sftpFileRead(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sftpFileHandle", true);
    std::int64_t offset = H::longArg(args, "offset", 0);
    std::int32_t length = H::intArg(args, "length", 8192);
    bool base64 = H::boolArg(args, "base64", false);
    return onFile(registry, id, "sftp_file_read", [&](ssh::SftpHandle& file, Json& result) {
        // Must come before the cast to size_t below: -1 would become a huge number there, and the
        // cap would turn it into a read of 3000000 bytes.
        if (length < 0) {
            throw ssh::IllegalArgumentException("The length " + std::to_string(length) +
                                                " is negative");
        }
        // Checked even for a length of 0, so a negative offset fails although no read would
        // follow.
        std::uint64_t at = fileOffset(offset);
        // A result carries the bytes twice (text and structured copy); longer reads are served
        // with this many bytes, as a short read.
        std::vector<std::uint8_t> buffer(
            std::min<std::size_t>(static_cast<std::size_t>(length), MAX_SFTP_READ_BYTES));
        // A length of 0 never reaches the file and reports 0 bytes. Otherwise the count is
        // reported as the file returned it, and a negative one goes with empty data.
        long bytesRead = buffer.empty() ? 0 : file.read(at, buffer);
        // The caller goes on at offset plus bytesRead. Asking for 5000000 bytes at offset 0 yields
        // at most 3000000, so a full read continues at 3000000.
        result["offset"] = offset;
        result["bytesRead"] = bytesRead;
        std::span<const std::uint8_t> bytes(buffer.data(),
                                            bytesRead > 0 ? static_cast<std::size_t>(bytesRead) : 0);
        // Nothing read is an empty text, whatever was asked for.
        const bool encoded = base64 && !bytes.empty();
        // Base64 turns the largest read of 3000000 bytes into 4000000 characters, or 8000000 for
        // both copies, which is below the 8388608 bytes of 8 MiB.
        result["data"] = ToolBase64::payloadText(bytes, encoded);
        result["encoding"] = encoded ? "base64" : "utf-8";
        // Text may grow by JSON escaping and pass the limit even within the read cap, whereas
        // Base64 grows by a fixed four characters for three bytes; hence this advice.
        return H::ok(std::move(result), "read fewer bytes at a time, or with base64 true");
    });
}

mcp::CallToolResult McpToolset::sftpFileWrite(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sftpFileHandle", true);
    std::int64_t offset = H::longArg(args, "offset", 0);
    std::string data = *H::stringArg(args, "data", true);
    // The default is the opposite of the one for reading: data read as plain text must be written
    // back with base64 set to false.
    bool base64 = H::boolArg(args, "base64", true);
    return onFile(registry, id, "sftp_file_write", [&](ssh::SftpHandle& file, Json& result) {
        // Decoding and the offset check both come before the write, so input that either of them
        // rejects leaves the file untouched.
        std::vector<std::uint8_t> bytes =
            base64 ? ToolBase64::decode(data) : std::vector<std::uint8_t>(data.begin(), data.end());
        std::uint64_t at = fileOffset(offset);
        file.write(at, bytes);
        result["offset"] = offset;
        // Counts the decoded bytes, not the characters received: "aGVsbG8=" has 8 characters but
        // writes the 5 bytes of "hello".
        result["bytesWritten"] = static_cast<std::int64_t>(bytes.size());
        return H::ok(result);
    });
}

}  // namespace tarnwell::tools
