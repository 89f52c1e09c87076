/*
 * Runs real proxy programs as child processes on loopback for the tests. Each factory makes a
 * temporary folder, picks a port, prepares a configuration or arguments and calls start, which
 * forks, executes the program and returns once the port accepts a connection. Folder and port are
 * stored in the object before start runs, so if start throws, the unique_ptr still destroys the
 * object and the destructor clears up. The factories do not check that a program is installed;
 * callers ask unavailableReason first.
 */
#include "ProxyServers.h"

#include "ssh/transport/SocketChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarnwell::test {

namespace {

const std::map<std::string, std::string>& programs() {
    static const std::map<std::string, std::string> paths = {
        {"danted", "/usr/sbin/danted"},
        {"microsocks", "/usr/bin/microsocks"},
        {"tinyproxy", "/usr/bin/tinyproxy"},
        {"node", "/usr/bin/node"},
    };
    return paths;
}

// Binding to port 0 lets the system choose. The probe is closed again because the proxy has to
// bind the same port itself.
int freePort() {
    auto probe = ssh::ServerSocketChannel::bind("127.0.0.1", 0, 1);
    const int port = probe->localAddress().port();
    probe->close();
    return port;
}

// Makes a full connection and drops it at once, so a starting proxy sees a client that sends
// nothing.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::filesystem::path makeDir() {
    // mkdtemp overwrites the X characters in place, so the path must be a writable string. That
    // same string is then returned.
    std::string templ = (std::filesystem::temp_directory_path() / "tw-proxy-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return templ;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    // The stream is closed on return, so the whole text is in the file before the proxy is
    // started.
    std::ofstream out(path);
    out << text;
}

}  // namespace

std::optional<std::string> ProxyServer::unavailableReason(const std::string& program) {
    const auto it = programs().find(program);
    // A name that is not in the table gets the same answer as a program that is missing.
    if (it == programs().end() || ::access(it->second.c_str(), X_OK) != 0) {
        return program + " is not installed (scripts/install-deps installs it)";
    }
    if (program == "danted" && ::geteuid() != 0) {
        return std::string("danted needs root here");
    }
    return std::nullopt;
}

void ProxyServer::start(const std::vector<std::string>& argv) {
    // Set before the fork, because the child opens this path and the parent reads it for its error
    // messages.
    log_ = dir_ / "proxy.log";
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Its own process group, so the destructor ends the children of forking servers too.
        ::setpgid(0, 0);
        const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        // execv wants an array of pointers with a null at its end. The pointers refer to the
        // strings in `argv`, which live on in the child until the program replaces it.
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped and its number may be reused, so the destructor must not
            // signal it.
            pid_ = -1;
            throw std::runtime_error(argv[0] + " exited at start: " + readLog());
        }
        if (accepts(port_)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // `pid_` stays set here, so the destructor ends the process that never became ready.
    throw std::runtime_error(argv[0] + " did not come up: " + readLog());
}

std::unique_ptr<ProxyServer> ProxyServer::dante(bool usernameMethod) {
    // The constructor is private, which rules out make_unique.
    std::unique_ptr<ProxyServer> server(new ProxyServer());
    server->dir_ = makeDir();
    server->port_ = freePort();
    std::ostringstream conf;
    conf << "logoutput: stderr\n"
         << "internal: 127.0.0.1 port = " << server->port_ << "\n"
         << "external: 127.0.0.1\n"
         << "clientmethod: none\n"
         // SOCKS4 has no authentication, so a method list with username alone would refuse it.
         << "socksmethod: " << (usernameMethod ? "username" : "none") << "\n"
         << "user.privileged: root\n"
         << "user.unprivileged: nobody\n"
         << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    writeFile(server->dir_ / "danted.conf", conf.str());
    server->start({programs().at("danted"), "-f", (server->dir_ / "danted.conf").string(), "-N",
                   "1"});
    return server;
}

std::unique_ptr<ProxyServer> ProxyServer::microsocks(std::optional<Credentials> credentials) {
    std::unique_ptr<ProxyServer> server(new ProxyServer());
    server->dir_ = makeDir();
    server->port_ = freePort();
    std::vector<std::string> argv = {programs().at("microsocks"), "-i", "127.0.0.1", "-p",
                                     std::to_string(server->port_)};
    if (credentials) {
        argv.insert(argv.end(), {"-u", credentials->user, "-P", credentials->password});
    }
    server->start(argv);
    return server;
}

// CONNECT is allowed to `allowedPort` alone; a request for another port is answered with a
// refusal, which a test uses on purpose.
std::unique_ptr<ProxyServer> ProxyServer::tinyproxy(int allowedPort,
                                                    std::optional<Credentials> credentials) {
    std::unique_ptr<ProxyServer> server(new ProxyServer());
    server->dir_ = makeDir();
    server->port_ = freePort();
    std::ostringstream conf;
    conf << "Port " << server->port_ << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 60\n"
         << "MaxClients 20\n"
         << "Allow 127.0.0.1\n"
         << "ConnectPort " << allowedPort << "\n"
         << "LogLevel Info\n";
    // Only root can switch to another user, so these lines are left out otherwise.
    if (::geteuid() == 0) {
        conf << "User nobody\nGroup nogroup\n";
    }
    if (credentials) {
        conf << "BasicAuth " << credentials->user << " " << credentials->password << "\n";
    }
    writeFile(server->dir_ / "tinyproxy.conf", conf.str());
    server->start({programs().at("tinyproxy"), "-d", "-c",
                   (server->dir_ / "tinyproxy.conf").string()});
    return server;
}

std::unique_ptr<ProxyServer> ProxyServer::oneWriteHttp() {
    std::unique_ptr<ProxyServer> server(new ProxyServer());
    server->dir_ = makeDir();
    server->port_ = freePort();
    // The folder macro is joined to the file name by the compiler, so it must be a string literal.
    server->start({programs().at("node"), TARNWELL_PROXY_DIR "/one-write-proxy.mjs",
                   std::to_string(server->port_)});
    return server;
}

ProxyServer::~ProxyServer() {
    // With the initial -1, the negated number below would be 1 and signal an unrelated process. A
    // positive value names the child's own group.
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        // Zero means the child is still running. It gets five seconds to end after SIGTERM, then
        // the group is killed and the child reaped.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Children of a forking server that outlived their parent.
        ::kill(-pid_, SIGKILL);
    }
    // The error code form does not throw for a failed removal, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Reads the file anew on each call. A log that is absent or empty gives an empty string.
std::string ProxyServer::readLog() const {
    std::ifstream in(log_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace tarnwell::test
