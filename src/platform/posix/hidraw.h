// Internals of the Linux hidraw backend, visible to the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace skf::platform::posix {

// What the report descriptor tells about a device's reports.
struct report_layout {
  hid_caps caps;          // byte lengths of the largest reports, +1 for the report ID
  bool numbered = false;  // the descriptor declares report IDs
};

// Walks a HID report descriptor and computes the byte length of the largest
// input, output and feature report, each including one report ID byte (as
// the lengths are counted on Windows, also for devices without report IDs);
// 0 for a kind the device does not have. False for a malformed descriptor
// (truncated item, report ID 0, unbalanced Pop, reserved item type, a report
// longer than 65535 bytes) or an empty one; nothing beyond length is read.
bool parse_report_descriptor(const uint8_t* descriptor, size_t length, report_layout* layout);
bool parse_report_lengths(const uint8_t* descriptor, size_t length, hid_caps* caps);

// Paths "hidraw:<dev_root>/hidrawN#hid#vid_xxxx&pid_yyyy" of the hidraw
// devices that <sysfs_root>/class/hidraw lists, in the order of N; at most
// max_paths.
std::vector<std::string> hidraw_enumerate(const std::string& sysfs_root, const std::string& dev_root,
                                          size_t max_paths);

// The device node of a hidraw path ("/dev/hidraw3" of
// "hidraw:/dev/hidraw3#hid#vid_1209&pid_0001"); false when the path is not one.
bool hidraw_node_of(const std::string& path, std::string* node);

int hidraw_query_caps(const std::string& path, hid_caps* caps);
std::unique_ptr<hid_device> hidraw_open(const std::string& path);

// A hid_device over a descriptor with hidraw semantics: one report per read
// or write, byte 0 the report ID when `numbered`, else no report ID byte on
// reads. Closes fd on destruction when `owns`.
std::unique_ptr<hid_device> make_hidraw_device(int fd, bool owns, bool numbered);
// The report descriptor of an open hidraw descriptor (HIDIOCGRDESC).
bool hidraw_read_descriptor(int fd, std::vector<uint8_t>* descriptor);

}  // namespace skf::platform::posix
