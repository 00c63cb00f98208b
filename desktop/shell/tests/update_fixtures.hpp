/*
 * Drives external programs to give the updater tests real keys, signatures, certificates and a
 * running release server. Key objects hold only paths into a directory the caller owns, so that
 * directory has to outlive them. The server object prepares its certificates, forks the server
 * process and waits for it to write its port number to a file; after that, tests publish answers
 * by writing files below its root. Failing commands are recorded as test failures and do not stop
 * the code that issued them.
 */
#pragma once
// Test fixtures for the updater: key pairs and signatures made by Debian's
// minisign, a test CA and server certificate made by openssl, and the
// release endpoint server, all in a temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/testing/temp_dir.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::shell::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string. The server start below relies on this:
// without a port file the port becomes 0 and the expectation on it fails.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent directories, which lets put() publish at any depth, and truncates, so
// publishing to a path again replaces what was there.
inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// For use in a shell command. The text must not contain a single quote itself, since that would
// end the quoting.
inline std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// ASSERT_EQ returns from this function only, which is why it must be void; the caller carries on
// after a failed command.
inline void run(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

using halvorstine::testing::TempDir;

// A minisign key pair (no password) in `dir`.
struct MinisignKey {
  fs::path pub, sec;
  MinisignKey(const fs::path& dir, const std::string& name) : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    // Without a password on the key, later signing cannot stop at a prompt.
    run("minisign -G -W -f -p " + quote(pub) + " -s " + quote(sec));
  }
  // The configured form: Base64 of the public key file.
  std::string encoded() const {
    std::string text = read_text(pub);
    return crypto::base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Signs `file`; the signature text. `legacy` makes an "Ed" signature.
  std::string sign(const fs::path& file, bool legacy = false, const std::string& trusted = "") const {
    // The signature file sits beside the signed file and is overwritten when the same file is
    // signed again; the returned text is a copy that stays valid.
    fs::path sig = file.string() + ".minisig";
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(sec) + " -x " + quote(sig) +
                      " -m " + quote(file);
    if (!trusted.empty()) cmd += " -t " + quote(trusted);
    run(cmd);
    return read_text(sig);
  }
};

// The release endpoint (tests/update_server.py) over HTTPS with a test CA,
// which the process trusts through SSL_CERT_FILE.
struct UpdateServer {
  TempDir dir;
  fs::path root;
  pid_t pid = -1;
  int port = 0;

  explicit UpdateServer(bool tls = true) : root(dir.path() / "root") {
    fs::create_directories(root);
    std::vector<std::string> args = {"python3", std::string(std::getenv("HALVORSTINE_SOURCE_DIR") ?: ".") +
                                                    "/desktop/shell/tests/update_server.py",
                                     root.string(), (dir.path() / "port").string()};
    if (tls) {
      auto d = dir.path();
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Test-CA "
          "-keyout " + quote(d / "ca.key") + " -out " + quote(d / "ca.pem"));
      run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " +
          quote(d / "server.key") + " -out " + quote(d / "server.csr"));
      write_text(d / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
      run("openssl x509 -req -in " + quote(d / "server.csr") + " -CA " + quote(d / "ca.pem") + " -CAkey " +
          quote(d / "ca.key") + " -CAcreateserial -days 2 -extfile " + quote(d / "ext.cnf") + " -out " +
          quote(d / "server.pem"));
      args.push_back((d / "server.pem").string());
      args.push_back((d / "server.key").string());
      // Affects the whole process and stays set after this object is gone. It is set before the
      // fork, so the child inherits it too.
      setenv("SSL_CERT_FILE", (d / "ca.pem").c_str(), 1);
    }
    pid = fork();
    // In the child, execvp returns only on failure. _exit then leaves without running the test
    // process's exit handlers or flushing its buffers a second time.
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(dir.path() / "port") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port = std::atoi(read_text(dir.path() / "port").c_str());
    EXPECT_GT(port, 0) << "the update server did not start";
  }
  ~UpdateServer() {
    // A failed fork leaves -1 here, and kill(-1) would signal every process the user may signal.
    // The child is reaped before `dir` is destroyed, as members go after the destructor body.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
  // `path` as requested ("/a/b"), below the server's root.
  fs::path local(const std::string& path) const { return root / fs::path(path).relative_path(); }
  void put(const std::string& path, std::string_view body) { write_text(local(path), body); }
  void put_status(const std::string& path, int status) {
    write_text(local(path + ".status"), std::to_string(status));
  }
};

}  // namespace halvorstine::shell::testing
