/*
 * Runs a real coturn turnserver as a child process for the ICE tests. The constructor writes a
 * configuration into the helper's own directory (loopback listening and relay address, a random
 * relay port range, long-term credentials, a log file), spawns the server with its output
 * discarded and polls it with STUN Binding requests until it answers, leaving any failure in
 * error_. Freeze and Thaw stop and resume the process; the destructor terminates it and reaps it.
 * FreeUdpPort also gives tests a loopback UDP port that was free when asked.
 */
#include "coturn.hpp"

#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/random.hpp"
#include "ice/turn_client.hpp"

extern char** environ;

namespace sltest {

// SIGSTOP suspends the server so it stops answering while its sockets stay open; Thaw resumes it
// with SIGCONT.
void Coturn::Freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void Coturn::Thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// Binds port 0 on loopback so the kernel picks a free port, reads it back and closes the socket,
// so the port is free only at the moment of asking.
uint16_t FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

Coturn::Coturn(Options o) : opts_(std::move(o)) {
  port_ = FreeUdpPort();
  // Relay ports run from relayBase to relayBase + 200; for example a base of 31000 gives 31000 to
  // 31200.
  const int relayBase = 20000 + int(sl::RandomUniform(20000));
  std::ostringstream conf;
  conf << "listening-ip=" << opts_.ip.String() << "\n"
       << "relay-ip=" << opts_.ip.String() << "\n"
       << "listening-port=" << port_ << "\n"
       << "min-port=" << relayBase << "\nmax-port=" << relayBase + 200 << "\n"
       << "lt-cred-mech\nfingerprint\n"
       << "user=" << opts_.user << ":" << opts_.password << "\n"
       << "realm=" << opts_.realm << "\n"
       << "no-tls\nno-dtls\nno-cli\nallow-loopback-peers\nno-rfc5780\nno-software-attribute\n"
       << "simple-log\nlog-file=" << dir_.File("turn.log") << "\n"
       << "pidfile=" << dir_.File("turn.pid") << "\n"
       << "userdb=" << dir_.File("turndb") << "\n";
  // stale-nonce is written only for a positive setting, so 0 leaves the server default.
  if (opts_.staleNonceSeconds > 0) conf << "stale-nonce=" << opts_.staleNonceSeconds << "\n";
  const std::string path = dir_.Write("turnserver.conf", conf.str());
  std::string bin = "/usr/bin/turnserver";
  std::vector<std::string> args = {bin, "-c", path, "--no-stdout-log"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output and error go to /dev/null; the server writes its log to turn.log instead.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    error_ = "spawn turnserver failed";
    return;
  }
  pid_ = pid;
  // Ready when it answers a Binding request.
  for (int i = 0; i < 50; ++i) {
    auto r = sl::ice::StunBinding(addr(), std::chrono::milliseconds(200));
    if (r.ok()) return;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "turnserver exited: " + Log();
      return;
    }
  }
  error_ = "turnserver did not answer: " + Log();
}

// SIGCONT comes first so a frozen server can act on SIGTERM; after up to 50 polls 20 ms apart,
// SIGKILL and a blocking waitpid make sure the child is reaped.
Coturn::~Coturn() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

// Returns the whole log file, or an empty string if it cannot be opened.
std::string Coturn::Log() const {
  std::ifstream f(dir_.File("turn.log"));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace sltest
