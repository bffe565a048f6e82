// Internals of the Linux SCSI pass-through backend, visible to the unit
// tests: the sysfs enumeration of mass-storage tokens' CD-ROM devices and
// the SG_IO request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <scsi/sg.h>

#include "platform/platform.h"

namespace skf::platform::posix {

// Paths "sg:<dev_root>/<node>#usbstor#cdrom&ven_<vendor>&prod_<model>&rev_<rev>#vid_xxxx&pid_yyyy"
// of the CD-ROM devices (SCSI type 5) under <sysfs_root>: their SCSI generic
// node (class/scsi_generic/sgN) when there is one, else their CD-ROM node
// (class/block/srN). Vendor, model and revision are the device's strings,
// trimmed, lower-cased, with every character outside [a-z0-9._-] as '_';
// the USB identifiers are those of the USB device above it (none: 0000).
// Ordered by node name (sg0, sg1, ..., then sr0, ...); at most max_paths.
std::vector<std::string> sg_enumerate(const std::string& sysfs_root, const std::string& dev_root,
                                      size_t max_paths);

// The device node of an "sg:" path; false when the path is not one (the
// node must be named sgN or srN).
bool sg_node_of(const std::string& path, std::string* node);

// Fills an SG_IO header for the request, with `sense` (32 bytes) as the
// sense buffer. False when the request cannot be expressed (CDB length,
// data length beyond the header's 32-bit field, data missing).
bool build_sg_io(const scsi_request& request, uint8_t* sense, sg_io_hdr_t* hdr);
// The outcome of a completed SG_IO: the SCSI status, the bytes moved
// (requested less the residue) and the sense data written. timeout when
// the kernel reports the command timed out, failed for other host or
// driver errors, ok otherwise.
io_result sg_io_outcome(const sg_io_hdr_t& hdr, const uint8_t* sense, scsi_outcome* outcome);

std::unique_ptr<scsi_device> sg_open(const std::string& path);
// A scsi_device over a descriptor that accepts SG_IO; closes it on
// destruction when `owns`.
std::unique_ptr<scsi_device> make_sg_device(int fd, bool owns);

}  // namespace skf::platform::posix
