// A platform SCSI device that records every request and answers from a
// queue of scripted outcomes (the data a read delivers, the SCSI status).
#pragma once

#include <cstring>
#include <deque>
#include <vector>

#include "platform/platform.h"

namespace skf::test {

struct scsi_answer {
  scsi_answer() = default;
  scsi_answer(platform::io_result r, uint8_t st = 0, std::vector<uint8_t> d = {}, long m = -1)
      : io(r), status(st), data(std::move(d)), moved(m) {}
  platform::io_result io = platform::io_result::ok;
  uint8_t status = 0;
  std::vector<uint8_t> data;  // delivered to a read (at most its length)
  // Bytes moved: the data's length for a read, the request's for a write,
  // unless set.
  long moved = -1;
};

class fake_scsi : public platform::scsi_device {
 public:
  struct sent_request {
    std::vector<uint8_t> cdb;
    platform::scsi_direction direction;
    std::vector<uint8_t> data;  // what went out (writes)
    size_t length;
    uint32_t timeout_ms;
  };
  struct shared {
    std::vector<sent_request> sent;
    std::deque<scsi_answer> answers;  // none left: good status, nothing moved
  };
  explicit fake_scsi(shared* s) : s_(s) {}

  platform::io_result execute(const platform::scsi_request& r, platform::scsi_outcome* out) override {
    sent_request rec{std::vector<uint8_t>(r.cdb, r.cdb + r.cdb_length), r.direction, {}, r.data_length,
                     r.timeout_ms};
    if (r.direction == platform::scsi_direction::to_device && r.data_length > 0)
      rec.data.assign(r.data, r.data + r.data_length);
    s_->sent.push_back(std::move(rec));
    *out = platform::scsi_outcome{};
    scsi_answer a;
    if (!s_->answers.empty()) {
      a = std::move(s_->answers.front());
      s_->answers.pop_front();
    }
    if (a.io != platform::io_result::ok) return a.io;
    out->status = a.status;
    if (r.direction == platform::scsi_direction::from_device) {
      size_t n = std::min(a.data.size(), r.data_length);
      if (n > 0) std::memcpy(r.data, a.data.data(), n);
      out->moved = a.moved >= 0 ? static_cast<size_t>(a.moved) : n;
    } else {
      out->moved = a.moved >= 0 ? static_cast<size_t>(a.moved) : r.data_length;
    }
    return platform::io_result::ok;
  }

 private:
  shared* s_;
};

}  // namespace skf::test
