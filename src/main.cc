// ota-agent: keeps the managed executable at the version the update server assigns.
//
// Waits for the device identity, puts right what an update cut short left
// behind (only when its record says one was), then polls the update server for
// ever and runs the update procedure whenever the server names another version.
// It reads no command line, configuration file or environment of its own: every
// path, the server and every wait are built in.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "agent/interrupted_update.h"
#include "agent/polling_loop.h"
#include "agent/protocol/exchange.h"
#include "agent/startup.h"
#include "agent/update_procedure.h"
#include "clock.h"
#include "console.h"
#include "http/http_client.h"
#include "settings.h"
#include "store/backup.h"
#include "store/backup_recovery.h"
#include "store/download.h"
#include "store/execute_bit.h"
#include "store/file_io.h"
#include "store/md5.h"
#include "store/path_state.h"
#include "store/update_record.h"
#include "store/version_record.h"
#include "system/commands.h"
#include "system/unit_state.h"

namespace {

using namespace ota;

UpdatePaths builtInPaths() {
  return UpdatePaths{
      .downloadPath = settings::kDownloadPath,
      .tempDownloadPath = settings::kTempDownloadPath,
      .backupDir = settings::kBackupDir,
      .confPath = settings::kConfPath,
      .updateRecordPath = settings::kUpdateRecordPath,
  };
}

// What every request of the agent carries and trusts.
HttpClientSettings builtInClientSettings() {
  return HttpClientSettings{.userAgent = settings::kUserAgent,
                            .trustedAuthorities = settings::kCaCertificates};
}

// Each command run through sudo may run this long before it is ended and fails.
const ProcessLimits kCommandLimits{
    .timeLimit = std::chrono::milliseconds(settings::kCommandTimeoutMs),
    .grace = std::chrono::milliseconds(settings::kCommandGraceMs)};

UpdateOperations realOperations(Console& console, Clock& clock) {
  // A download fails once the server stops sending, or sends next to nothing,
  // so a stalled or trickling transfer cannot keep the service stopped for ever.
  const RequestLimits downloadLimits{
      .stall = std::chrono::milliseconds(settings::kDownloadStallMs),
      .slowest = {.bytes = settings::kDownloadSlowBytes,
                  .window = std::chrono::milliseconds(settings::kDownloadSlowWindowMs)}};
  return UpdateOperations{
      .writeUpdateRecord =
          [](const std::string& path, const UpdateRecord& record) {
            return writeUpdateRecord(path, record);
          },
      .removeUpdateRecord = [](const std::string& path) { return removeFileDurably(path); },
      .stopService =
          [&console] {
            return stopCarStartService(console, settings::kServiceUnit, kCommandLimits);
          },
      .restartService =
          [&console] {
            return startCarStartService(console, settings::kServiceUnit, kCommandLimits);
          },
      .pathExists = [](const std::string& path) { return pathExists(path); },
      .backupCurrentVersion =
          [](const std::string& downloadPath, const std::string& backupDir,
             std::string_view version, const std::string& stagingName) {
            return backupCurrentVersion(downloadPath, backupDir, version, stagingName);
          },
      .downloadFile =
          [downloadLimits, &console, &clock](std::string_view url, const std::string& filePath) {
            return downloadFile(url, filePath, builtInClientSettings(), downloadLimits, console,
                                clock);
          },
      .calculateFileMD5 = [](const std::string& filePath) { return calculateFileMD5(filePath); },
      .removeFile = [](const std::string& path) { return removeIfPresent(path); },
      .rollbackToBackup =
          [](const std::string& downloadPath, const std::string& backupDir,
             const UpdateRecord& update) {
            return restoreBackup(downloadPath, settings::kTempDownloadPath, backupDir, update);
          },
      .hasExecuteBit = [](const std::string& path) { return hasExecuteBit(path); },
      .promoteTempToFinal =
          [&console](const std::string& tempPath, const std::string& finalPath) {
            return promoteTempToFinal(tempPath, finalPath, console);
          },
      .writeVersionToConf =
          [](const std::string& confPath, std::string_view version) {
            return writeVersionToConf(confPath, version);
          },
      .makeExecutable = [&console] { return permiss(console, settings::kDownloadPath); },
      .reboot = [&console] { return execReboot(console, kCommandLimits); },
      .watch = {.readState =
                    [] {
                      return readUnitState(settings::kServiceUnit,
                                           UnitBus{.address = "",
                                                   .callTimeout = std::chrono::milliseconds(
                                                       settings::kBusCallTimeoutMs)});
                    },
                .healthSeconds = settings::kHealthSeconds},
  };
}

// The start-up repair uses the update's own file operations and commands.
RecoveryOperations recoveryOperations(const UpdateOperations& update) {
  return RecoveryOperations{
      .readUpdateRecord = [](const std::string& path) { return readUpdateRecord(path); },
      .removeUpdateRecord = update.removeUpdateRecord,
      .pathExists = update.pathExists,
      .restoreBackup = update.rollbackToBackup,
      .promoteTempToFinal = update.promoteTempToFinal,
      .hasExecuteBit = update.hasExecuteBit,
      .makeExecutable = update.makeExecutable,
      .calculateFileMD5 = update.calculateFileMD5,
      .readVersionFromConf = [](const std::string& path) { return readVersionFromConf(path); },
      .writeVersionToConf = update.writeVersionToConf,
      .restartService = update.restartService,
      .watch = update.watch,
  };
}

[[noreturn]] void runAgent() {
  SystemClock clock(settings::kWaitUnitMs);
  FdConsole console(1);
  FdConsole diagnostics(2);

  const std::string deviceId = waitForDeviceIdentity(settings::kFilePath, console, clock);
  // The polling client: keeps the server's cookies for the process's life.
  HttpClient client(builtInClientSettings());

  const UpdateOperations operations = realOperations(console, clock);
  recoverInterruptedUpdate(builtInPaths(), recoveryOperations(operations), console, clock);

  UpdateProcedure procedure(builtInPaths(), operations, console, clock);
  // One query may not hold the loop for ever.
  const RequestLimits queryLimits{.total = std::chrono::milliseconds(settings::kQueryTimeoutMs)};
  const PollingLoop loop{
      .deviceId = deviceId,
      .readInstalledVersion = [] { return readVersionFromConf(settings::kConfPath); },
      .queryLatestVersion =
          [&client, &diagnostics, queryLimits](std::string_view id) {
            return queryLatestVersion(client, settings::kUrl, id, diagnostics, queryLimits);
          },
      .canNameBackup =
          [](std::string_view version) { return canNameBackup(settings::kBackupDir, version); },
      .update = [&procedure](
                    const std::string& lastVersion,
                    const ResponseData& answer) { return procedure.run(lastVersion, answer); },
      .console = console,
      .clock = clock,
  };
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
