// ser2net serving the door line on a loopback port.
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/e2e/harness_io.h"

namespace e2e {

// sin_port stays 0, which makes bind choose an unused port; getsockname then tells which. The
// socket is closed so that the server can bind the number itself.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        fail("free port");
    ::close(fd);
    return ntohs(a.sin_port);
}

namespace {

// Whether something listens on 127.0.0.1:port (read from the kernel's table, since a trial
// connection would be a client of the server and open its device).
bool listening(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // 0A is the kernel's code for the LISTEN state; a connection made from the same local port
        // has another state and is passed over.
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

}  // namespace

Ser2net::Ser2net(const DoorLine& line, bool rfc2217, const std::filesystem::path& directory,
                 const std::string& options)
    : config_(directory / "ser2net.yaml"), log_(directory / "ser2net.log"), rfc2217_(rfc2217),
      port_(free_loopback_port()) {
    // The file must be complete before start() runs the server on it. The caller's options are
    // appended as they are, so they need the YAML indentation of the kickolduser line and their
    // own line ends.
    std::ofstream(config_) << "connection: &door\n"
                           << "  accepter: " << (rfc2217 ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1," << port_
                           << "\n"
                           << "  connector: serialdev," << line.device() << ",9600n81,local\n"
                           << "  options:\n"
                           << "    kickolduser: true\n"
                           << options;
    start();
}

Ser2net::~Ser2net() { stop(); }

// Returns only once the port is listening, so a client may connect at once. After stop() it can be
// called again: port and configuration are the same, and the log is appended to.
void Ser2net::start() {
    if (pid_ > 0) return;
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        // -n in the foreground, -u without UUCP lock files (a pty is no modem line).
        ::execlp("ser2net", "ser2net", "-n", "-u", "-P", (log_.string() + ".pid").c_str(), "-c", config_.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (auto deadline = Clock::now() + 10s; !listening(port_);) {
        int status;
        // Notices a server that ends early, such as exit code 127 when ser2net is not found,
        // without waiting out the ten seconds. The child is reaped here, so pid_ is cleared to
        // keep stop() from signalling it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("ser2net ended at start; see " + log_.string());
        }
        if (Clock::now() >= deadline) throw std::runtime_error("ser2net does not listen; see " + log_.string());
        ::poll(nullptr, 0, 10);
    }
}

void Ser2net::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    // Gives the server five seconds to end by itself before SIGKILL. Either way the child is
    // reaped before pid_ is cleared, so no zombie stays.
    for (auto deadline = Clock::now() + 5s; ::waitpid(pid_, &status, WNOHANG) != pid_;) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        ::poll(nullptr, 0, 10);
    }
    pid_ = -1;
}

std::string Ser2net::url() const {
    return std::string(rfc2217_ ? "rfc2217" : "socket") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace e2e
