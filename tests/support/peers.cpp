/*
 * Runs the helper programs that tests talk to as child processes, and ends them by pid. All
 * children come from spawn_child. run_command and run_output wait for theirs before they return,
 * while Process and LinePeer keep the pid and hand it to reap in stop(). A Process is asked to end
 * with SIGTERM, a LinePeer by closing its input. RelayPeer and SocksPeer are built on Process: the
 * relay reports its own port, and for microsocks a port is picked first and then polled until it
 * accepts.
 */
#include "tests/support/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

namespace halvorstine::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The environment variable wins and its path is not checked. Otherwise the search climbs from the
// working directory: started in /src/build, it tries /src/build, then /src, and stops at the first
// one holding tests/support/relay.mjs.
fs::path support_dir() {
  if (const char* src = std::getenv("HALVORSTINE_SOURCE_DIR")) return fs::path(src) / "tests" / "support";
  for (fs::path p = fs::current_path(); !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / "tests" / "support" / "relay.mjs")) return p / "tests" / "support";
    // The parent of the root is the root itself, so the path never becomes empty there; without
    // this the loop would not end.
    if (p == p.parent_path()) break;
  }
  throw std::runtime_error("tests/support not found; set HALVORSTINE_SOURCE_DIR");
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before the return, so nothing reserves the port and callers must cope with losing it, as
// SocksPeer::start does by trying again.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Makes a real connection and drops it at once, so the listener sees a client that sends nothing.
bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

namespace {

// A negative descriptor leaves the child with the test's own stream. The parent's descriptors stay
// open here, and closing them is up to the caller. A program that cannot be executed does not
// throw: the child exits with 127, which the caller sees as an exit status or as end of file.
pid_t spawn_child(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd = -1, int stdin_fd = -1) {
  std::vector<char*> args;
  // These point into argv's strings, which outlive the fork, and execvp needs the null pointer at
  // the end.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy, so streams 0 to 2 survive the exec while pipe ends
    // opened with O_CLOEXEC vanish from the child.
    if (stdin_fd >= 0) ::dup2(stdin_fd, STDIN_FILENO);
    if (stdout_fd >= 0) ::dup2(stdout_fd, STDOUT_FILENO);
    if (stderr_fd >= 0) ::dup2(stderr_fd, STDERR_FILENO);
    ::setpgid(0, 0);
    // A test that crashes must not leave its peers running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for a child that was asked to end, killing it after ten seconds.
void reap(pid_t pid) {
  int status = 0;
  auto until = std::chrono::steady_clock::now() + 10s;
  // waitpid gives 0 only while the child still runs. The pid, or -1 for a child already collected
  // elsewhere, ends the loop at once.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

// Both output streams are discarded, so the status is all a caller learns. A child ended by a
// signal gives -1, a program that could not be executed 127.
int run_command(const std::vector<std::string>& argv) {
  int devnull = ::open("/dev/null", O_WRONLY);
  pid_t pid = spawn_child(argv, devnull, devnull);
  ::close(devnull);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> run_output(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = spawn_child(argv, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to end of file before waiting: a child with more output than the pipe holds would block
  // on its write and never exit. End of file comes only because the parent closed its own write
  // end above.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// With `port_line`, standard output goes to the pipe even when `quiet` is set, and then only
// standard error goes to /dev/null.
Process Process::start(const std::vector<std::string>& argv, bool port_line, bool quiet) {
  Process p;
  int fds[2] = {-1, -1};
  if (port_line && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int devnull = quiet ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  p.pid_ = spawn_child(argv, port_line ? fds[1] : devnull, devnull);
  if (devnull >= 0) ::close(devnull);
  if (!port_line) return p;
  ::close(fds[1]);
  // Kept open until stop(), since a child writing to a pipe without a reader would get SIGPIPE.
  p.stdout_fd_ = fds[0];
  std::string line;
  auto until = std::chrono::steady_clock::now() + 60s;
  // The line may arrive in pieces. The time left is worked out anew each round, so slow pieces
  // cannot stretch the 60 seconds; a timeout or end of file leaves the verdict to the check below.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd pfd{p.stdout_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    auto n = ::read(p.stdout_fd_, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // The report must be the very first output, as rfind from position 0 matches only at the start.
  if (line.rfind("PORT ", 0) != 0) {
    p.stop();
    throw std::runtime_error("peer did not report its port: " + argv.front() + " " +
                             (argv.size() > 1 ? argv[1] : std::string()));
  }
  // For "PORT 40123\n", substr(5) is "40123\n" and stoi stops at the newline, giving 40123.
  p.port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  return p;
}

Process::~Process() { stop(); }

// The source gives up pid and descriptor, or its destructor would stop the child now owned here.
Process::Process(Process&& o) noexcept : pid_(o.pid_), port_(o.port_), stdout_fd_(o.stdout_fd_) {
  o.pid_ = -1;
  o.stdout_fd_ = -1;
}

// Stops the child held so far before taking over the other, which can take the ten seconds reap
// allows.
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    port_ = o.port_;
    stdout_fd_ = o.stdout_fd_;
    o.pid_ = -1;
    o.stdout_fd_ = -1;
  }
  return *this;
}

// Can be called repeatedly, since both members go back to -1. port_ keeps its value.
void Process::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    reap(pid_);
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

// O_CLOEXEC matters beyond this child: if a peer started later inherited in[1], closing it in
// stop() would not give this child end of file.
LinePeer LinePeer::start(const std::vector<std::string>& argv) {
  // A child that dies early must show up as a missing answer, not as a
  // SIGPIPE that ends the whole test program.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  LinePeer p;
  p.pid_ = spawn_child(argv, out[1], -1, in[0]);
  ::close(in[0]);
  ::close(out[1]);
  p.stdin_fd_ = in[1];
  p.stdout_fd_ = out[0];
  return p;
}

LinePeer::~LinePeer() { stop(); }

// Lines read past the last answer move along too, so the new owner's next ask() still finds them.
LinePeer::LinePeer(LinePeer&& o) noexcept
    : pid_(o.pid_), stdin_fd_(o.stdin_fd_), stdout_fd_(o.stdout_fd_), buffered_(std::move(o.buffered_)) {
  o.pid_ = -1;
  o.stdin_fd_ = -1;
  o.stdout_fd_ = -1;
}

// `timeout` covers only the wait for the answer and starts once the whole request is written.
// Answers are matched to requests by order alone.
std::optional<std::string> LinePeer::ask(const std::string& request, std::chrono::milliseconds timeout) {
  if (stdin_fd_ < 0 || stdout_fd_ < 0) return std::nullopt;
  const std::string line = request + "\n";
  for (std::size_t done = 0; done < line.size();) {
    auto n = ::write(stdin_fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer comes first because one read may bring several lines: after "a\nb\n" this call
    // answers "a" and the next ask() answers "b" without reading.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string answer = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return answer;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[65536];
    auto n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// Input is closed before reap because end of file is the request to end. Output stays open until
// the child is gone, so it can still write its last lines.
void LinePeer::stop() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    reap(pid_);
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

TestCa::TestCa(std::vector<std::string> names) {
  auto p = [&](const char* f) { return (dir_.path() / f).string(); };
  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < names.size(); ++i) san += (i ? "," : "") + names[i];
  {
    FILE* ext = std::fopen(p("server.ext").c_str(), "w");
    std::fprintf(ext, "%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n",
                 san.c_str());
    std::fclose(ext);
  }
  // The order is fixed, as the last step signs the request of the second with the key of the
  // first. -nodes leaves the keys without a passphrase, so openssl never stops to ask for one.
  std::vector<std::vector<std::string>> steps{
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Halvorstine Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
       "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")},
  };
  for (const auto& s : steps)
    if (run_command(s) != 0) throw std::runtime_error("openssl failed: " + s[1]);
}

// The first start is a restart with port_ still 0.
RelayPeer RelayPeer::start(RelayOptions options) {
  RelayPeer r;
  r.options_ = std::move(options);
  r.restart();
  return r;
}

// With TLS the host must be a name the certificate carries, by default "localhost".
std::string RelayPeer::url() const {
  if (options_.tls) return "wss://localhost:" + std::to_string(port_);
  return "ws://127.0.0.1:" + std::to_string(port_);
}

void RelayPeer::stop() { process_.stop(); }

void RelayPeer::restart() {
  process_.stop();
  auto dir = support_dir();
  std::vector<std::string> argv{"node"};
  if (options_.script) {
    argv.push_back((dir / "scripted_relay.mjs").string());
    argv.insert(argv.end(), {"--script", *options_.script});
  } else {
    argv.push_back((dir / "relay.mjs").string());
  }
  // The first start uses the port from the options. If that is 0 and the relay reports 40123,
  // later restarts ask for 40123, so url() stays valid.
  std::uint16_t port = port_ ? port_ : options_.port;
  argv.insert(argv.end(), {"--port", std::to_string(port)});
  if (options_.db) argv.insert(argv.end(), {"--db", *options_.db});
  if (options_.log_file) argv.insert(argv.end(), {"--log", *options_.log_file});
  if (options_.max_content) argv.insert(argv.end(), {"--max-content", std::to_string(*options_.max_content)});
  if (options_.default_limit) argv.insert(argv.end(), {"--default-limit", std::to_string(*options_.default_limit)});
  if (options_.refuse_file) argv.insert(argv.end(), {"--refuse-file", *options_.refuse_file});
  if (options_.lose_ok) argv.push_back("--lose-ok");
  if (options_.tls) {
    // `tls` is a plain pointer read on each restart, so the TestCa must outlive the last one.
    argv.insert(argv.end(), {"--tls-cert", options_.tls->cert_file().string()});
    argv.insert(argv.end(), {"--tls-key", options_.tls->key_file().string()});
  }
  // A port just given up may linger for a moment: try again for a while.
  auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    try {
      process_ = Process::start(argv, true);
      break;
    } catch (const std::exception&) {
      // With port 0 there is no fixed port to wait for, so the failure goes straight to the
      // caller.
      if (port == 0 || std::chrono::steady_clock::now() > until) throw;
      std::this_thread::sleep_for(200ms);
    }
  }
  port_ = process_.port();
}

// microsocks is started without a port report, so readiness is found by connecting. Each try takes
// a new port, as another program may have grabbed the last one.
SocksPeer SocksPeer::start() {
  SocksPeer s;
  for (int tries = 0; tries < 20; ++tries) {
    auto port = free_port();
    s.process_ = Process::start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, false, true);
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until && !port_accepts(port)) {
      int status = 0;
      if (::waitpid(s.process_.pid(), &status, WNOHANG) != 0) break;  // exited: port taken meanwhile
      std::this_thread::sleep_for(10ms);
    }
    if (port_accepts(port)) {
      s.port_ = port;
      return s;
    }
    s.process_.stop();
  }
  throw std::runtime_error("microsocks did not start");
}

// old_ stays empty only if the variable was unset, so one that was set to "" comes back as "". The
// environment belongs to the whole process: nested objects for one name must end in reverse order.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace halvorstine::testing
