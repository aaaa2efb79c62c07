// ota-agent: keeps the managed executable at the version the update server assigns.
//
// Puts right what an update cut short left behind (only when its record says
// one was), waits for the device identity, then polls the update server for
// ever and runs the update procedure whenever the server names another version.
// It reads no command line, configuration file or environment of its own: every
// path, the server and every wait are built in.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/device.h"
#include "agent/polling_loop.h"
#include "agent/protocol/exchange.h"
#include "agent/startup.h"
#include "agent/update_order.h"
#include "agent/update_procedure.h"
#include "clock.h"
#include "console.h"
#include "device/disk_directory.h"
#include "device/sudo_service.h"
#include "http/http_client.h"
#include "settings.h"
#include "store/release_keys.h"
#include "system/subprocess.h"
#include "system/unit_state.h"

namespace {

using namespace ota;

DevicePaths builtInPaths() {
  return DevicePaths{
      .downloadPath = settings::kDownloadPath,
      .tempDownloadPath = settings::kTempDownloadPath,
      .backupDir = settings::kBackupDir,
      .confPath = settings::kConfPath,
      .updateRecordPath = settings::kUpdateRecordPath,
      .releaseEpochPath = settings::kReleaseEpochPath,
  };
}

// What every request of the agent carries and trusts.
HttpClientSettings builtInClientSettings() {
  return HttpClientSettings{.userAgent = settings::kUserAgent,
                            .trustedAuthorities = settings::kCaCertificates};
}

// A download fails once the server stops sending, or sends next to nothing,
// so a stalled or trickling transfer cannot keep the service stopped for ever.
const RequestLimits kDownloadLimits{
    .stall = std::chrono::milliseconds(settings::kDownloadStallMs),
    .slowest = {.bytes = settings::kDownloadSlowBytes,
                .window = std::chrono::milliseconds(settings::kDownloadSlowWindowMs)}};

// Each command run through sudo may run this long before it is ended and fails.
const ProcessLimits kCommandLimits{
    .timeLimit = std::chrono::milliseconds(settings::kCommandTimeoutMs),
    .grace = std::chrono::milliseconds(settings::kCommandGraceMs)};

// Whether the package comes while the service still runs.
constexpr UpdateOrder kUpdateOrder =
    settings::kDownloadBeforeStop ? UpdateOrder::kDownloadThenStop : UpdateOrder::kStopThenDownload;

const UnitBus kSystemBus{.address = "",
                         .callTimeout = std::chrono::milliseconds(settings::kBusCallTimeoutMs)};

[[noreturn]] void runAgent() {
  SystemClock clock(settings::kWaitUnitMs);
  FdConsole console(1);
  FdConsole diagnostics(2);

  // Checked when the build was configured: a failure here is a build fault.
  Result<ReleaseKeys> releaseKeys = ReleaseKeys::fromText(settings::kReleaseKeys);
  if (!releaseKeys) throw std::runtime_error("release keys: " + releaseKeys.error().message);
  DiskDirectory device(builtInPaths(), builtInClientSettings(), kDownloadLimits, console, clock,
                       !releaseKeys->empty());
  SudoService service(settings::kServiceUnit, kSystemBus, kCommandLimits, settings::kHealthSeconds,
                      console);
  UpdateProcedure procedure(device, service, console, clock, kUpdateOrder, *releaseKeys);
  // The repair needs no identity, and the service may be down until it is done.
  procedure.recoverCutShortUpdate();

  const std::string deviceId = waitForDeviceIdentity(settings::kFilePath, console, clock);
  // The polling client: keeps the server's cookies for the process's life.
  HttpClient client(builtInClientSettings());

  // One query may not hold the loop for ever.
  const RequestLimits queryLimits{.total = std::chrono::milliseconds(settings::kQueryTimeoutMs)};
  HttpUpdateServer server(client, settings::kUrl, diagnostics, queryLimits);
  const PollingLoop loop{.deviceId = deviceId,
                         .device = device,
                         .server = server,
                         .update = procedure,
                         .console = console,
                         .clock = clock};
  runPollingLoop(loop);
}

void reportFatal(std::string_view what) {
  FdConsole(2).write("ota-agent: " + std::string(what) + "\n");
}

}  // namespace

int main() {
  // A peer that closes its connection must give a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    runAgent();
  } catch (const std::exception& error) {
    reportFatal(error.what());
  } catch (...) {
    reportFatal("unexpected failure");
  }
  return 1;
}
