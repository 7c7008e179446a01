// fake-controller: the test controller as a program, for trying the agent by hand.
//
//   fake-controller [--listen HOST:PORT] [--mtls-port N] [--admin-port N] [--keys DIR]
//   [--auto-scan] [--gateway ADDR --gateway-control PATH]
//
// With --gateway, the secure-connection replies describe a reference gateway (tests/refgateway)
// at ADDR on its default ports (discovery 3478, ESP 4500, reachability 8080, heartbeat
// 198.51.100.1:4501), whose control socket PATH installs each profile's security association.
//
// It listens on 127.0.0.1:8443, where a default build of the agent looks for its controller, unless
// --listen names another address (port 0: a free one, named in what it prints).
// Registers an enrolment scan from a line on standard input (the QR code's text or its "ichash")
// or from a POST of the same text to http://127.0.0.1:<admin-port>/scan. Stops on SIGINT/SIGTERM.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "tests/fakecontroller/fake_controller.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: fake-controller [--listen HOST:PORT] [--mtls-port N] [--admin-port N] "
               "[--keys DIR] [--auto-scan] [--gateway ADDR --gateway-control PATH]\n");
}

// Reads lines from standard input until `stopFd` is signalled; each line registers a scan.
void ReadScans(fakecontroller::FakeController& fc, int stopFd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return;  // standard input closed: keep serving until a signal
    pending.append(buf, n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::printf(fc.RegisterScan(line) ? "scan registered\n"
                                        : "not a QR code text or a 64-digit hex digest\n");
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  fakecontroller::Options opts;
  opts.domainPort = 8443;
  int adminPort = 0;
  std::string gatewayAddr, gatewayControl;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") {
      std::string v = next();
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) {
        Usage();
        return 2;
      }
      opts.host = v.substr(0, colon);
      opts.domainPort = std::stoi(v.substr(colon + 1));
    } else if (a == "--mtls-port") {
      opts.mtlsPort = std::stoi(next());
    } else if (a == "--admin-port") {
      adminPort = std::stoi(next());
    } else if (a == "--keys") {
      opts.keyDir = next();
    } else if (a == "--auto-scan") {
      opts.autoScan = true;
    } else if (a == "--gateway") {
      gatewayAddr = next();
    } else if (a == "--gateway-control") {
      gatewayControl = next();
    } else {
      Usage();
      return 2;
    }
  }

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto started = fakecontroller::FakeController::Start(opts);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  auto& fc = **started;
  if (!gatewayAddr.empty()) {
    fc.SetGateway(fakecontroller::ReferenceGateway(gatewayAddr, gatewayControl));
  }

  httplib::Server admin;
  admin.Post("/scan", [&fc](const httplib::Request& req, httplib::Response& res) {
    bool ok = fc.RegisterScan(req.body);
    res.status = ok ? 200 : 400;
    res.set_content(ok ? "scan registered\n" : "not a QR code text or a 64-digit hex digest\n",
                    "text/plain");
  });
  int boundAdmin = adminPort == 0 ? admin.bind_to_any_port("127.0.0.1")
                                  : (admin.bind_to_port("127.0.0.1", adminPort) ? adminPort : -1);
  if (boundAdmin <= 0) {
    std::fprintf(stderr, "admin endpoint: bind 127.0.0.1:%d failed\n", adminPort);
    return 1;
  }
  std::thread adminThread([&admin] { admin.listen_after_bind(); });
  if (!fakecontroller::WaitRunning(admin)) {
    std::fprintf(stderr, "admin endpoint: it did not run within 30 s\n");
    admin.stop();
    adminThread.join();
    return 1;
  }

  std::string keyDir = fc.options().keyDir;
  std::printf("fake controller\n");
  std::printf(
      "  domain listener:     https://%s:%d (names localhost and zeltqa, orvnta, svcone, "
      "svctwo below .localhost)\n",
      opts.host.c_str(), fc.DomainPort());
  std::printf("  mutual-TLS listener: %s\n", fc.MTLSServerAddress().c_str());
  std::printf("  trust its CA:        export SSL_CERT_FILE=%s/ca.pem\n", keyDir.c_str());
  std::printf("  key pin:             %s/server.pin\n", keyDir.c_str());
  std::printf(
      "  register a scan:     type the QR code's text (or its \"ichash\") and Enter,\n"
      "                       or: curl --data-binary @qr.txt http://127.0.0.1:%d/scan\n",
      boundAdmin);
  if (opts.autoScan) std::printf("  every enrolment is registered as scanned (--auto-scan)\n");
  std::fflush(stdout);

  int stopFd = eventfd(0, EFD_CLOEXEC);
  std::thread stdinThread([&fc, stopFd] { ReadScans(fc, stopFd); });

  int sig = 0;
  sigwait(&sigs, &sig);
  std::printf("stopping on signal %d\n", sig);
  uint64_t one = 1;
  if (write(stopFd, &one, sizeof one) < 0) std::perror("eventfd write");
  stdinThread.join();
  close(stopFd);
  admin.stop();
  adminThread.join();
  fc.Stop();
  return 0;
}
