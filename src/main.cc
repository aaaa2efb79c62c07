// ota-agent: keeps the managed executable at the version the update server assigns.
//
// Takes the lock of the device directory (one agent per device), puts right
// what an update cut short left behind (only when its record says one was),
// waits for the device identity, then polls the update server and runs the
// update procedure whenever the server names another version, until SIGTERM
// or SIGINT asks it to stop: then it ends at the next point where the device is
// sound, with status 0.
// It reads no configuration file and no environment of its own (but
// JOURNAL_STREAM, in a build that marks its lines' priorities there): every
// path, the server and every wait are built in. Its one argument is --version;
// any argument only answers, and starts no agent.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/device.h"
#include "agent/patch_updates.h"
#include "agent/polling_loop.h"
#include "agent/protocol/exchange.h"
#include "agent/startup.h"
#include "agent/update_order.h"
#include "agent/update_procedure.h"
#include "clock.h"
#include "console.h"
#include "device/disk_directory.h"
#include "device/logind_locks.h"
#include "device/sudo_service.h"
#include "fd.h"
#include "http/http_client.h"
#include "journal_console.h"
#include "settings.h"
#include "stop_request.h"
#include "store/download.h"
#include "store/release_keys.h"
#include "system/subprocess.h"
#include "system/unit_state.h"

namespace {

using namespace ota;

DevicePaths builtInPaths() {
  return DevicePaths{
      .downloadPath = settings::kDownloadPath,
      .tempDownloadPath = settings::kTempDownloadPath,
      .patchPath = settings::kPatchPath,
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

// Whether the package comes while the service still runs.
constexpr UpdateOrder kUpdateOrder =
    settings::kDownloadBeforeStop ? UpdateOrder::kDownloadThenStop : UpdateOrder::kStopThenDownload;

// A download fails once the server stops sending, or sends next to nothing,
// so a stalled or trickling transfer cannot keep the service stopped for ever;
// and while the service is stopped, once it has taken its whole time, so that
// one just above those bounds cannot either (downloading before the stop, the
// service runs meanwhile: no such bound). It may not fill the disk. A stop
// request ends it at once.
DownloadLimits downloadLimits(const StopRequest& stop) {
  return DownloadLimits{
      .request = {.stall = std::chrono::milliseconds(settings::kDownloadStallMs),
                  .slowest = {.bytes = settings::kDownloadSlowBytes,
                              .window = std::chrono::milliseconds(settings::kDownloadSlowWindowMs)},
                  .stop = &stop},
      .whole = std::chrono::milliseconds(
          kUpdateOrder == UpdateOrder::kStopThenDownload ? settings::kStoppedDownloadLimitMs : 0),
      .largest = settings::kPackageSizeLimitBytes,
      .reserve = {.bytes = settings::kDownloadReserveBytes,
                  .percent = settings::kDownloadReservePercent}};
}

// Each command run through sudo may run this long before it is ended and fails.
const ProcessLimits kCommandLimits{
    .timeLimit = std::chrono::milliseconds(settings::kCommandTimeoutMs),
    .grace = std::chrono::milliseconds(settings::kCommandGraceMs)};

// Whether a package may be made from a patch against the executable in place.
constexpr PatchUpdates kPatchUpdates =
    settings::kPatchUpdates ? PatchUpdates::kOn : PatchUpdates::kOff;

const SystemBus kSystemBus{.address = "",
                           .callTimeout = std::chrono::milliseconds(settings::kBusCallTimeoutMs)};

// Runs the agent until a stop request is met (0), or until it finds that
// another agent holds the device (1).
int runAgent(Console& console, Console& diagnostics) {
  const StopRequest stop;
  SystemClock clock(settings::kWaitUnitMs, &stop);
  // Before anything of the device is read or written.
  const std::optional<Fd> deviceLock =
      lockDeviceDirectory(settings::kDeviceDir, console, diagnostics, clock);
  if (!deviceLock) return stop.requested() ? 0 : 1;

  // Checked when the build was configured: a failure here is a build fault.
  Result<ReleaseKeys> releaseKeys = ReleaseKeys::fromText(settings::kReleaseKeys);
  if (!releaseKeys) throw std::runtime_error("release keys: " + releaseKeys.error().message);
  DiskDirectory device(builtInPaths(), builtInClientSettings(), downloadLimits(stop), console,
                       clock, !releaseKeys->empty());
  SudoService service(settings::kServiceUnit, kSystemBus, kCommandLimits, settings::kHealthSeconds,
                      console);
  // Read over the same bus, with the same bounds, as the unit's state.
  LogindLocks locks(kSystemBus);
  UpdateProcedure procedure(device, service, console, clock, kUpdateOrder, *releaseKeys,
                            settings::kHonourInhibitors ? &locks : nullptr, &stop, kPatchUpdates);
  // The repair needs no identity, and the service may be down until it is done.
  procedure.recoverAtStart();
  if (stop.requested()) return 0;

  const std::optional<std::string> deviceId =
      waitForDeviceIdentity(settings::kFilePath, console, clock);
  if (!deviceId) return 0;
  // The polling client: keeps the server's cookies for the process's life.
  HttpClient client(builtInClientSettings());

  // One query may not hold the loop for ever.
  const RequestLimits queryLimits{.total = std::chrono::milliseconds(settings::kQueryTimeoutMs),
                                  .stop = &stop};
  HttpUpdateServer server(client, settings::kUrl, diagnostics, queryLimits);
  const PollingLoop loop{.deviceId = *deviceId,
                         .device = device,
                         .server = server,
                         .update = procedure,
                         .console = console,
                         .clock = clock,
                         .stop = &stop};
  runPollingLoop(loop);
  return 0;
}

// An operator's "ota-agent --help" starts no second agent beside the unit's:
// every argument is only answered, with nothing read, written or sent.
int answerArguments(std::span<char*> arguments) {
  if (arguments.size() == 1 && std::string_view(arguments[0]) == "--version") {
    FdConsole(1).write(std::string(settings::kPackageVersion) + "\n");
    return 0;
  }
  FdConsole(2).write(
      "usage: ota-agent [--version] (without arguments it is the update agent, which "
      "ota-agent.service runs)\n");
  return 2;
}

// Whether the lines written to fd carry their priority: only in a build that
// marks them, and only on the journal stream systemd named.
bool marksPriorities(int fd) {
  if constexpr (!settings::kJournalPriorities) return false;
  return isJournalStream(std::getenv("JOURNAL_STREAM"), fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return answerArguments(std::span(argv + 1, static_cast<std::size_t>(argc - 1)));
  // A peer that closes its connection must give a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread is started (libcurl's name lookups run on threads of their own).
  if (Status blocked = blockStopSignals(); !blocked) {
    FdConsole(2).write("ota-agent: " + blocked.error().message + "\n");
    return 1;
  }
  FdConsole plainOutput(1);
  FdConsole plainErrors(2);
  JournalConsole journalOutput(1, settings::kDownloadBeforeStop);
  JournalConsole journalErrors(2, settings::kDownloadBeforeStop);
  Console& console = marksPriorities(1) ? static_cast<Console&>(journalOutput) : plainOutput;
  Console& diagnostics = marksPriorities(2) ? static_cast<Console&>(journalErrors) : plainErrors;
  try {
    return runAgent(console, diagnostics);
  } catch (const std::exception& error) {
    diagnostics.write("ota-agent: " + std::string(error.what()) + "\n");
  } catch (...) {
    diagnostics.write("ota-agent: unexpected failure\n");
  }
  return 1;
}
