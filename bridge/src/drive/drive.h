// Drive: the backend of the device-redirection channel that serves one local
// folder, the session's transfer folder, to the target as a redirected drive
// within a size cap. Every failure of the file system becomes the NTSTATUS
// of the reply; nothing is logged and no request ends the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/src/drive/drive_path.h"
#include "bridge/src/drive/folder_usage.h"
#include "bridge/src/drive/listing.h"
#include "bridge/src/main/fd.h"
#include "bridge/src/rdpdr/rdpdr.h"

namespace bridge {

class Drive : public rdpdr::RedirectionBackend {
 public:
  // Open files and folders at once; a create beyond it is refused.
  static constexpr size_t MAX_HANDLES = 1024;
  // A read returns at most this many bytes.
  static constexpr uint32_t MAX_READ = 4194304;
  // Room kept under the cap for what one request may add beyond its own
  // charge: new blocks of the folder that gains a name (two when ext4 turns
  // a folder into an indexed one), or of a file's extent tree.
  static constexpr uint64_t HEADROOM = 2 * FolderUsage::UNIT;

  // Nothing of the folder is examined before the first request.
  Drive(std::string root, uint64_t max_bytes, ListingLimits listing_limits = {});

  // The cap in bytes for a cap in MiB: at least 1 MiB, saturating.
  static uint64_t cap_bytes(uint64_t max_mb);

  void handle_device_announce_response(const rdpdr::ServerDeviceAnnounceResponse&) override {}
  // No smart card is announced: a call is dropped.
  void handle_smart_card_call(const rdpdr::DeviceControlRequest&,
                              const rdpdr::ScardCall&) override {}
  std::vector<rdpdr::RdpdrPdu> handle_drive_io_request(
      const rdpdr::ServerDriveIoRequest& request) override;
  std::vector<rdpdr::RdpdrPdu> handle_user_logged_on(rdpdr::Rdpdr&) override { return {}; }
  std::vector<rdpdr::RdpdrPdu> handle_printer_io_request(
      const rdpdr::PrinterIoRequest& request) override;

 private:
  struct Handle {
    DrivePath path;
    Fd file;  // none for a folder
    // The directory query in progress: the folder listed and its names left.
    DrivePath listed;
    std::optional<Listing> listing;
    bool delete_on_close = false;
  };

  rdpdr::RdpdrPdu create(const rdpdr::DeviceCreateRequest& q);
  rdpdr::RdpdrPdu close(const rdpdr::DeviceCloseRequest& q);
  rdpdr::RdpdrPdu read(const rdpdr::DeviceReadRequest& q);
  rdpdr::RdpdrPdu write(const rdpdr::DeviceWriteRequest& q);
  rdpdr::RdpdrPdu query_information(const rdpdr::ServerDriveQueryInformationRequest& q);
  rdpdr::RdpdrPdu set_information(const rdpdr::ServerDriveSetInformationRequest& q);
  rdpdr::RdpdrPdu query_volume(const rdpdr::ServerDriveQueryVolumeInformationRequest& q);
  rdpdr::RdpdrPdu query_directory(const rdpdr::ServerDriveQueryDirectoryRequest& q);

  uint32_t set_end_of_file(Handle& h, int64_t end_of_file);
  uint32_t set_disposition(Handle& h, bool delete_pending);
  uint32_t rename(Handle& h, const rdpdr::FileRenameInformation& info);

  Handle* find(uint32_t file_id);
  // The folder locked for a change that costs growth bytes on disk, or none
  // when that and HEADROOM would pass the cap. The server links uploads into
  // the folder under the same lock (an exclusive flock of the folder) after
  // checking the cap itself, so that the two never pass it together.
  Fd reserve(uint64_t growth);
  // The name that the target sees for a path: its last piece, or the
  // folder's own name for the root.
  std::string name_of(const DrivePath& p) const;

  DriveRoot root_;
  uint64_t max_bytes_;
  uint32_t next_id_ = 1;
  ListingBudget listings_;  // before handles_, whose listings draw on it
  std::unordered_map<uint32_t, Handle> handles_;
  FolderUsage usage_;
};

}  // namespace bridge
