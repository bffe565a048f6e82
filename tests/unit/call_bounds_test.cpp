// Calls that a token (or a caller) could make last for minutes while the API
// mutex is held: continued collections are bounded by time and progress,
// lengths that no command can carry are refused before any copy, the random
// numbers go straight into the caller's buffer and names are read no further
// than their bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "apdu/command.h"
#include "core/state.h"
#include "support/api_rig.h"
#include "support/virtual_clock.h"

// The largest single allocation of the process while a test watches.
namespace {
std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};

void* allocate(size_t n) {
  if (watching.load(std::memory_order_relaxed)) {
    size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

using namespace skf;
using skf::test::api_rig;
using skf::test::scripted_reply;
using skf::test::virtual_clock;

namespace {

using bytes = std::vector<uint8_t>;

// Watches the allocations of one scope.
struct allocation_watch {
  allocation_watch() {
    largest = 0;
    watching = true;
  }
  ~allocation_watch() { watching = false; }
  size_t largest_seen() const { return largest.load(); }
};

constexpr uint8_t ins_export_certificate = 0x4E;

// A token that answers every command with 9000, and the listing or export
// command (by INS) with piece(k) for its k-th call, after `cost_ms` on the
// clock.
struct continued_token {
  uint8_t ins;
  std::function<scripted_reply(size_t k)> piece;
  uint32_t cost_ms = 0;
  size_t calls = 0;
};

void install(api_rig& rig, continued_token& t, virtual_clock& clock) {
  rig.dev->responder = [&t, &clock](const bytes& apdu) -> std::optional<scripted_reply> {
    if (apdu.size() < 2 || apdu[1] != t.ins) return scripted_reply::ok();
    clock.advance(t.cost_ms);
    return t.piece(t.calls++);
  };
}

TEST(ContinuedReplies, BoundedByProgressAndTime) {
  const struct row {
    const char* what;
    uint8_t ins;  // 0x22 EnumApplication, 0x34 EnumFiles, 0x4E ExportCertificate
    size_t piece_bytes;
    uint32_t cost_ms;
    size_t pieces;  // 0: never ends
    ULONG status;
    size_t max_calls;
  } rows[] = {
      // A byte per piece: 1024, 2048 and 65,536 exchanges before; now the
      // pieces after the first eight must average 64 bytes.
      {"application names byte by byte", 0x22, 1, 0, 0, SAR_FAIL, more_data_free_pieces + 1},
      {"file names byte by byte", 0x34, 1, 0, 0, SAR_FAIL, more_data_free_pieces + 1},
      {"certificate byte by byte", ins_export_certificate, 1, 0, 0, SAR_FAIL,
       more_data_free_pieces + 1},
      // Slow pieces: no further piece is asked for after 10 s.
      {"slow file names", 0x34, 64, 2000, 0, SAR_TIMEOUTERR, 6},
      {"slow certificate", ins_export_certificate, 1000, 3000, 0, SAR_TIMEOUTERR, 4},
      // An honest token: small pieces at first, then full ones, in time.
      {"certificate in time", ins_export_certificate, 1000, 1000, 6, SAR_OK, 6},
      {"a few short names", 0x34, 3, 10, 5, SAR_OK, 5},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    virtual_clock clock;
    api_rig rig;
    HAPPLICATION app = rig.app(0x0102, "APP", true);
    HCONTAINER cont = rig.container(app, 0x0304);
    continued_token t{r.ins, nullptr, r.cost_ms};
    t.piece = [&](size_t k) {
      bytes data(r.piece_bytes, 'n');
      if (r.ins == ins_export_certificate && k == 0) {
        // The first piece starts with the certificate's length.
        const uint32_t total = static_cast<uint32_t>(r.piece_bytes * (r.pieces ? r.pieces : 65));
        bytes prefix = {static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                        static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
        data.insert(data.begin(), prefix.begin(), prefix.end());
      }
      const bool last = r.pieces != 0 && k + 1 == r.pieces;
      if (last && r.ins != ins_export_certificate) data.push_back(0);
      return scripted_reply::ok(data, last ? 0x9000 : sw_more_data);
    };
    install(rig, t, clock);
    ULONG size = 0;
    ULONG status = 0;
    if (r.ins == 0x22) {
      status = SKF_EnumApplication(rig.h, nullptr, &size);
    } else if (r.ins == 0x34) {
      status = SKF_EnumFiles(app, nullptr, &size);
    } else {
      status = SKF_ExportCertificate(cont, TRUE, nullptr, &size);
    }
    EXPECT_EQ(status, r.status);
    EXPECT_LE(t.calls, r.max_calls);
    // Whatever the token does, the collection ends within its time limit
    // and one more piece.
    EXPECT_LE(clock.elapsed(), more_data_time_limit_ms + r.cost_ms);
    rig.dev->responder = nullptr;
  }
}

// RSA data longer than the modulus and SM2 digests of another length than
// 32 bytes can never be sent: refused at once, nothing copied or sent.
class InputLengths : public ::testing::Test {
 protected:
  void SetUp() override {
    app = rig.app(0x0102, "APP", true);
    cont = rig.container(app, 0x0304);
    memset(&rsa_key, 0, sizeof rsa_key);
    rsa_key.AlgID = 0x00010000;
    rsa_key.BitLen = 1024;
    rsa_key.Modulus[sizeof rsa_key.Modulus - 1] = 0xC5;
    rsa_key.PublicExponent[3] = 3;
    memset(&ecc_key, 0, sizeof ecc_key);
    ecc_key.BitLen = 256;
    memset(&ecc_sig, 0, sizeof ecc_sig);
  }

  // Calls each of the ten functions (and SKF_ExtRSAVerify, which verifies as
  // SKF_RSAVerify does) with all of `in` as their input and
  // gives their results.
  std::vector<ULONG> call_all(std::vector<BYTE>& in) {
    const ULONG n = static_cast<ULONG>(in.size());
    BYTE sig[256] = {};
    BYTE out[512];
    ULONG len = 0;
    std::vector<ULONG> results;
    results.reserve(11);
    auto out_len = [&] {
      len = sizeof out;
      return &len;
    };
    results.push_back(SKF_RSAVerify(rig.h, &rsa_key, in.data(), n, sig, 128));
    results.push_back(SKF_RSAVerifyEx(cont, 1, 1, in.data(), n, sig, 128));
    results.push_back(SKF_RSAPublicOperation(cont, 1, in.data(), n, out, out_len()));
    results.push_back(SKF_RSAPrivateOperation(cont, 1, in.data(), n, out, out_len()));
    results.push_back(SKF_RSAEncrypt(cont, 1, in.data(), n, out, out_len()));
    results.push_back(SKF_RSADecrypt(cont, 1, in.data(), n, out, out_len()));
    results.push_back(SKF_RSAPrvKeyDecrypt(cont, in.data(), n, out, out_len()));
    results.push_back(SKFEX_RSADecrypt(cont, in.data(), n, out, out_len(), 2));
    results.push_back(SKF_ECCVerify(rig.h, &ecc_key, in.data(), n, &ecc_sig));
    results.push_back(SKF_ExtECCVerify(rig.h, &ecc_key, in.data(), n, &ecc_sig));
    results.push_back(SKF_ExtRSAVerify(rig.h, &rsa_key, 1, in.data(), n, sig, 128));
    return results;
  }

  api_rig rig;
  HAPPLICATION app = nullptr;
  HCONTAINER cont = nullptr;
  RSAPUBLICKEYBLOB rsa_key;
  ECCPUBLICKEYBLOB ecc_key;
  ECCSIGNATUREBLOB ecc_sig;
};

TEST_F(InputLengths, TooLongForTheCommandIsRefusedBeforeAnyCopy) {
  // 257 bytes: beyond every modulus (and the 1024-bit key's 128) and no
  // SM2 digest. 1 MiB: the same, and not a byte of it copied.
  for (ULONG n : {257u, 1u << 20}) {
    SCOPED_TRACE(n);
    rig.dev->sent.clear();
    std::vector<BYTE> in(n, 0x42);
    allocation_watch watch;
    std::vector<ULONG> results = call_all(in);
    const size_t largest_allocation = watch.largest_seen();
    for (size_t k = 0; k < results.size(); ++k) EXPECT_EQ(results[k], SAR_INDATALENERR) << k;
    EXPECT_TRUE(rig.dev->sent.empty());
    // Nothing of the input's size was made: the calls ended before a copy.
    EXPECT_LT(largest_allocation, size_t{n});
  }
}

TEST_F(InputLengths, LimitsOfEachFunction) {
  // The key's modulus bounds SKF_RSAVerify; 256 bytes the container's key
  // operations; SM2 verifications take exactly 32.
  const struct {
    ULONG n;
    std::vector<bool> refused;  // in the order of call_all
  } rows[] = {
      {128, {false, false, false, false, false, false, false, false, true, true, false}},
      {129, {true, false, false, false, false, false, false, false, true, true, true}},
      {256, {true, false, false, false, false, false, false, false, true, true, true}},
      {32, {false, false, false, false, false, false, false, false, false, false, false}},
      {31, {false, false, false, false, false, false, false, false, true, true, false}},
      {33, {false, false, false, false, false, false, false, false, true, true, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n);
    std::vector<BYTE> in(row.n, 0x42);
    std::vector<ULONG> results = call_all(in);
    ASSERT_EQ(results.size(), row.refused.size());
    for (size_t k = 0; k < results.size(); ++k) {
      if (row.refused[k]) {
        EXPECT_EQ(results[k], SAR_INDATALENERR) << k;
      } else {
        EXPECT_NE(results[k], SAR_INDATALENERR) << k;
      }
    }
  }
}

TEST(GenRandom, PiecesGoStraightIntoTheCallersBuffer) {
  api_rig rig;
  const size_t n = 1u << 20;
  std::vector<BYTE> out(n, 0xEE);
  uint8_t next = 0;
  rig.dev->responder = [&](const bytes& apdu) -> std::optional<scripted_reply> {
    // Extended Le in the last two bytes.
    size_t le = (size_t{apdu[apdu.size() - 2]} << 8) | apdu.back();
    return scripted_reply::ok(bytes(le, ++next));
  };
  {
    allocation_watch watch;
    ASSERT_EQ(SKF_GenRandom(rig.h, out.data(), static_cast<ULONG>(n)), SAR_OK);
    // No work buffer of the whole length: a piece at most.
    EXPECT_LT(watch.largest_seen(), size_t{64} << 10);
  }
  EXPECT_EQ(rig.dev->sent.size(), n / 1024);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[n - 1], static_cast<uint8_t>(n / 1024));
  // A failure half way wipes what came.
  size_t calls = 0;
  rig.dev->responder = [&](const bytes&) -> std::optional<scripted_reply> {
    if (++calls == 3) return scripted_reply::status(0x6A82);
    return scripted_reply::ok(bytes(1024, 0x77));
  };
  std::fill(out.begin(), out.begin() + 4096, 0xEE);
  EXPECT_NE(SKF_GenRandom(rig.h, out.data(), 4096), SAR_OK);
  EXPECT_EQ(std::count(out.begin(), out.begin() + 2048, 0), 2048);
  EXPECT_EQ(std::count(out.begin() + 2048, out.begin() + 4096, 0xEE), 2048);
  rig.dev->responder = nullptr;
}

TEST(GetDevState, NameIsReadNoFurtherThanItsBound) {
  // 4096 bytes without a NUL, in a block of exactly that size: a read past
  // it is caught by the address sanitizer; without it the name is refused.
  std::unique_ptr<char[]> name(new char[4096]);
  memset(name.get(), 'n', 4096);
  ULONG st = 7;
  EXPECT_EQ(SKF_GetDevState(name.get(), &st), SAR_INVALIDPARAMERR);
  std::string longest(263, 'n');
  EXPECT_EQ(SKF_GetDevState(longest.data(), &st), SAR_OK);
  EXPECT_EQ(st, 0u);
}

}  // namespace
