// ota-server: a small update server for trying ota-agent and testing a fleet set-up.
#include "assignments.h"
#include "catalogue.h"
#include "options.h"
#include "release_signature.h"
#include "update_server.h"

#include <pthread.h>
#include <csignal>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The returned 1 lets main() report and leave in one statement. Status 1 stands for a start that
// fails after the command line was accepted; a command line that does not parse gives 2.
int failStart(const std::string& message) {
  std::cerr << "ota-server: " << message << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ota_server;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parseOptions(args);
  if (!options) {
    std::cerr << "ota-server: " << options.error() << "\nTry ota-server --help." << std::endl;
    return 2;
  }
  // Answered before the catalogue is loaded, so --help works with no --releases and no releases
  // directory.
  if (options->help) {
    std::cout << usageText() << std::flush;
    return 0;
  }

  auto catalogue = Catalogue::load(options->releasesDir);
  if (!catalogue) return failStart(catalogue.error());
  if (catalogue->releases().empty()) {
    return failStart("no releases in " + options->releasesDir);
  }
  // highest() is dereferenced even when --default is given, because value_or() evaluates its
  // argument first. The check for an empty catalogue must therefore stay above this line.
  std::string defaultVersion = options->defaultVersion.value_or(catalogue->highest()->version);
  if (catalogue->find(defaultVersion) == nullptr) {
    return failStart("default version " + defaultVersion + " is not among the releases");
  }
  Assignments assignments;
  if (options->assignmentsFile) {
    auto loaded = Assignments::load(*options->assignmentsFile);
    if (!loaded) return failStart(loaded.error());
    assignments = std::move(*loaded);
  }

  for (const Release& release : catalogue->releases()) {
    std::cout << "release " << release.version << ": " << release.size << " bytes, md5 "
              << release.md5;
    // An agent with release keys installs only a signed release, whose trusted
    // comment names its version.
    if (!release.signature.empty()) {
      std::cout << ", signed \"" << escapeForLog(trustedCommentOf(release.signature)) << "\"";
    }
    std::cout << (release.version == defaultVersion ? " (default)" : "") << "\n";
  }
  // An assignment to a version without a release is reported here but does not stop the start.
  for (const auto& [device, version] : assignments.entries()) {
    std::cout << "assigned " << version << " to " << escapeForLog(device)
              << (catalogue->find(version) ? "" : " (not released: this device gets errors)")
              << "\n";
  }
  std::cout << std::flush;

  // SIGINT and SIGTERM end the server through a waiting thread, so every thread
  // must have them blocked before the library starts its workers.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, writing to a connection the client has closed fails with an error
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The catalogue and the assignments are moved into the server, so the listing above has to be
  // finished by now.
  auto server = UpdateServer::bind(
      std::move(*catalogue), std::move(assignments),
      ServerSettings{options->listenHost, options->listenPort, defaultVersion, options->publicUrl},
      std::cout);
  if (!server) return failStart(server.error());

  // The thread holds references to stopSignals and server, so main() must join it before either
  // goes out of scope.
  std::thread stopper([&stopSignals, &server] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    (*server)->stop();
  });
  // Uses the bound port, since --listen with port 0 gets its number at bind time.
  std::cout << "listening on " << httpBaseUrl(options->listenHost, (*server)->port())
            << ", download addresses begin with " << (*server)->publicUrl() << std::endl;
  bool served = (*server)->run();
  // If run() ended without a signal, the thread still sits in sigwait() and join() would hang. If
  // it has already woken, the extra SIGTERM stays blocked and does nothing.
  pthread_kill(stopper.native_handle(), SIGTERM);  // wakes the waiting thread if still waiting
  stopper.join();
  if (!served) return failStart("listening failed");
  std::cout << "stopped" << std::endl;
  return 0;
}
