// The digest functions against a scripted token: algorithms, pieces, the Z
// data for current firmware and the host-built Z input for older firmware,
// handles whose token context was replaced, and the digest of a file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/state.h"
#include "support/apdu_view.h"
#include "support/api_rig.h"
#include "support/sm2_reference.h"

using namespace skf;
using skf::test::api_rig;
using skf::test::apdu_view;
using skf::test::view_apdu;

namespace {

using bytes = std::vector<uint8_t>;

// Piece length the expectations count in. It matches both the command data length set in SetUp and
// the buffer size that dev_info reports, so a length of 1024 falls exactly on the boundary between
// one command and pieces.
constexpr size_t N = 1024;

// Builds the device information reply that SKF_DigestInit reads before it starts. Everything is
// zero except the two firmware bytes, which decide who computes Z, and byte 224: 04 followed by 00
// reads, high byte first, as 0x0400 = 1024.
bytes dev_info(uint8_t fw_major, uint8_t fw_minor) {
  bytes r(288, 0);
  r[198] = fw_major;
  r[199] = fw_minor;
  r[224] = 0x04;  // buffer size 1024
  return r;
}

// Gives repeatable test bytes: pattern(3) is 1, 14, 27. The step 13 is odd, so 256 consecutive
// bytes are all different and a lost or shifted byte shows in a comparison. Different seeds tell
// X, Y, Z and digests apart.
bytes pattern(size_t n, uint8_t seed = 1) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// Puts each 32-byte coordinate at offset 32 of its field, behind zeros, so the library has to take
// the value from the end of the field. The bit length is a parameter because the same coordinates
// are used with 256 and with 512.
ECCPUBLICKEYBLOB test_key(ULONG bit_len) {
  ECCPUBLICKEYBLOB k;
  memset(&k, 0, sizeof k);
  k.BitLen = bit_len;
  bytes x = pattern(32, 0x40), y = pattern(32, 0x80);
  memcpy(k.XCoordinate + 32, x.data(), 32);
  memcpy(k.YCoordinate + 32, y.data(), 32);
  return k;
}

// Tests queue replies in the order they expect commands, call the API, and then compare what
// rig.dev->sent recorded. gtest builds a new fixture for each test, so handles and replies do not
// carry over from one test to the next.
class DigestApi : public ::testing::Test {
 protected:
  void SetUp() override { rig.dev->set_command_data_length(N); }
  // Decodes the commands recorded up to this moment. It has to be called again after a later API
  // call, and tests clear rig.dev->sent first when they want to count only their own commands.
  std::vector<apdu_view> sent() const {
    std::vector<apdu_view> v;
    for (const auto& b : rig.dev->sent) v.push_back(view_apdu(b));
    return v;
  }
  // A digest handle on the rig's device (current firmware, plain init).
  HANDLE init(ULONG alg = SGD_SM3) {
    // One reply for the device information and an empty success for "DigestInit". With no key,
    // nothing more is sent.
    rig.reply(dev_info(2, 0));
    rig.reply();
    HANDLE h = nullptr;
    // EXPECT and not ASSERT: the fatal macros return without a value and do not compile in a
    // function that returns a handle.
    EXPECT_EQ(SKF_DigestInit(rig.h, alg, nullptr, nullptr, 0, &h), SAR_OK);
    // Forgets the two start commands, so that a test's counts and indexes begin with its own first
    // command.
    rig.dev->sent.clear();
    return h;
  }
  api_rig rig;
};

}  // namespace

// SM3, SHA-1 and SHA-256 are translated to P2 values 1, 2 and 3, while 0x80 to 0x83 go to the
// token unchanged. Of those four only 0x81 has a known length, 16; the others report 0.
TEST_F(DigestApi, AlgorithmsGoToTheTokenAndGiveTheirLengths) {
  const struct {
    ULONG alg;
    uint8_t p2;
    ULONG length;
  } rows[] = {
      {SGD_SM3, 1, 32}, {SGD_SHA1, 2, 20}, {SGD_SHA256, 3, 32}, {0x80, 0x80, 0},
      {0x81, 0x81, 16}, {0x82, 0x82, 0},   {0x83, 0x83, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.alg);
    rig.dev->sent.clear();
    rig.reply(dev_info(2, 0));
    rig.reply();
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_DigestInit(rig.h, row.alg, nullptr, nullptr, 0, &h), SAR_OK);
    ASSERT_EQ(rig.dev->sent.size(), 2u);
    // Without Z data the command is the bare four header bytes, with neither a data length nor an
    // expected length.
    EXPECT_EQ(rig.dev->sent[1], bytes({0x80, 0xB4, 0x00, row.p2}));
    // 999 is none of the expected lengths, so a call that returns SAR_OK but leaves the length
    // alone fails the comparison, also in the rows that expect 0.
    ULONG len = 999;
    EXPECT_EQ(SKF_Digest(h, nullptr, 0, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, row.length);
    len = 999;
    EXPECT_EQ(SKF_DigestFinal(h, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, row.length);
    EXPECT_EQ(rig.dev->sent.size(), 2u);  // size queries send nothing
  }
  // 0x7F and 0x84 lie just outside the range that is passed through. 3 is refused although it is
  // the P2 value sent for SHA-256: callers must give the algorithm identifier, not the token's
  // number.
  for (ULONG bad : {0ul, 3ul, 8ul, 0x7Ful, 0x84ul, 0x400ul}) {
    SCOPED_TRACE(bad);
    // Read by SKF_DigestInit before it judges the algorithm; the display variant reads none.
    // Replies are taken in order, so one left over here would answer the last call of this test in
    // place of its 0x6A88.
    rig.reply(dev_info(2, 0));
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_DigestInit(rig.h, bad, nullptr, nullptr, 0, &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_DigestInit_Display(rig.h, bad, nullptr, nullptr, 0, &h), SAR_INVALIDPARAMERR);
  }
  rig.reply(dev_info(2, 0));
  // A null place for the handle is refused like a bad algorithm, with a parameter error.
  EXPECT_EQ(SKF_DigestInit(rig.h, SGD_SM3, nullptr, nullptr, 0, nullptr), SAR_INVALIDPARAMERR);
  HANDLE h = nullptr;
  EXPECT_EQ(SKF_DigestInit(handle_from_value(0x7777), SGD_SM3, nullptr, nullptr, 0, &h),
            SAR_INVALIDPARAMERR);
  // The device information is read first; its failure is the call's.
  rig.reply({}, 0x6A88);
  EXPECT_EQ(SKF_DigestInit(rig.h, SGD_SM3, nullptr, nullptr, 0, &h), SAR_APPLICATION_NOT_EXISTS);
}

// Data shorter than N goes out in a single "Digest"; from exactly N on, it goes as updates
// followed by "DigestFinal". So 1023 bytes take one command, 1024 take two, and 2053 take four:
// 1024, 1024, 5 and the final one.
TEST_F(DigestApi, DigestChoosesOneCommandOrPiecesByLength) {
  HANDLE h = init();
  const bytes digest = pattern(32, 0x55);
  const struct {
    size_t length;
    std::vector<size_t> updates;  // empty: one "Digest" (or only "DigestFinal" for no data)
  } rows[] = {
      {1, {}}, {N - 1, {}}, {N, {N}}, {N + 1, {N, 1}}, {2 * N + 5, {N, N, 5}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    rig.dev->sent.clear();
    // One empty success for each update, then the digest, which answers whichever command comes
    // last.
    for (size_t i = 0; i < row.updates.size(); ++i) rig.reply();
    rig.reply(digest);
    bytes data = pattern(row.length, 3);
    bytes out(32);
    ULONG len = 32;
    ASSERT_EQ(SKF_Digest(h, data.data(), static_cast<ULONG>(data.size()), out.data(), &len), SAR_OK);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(out, digest);
    auto v = sent();
    if (row.updates.empty()) {
      ASSERT_EQ(v.size(), 1u);
      EXPECT_EQ(v[0].ins, 0xB6);
      EXPECT_TRUE(v[0].has_le);
      EXPECT_EQ(v[0].data, data);
    } else {
      ASSERT_EQ(v.size(), row.updates.size() + 1);
      // The pieces put together again must give the input, which catches bytes that are dropped or
      // sent twice even when the piece lengths are right.
      bytes joined;
      for (size_t i = 0; i < row.updates.size(); ++i) {
        EXPECT_EQ(v[i].ins, 0xB8);
        EXPECT_EQ(v[i].p1, 0);
        EXPECT_EQ(v[i].data.size(), row.updates[i]);
        joined.insert(joined.end(), v[i].data.begin(), v[i].data.end());
      }
      EXPECT_EQ(joined, data);
      // "DigestFinal" carries no data: the three zero bytes after the header are an extended
      // expected length.
      EXPECT_EQ(rig.dev->sent.back(), bytes({0x80, 0xBA, 0x00, 0x00, 0x00, 0x00, 0x00}));
    }
  }
}

// A message of length zero skips "Digest" and asks for the result with "DigestFinal" alone, since
// there is nothing to put into a data field.
TEST_F(DigestApi, TheEmptyMessageIsHashed) {
  HANDLE h = init();
  rig.reply(pattern(32));
  bytes out(32);
  ULONG len = 32;
  // Gives the call a valid pointer with length zero; the null pointer with length zero follows
  // below and must behave the same.
  BYTE unused = 0;
  ASSERT_EQ(SKF_Digest(h, &unused, 0, out.data(), &len), SAR_OK);
  EXPECT_EQ(out, pattern(32));
  ASSERT_EQ(rig.dev->sent.size(), 1u);
  EXPECT_EQ(view_apdu(rig.last_sent()).ins, 0xBA);
  // No data also means no data pointer is needed.
  rig.reply(pattern(32));
  len = 32;
  EXPECT_EQ(SKF_Digest(h, nullptr, 0, out.data(), &len), SAR_OK);
  // Updates without data send nothing.
  rig.dev->sent.clear();
  EXPECT_EQ(SKF_DigestUpdate(h, nullptr, 0), SAR_OK);
  EXPECT_TRUE(rig.dev->sent.empty());
  // A null pointer is accepted only with length zero. With a length it is refused before any
  // command, so the hash state on the token is not touched.
  EXPECT_EQ(SKF_DigestUpdate(h, nullptr, 5), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(rig.dev->sent.empty());
}

// Separates a short caller's buffer, which yields SAR_BUFFER_TOO_SMALL and the needed length, from
// a wrong reply, which yields SAR_FAIL. In both cases the output bytes must stay as they were.
TEST_F(DigestApi, ResultsThatDoNotFit) {
  HANDLE h = init();
  bytes data = pattern(10);
  // The caller's buffer is short: the length needed.
  rig.reply(pattern(32));
  bytes out(32, 0xA5);
  // One byte less than an SM3 digest. The token is still asked, and its queued reply is used up
  // before the size is reported.
  ULONG len = 31;
  EXPECT_EQ(SKF_Digest(h, data.data(), 10, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(out, bytes(32, 0xA5));
  // A reply of any other length than the algorithm's (SM3: 32 bytes), an
  // empty one too, is no digest: it fails and nothing is stored.
  for (size_t n : {0u, 20u, 31u, 33u}) {
    rig.reply(pattern(n, 0x11));
    // 64 is more than any reply in this loop, so the failure cannot come from the check of the
    // caller's length, and the unchanged 64 shows that no length was stored.
    len = 64;
    EXPECT_EQ(SKF_DigestFinal(h, out.data(), &len), SAR_FAIL) << n;
    EXPECT_EQ(len, 64u);
    rig.reply(pattern(n, 0x11));
    EXPECT_EQ(SKF_Digest(h, data.data(), 10, out.data(), &len), SAR_FAIL) << n;
    EXPECT_EQ(out, bytes(32, 0xA5)) << n;
  }
  // The token's reply beyond the 256 bytes of room fails.
  rig.reply(pattern(257));
  len = 32;
  EXPECT_EQ(SKF_DigestFinal(h, out.data(), &len), SAR_FAIL);
  rig.reply(pattern(257));
  EXPECT_EQ(SKF_Digest(h, data.data(), 10, out.data(), &len), SAR_FAIL);
  // A refused update ends the call with its status.
  rig.reply({}, 0x6985);
  // This status word reaches the caller as the plain number instead of being translated to a SAR
  // code.
  EXPECT_EQ(SKF_DigestUpdate(h, data.data(), 10), 0x6985u);
}

// Both update functions cut the data in the same way and differ only in P1: 0 for the plain one, 1
// for the display one. 2053 bytes give three commands each, six in all.
TEST_F(DigestApi, UpdatesGoInPiecesWithTheDisplayFlag) {
  HANDLE h = init();
  bytes data = pattern(2 * N + 5);
  for (int i = 0; i < 6; ++i) rig.reply();
  ASSERT_EQ(SKF_DigestUpdate(h, data.data(), static_cast<ULONG>(data.size())), SAR_OK);
  ASSERT_EQ(SKF_DigestUpdate_Display(h, data.data(), static_cast<ULONG>(data.size())), SAR_OK);
  auto v = sent();
  ASSERT_EQ(v.size(), 6u);
  const size_t lengths[] = {N, N, 5};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(v[i].ins, 0xB8);
    EXPECT_EQ(v[i].p1, i < 3 ? 0 : 1);
    EXPECT_EQ(v[i].p2, 0);
    // The piece lengths repeat after three commands, so i % 3 checks both calls against the same
    // table.
    EXPECT_EQ(v[i].data.size(), lengths[i % 3]);
  }
  // On a device with a small frame the pieces shrink to what it carries.
  rig.dev->sent.clear();
  // Of a 200-byte frame 191 bytes are left for data, so 400 bytes go as 191, 191 and 18 although
  // the command data length is still 1024.
  rig.dev->frame_limit = 200;
  for (int i = 0; i < 3; ++i) rig.reply();
  ASSERT_EQ(SKF_DigestUpdate(h, data.data(), 400), SAR_OK);
  v = sent();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].data.size(), 191u);
  EXPECT_EQ(v[2].data.size(), 18u);
}

// The token receives key and ID in "DigestInit" itself and no updates follow. The choice is not a
// plain "at least 1.0x52": 0.0x10 takes this path as well, while 1.0x51, used in the next test,
// has Z computed from the host.
TEST_F(DigestApi, CurrentFirmwareSendsTheZDataToTheToken) {
  for (auto fw : {std::pair<uint8_t, uint8_t>{1, 0x52}, {2, 0x00}, {0, 0x10}}) {
    SCOPED_TRACE(testing::Message() << int(fw.first) << "." << int(fw.second));
    rig.dev->sent.clear();
    ECCPUBLICKEYBLOB key = test_key(512);
    // The blob says 512 bits but 256 is sent, so the conversion has to work on a copy. This
    // snapshot shows that the caller's structure is not changed on the way.
    const ECCPUBLICKEYBLOB before = key;
    unsigned char id[] = "1234567812345678";
    rig.reply(dev_info(fw.first, fw.second));
    rig.reply();
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_DigestInit(rig.h, SGD_SM3, &key, id, 16, &h), SAR_OK);
    EXPECT_EQ(memcmp(&key, &before, sizeof key), 0);  // the caller's blob stays as it was
    auto v = sent();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].ins, 0x04);
    EXPECT_EQ(v[1].cla, 0x80);
    EXPECT_EQ(v[1].ins, 0xB4);
    EXPECT_EQ(v[1].p1, 0);
    EXPECT_EQ(v[1].p2, 1);
    EXPECT_FALSE(v[1].has_le);
    // The data is bit length (4 bytes, high byte first), X (32), Y (32), ID length (4) and ID
    // (16), 88 bytes in all. The zeros in front of each coordinate in the blob are left out.
    bytes expect = {0x00, 0x00, 0x01, 0x00};  // BitLen 512 goes as 256
    bytes x = pattern(32, 0x40), y = pattern(32, 0x80);
    expect.insert(expect.end(), x.begin(), x.end());
    expect.insert(expect.end(), y.begin(), y.end());
    expect.insert(expect.end(), {0, 0, 0, 16});
    expect.insert(expect.end(), id, id + 16);
    EXPECT_EQ(v[1].data, expect);
  }
  // Without an ID (or with an empty one) SM3 hashes without Z; other
  // algorithms never take the key.
  ECCPUBLICKEYBLOB key = test_key(256);
  unsigned char id[] = "abc";
  const struct {
    ULONG alg;
    unsigned char* id;
    ULONG id_length;
    bytes init;
  } plain[] = {
      {SGD_SM3, nullptr, 3, {0x80, 0xB4, 0x00, 0x01}},
      {SGD_SM3, id, 0, {0x80, 0xB4, 0x00, 0x01}},
      {SGD_SHA256, id, 3, {0x80, 0xB4, 0x00, 0x03}},
  };
  // The first row pairs a null ID with length 3: current firmware treats that as no ID and
  // succeeds, whereas the path for older firmware refuses a null ID that has a length.
  for (const auto& row : plain) {
    rig.dev->sent.clear();
    rig.reply(dev_info(2, 0));
    rig.reply();
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_DigestInit(rig.h, row.alg, &key, row.id, row.id_length, &h), SAR_OK);
    ASSERT_EQ(rig.dev->sent.size(), 2u);
    EXPECT_EQ(rig.dev->sent[1], row.init);
  }
}

// Here the token only hashes. One run computes Z = SM3(ENTL, ID, curve parameters, X, Y), and a
// second run is started and fed with Z, so the handle returned already has Z in front of the
// message. Unlike on current firmware, a missing ID still leads to a Z, with ENTL 0.
TEST_F(DigestApi, OlderFirmwareHashesAHostBuiltZInput) {
  const bytes curve = sm2_ref::curve_params();
  const bytes z = pattern(32, 0x21);
  const struct {
    const char* what;
    unsigned char* id;
    ULONG id_length;
    // ENTL is the ID's length in bits as two bytes, high byte first, followed by the ID: 16 bytes
    // are 128 bits, so 00 80.
    bytes entl_id;
  } rows[] = {
      {"with ID", (unsigned char*)"1234567812345678", 16,
       {0x00, 0x80, '1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'}},
      {"no ID", nullptr, 0, {0x00, 0x00}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    rig.dev->sent.clear();
    ECCPUBLICKEYBLOB key = test_key(256);
    rig.reply(dev_info(1, 0x51));
    rig.reply();   // DigestInit
    rig.reply();   // DigestUpdate (Z input)
    rig.reply(z);  // DigestFinal: Z
    rig.reply();   // DigestInit
    rig.reply();   // DigestUpdate (Z)
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_DigestInit(rig.h, SGD_SM3, &key, row.id, row.id_length, &h), SAR_OK);
    auto v = sent();
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(rig.dev->sent[1], bytes({0x80, 0xB4, 0x00, 0x01}));
    // The order is fixed by the SM2 standard; swapping any two parts would give another Z, and
    // signatures over the digest would no longer verify elsewhere.
    bytes input = row.entl_id;
    input.insert(input.end(), curve.begin(), curve.end());
    bytes x = pattern(32, 0x40), y = pattern(32, 0x80);
    input.insert(input.end(), x.begin(), x.end());
    input.insert(input.end(), y.begin(), y.end());
    EXPECT_EQ(v[2].ins, 0xB8);
    EXPECT_EQ(v[2].data, input);
    EXPECT_EQ(rig.dev->sent[3], bytes({0x80, 0xBA, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(rig.dev->sent[4], bytes({0x80, 0xB4, 0x00, 0x01}));
    EXPECT_EQ(v[5].ins, 0xB8);
    EXPECT_EQ(v[5].data, z);
    ULONG len = 0;
    EXPECT_EQ(SKF_DigestFinal(h, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 32u);
  }
  // A null ID with a length cannot be hashed.
  rig.dev->sent.clear();
  ECCPUBLICKEYBLOB key = test_key(256);
  rig.reply(dev_info(1, 0x51));
  HANDLE h = nullptr;
  EXPECT_EQ(SKF_DigestInit(rig.h, SGD_SM3, &key, nullptr, 5, &h), SAR_INVALIDPARAMERR);
  // Only the device information was read: the ID is refused before a hash is started on the token.
  EXPECT_EQ(rig.dev->sent.size(), 1u);
  // Each failing step ends the call without a handle.
  for (size_t fail_at = 1; fail_at <= 5; ++fail_at) {
    SCOPED_TRACE(fail_at);
    // Clears what an earlier call left, so that each round starts at the device information reply.
    rig.dev->replies.clear();
    rig.dev->sent.clear();
    rig.reply(dev_info(1, 0x51));
    for (size_t i = 1; i <= 5; ++i) {
      if (i == fail_at) {
        rig.reply({}, 0x6A80);
        break;
      }
      // Only step 3 returns data; the other steps answer with a bare success.
      rig.reply(i == 3 ? z : bytes{});
    }
    // The count is taken before the call, so an entry left behind by a failed start shows up even
    // though the caller got no handle to close.
    size_t digests = rig.gdev->digests.count();
    EXPECT_EQ(SKF_DigestInit(rig.h, SGD_SM3, &key, nullptr, 0, &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(rig.dev->sent.size(), fail_at + 1);
    EXPECT_EQ(rig.gdev->digests.count(), digests);
  }
  // A Z that does not fit its 64 bytes of room.
  rig.dev->replies.clear();
  rig.reply(dev_info(1, 0x51));
  rig.reply();
  rig.reply();
  // One byte more than the room for Z; the call must fail instead of feeding a cut value to the
  // second run.
  rig.reply(pattern(65));
  EXPECT_EQ(SKF_DigestInit(rig.h, SGD_SM3, &key, nullptr, 0, &h), SAR_FAIL);
  // Other algorithms, and SM3 without a key, start plainly.
  rig.dev->replies.clear();
  rig.dev->sent.clear();
  rig.reply(dev_info(1, 0x51));
  rig.reply();
  ASSERT_EQ(SKF_DigestInit(rig.h, SGD_SM3, nullptr, nullptr, 0, &h), SAR_OK);
  EXPECT_EQ(rig.dev->sent.size(), 2u);
}

TEST_F(DigestApi, IdsLongerThanTheBitLengthFieldAreRefused) {
  // ENTL carries the ID's length in bits in 16 bits: 8191 bytes at most.
  ECCPUBLICKEYBLOB key = test_key(256);
  // 8192 bytes are 65536 bits, which would wrap to 0 in the 16-bit field; 8191 bytes give 65528
  // and still fit. The limit holds on both firmware paths, although only the older one builds ENTL
  // on the host.
  std::vector<unsigned char> id(8192, 'i');
  for (auto fw : {std::pair<uint8_t, uint8_t>{2, 0}, {1, 0x51}}) {
    rig.dev->sent.clear();
    rig.reply(dev_info(fw.first, fw.second));
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_DigestInit(rig.h, SGD_SM3, &key, id.data(), 8192, &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(rig.dev->sent.size(), 1u);  // "GetDevInfo" only
  }
  rig.dev->sent.clear();
  HANDLE h = nullptr;
  EXPECT_EQ(SKF_DigestInit_Display(rig.h, SGD_SM3, &key, id.data(), 8192, &h), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(rig.dev->sent.empty());
}

// The display variant always sets P1 to 1. With SM3 and a key it sends the key data even when
// there is no ID, with an ID length of 0, where SKF_DigestInit falls back to the bare command.
TEST_F(DigestApi, DisplayInitReadsNoDeviceInformation) {
  ECCPUBLICKEYBLOB key = test_key(256);
  unsigned char id[] = "ID";
  const struct {
    unsigned char* id;
    ULONG id_length;
    uint8_t id_length_sent;
  } rows[] = {{id, 2, 2}, {nullptr, 2, 0}, {id, 0, 0}};
  for (const auto& row : rows) {
    rig.dev->sent.clear();
    rig.reply();
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_DigestInit_Display(rig.h, SGD_SM3, &key, row.id, row.id_length, &h), SAR_OK);
    auto v = sent();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].ins, 0xB4);
    EXPECT_EQ(v[0].p1, 1);
    EXPECT_EQ(v[0].p2, 1);
    // 72 bytes come before the ID: 4 of bit length, 32 of X, 32 of Y and 4 of ID length. Byte 71
    // is the low byte of that length.
    ASSERT_EQ(v[0].data.size(), 72u + row.id_length_sent);
    EXPECT_EQ(v[0].data[71], row.id_length_sent);
  }
  rig.dev->sent.clear();
  rig.reply();
  HANDLE h = nullptr;
  // Key and ID are ignored for algorithms other than SM3, so only the four header bytes go out.
  ASSERT_EQ(SKF_DigestInit_Display(rig.h, SGD_SHA1, &key, id, 2, &h), SAR_OK);
  EXPECT_EQ(rig.last_sent(), bytes({0x80, 0xB4, 0x01, 0x02}));
  EXPECT_EQ(SKF_DigestInit_Display(rig.h, SGD_SM3, nullptr, nullptr, 0, nullptr), SAR_INVALIDPARAMERR);
}

// The token keeps one hash context, and each successful start takes it over. An older handle must
// be refused on the host, as its data would otherwise flow into the newer handle's hash.
TEST_F(DigestApi, AHandleWhoseContextWasReplacedIsRefused) {
  HANDLE first = init();
  HANDLE second = init(SGD_SHA1);
  bytes data = pattern(10);
  bytes out(32);
  ULONG len = 32;
  EXPECT_EQ(SKF_Digest(first, data.data(), 10, out.data(), &len), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DigestUpdate(first, data.data(), 10), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DigestUpdate_Display(first, data.data(), 10), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DigestFinal(first, out.data(), &len), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DigestFile(first, rig.app(1), (char*)"f", 0), SAR_INVALIDHANDLEERR);
  // init cleared the record after the second start, so an empty list proves that the five refused
  // calls sent nothing.
  EXPECT_TRUE(rig.dev->sent.empty());
  // The newer handle works; the old one can still be closed.
  rig.reply(pattern(20));
  len = 32;
  EXPECT_EQ(SKF_DigestFinal(second, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(SKF_CloseHandle(first), SAR_OK);
  EXPECT_EQ(SKF_Digest(first, data.data(), 10, out.data(), &len), SAR_INVALIDHANDLEERR);

  // A second device handle on the same token shares its context; a handle
  // on another token does not.
  auto g = std::make_unique<gm_sc_dev>("same token");
  // Both device entries now point to the same scripted token, which is what ownership of the hash
  // context has to be judged by, not the device handle.
  g->device = rig.gdev->device;
  g->connected = 1;
  // The registry takes ownership; the raw pointer may be used only until the disconnect at the end
  // of the test.
  gm_sc_dev* same = registry().add_device(std::move(g));
  api_rig other("another token");
  other.reply(dev_info(2, 0));
  other.reply();
  HANDLE elsewhere = nullptr;
  ASSERT_EQ(SKF_DigestInit(other.h, SGD_SM3, nullptr, nullptr, 0, &elsewhere), SAR_OK);
  // Queued on rig although the call uses the other device handle: both talk to the same scripted
  // token.
  rig.reply(dev_info(2, 0));
  rig.reply();
  HANDLE third = nullptr;
  ASSERT_EQ(SKF_DigestInit(handle_from_value(same->handle_value), SGD_SM3, nullptr, nullptr, 0, &third),
            SAR_OK);
  EXPECT_EQ(SKF_DigestUpdate(second, data.data(), 10), SAR_INVALIDHANDLEERR);
  other.reply();
  EXPECT_EQ(SKF_DigestUpdate(elsewhere, data.data(), 10), SAR_OK);
  rig.reply();
  EXPECT_EQ(SKF_DigestUpdate(third, data.data(), 10), SAR_OK);
  registry().disconnect(same);
}

// The token reads and hashes the file itself; the host only names ranges. Of 3000 bytes from
// offset 1000 on, 2000 remain: 1024 at offset 1000 and 976 at offset 2024.
TEST_F(DigestApi, DigestFileFeedsTheFileFromTheOffset) {
  HANDLE h = init();
  HAPPLICATION app = rig.app(0x0102);
  char name[] = "file";
  // A "GetFileInfo" reply of twelve bytes: the size with its high byte first, then read and write
  // rights with the low byte first, both 0xFF.
  auto info = [](uint32_t size) {
    return bytes{static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                 static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0xFF, 0, 0, 0,
                 0xFF, 0, 0, 0};
  };
  rig.reply(info(3000));
  rig.reply();
  rig.reply();
  ASSERT_EQ(SKF_DigestFile(h, app, name, 1000), SAR_OK);
  auto v = sent();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].ins, 0x36);
  const uint32_t offsets[] = {1000, 2024}, lengths[] = {1024, 976};
  for (size_t i = 0; i < 2; ++i) {
    const apdu_view& u = v[i + 1];
    EXPECT_EQ(u.cla, 0xC0);
    EXPECT_EQ(u.ins, 0x90);
    EXPECT_EQ(u.le, lengths[i]);
    // Each request holds application ID, offset, piece length and name length as 16-bit fields,
    // then the name from byte 8 on.
    EXPECT_EQ(u.be16(0), 0x0102u);
    EXPECT_EQ(u.be16(2), offsets[i]);
    EXPECT_EQ(u.be16(4), lengths[i]);
    EXPECT_EQ(u.be16(6), 4u);
    EXPECT_EQ(bytes(u.data.begin() + 8, u.data.end()), bytes({'f', 'i', 'l', 'e'}));
  }
  // From the end: one empty piece. Past the end: refused after the size.
  rig.dev->sent.clear();
  rig.reply(info(3000));
  rig.reply();
  ASSERT_EQ(SKF_DigestFile(h, app, name, 3000), SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 2u);
  EXPECT_EQ(view_apdu(rig.last_sent()).be16(4), 0u);
  rig.dev->sent.clear();
  rig.reply(info(3000));
  EXPECT_EQ(SKF_DigestFile(h, app, name, 3001), SAR_INVALIDPARAMERR);
  EXPECT_EQ(rig.dev->sent.size(), 1u);
  // A size no 16-bit offset reaches.
  rig.reply(info(0x10001));
  EXPECT_EQ(SKF_DigestFile(h, app, name, 0), SAR_FAIL);
  // A missing file, a missing application, a file of another token.
  rig.reply({}, 0x6A93);
  EXPECT_EQ(SKF_DigestFile(h, app, name, 0), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(SKF_DigestFile(h, handle_from_value(0x7777), name, 0), SAR_INVALIDHANDLEERR);
  api_rig other("another token");
  rig.dev->sent.clear();
  // The application handle is valid but belongs to a different token than the digest handle, so
  // neither token may see a command.
  EXPECT_EQ(SKF_DigestFile(h, other.app(0x0102), name, 0), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(rig.dev->sent.empty());
  EXPECT_TRUE(other.dev->sent.empty());
}
