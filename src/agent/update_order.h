// When an update fetches and verifies its package: with the service stopped,
// or while it still runs, so that the service is down only for the switch.
#pragma once

namespace ota {

enum class UpdateOrder {
  // Stop, back up, download, verify, promote: the download lies inside the downtime.
  kStopThenDownload,
  // Download and verify, then stop, back up, promote: a package that cannot be
  // had, or does not match, never stops the service.
  kDownloadThenStop,
};

}  // namespace ota
