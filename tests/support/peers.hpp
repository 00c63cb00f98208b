#pragma once
// Test peers started and stopped by process id: the Nostr relay of this
// folder (plain or behind TLS), the scripted relay, Debian's microsocks, and
// a test certificate authority made with the openssl command line. Every
// peer listens on 127.0.0.1 on a port chosen at run time and is stopped
// when its object goes away.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/testing/temp_dir.hpp"

namespace halvorstine::testing {

// tests/support of the source tree (from HALVORSTINE_SOURCE_DIR, else found
// from the working directory).
std::filesystem::path support_dir();

// A host name that no resolver can answer, refused by the system's own
// resolver before any query leaves the machine: its first label is longer
// than the 63 bytes a DNS label may hold. (A plain name under .invalid
// would still be sent to the configured name server.)
inline const std::string kUnresolvableHost = std::string(64, 'x') + ".invalid";

// A port that was free a moment ago.
std::uint16_t free_port();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port);

// Runs a command to its end; answers its exit status (-1 when it could not
// be started).
int run_command(const std::vector<std::string>& argv);

// Runs a command to its end and answers what it wrote to standard output,
// or nothing when it failed.
std::optional<std::string> run_output(const std::vector<std::string>& argv);

// A child process; stopped (SIGTERM, then SIGKILL after 10 s) on release.
class Process {
 public:
  Process() = default;
  // Starts argv; when `port_line` is set, waits (up to 60 s) for the line
  // "PORT <n>" on the child's standard output and reads the port from it.
  // `quiet` sends the child's output to /dev/null.
  static Process start(const std::vector<std::string>& argv, bool port_line, bool quiet = false);
  ~Process();
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0; }
  void stop();

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int stdout_fd_ = -1;
};

// A child that answers each line written to its standard input with one
// line on its standard output (its standard error goes to the test's).
// Stopped on release: its input is closed, then SIGKILL after 10 s.
class LinePeer {
 public:
  static LinePeer start(const std::vector<std::string>& argv);
  ~LinePeer();
  LinePeer(LinePeer&& o) noexcept;
  LinePeer& operator=(LinePeer&& o) = delete;
  LinePeer(const LinePeer&) = delete;

  // Writes `request` and a newline, and answers the next line (without its
  // newline); nothing when the child closed its output or gave no whole line
  // within `timeout`.
  std::optional<std::string> ask(const std::string& request,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
  pid_t pid() const { return pid_; }
  void stop();

 private:
  LinePeer() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffered_;
};

// A certificate authority made for one test, and a server certificate for
// "localhost" that it signed.
class TestCa {
 public:
  // `names`: the server certificate's subject alternative names, for
  // example {"DNS:localhost"}.
  explicit TestCa(std::vector<std::string> names = {"DNS:localhost"});
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path cert_file() const { return dir_ / "server.pem"; }
  std::filesystem::path key_file() const { return dir_ / "server.key"; }

 private:
  TempDir dir_;
};

struct RelayOptions {
  std::uint16_t port = 0;                 // 0: any free port
  std::optional<std::string> db;          // SQLite file; none: in memory
  const TestCa* tls = nullptr;            // serve wss with this CA's server certificate
  std::optional<std::string> log_file;    // every received text message appended as a line
  std::optional<std::size_t> max_content; // longest event content accepted (the relay's default: 102400)
  std::optional<std::string> script;      // a scripted relay with this script file instead
  std::optional<int> default_limit;       // stored events answered per filter (the relay's default: 100)
  // While this file holds a number n > 0, the relay refuses the next event
  // ("OK" false) and writes n - 1 back.
  std::optional<std::string> refuse_file;
  bool lose_ok = false;                   // store and pass on every event, but cut the publisher off before its OK
};

// The relay of relay.mjs (or scripted_relay.mjs).
class RelayPeer {
 public:
  static RelayPeer start(RelayOptions options = {});
  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>", or "wss://localhost:<port>" with TLS.
  std::string url() const;
  void stop();
  // Starts it again on the same port (and the same database, if any).
  void restart();
  bool running() const { return process_.running(); }
  pid_t pid() const { return process_.pid(); }

 private:
  RelayOptions options_;
  std::uint16_t port_ = 0;
  Process process_;
};

// microsocks on 127.0.0.1 and a free port.
class SocksPeer {
 public:
  static SocksPeer start();
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void stop() { process_.stop(); }
  pid_t pid() const { return process_.pid(); }

 private:
  std::uint16_t port_ = 0;
  Process process_;
};

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace halvorstine::testing
