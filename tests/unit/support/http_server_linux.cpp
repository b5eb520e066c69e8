#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "base/file.h"
#include "support/http_server.h"

namespace lc::test {

namespace {

// A test authority and a certificate for 127.0.0.1 signed by it, made once per test run.
struct Certificates {
  std::filesystem::path dir;
  std::string error;
  ~Certificates() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const Certificates& certificates() {
  static const Certificates certs = [] {
    Certificates c;  // returned through copy elision: the folder is removed once, at exit
    std::random_device rd;
    c.dir = std::filesystem::temp_directory_path() / ("lanecaster-test-ca-" + std::to_string(rd()));
    std::filesystem::create_directories(c.dir);
    std::string d = c.dir.string();
    std::ofstream(c.dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    std::string cmd =
        "cd '" + d + "' && " +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=lanecaster-test-authority -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign >log 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 >>log 2>&1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >>log 2>&1";
    if (std::system(cmd.c_str()) != 0) c.error = "openssl could not make the test certificates (see " + d + "/log)";
    return c;
  }();
  return certs;
}

std::filesystem::path scriptPath() { return std::filesystem::path(__FILE__).parent_path() / "http_server.py"; }

}  // namespace

Result<std::unique_ptr<TestServer>> StartLocalServer() {
  const Certificates& certs = certificates();
  if (!certs.error.empty()) return Fail(MakeError(certs.error));
  std::random_device rd;
  std::filesystem::path own = std::filesystem::temp_directory_path() / ("lanecaster-test-http-" + std::to_string(rd()));
  std::filesystem::create_directories(own / "root");
  std::filesystem::path portFile = own / "port";
  Result<Child> child =
      Child::Start("/usr/bin/env", {"python3", scriptPath().string(), "--root", (own / "root").string(), "--port-file",
                                    portFile.string(), "--cert", (certs.dir / "server.pem").string(), "--key",
                                    (certs.dir / "server.key").string()});
  if (!child) return Fail(child.error());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(portFile)) {
    if (child->Wait(std::chrono::milliseconds(20))) return Fail(MakeError("the test server exited at start"));
    if (std::chrono::steady_clock::now() > end) return Fail(MakeError("the test server did not start"));
  }
  Result<std::string> port = ReadFile(portFile);
  if (!port) return Fail(port.error());
  return std::make_unique<TestServer>("https://127.0.0.1:" + *port, own / "root", (certs.dir / "ca.pem").string(),
                                      std::move(*child), own);
}

}  // namespace lc::test
