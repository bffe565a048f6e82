// Arbitrary bytes as 65-byte reports into the virtual token's chunk
// reassembly and frame parser, and as a whole frame into the parser.
#include <cstdint>
#include <cstring>

#include "vtoken/hid_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto f = vtoken::parse_request_frame(data, size)) {
    if (f->apdu.size() + vtoken::frame_header_size > size) __builtin_trap();
  }
  vtoken::chunk_assembler a;
  for (size_t pos = 0; pos < size; pos += vtoken::small_report_size) {
    uint8_t report[vtoken::small_report_size] = {};
    size_t k = size - pos < sizeof report ? size - pos : sizeof report;
    std::memcpy(report, data + pos, k);
    if (a.add(report, sizeof report) == vtoken::chunk_assembler::result::complete) {
      vtoken::bytes frame = a.take();
      if (frame.size() > vtoken::max_chunked_frame) __builtin_trap();
      (void)vtoken::parse_request_frame(frame.data(), frame.size());
    }
  }
  return 0;
}
