// libstdc++'s regex compiler trips a false -Wmaybe-uninitialized in sanitizer builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "support/SshTestServer.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarnwell::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kSupportDir = TARNWELL_SUPPORT_DIR;

// A file that cannot be opened reads as an empty string, so a log can be asked for before the
// server has created it.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps empty lines and drops a carriage return at a line's end: "a\r\n\nb" gives "a", "" and "b".
// A final newline adds no extra line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// The first executable candidate wins, so the order is a preference. The paths are absolute
// because execv does not search PATH.
std::optional<fs::path> findExecutable(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates) {
        if (::access(c, X_OK) == 0) {
            return fs::path(c);
        }
    }
    return std::nullopt;
}

std::optional<fs::path> sshdPath() { return findExecutable({"/usr/sbin/sshd", "/usr/local/sbin/sshd"}); }
std::optional<fs::path> keygenPath() {
    return findExecutable({"/usr/bin/ssh-keygen", "/usr/local/bin/ssh-keygen"});
}
std::optional<fs::path> dropbearPath() {
    return findExecutable({"/usr/sbin/dropbear", "/usr/local/sbin/dropbear"});
}
std::optional<fs::path> dropbearkeyPath() {
    return findExecutable({"/usr/bin/dropbearkey", "/usr/local/bin/dropbearkey"});
}

// In a forked child: runs `argv` (an absolute path first) or exits with 127.
[[noreturn]] void execOrExit(const std::vector<std::string>& argv) {
    // The pointers refer to the strings in `argv`, and execv needs the null at the end. This
    // function must not return: the child would otherwise carry on as a second copy of the test
    // program.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

struct Output {
    // Stays -1 when the program did not exit by itself, for instance when a signal ended it.
    int status = -1;
    std::string text;  // standard output and standard error
};

// Runs `argv` without a shell, with a bound on its run time.
Output runProgram(const std::vector<std::string>& argv, std::chrono::seconds limit = 60s) {
    int fds[2];
    // Close-on-exec removes the original descriptors from the new program. The copies that dup2
    // makes for its output do not inherit the flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        execOrExit(argv);
    }
    ::close(fds[1]);
    // The parent gave up its write end just above. While it held one, read could never report the
    // end of the output.
    Output out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        // Recomputed on each turn, so the limit covers the whole run and not each read: with 60 s
        // and output after 20 s, the next wait is at most 40 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted wait goes back to the top, where the deadline decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        // The end comes when the last holder of the write end closes it, so a background child
        // that keeps the output open also keeps this loop waiting.
        if (n <= 0) {
            break;
        }
        out.text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 127 means that the program could not be executed. After a kill at the deadline this gives
    // -1, so callers that test for 0 see a failure.
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // Moving past the inserted text keeps a replacement that contains `from` from being replaced
    // again: "a" to "aa" turns "a" into "aa" and stops. `from` must not be empty, because an empty
    // string is found at every position and the loop would not end.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

void wipe(std::string& s) {
    // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
    // about to be discarded. The clear comes last because it sets the size to 0, and the loop
    // would then touch nothing.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) {
        p[i] = 0;
    }
    s.clear();
}

// Binding to port 0 makes the system choose, and getsockname tells which port it was. The socket
// is closed before returning, so the port is not reserved; the server factories therefore retry
// when it has been taken.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Whether `pid` holds a socket listening on 127.0.0.1:`port`: the socket inode of that entry in
// /proc/net/tcp must be one of the process's descriptors, so a port taken by someone else in the
// meantime never counts. Checked without connecting, which would put a noise line in the log.
bool listensOn(pid_t pid, int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string inode;
    for (const auto& line : splitLines(readFile("/proc/net/tcp"))) {
        std::istringstream in(line);
        std::string sl, loc, rem, st, q, t, r, uid, to, ino;
        // The second column is the local address, the fourth the state, where 0A means listening,
        // and the tenth the inode. The heading line is read too but does not match the address.
        if (in >> sl >> loc >> rem >> st >> q >> t >> r >> uid >> to >> ino && loc == local &&
            st == "0A") {
            inode = "socket:[" + ino + "]";
        }
    }
    // Nobody listens on the port yet, so there is no need to look through the descriptors.
    if (inode.empty()) {
        return false;
    }
    std::error_code ec;
    // With an error code, a process that has already gone gives an empty listing instead of an
    // exception.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code ec2;
        // A socket descriptor appears as a link whose target reads "socket:[inode]", the form
        // built above.
        if (fs::read_symlink(e.path(), ec2).string() == inode) {
            return true;
        }
    }
    return false;
}

const std::vector<std::regex>& protocolErrorPatterns() {
    // The patterns are read and compiled once, on first use. Empty lines and lines that start with
    // # are skipped, and a malformed pattern throws out of the call that needed it.
    static const std::vector<std::regex> patterns = [] {
        std::vector<std::regex> out;
        for (const auto& line : splitLines(readFile(kSupportDir / "ssh-protocol-errors.txt"))) {
            if (!line.empty() && line[0] != '#') {
                out.emplace_back(line);
            }
        }
        return out;
    }();
    return patterns;
}

}  // namespace

// Creates an account by running the support script on the first request for a name, then answers
// from the map. Failures are remembered as well, so later calls throw the same text without
// running the script again. An empty name asks for the script's default account.
const TestAccount& localAccount(const std::string& user) {
    struct Made {
        TestAccount account;
        std::string failure;
    };
    static std::mutex mutex;
    static std::map<std::string, Made> made;
    // Held while the script runs, so a second thread asking for the same account waits for the
    // result instead of starting the script too.
    std::lock_guard lock(mutex);
    // Entries are not erased and a map does not move them, so the reference returned at the end
    // stays valid while other accounts are added.
    auto [it, fresh] = made.try_emplace(user);
    Made& m = it->second;
    if (fresh) {
        const std::string which =
            user.empty() ? "the SSH test account" : "the test account " + user;
        if (::geteuid() != 0) {
            m.failure = which + " needs root";
        } else {
            std::vector<std::string> argv = {"/bin/sh",
                                             (kSupportDir / "ssh-test-account.sh").string()};
            if (!user.empty()) {
                // The name reaches the script through its environment: the command becomes env,
                // the assignment, /bin/sh and the script.
                argv.insert(argv.begin(), {"/usr/bin/env", "TARNWELL_SSH_TEST_USER=" + user});
            }
            Output out;
            // The entry is already in the map. An exception that escaped here would leave it
            // without a failure text, and the next call would take the empty account for a good
            // one.
            try {
                out = runProgram(argv);
            } catch (const std::exception& e) {
                m.failure = e.what();
            }
            for (const auto& line : splitLines(out.text)) {
                // A search for a prefix at position 0 tests the start of the line, and the number
                // passed to substr is the prefix's length.
                if (line.rfind("user=", 0) == 0) {
                    m.account.user = line.substr(5);
                } else if (line.rfind("home=", 0) == 0) {
                    m.account.home = line.substr(5);
                } else if (line.rfind("password=", 0) == 0) {
                    m.account.password = line.substr(9);
                }
            }
            // The script's output contains the password, so the buffer is overwritten as soon as
            // the fields are taken.
            wipe(out.text);
            // An exception's text is kept if there is one. Otherwise exit code 0 is not enough: a
            // user name and a password must have been printed too.
            if (m.failure.empty() &&
                (out.status != 0 || m.account.user.empty() || m.account.password.empty())) {
                m.failure = "could not create " + which + " (ssh-test-account.sh exited with " +
                            std::to_string(out.status) + ")";
            }
        }
    }
    if (!m.failure.empty()) {
        throw std::runtime_error(m.failure);
    }
    return m.account;
}

AsAccount::AsAccount(const std::string& user) {
    const passwd* account = ::getpwnam(user.c_str());
    // The order matters: the groups and the group id go first, because changing them needs the
    // root rights that the last call gives up. The saved ids stay 0, which lets the destructor
    // return to root.
    if (account == nullptr || ::setgroups(1, &account->pw_gid) != 0 ||
        ::setresgid(account->pw_gid, account->pw_gid, 0) != 0 ||
        ::setresuid(account->pw_uid, account->pw_uid, 0) != 0) {
        // Recorded as a test failure and not thrown, because a constructor that throws gets no
        // destructor call, and a switch that was half done would remain in force.
        ADD_FAILURE() << "cannot act as " << user << ": " << std::strerror(errno);
    }
}

AsAccount::~AsAccount() {
    // The user id goes back first, through the saved id 0, since the two group calls need root
    // again.
    if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0) {
        std::abort();  // the rest of the tests would run as the other account
    }
}

const TestAccount& testAccount() {
    // The empty name is its own key in the map, so the default account is also created at most
    // once per process.
    return localAccount("");
}

std::optional<std::string> SshTestServer::unavailableReason() {
    if (::geteuid() != 0) {
        return "SSH server tests need root (they run sshd and create a login account)";
    }
    if (!sshdPath()) {
        return "sshd is not installed (package openssh-server)";
    }
    if (!keygenPath()) {
        return "ssh-keygen is not installed (package openssh-client)";
    }
    try {
        // Comes after the cheap checks because it can run the script and create the account. Its
        // exception becomes the reason, so this function reports a failed creation instead of
        // throwing it.
        testAccount();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::optional<std::string> SshTestServer::dropbearUnavailableReason() {
    if (::geteuid() != 0) {
        return "SSH server tests need root (they run dropbear and create a login account)";
    }
    if (!dropbearPath() || !dropbearkeyPath()) {
        return "dropbear is not installed (package dropbear-bin)";
    }
    try {
        testAccount();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

SshTestServer::SshTestServer(Kind kind) : kind_(kind) {
    std::string tmpl = (fs::temp_directory_path() /
                        (kind == Kind::Sshd ? "tw-sshd-XXXXXX" : "tw-dropbear-XXXXXX"))
                           .string();
    // mkdtemp fills in the X characters and creates the folder for its owner only, which is why
    // the mode is widened below.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    dir_ = tmpl;
    // The account reads this server's authorized_keys as itself.
    ::chmod(dir_.c_str(), 0755);
    logPath_ = dir_ / (kind == Kind::Sshd ? "sshd.log" : "dropbear.log");
}

SshTestServer::~SshTestServer() {
    // The server must be gone before the folder is removed, as it may still be writing its log
    // there.
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Prepares host keys, an empty authorized_keys and a configuration in the server's folder, then
// starts sshd, choosing a new port if the first was taken. A thrown error destroys the half-built
// server, which removes the folder.
std::unique_ptr<SshTestServer> SshTestServer::sshd(std::vector<std::string> extraConfig) {
    if (auto reason = unavailableReason()) {
        throw std::runtime_error(*reason);
    }
    std::unique_ptr<SshTestServer> server(new SshTestServer(Kind::Sshd));
    const fs::path& dir = server->dir_;
    for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
        // The empty passphrase lets sshd load the key with nobody there to type one.
        std::vector<std::string> argv = {keygenPath()->string(), "-q", "-t", type, "-N", "",
                                         "-C", "", "-f", (dir / ("ssh_host_" + type + "_key")).string()};
        if (type == "rsa") {
            argv.insert(argv.end(), {"-b", "2048"});
        }
        if (runProgram(argv).status != 0) {
            throw std::runtime_error("ssh-keygen failed for the " + type + " host key");
        }
    }
    // Creates the file empty; authorizeKey appends to it later while sshd is running.
    std::ofstream(dir / "authorized_keys").flush();
    ::chmod((dir / "authorized_keys").c_str(), 0644);
    // The privilege-separation folder, which a fresh container lacks.
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    ::chmod("/run/sshd", 0755);

    // sshd keeps the first value it reads for most keywords, so a test's own lines must stand
    // before the defaults to take effect. A Match block runs to the next Match or the end of the
    // file, so it has to come after them. From "PermitTTY no", "Match User x", "X11Forwarding no",
    // the first goes to `head` and the other two to `tail`.
    std::vector<std::string> head, tail;
    bool inMatch = false;
    for (auto& line : extraConfig) {
        const auto first = line.find_first_not_of(" \t");
        // Compares the first word's start without regard to case and after leading blanks, so "
        // match user x" opens the tail as well.
        if (first != std::string::npos && strncasecmp(line.c_str() + first, "match", 5) == 0) {
            inMatch = true;
        }
        (inMatch ? tail : head).push_back(line);
    }
    std::string defaults = readFile(kSupportDir / "sshd_config.in");
    // sshd refuses a second "Subsystem sftp" line: a test's own replaces the default one.
    for (const auto& l : head) {
        std::istringstream words(l);
        std::string keyword, name;
        words >> keyword >> name;
        if (strcasecmp(keyword.c_str(), "subsystem") == 0 && name == "sftp") {
            // The line must appear in the template exactly like this, line end included, or
            // nothing is removed.
            defaults = replaceAll(defaults, "Subsystem sftp internal-sftp\n", "");
        }
    }
    // Attempts 0 to 4 may be repeated and attempt 5 may not, so sshd is started six times at most.
    for (int attempt = 0;; ++attempt) {
        server->port_ = freePort();
        std::string config;
        for (const auto& l : head) {
            config += l + "\n";
        }
        // The template is filled in afresh each time because the port differs between attempts.
        config += replaceAll(replaceAll(defaults, "@PORT@", std::to_string(server->port_)),
                             "@DIR@", dir.string());
        for (const auto& l : tail) {
            config += l + "\n";
        }
        std::ofstream(dir / "sshd_config") << config;
        try {
            // -D keeps sshd in the foreground, so the forked process is the server itself and its
            // number can be watched and signalled. sshd also insists on being started by its
            // absolute path.
            server->start({sshdPath()->string(), "-D", "-E", server->logPath_.string(), "-f",
                           (dir / "sshd_config").string()});
            return server;
        } catch (const std::exception&) {
            // Another process took the port between the probe and the bind.
            if (attempt < 5 && server->readLog().find("Address already in use") != std::string::npos) {
                // The log is opened for appending. Left in place, its old message would make a
                // later, different failure look like a taken port.
                fs::remove(server->logPath_, ec);
                continue;
            }
            throw;
        }
    }
}

// Works like sshd() but passes its settings on the command line, so there is no configuration file
// to write.
std::unique_ptr<SshTestServer> SshTestServer::dropbear(std::vector<std::string> extraArgs) {
    if (auto reason = dropbearUnavailableReason()) {
        throw std::runtime_error(*reason);
    }
    std::unique_ptr<SshTestServer> server(new SshTestServer(Kind::Dropbear));
    for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
        std::vector<std::string> argv = {dropbearkeyPath()->string(), "-t", type, "-f",
                                         server->hostKeyPath(type).string()};
        if (type == "rsa") {
            argv.insert(argv.end(), {"-s", "2048"});
        }
        if (runProgram(argv).status != 0) {
            throw std::runtime_error("dropbearkey failed for the " + type + " host key");
        }
    }
    std::error_code ec;
    for (int attempt = 0;; ++attempt) {
        server->port_ = freePort();
        // -F keeps dropbear in the foreground and -E sends its log to standard error, which
        // start() connects to the log file.
        std::vector<std::string> argv = {dropbearPath()->string(), "-F", "-E", "-p",
                                         "127.0.0.1:" + std::to_string(server->port_)};
        for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
            // One -r for each generated key, so that the server offers all three types.
            argv.insert(argv.end(), {"-r", server->hostKeyPath(type).string()});
        }
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        try {
            server->start(argv);
            return server;
        } catch (const std::exception&) {
            // Retries for a taken port alone, six starts in all; another failure is passed on
            // unchanged.
            if (attempt < 5 && server->readLog().find("Address already in use") != std::string::npos) {
                fs::remove(server->logPath_, ec);
                continue;
            }
            throw;
        }
    }
}

void SshTestServer::start(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        const int devnull = ::open("/dev/null", O_RDWR);
        // sshd writes its log through -E; dropbear's -E means standard error.
        const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        execOrExit(args);
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Asked before the port check, so a server that failed at once is reported with its log
        // and not waited for until the deadline. The number is cleared because the process has
        // been reaped.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the SSH server exited at start:\n" + readLog());
        }
        if (listensOn(pid_, port_)) {
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Stopping first lets the log in the message include what the server wrote while shutting
    // down.
    stop();
    throw std::runtime_error("the SSH server did not listen within 15 s:\n" + readLog());
}

void SshTestServer::stop() {
    // Makes repeated calls harmless: the destructor calls this again after a start that timed out
    // or a server that exited.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Only the server itself was asked to end, and zero means it is still running. After five
    // seconds it is killed, and the blocking wait then reaps it.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Whatever is left in the server's own process group (session processes that did not leave it).
    ::kill(-pid_, SIGKILL);
    // The number may be reused once the process is reaped, so it must not be signalled again.
    pid_ = -1;
}

std::string SshTestServer::readLog() const { return readFile(logPath_); }

// Returns the log lines that match a known pattern anywhere in them, in log order.
std::vector<std::string> SshTestServer::protocolErrors() const {
    std::vector<std::string> out;
    for (const auto& line : splitLines(readLog())) {
        for (const auto& re : protocolErrorPatterns()) {
            if (std::regex_search(line, re)) {
                out.push_back(line);
                // One match is enough; going on would list the same line once per matching
                // pattern.
                break;
            }
        }
    }
    return out;
}

fs::path SshTestServer::hostKeyPath(const std::string& type) const {
    // For "rsa" this gives ssh_host_rsa_key or dropbear_rsa_host_key. The key generation and the
    // server arguments must agree on these names.
    return kind_ == Kind::Sshd ? dir_ / ("ssh_host_" + type + "_key")
                               : dir_ / ("dropbear_" + type + "_host_key");
}

std::string SshTestServer::hostPublicKey(const std::string& type) const {
    std::string text;
    if (kind_ == Kind::Sshd) {
        text = readFile(hostKeyPath(type).string() + ".pub");
    } else {
        // There is no .pub file to rely on here, so the public part is computed from the private
        // key file.
        text = runProgram({dropbearkeyPath()->string(), "-y", "-f", hostKeyPath(type).string()}).text;
    }
    for (const auto& line : splitLines(text)) {
        // "ssh-" covers the ed25519 and rsa keys and "ecdsa-" the third type. Other lines of the
        // tool's output are passed over.
        if (line.rfind("ssh-", 0) == 0 || line.rfind("ecdsa-", 0) == 0) {
            std::istringstream in(line);
            std::string alg, blob;
            in >> alg >> blob;
            // Only the algorithm and the encoded key are returned; a comment behind them is
            // dropped, so results can be compared as text.
            return alg + " " + blob;
        }
    }
    throw std::runtime_error("no " + type + " host key");
}

void SshTestServer::authorizeKey(const std::string& publicKeyLine) {
    if (kind_ == Kind::Sshd) {
        // Appends, so keys authorized earlier stay valid. The file is this server's own and goes
        // away with its folder.
        std::ofstream(dir_ / "authorized_keys", std::ios::app) << publicKeyLine << "\n";
        return;
    }
    // The key line is passed as one argument with no shell to split it, so its spaces reach the
    // script intact.
    if (runProgram({"/bin/sh", (kSupportDir / "ssh-test-account.sh").string(), "authorize",
                    publicKeyLine})
            .status != 0) {
        throw std::runtime_error("could not authorize the key for the test account");
    }
}

}  // namespace tarnwell::test
