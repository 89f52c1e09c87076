/*
 * Carries out remote file operations such as listing, removal, renaming and attribute changes over
 * one SftpChannel, and builds clients for it. Paths from the caller usually pass through
 * resolveRemotePath, which joins them to the remote working directory before a request goes out.
 * Listings run through readPages, which hands entries one by one to a sink; the vector forms
 * collect them. lock_ guards the working directory and the cached answer about the server's path
 * style, and is not held during a request. The builder needs a live connection before build opens
 * the channel.
 */
#include "ssh/sftp/DefaultSftpClient.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "ssh/client/DefaultSshClient.h"
#include "ssh/client/TransportProtocolClient.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SshException.h"
#include "ssh/sftp/NioFile.h"
#include "ssh/sftp/SftpExtensions.h"
#include "ssh/sftp/SftpFileFilter.h"
#include "ssh/sftp/SftpStatusException.h"
#include "ssh/transport/Connection.h"

namespace tarnwell::ssh {

namespace {

bool isDotEntry(const std::string& name) { return name == "." || name == ".."; }

// A path ending in "/" gives "", so callers pass resolved paths, from which a trailing slash is
// normally gone.
std::string lastElement(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Below version 4 the type comes from the permission word's file-type bits: without that word
// the type is unknown, which is no evidence that the path is not a directory.
bool knownNotDirectory(const SftpFileAttributes& attributes, int32_t version) {
    if (attributes.isDirectory()) {
        return false;
    }
    // From version 4 on the type is a field of its own and can be believed. Below that, a missing
    // permission word gives false, and the caller goes on and leaves the decision to the server.
    return version >= 4 || attributes.hasPermissions();
}

// A decimal id as the version-3 ownership word carries it.
std::optional<int32_t> decimalId(const std::string& text) {
    // Ten digits are enough for INT32_MAX, and the limit keeps the sum far inside int64_t, so the
    // loop can't overflow. "4294967295" passes this test but is refused by the range check at the
    // end. Signs and blanks are refused too.
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// Closes a handle on every path out of a listing; a failure to close after a complete listing
// is reported, one during a failed listing is not (the listing's own failure is).
class HandleCloser {
  public:
    explicit HandleCloser(std::shared_ptr<SftpFileHandle> handle) : handle_(std::move(handle)) {}
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;
    ~HandleCloser() {
        if (handle_) {
            try {
                handle_->close();
            } catch (...) {
            }
        }
    }
    void close() {
        // The handle is moved out before it is closed, so the destructor doesn't close it a second
        // time when close throws. Afterwards this object is empty: neither close nor the
        // dereference operator may be used again.
        auto handle = std::move(handle_);
        handle->close();
    }
    SftpFileHandle& operator*() const { return *handle_; }

  private:
    std::shared_ptr<SftpFileHandle> handle_;
};

// Runs body, turning plain I/O errors into SshException reason 5 with the error as cause.
template <class Body>
auto wrapIo(Body&& body) -> decltype(body()) {
    // The order of the handlers matters. An SshIOException gives up the SshException it carries,
    // an SshException passes unchanged, and only then are other I/O errors wrapped. Callers of the
    // listing methods thus get an SshException where the channel code raised an IOException.
    try {
        return body();
    } catch (const SshIOException& e) {
        e.rethrowCarried();
    } catch (const SshException&) {
        throw;
    } catch (const IOException&) {
        throw SshException(std::current_exception());
    }
}

}  // namespace

// lcwd_ is computed from localFiles_, and members are initialised in the order of their
// declaration, so the class must declare localFiles_ before lcwd_. Without a factory from the
// caller, a default one is built.
DefaultSftpClient::DefaultSftpClient(std::shared_ptr<SftpChannel> channel, std::string remotePath,
                                     std::vector<std::string> customRoots,
                                     std::shared_ptr<AbstractFileFactory> localFiles)
    : channel_(std::move(channel)),
      localFiles_(localFiles ? std::move(localFiles) : NioFileFactoryBuilder::create().build()),
      lcwd_(localFiles_->getFile("")),
      customRoots_(std::move(customRoots)),
      cwd_(std::move(remotePath)) {}

std::shared_ptr<DefaultSftpClient> DefaultSftpClient::over(
    std::shared_ptr<SftpChannel> channel, std::string remotePath,
    std::vector<std::string> customRoots, std::shared_ptr<AbstractFileFactory> localFiles) {
    return std::shared_ptr<DefaultSftpClient>(new DefaultSftpClient(
        std::move(channel), std::move(remotePath), std::move(customRoots), std::move(localFiles)));
}

DefaultSftpClient::~DefaultSftpClient() = default;

// ---------------------------------------------------------------- connection and paths

void DefaultSftpClient::verifyConnection() const {
    // resolveRemotePath starts with this check, so operations that resolve a path on a closed
    // channel fail here before they send a request.
    if (channel_->isClosed()) {
        throw SshException("The SFTP connection has been closed", SshException::CONNECTION_CLOSED);
    }
}

std::string DefaultSftpClient::currentDirectory() const {
    std::lock_guard lock(lock_);
    return cwd_;
}

// Asks the server once for its home directory and keeps the answer. The lock is released during
// the request, so two threads may both ask at first; they store the same kind of answer, and
// holding the lock would block currentDirectory meanwhile. A home such as "C:/Users/u" or
// "/C:/Users/u" marks a Windows server, "/home/u" doesn't.
bool DefaultSftpClient::windowsServer() {
    {
        std::lock_guard lock(lock_);
        if (windowsServer_) {
            return *windowsServer_;
        }
    }
    std::string home = channel_->getAbsolutePath(".");
    bool windows = home.size() >= 2 &&
                   ((home[0] >= 'a' && home[0] <= 'z') || (home[0] >= 'A' && home[0] <= 'Z')) &&
                   home[1] == ':';
    // Some servers answer "/C:/Users/..." for a drive path.
    if (!windows && home.size() >= 3 && home[0] == '/' &&
        ((home[1] >= 'a' && home[1] <= 'z') || (home[1] >= 'A' && home[1] <= 'Z')) &&
        home[2] == ':') {
        windows = true;
    }
    std::lock_guard lock(lock_);
    windowsServer_ = windows;
    return windows;
}

bool DefaultSftpClient::isWindowsRoot(const std::string& path) {
    // The text is tested before windowsServer is called, so that an ordinary relative path doesn't
    // cost a request to the server.
    if (path.size() < 3) {
        return false;
    }
    char c = path[0];
    bool driveForm = ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && path[1] == ':' &&
                     path[2] == '/';
    if (!driveForm && path[2] != '\\') {
        return false;
    }
    return windowsServer();
}

bool DefaultSftpClient::startsWithCustomRoot(const std::string& path) const {
    for (const auto& root : customRoots_) {
        // A plain prefix test, not one by path segments: the root "vol:" matches "vol:data". An
        // empty root would match every path and so switch off the joining with the working
        // directory.
        if (path.compare(0, root.size(), root) == 0) {
            return true;
        }
    }
    return false;
}

// Makes the path that is sent to the server. With the working directory "/home/u", "docs/" becomes
// "/home/u/docs" and "" becomes "/home/u", while "/etc" stays as it is. A relative path that
// already begins with the working directory isn't joined again. With an empty working directory
// the text is passed on as given, and the server resolves it.
std::string DefaultSftpClient::resolveRemotePath(const std::string& path) {
    verifyConnection();
    const std::string cwd = currentDirectory();
    // The working directory counts as a prefix only as whole segments: "projects2" is not
    // inside "projects".
    auto underCwd = [&] {
        if (cwd.empty()) {
            return true;
        }
        if (path.compare(0, cwd.size(), cwd) != 0) {
            return false;
        }
        return path.size() == cwd.size() || cwd.back() == '/' || path[cwd.size()] == '/';
    };
    std::string candidate;
    if ((!path.empty() && path[0] == '/') || underCwd() || startsWithCustomRoot(path) ||
        isWindowsRoot(path)) {
        candidate = path;
    } else if (path.empty()) {
        candidate = cwd;
    } else {
        // cwd can't be empty here, because underCwd accepts any path in that case, so back() is
        // valid.
        candidate = cwd + (cwd.back() == '/' ? "" : "/") + path;
    }
    if (Properties::isTrue("tarnwell.disableSlashRemoval") || candidate == "/") {
        return candidate;
    }
    // Only one trailing slash is removed, and "/" has already been returned above, so the root
    // never becomes an empty path.
    if (!candidate.empty() && candidate.back() == '/') {
        candidate.pop_back();
    }
    return candidate;
}

std::string DefaultSftpClient::getAbsolutePath(const std::string& path) {
    return channel_->getAbsolutePath(resolveRemotePath(path));
}

// The stored directory may be empty or relative, so the server is asked for its absolute form each
// time.
std::string DefaultSftpClient::pwd() { return getAbsolutePath(currentDirectory()); }

// The working directory changes only after the server has resolved the target and its attributes
// don't show a non-directory; on an exception the old one stays. An empty target is stored without
// that test and leaves later relative paths to the server.
void DefaultSftpClient::cd(const std::string& dir) {
    SftpCallScope call;
    std::string target;
    if (dir.empty()) {
        verifyConnection();
        target = channel_->getDefaultDirectory();
    } else {
        target = channel_->getAbsolutePath(resolveRemotePath(dir));
    }
    if (!target.empty()) {
        auto attributes = channel_->getAttributes(target);
        if (knownNotDirectory(attributes, channel_->getVersion())) {
            throw SftpStatusException(SftpStatusException::Local{},
                                      SftpStatusException::SSH_FX_FAILURE,
                                      dir + " is not a directory");
        }
    }
    std::lock_guard lock(lock_);
    Log::debug("Changing dir from {} to {}", cwd_, target.empty() ? "user default dir" : target);
    cwd_ = target;
}

SftpFileAttributes DefaultSftpClient::stat(const std::string& path) {
    return channel_->getAttributes(resolveRemotePath(path));
}

SftpFileAttributes DefaultSftpClient::statLink(const std::string& path) {
    return channel_->getLinkAttributes(resolveRemotePath(path));
}

std::shared_ptr<SftpHandle> DefaultSftpClient::openFile(const std::string& path, int32_t flags) {
    std::string resolved = resolveRemotePath(path);
    // The text flag exists in the protocol only from version 4 on, so for older servers the mode
    // has no effect on the open request.
    if (transferMode_ == 2 && channel_->getVersion() >= 4) {
        flags |= SftpChannel::OPEN_TEXT;
    }
    return channel_->openFile(resolved, flags);
}

void DefaultSftpClient::close() {
    try {
        channel_->close();
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
}

// ---------------------------------------------------------------- listings

template <class Accept>
void DefaultSftpClient::readPages(SftpFileHandle& handle, const std::string& path, int32_t maximum,
                                  Accept&& accept, const EntrySink& take) {
    std::vector<SftpFile> page;
    int emptyPages = 0;
    std::size_t kept = 0;
    // Fetches a page, passes each accepted entry to the sink and then decides whether to go on. It
    // ends when the server reports the end, the sink returns false or the maximum is reached. It
    // doesn't close the handle; that remains with the caller.
    for (;;) {
        page.clear();
        int n = handle.listChildren(page);
        if (n < 0) {
            return;
        }
        // A server that answers every READDIR with nothing would keep a listing going forever.
        emptyPages = n == 0 ? emptyPages + 1 : 0;
        if (emptyPages >= MAX_EMPTY_PAGES) {
            throw SshException("The server sent " + std::to_string(MAX_EMPTY_PAGES) +
                                   " empty pages in a row while listing " + path,
                               SshException::PROTOCOL_VIOLATION);
        }
        const std::size_t before = kept;
        for (auto& file : page) {
            if (!accept(file)) {
                continue;
            }
            // Counts accepted entries only, so those dropped by a local filter don't use up the
            // limit. The entries before it have already gone to the sink when this throws.
            if (++kept > MAX_LISTING_ENTRIES) {
                throw SshException("The listing of " + path + " holds more than " +
                                       std::to_string(MAX_LISTING_ENTRIES) +
                                       " entries; narrow it with filter and maximumFiles",
                                   SshException::BAD_API_USAGE);
            }
            if (!take(std::move(file))) {
                return;
            }
        }
        accept.afterPage(n, kept - before);
        // The maximum is checked between pages and a page is never cut: with a maximum of 10 and a
        // first page of 100 matches, the sink gets all 100. Zero means no maximum, and a negative
        // value stops after the first page.
        if (maximum != 0 && kept >= static_cast<std::size_t>(std::max(maximum, 0))) {
            return;
        }
    }
}

namespace {

struct AcceptAll {
    bool operator()(const SftpFile&) const { return true; }
    void afterPage(int, std::size_t) const {}
};

// A sink that keeps every entry.
SftpClient::EntrySink into(std::vector<SftpFile>& files) {
    // The sink holds a reference to the vector, which must therefore outlive it.
    return [&files](SftpFile&& file) {
        files.push_back(std::move(file));
        return true;
    };
}

}  // namespace

void DefaultSftpClient::listResolved(const std::string& resolved, const EntrySink& take) {
    SftpCallScope call;
    Log::debug("Listing files for {}", resolved);
    wrapIo([&] {
        HandleCloser handle(channel_->openDirectory(resolved));
        readPages(*handle, resolved, 0, AcceptAll{}, take);
        // Closing here and not in the destructor lets a failed close reach the caller. This line
        // is also reached when the sink ends the listing early.
        handle.close();
    });
}

std::vector<SftpFile> DefaultSftpClient::listResolved(const std::string& resolved) {
    std::vector<SftpFile> files;
    listResolved(resolved, into(files));
    return files;
}

std::vector<SftpFile> DefaultSftpClient::ls() {
    return ls(currentDirectory());
}

std::vector<SftpFile> DefaultSftpClient::ls(const std::string& path) {
    return listResolved(resolveRemotePath(path));
}

std::vector<SftpFile> DefaultSftpClient::ls(const std::string& path, const std::string& filter,
                                            bool regexFilter, int32_t maximumFiles) {
    std::vector<SftpFile> files;
    list(path, filter, regexFilter, maximumFiles, into(files));
    return files;
}

void DefaultSftpClient::list(const EntrySink& take) {
    list(currentDirectory(), take);
}

void DefaultSftpClient::list(const std::string& path, const EntrySink& take) {
    listResolved(resolveRemotePath(path), take);
}

void DefaultSftpClient::list(const std::string& path, const std::string& filter, bool regexFilter,
                             int32_t maximumFiles, const EntrySink& take) {
    SftpCallScope call;
    const std::string resolved = resolveRemotePath(path);
    Log::debug("Listing files for {} with filter {}", resolved, filter);
    wrapIo([&] {
        // The extension request carries the directory, the pattern and one byte that is 1 for a
        // regular expression and 0 for a glob.
        ByteArrayWriter payload;
        channel_->writeName(payload, resolved);
        payload.writeString(filter);
        payload.write(regexFilter ? 1 : 0);

        auto attributes = channel_->getAttributes(resolved);
        // The handle answered by the extension needs a file object for its directory, so one is
        // put together from the attributes just fetched.
        SftpFile directory(resolved, attributes, formatLongname(attributes, lastElement(resolved)));

        std::shared_ptr<SftpFileHandle> opened;
        std::unique_ptr<SftpFileFilter> local;
        bool serverFilters = true;
        // Tries the server's own filtering first. Any status error, whatever its code, leads to a
        // plain open with filtering on this side, unless the property forbids that. If the
        // directory itself is the trouble, openDirectory then raises its own error.
        try {
            auto id = channel_->sendExtensionMessage(OpenDirectoryWithFilterExtension::NAME,
                                                     payload.view());
            opened = channel_->getHandle(static_cast<uint32_t>(id.longValue()), directory);
        } catch (const SftpStatusException&) {
            if (Properties::isTrue("tarnwell.disableLocalFiltering")) {
                throw SshException("Remote server does not support server side filtering",
                                   SshException::OPERATION_NOT_SUPPORTED);
            }
            opened = channel_->openDirectory(resolved);
            serverFilters = false;
        }
        HandleCloser handle(opened);
        if (!serverFilters) {
            // An invalid pattern fails here; the handle closes on the way out.
            if (regexFilter) {
                local = std::make_unique<RegexSftpFileFilter>(filter);
            } else {
                local = std::make_unique<GlobSftpFileFilter>(filter);
            }
        }
        struct Accept {
            // Null when the server filters; then each entry is accepted as it comes. The two
            // references point to strings of the enclosing call, which last until readPages
            // returns.
            const SftpFileFilter* filter;
            const std::string& path;
            const std::string& pattern;
            bool operator()(const SftpFile& file) const {
                return filter == nullptr || filter->matches(file.getFilename());
            }
            void afterPage(int n, std::size_t kept) const {
                if (filter == nullptr) {
                    Log::debug("Got page of {} files for {} with filter {}", n, path, pattern);
                } else {
                    Log::debug("Got page of {} files for {} before local filtering for {}", n,
                               path, pattern);
                    Log::debug("Got page of {} files for {} after local filtering {}", kept,
                               path, pattern);
                }
            }
        };
        readPages(*handle, resolved, maximumFiles, Accept{local.get(), resolved, filter}, take);
        handle.close();
    });
}

std::string DefaultSftpClient::formatLongname(const SftpFileAttributes& a,
                                              const std::string& name) {
    std::string owner = a.bestUsername();
    std::string group = a.bestGroup();
    std::string time = getModTimeString(a.lastModifiedTime().value_or(SftpTime{}));
    char head[64];
    // snprintf cuts the text at 63 characters and so can't run past the buffer.
    std::snprintf(head, sizeof head, "%9s %d ", a.toPermissionsString().c_str(),
                  a.linkCount().value_or(0));
    // With left set, the blanks go behind the text, otherwise in front: the owner "root" gets five
    // blanks after it to fill 9 columns, the size 1234 six before it to fill 10. Longer values are
    // kept whole and push the later columns to the right.
    auto pad = [](std::string s, std::size_t width, bool left) {
        if (s.size() < width) {
            s.insert(left ? s.end() : s.begin(), width - s.size(), ' ');
        }
        return s;
    };
    return std::string(head) + pad(owner, 9, true) + " " + pad(group, 9, true) + " " +
           pad(std::to_string(static_cast<int64_t>(a.size())), 10, false) + " " +
           pad(time, 12, false) + " " + name;
}

std::string DefaultSftpClient::getModTimeString(const std::optional<SftpTime>& time) {
    if (!time) {
        return "";
    }
    using namespace std::chrono;
    int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    int64_t millis = time->toMillis();
    // Times in the future count as recent too. Recent times show hour and minute, older ones the
    // year. With a three-letter month both forms are 12 characters wide, as in "Jan 05 14:30" and
    // "Jan 05  2001", which is the column width formatLongname uses.
    bool recent = millis >= now || now - millis <= RECENT_MILLIS;
    std::time_t seconds = static_cast<std::time_t>(time->seconds);
    std::tm local{};
    // Fails for a time whose year doesn't fit the tm fields; the text is then empty instead of
    // wrong.
    if (localtime_r(&seconds, &local) == nullptr) {
        return "";
    }
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, recent ? "%b %d %H:%M" : "%b %d  %Y", &local);
    return std::string(text, n);
}

// ---------------------------------------------------------------- changes

void DefaultSftpClient::mkdir(const std::string& dir) {
    SftpCallScope call;
    std::string resolved = resolveRemotePath(dir);
    Log::debug("Creating dir {}", dir);
    std::optional<SftpFileAttributes> existing;
    // Any status error counts as "nothing there". If the cause was another one, such as a refused
    // permission, the request to create the directory brings out the server's answer.
    try {
        existing = channel_->getAttributes(resolved);
    } catch (const SftpStatusException&) {
    }
    if (existing) {
        Log::debug("File with name {} already exists!", dir);
        throw SftpStatusException(SftpStatusException::Local{}, SftpStatusException::SSH_FX_FAILURE,
                                  std::string(existing->isDirectory() ? "Directory" : "File") +
                                      " already exists named " + dir);
    }
    auto attributes =
        SftpFileAttributesBuilder::ofType(SftpFileType::DIRECTORY, channel_->getCharsetEncoding())
            .build();
    channel_->makeDirectory(resolved, attributes);
}

// Walks the path from left to right and creates what is missing. For "/a//b" it looks at "/a",
// skips the empty piece between the slashes and looks at "/a/b". A relative path gets no leading
// slash, so stat and mkdir resolve each prefix against the working directory.
void DefaultSftpClient::mkdirs(const std::string& path) {
    SftpCallScope call;
    std::string prefix = !path.empty() && path[0] == '/' ? "/" : "";
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > at) {
            std::string current = prefix + path.substr(at, end - at);
            bool exists = true;
            // Existence is enough here, whatever the type. If a file stands in the way, creating
            // the next level below it fails.
            try {
                stat(current);
            } catch (const SftpStatusException&) {
                exists = false;
            }
            if (!exists) {
                try {
                    mkdir(current);
                } catch (const SftpStatusException&) {
                    // Someone may have made it meanwhile; anything else stops the walk, since
                    // nothing below can be created.
                    bool made = false;
                    try {
                        made = stat(current).isDirectory();
                    } catch (const SftpStatusException&) {
                    }
                    if (!made) {
                        // Rethrows the error of mkdir, not the one from the second stat, which was
                        // caught in its own inner block.
                        throw;
                    }
                }
            }
            prefix = current + "/";
        }
        at = end + 1;
    }
}

void DefaultSftpClient::rm(const std::string& path, bool force, bool recurse) {
    SftpCallScope call;
    std::string resolved = resolveRemotePath(path);
    // LSTAT: a link is removed itself, never followed into its target.
    auto attributes = channel_->getLinkAttributes(resolved);
    if (!attributes.isDirectory()) {
        channel_->removeFile(resolved);
        return;
    }
    if (!force) {
        // The first entry but "." and ".." settles it.
        bool empty = true;
        // The sink returns false at the first real entry, which ends the listing at once, so a
        // huge directory isn't read to its end just to learn that it has contents.
        listResolved(resolved, [&empty](SftpFile&& entry) {
            empty = isDotEntry(entry.getFilename());
            return empty;
        });
        if (!empty) {
            throw SftpStatusException(
                SftpStatusException::Local{}, SftpStatusException::SSH_FX_FAILURE,
                "You cannot delete non-empty directory, use force=true to overide");
        }
        channel_->removeDirectory(resolved);
        return;
    }
    removeTree(resolved, recurse);
}

// Lists a directory, deletes its files and puts each subdirectory on the stack as a new frame. A
// directory is removed when its frame has no entries left, hence after all that was handled below
// it. The explicit stack keeps a deep tree from using up the thread's call stack.
void DefaultSftpClient::removeTree(const std::string& resolved, bool recurse) {
    // Depth first without recursion: a frame per directory being emptied.
    struct Frame {
        std::string path;
        std::vector<SftpFile> entries;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({resolved, listResolved(resolved)});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            channel_->removeDirectory(top.path);
            stack.pop_back();
            continue;
        }
        // The index moves on before the entry is handled, so the loop continues behind a
        // subdirectory once its frame has been popped.
        const SftpFile& entry = top.entries[top.next++];
        const std::string& name = entry.getFilename();
        // A name with "/" would name something outside this directory.
        if (name.empty() || isDotEntry(name) || name.find('/') != std::string::npos) {
            continue;
        }
        std::string child = top.path + (top.path.back() == '/' ? "" : "/") + name;
        int32_t type = entry.getAttributes().getType();
        // The type comes from the listing. A symbolic link is deleted as a file and never entered,
        // so its target's contents stay untouched.
        if (type == SftpFileType::REGULAR || type == SftpFileType::SYMLINK) {
            channel_->removeFile(child);
        } else if (type == SftpFileType::DIRECTORY) {
            // Without recurse the walk stops at the first subdirectory; files listed before it
            // have already been removed by then.
            if (!recurse) {
                throw SftpStatusException(SftpStatusException::Local{},
                                          SftpStatusException::SSH_FX_FAILURE,
                                          "Directory has contents, cannot delete without "
                                          "recurse=true");
            }
            // The starting directory counts as the first level, so the stack never holds more than
            // MAX_REMOVE_DEPTH frames.
            if (stack.size() >= MAX_REMOVE_DEPTH) {
                throw SftpStatusException(
                    SftpStatusException::Local{}, SftpStatusException::SSH_FX_FAILURE,
                    "Directory tree deeper than " + std::to_string(MAX_REMOVE_DEPTH) +
                        " levels at " + child);
            }
            auto entries = listResolved(child);
            // push_back may move the frames, which leaves top, entry and name dangling. The child
            // path is therefore a string of its own, and nothing reads those references after this
            // line.
            stack.push_back({std::move(child), std::move(entries)});
        }
        // Special files, sockets, devices: left; the server then refuses the RMDIR.
    }
}

void DefaultSftpClient::rmdir(const std::string& path) {
    std::string resolved = resolveRemotePath(path);
    auto attributes = channel_->getAttributes(resolved);
    // The request goes out even when the type is unknown, and the server then decides.
    if (knownNotDirectory(attributes, channel_->getVersion())) {
        throw SftpStatusException(SftpStatusException::SSH_FX_NOT_A_DIRECTORY,
                                  "File is not a directory");
    }
    channel_->removeDirectory(resolved);
}

// Behaves like a move: if the new path is an existing directory, the source goes into it under its
// own last name, so "/a/x.txt" renamed to "/b" ends up as "/b/x.txt". An existing target of
// another type is refused before any rename request. A status error on the lookup is taken to mean
// that the name is free.
void DefaultSftpClient::rename(const std::string& oldPath, const std::string& newPath) {
    SftpCallScope call;
    std::string from = resolveRemotePath(oldPath);
    std::string to = resolveRemotePath(newPath);
    std::optional<SftpFileAttributes> target;
    try {
        target = channel_->getAttributes(to);
    } catch (const SftpStatusException&) {
    }
    if (!target) {
        channel_->renameFile(from, to, 0);
    } else if (target->isDirectory()) {
        channel_->renameFile(from, to + (to.back() == '/' ? "" : "/") + lastElement(from), 0);
    } else {
        throw SftpStatusException(SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS,
                                  newPath + " already exists on the remote filesystem");
    }
}

void DefaultSftpClient::rename(const std::string& oldPath, const std::string& newPath,
                               bool posix) {
    SftpCallScope call;
    if (!posix) {
        // Without posix the call goes to the two-argument form with its checks on the target.
        rename(oldPath, newPath);
        return;
    }
    std::string from = resolveRemotePath(oldPath);
    std::string to = resolveRemotePath(newPath);
    // The extension takes the old name first and the new one second. The target isn't looked at
    // beforehand, so what happens to an existing one is up to the server.
    ByteArrayWriter payload;
    channel_->writeName(payload, from);
    channel_->writeName(payload, to);
    auto id = channel_->sendExtensionMessage(std::string(POSIX_RENAME), payload.view());
    channel_->getOKRequestStatus(static_cast<uint32_t>(id.longValue()), newPath);
}

// Reads the permission word straight from the STAT reply, because chmod needs its bits above the
// nine ordinary ones. The result is empty when the server sent no permission word.
std::optional<uint32_t> DefaultSftpClient::modeWord(const std::string& resolved) {
    namespace M = SftpMessageType;
    const int32_t version = channel_->getVersion();
    PooledPacket packet;
    const uint32_t id = channel_->beginPathRequest(*packet, M::SSH_FXP_STAT, resolved);
    // From version 4 on, a STAT request carries a flag word behind the path; older versions have
    // no such field.
    if (version >= 4) {
        packet->writeInt(version == 4 ? 0x1FD : 0x3FD);
    }
    Log::debug("Sending SSH_FXP_STAT for {}", resolved);
    channel_->sendRequest(*packet, id);
    SftpMessage reply = channel_->getResponse(id);
    if (reply.getType() != M::SSH_FXP_ATTRS) {
        // A refusal throws its status; anything else is what the attribute reader makes of it.
        channel_->extractAttributes(reply, resolved);
        return std::nullopt;
    }
    return wrapIo([&]() -> std::optional<uint32_t> {
        // Only the fields before the permission word, in wire order.
        const auto flags = static_cast<uint32_t>(reply.readInt());
        if (version >= 4) {
            reply.readNBytes(1);
        }
        // Each optional field present must be skipped at its exact size, or the word read at the
        // end comes from the wrong place. In a version 3 reply with size, ids and permissions, 8
        // bytes of size and 8 of ids are passed over, and the next four are the result.
        if (flags & SftpFileAttributes::SIZE) {
            reply.readNBytes(8);
        }
        if (version >= 6 && (flags & SftpFileAttributes::ALLOCATION_SIZE)) {
            reply.readNBytes(8);
        }
        if (version < 4 && (flags & SftpFileAttributes::UIDGID)) {
            reply.readNBytes(8);
        }
        if (version >= 4 && (flags & SftpFileAttributes::OWNERGROUP)) {
            reply.readBinaryStringView();
            reply.readBinaryStringView();
        }
        if (!(flags & SftpFileAttributes::PERMISSIONS)) {
            return std::nullopt;
        }
        return static_cast<uint32_t>(reply.readInt());
    });
}

void DefaultSftpClient::chmod(const PosixPermissions& permissions, const std::string& path) {
    SftpCallScope call;
    namespace M = SftpMessageType;
    const std::string resolved = resolveRemotePath(path);
    // The nine bits replace the old ones; set-id and sticky bits stay as they are.
    const uint32_t special = modeWord(resolved).value_or(0) & 07000;
    // No special bits, or no word reported at all, lets the ordinary request do the work.
    // Otherwise the word is built by hand: an old mode of 04755 leaves 04000, and with new
    // permissions of 0644 the server gets 04644.
    if (special == 0) {
        channel_->changePermissions(resolved, permissions);
        return;
    }
    const int32_t version = channel_->getVersion();
    PooledPacket packet;
    const uint32_t id = channel_->beginPathRequest(*packet, M::SSH_FXP_SETSTAT, resolved);
    packet->writeInt(SftpFileAttributes::PERMISSIONS);
    // From version 4 on, a type byte stands between the attribute flags and the permission word.
    if (version >= 4) {
        packet->write(SftpFileType::UNKNOWN);
    }
    packet->writeInt(special | static_cast<uint32_t>(permissions.mask()));
    Log::debug("Sending SSH_FXP_SETSTAT for {}", resolved);
    channel_->sendRequest(*packet, id);
    channel_->getOKRequestStatus(id, resolved);
}

void DefaultSftpClient::chown(const std::string& owner, const std::string& path) {
    chownResolved(owner, std::nullopt, path);
}

void DefaultSftpClient::chown(const std::string& owner, const std::string& group,
                              const std::string& path) {
    chownResolved(owner, group, path);
}

// Owner and group travel together in one attribute, so a call without a group first reads the
// present one and sends it back. On version 3, owner "1000" for a file of group 100 sends the pair
// 1000 and 100. If the present group isn't reported, the call fails rather than send a made-up
// value.
void DefaultSftpClient::chownResolved(const std::string& owner,
                                      const std::optional<std::string>& group,
                                      const std::string& path) {
    SftpCallScope call;
    std::string resolved = resolveRemotePath(path);
    auto current = channel_->getAttributes(resolved);
    const int32_t version = channel_->getVersion();
    auto builder = SftpFileAttributesBuilder::ofType(current.getType(),
                                                     channel_->getCharsetEncoding());
    if (version < 4) {
        // One word carries uid and gid together: both must be known numbers, never a 0 for
        // what the caller did not give.
        auto uid = decimalId(owner);
        if (!uid) {
            throw SftpStatusException(SftpStatusException::SSH_FX_OWNER_INVALID,
                                      "SFTP version " + std::to_string(version) +
                                          " carries numeric user ids only, not " + owner);
        }
        std::optional<int32_t> gid;
        if (group) {
            gid = decimalId(*group);
            if (!gid) {
                throw SftpStatusException(SftpStatusException::SSH_FX_GROUP_INVALID,
                                          "SFTP version " + std::to_string(version) +
                                              " carries numeric group ids only, not " + *group);
            }
        } else {
            gid = current.gid();
            if (!gid) {
                throw SftpStatusException(SftpStatusException::SSH_FX_GROUP_INVALID,
                                          "The server did not report the group of " + path +
                                              "; give the group as well");
            }
        }
        builder.withUid(*uid).withGid(*gid).addFlags(SftpFileAttributes::UIDGID);
    } else {
        builder.withUidOrUsername(owner);
        if (group) {
            builder.withGidOrGroup(*group);
        } else if (current.hasGroup()) {
            builder.withGidOrGroup(*current.group());
        } else if (current.hasGid()) {
            builder.withGidOrGroup(std::to_string(*current.gid()));
        } else {
            throw SftpStatusException(SftpStatusException::SSH_FX_GROUP_INVALID,
                                      "The server did not report the group of " + path +
                                          "; give the group as well");
        }
        builder.addFlags(SftpFileAttributes::OWNERGROUP);
    }
    channel_->setAttributes(resolved, builder.build());
}

// Stores an absolute or joined target, where relativeSymlink stores the text as given. In
// "/home/u", symlink("a", "b") makes "/home/u/b" point to "/home/u/a", while relativeSymlink makes
// it point to "a". The link's own path is resolved in both cases.
void DefaultSftpClient::symlink(const std::string& target, const std::string& linkPath) {
    relativeSymlink(resolveRemotePath(target), linkPath);
}

void DefaultSftpClient::relativeSymlink(const std::string& target, const std::string& linkPath) {
    channel_->createSymbolicLink(resolveRemotePath(linkPath), target);
}

// ---------------------------------------------------------------- builder

SftpClientBuilder& SftpClientBuilder::withConnection(std::shared_ptr<Connection> connection) {
    auto transport = connection ? connection->getTransport() : nullptr;
    // The state is checked when the connection is set, not again in build; a connection lost in
    // between shows up when the channel is opened.
    if (!connection || connection->isClosed() || !transport || !transport->isConnected()) {
        throw IllegalStateException(std::string("Not connected."));
    }
    connection_ = std::move(connection);
    return *this;
}

SftpClientBuilder& SftpClientBuilder::withClient(SshClient& client) {
    // Only a DefaultSshClient gives access to its transport; for another kind of client the cast
    // gives null and the call ends in "Not connected.".
    auto* stack = dynamic_cast<DefaultSshClient*>(&client);
    auto transport = stack ? stack->getTransport() : nullptr;
    auto connection = transport ? transport->getConnectionEntry() : nullptr;
    if (!connection || !client.isConnected()) {
        throw IllegalStateException(std::string("Not connected."));
    }
    return withConnection(std::move(connection));
}

SftpClientBuilder& SftpClientBuilder::withRemotePath(std::string path) {
    remotePath_ = std::move(path);
    return *this;
}

SftpClientBuilder& SftpClientBuilder::withCharset(std::string charset) {
    charset_ = std::move(charset);
    return *this;
}

SftpClientBuilder& SftpClientBuilder::withCustomRoots(std::vector<std::string> roots) {
    customRoots_ = std::move(roots);
    return *this;
}

SftpClientBuilder& SftpClientBuilder::withLocalFileFactory(
    std::shared_ptr<AbstractFileFactory> factory) {
    localFiles_ = std::move(factory);
    return *this;
}

SftpClientBuilder& SftpClientBuilder::withLocalHome(std::filesystem::path home) {
    localHome_ = std::move(home);
    return *this;
}

std::shared_ptr<DefaultSftpClient> SftpClientBuilder::build() {
    // Works on a copy of the pointer, so the builder keeps its own factory, and another build
    // opens a further channel with the same one. A factory that was set takes precedence, and the
    // local home is then ignored.
    auto localFiles = localFiles_;
    if (!localFiles) {
        auto builder = NioFileFactoryBuilder::create();
        if (localHome_) {
            builder.withHome(*localHome_);
        }
        localFiles = builder.build();
    }
    if (!connection_) {
        throw IllegalStateException(
            std::string("Either an existing connection or an existing client must be provided."));
    }
    auto channel = SftpChannel::open(connection_);
    try {
        if (charset_) {
            channel->setCharsetEncoding(*charset_);
        }
        return DefaultSftpClient::over(channel, remotePath_.value_or(""), customRoots_,
                                       std::move(localFiles));
    } catch (...) {
        // The channel is already open at this point, so it is closed before the error goes on to
        // the caller, who never gets a client through which to close it.
        channel->close();
        throw;
    }
}

}  // namespace tarnwell::ssh
