// The APDU trace: line text of commands and replies, the masking of secrets
// (also across the pieces of chained commands), and the trace file.
#include "vtoken/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "vt_helpers.h"

using vt_test::temp_dir;
using vtoken::bytes;
using vtoken::trace_command_text;
using vtoken::trace_cursor;
using vtoken::trace_reply_text;

namespace {

// Checks the text the trace prints for commands and replies, above all which data bytes appear as
// xx. Commands are built from a hex header and generated data, and the expected line is put
// together separately from the same data and a list of hidden ranges. A cursor carries the
// position within a chained command from one call to the next, so tests of chains share one cursor
// and the others take a new one for each command. The last test writes a real file and checks its
// lines and mode.
bytes from_hex(const std::string& h) {
  bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}

std::string hex(const bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s.push_back(d[v >> 4]);
    s.push_back(d[v & 15]);
  }
  return s;
}

std::string xx(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "xx";
  return s;
}

// The caller keeps the cursor, so consecutive calls are read as one stream of commands and chained
// pieces are counted on.
std::string command_text(const bytes& apdu, trace_cursor& cur) {
  return trace_command_text(apdu.data(), apdu.size(), cur);
}
// A new cursor for each call makes the command stand alone, at offset 0.
std::string command_text(const bytes& apdu) {
  trace_cursor cur;
  return command_text(apdu, cur);
}

// Data of n bytes with values 0xA0, 0xA1, ... so that masks are easy to see.
bytes data_bytes(size_t n, uint8_t first = 0xA0) {
  bytes d(n);
  // Values wrap after 0xFF, so in 200 bytes starting at 0xA0 the byte at index 96 is 0x00.
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(first + i);
  return d;
}

// The length is a single byte, so the data must stay below 256 bytes.
bytes short_apdu(const std::string& header, const bytes& data) {
  bytes a = from_hex(header);
  a.push_back(static_cast<uint8_t>(data.size()));
  a.insert(a.end(), data.begin(), data.end());
  return a;
}

// A zero byte marks the extended form and two length bytes follow, high byte first: 200 bytes give
// 00 00 c8.
bytes extended_apdu(const std::string& header, const bytes& data) {
  bytes a = from_hex(header);
  a.push_back(0);
  a.push_back(static_cast<uint8_t>(data.size() >> 8));
  a.push_back(static_cast<uint8_t>(data.size()));
  a.insert(a.end(), data.begin(), data.end());
  return a;
}

// Hex of data with bytes [from, to) masked.
std::string masked(const bytes& data, std::initializer_list<std::pair<size_t, size_t>> ranges) {
  std::string s;
  for (size_t i = 0; i < data.size(); ++i) {
    bool hide = false;
    // Offsets count from the start of the given data, not of the APDU, and the end is not
    // included: {32, 48} hides 16 bytes.
    for (auto [f, t] : ranges) hide = hide || (i >= f && i < t);
    s += hide ? "xx" : hex({data[i]});
  }
  return s;
}

}  // namespace

TEST(TraceText, CommandsWithoutSecretsAppearAsTheyArrived) {
  // The last two entries are shorter than a command header and must still be printed as they are.
  for (const char* h : {"80500000000400", "805000000008", "c00a0080000080", "80040100000000",
                        "8018000112"
                        "0001"
                        "00112233445566778899aabbccddeeff",  // VerifyPin: a cryptogram
                        "c0120100"
                        "0c"
                        "000100020000040100000000",  // key from a file
                        "801a", "80"}) {
    EXPECT_EQ(command_text(from_hex(h)), h);
  }
}

TEST(TraceText, MaskTable) {
  const bytes pin = {'7', '3', '6', '4', '9', '1', '8', '2', '5', '0'};
  // Two bytes of ID come before the ten PIN digits. They stay readable, and the length is 12,
  // printed as 0c.
  bytes id_pin = {0x00, 0x01};
  id_pin.insert(id_pin.end(), pin.begin(), pin.end());
  bytes record = data_bytes(80);
  // The two leading bytes move the record, so its hidden ranges begin at 34 and 54 of the command
  // data. The expected text prints 0007 first and then masks the record by its own offsets.
  bytes update = {0x00, 0x07};
  update.insert(update.end(), record.begin(), record.end());
  bytes key_cmd = data_bytes(40);
  // Neighbouring rows differ in a single header byte: 84160101 is masked and 84160001 is not, and
  // the same holds for 841a0001 and 841a0000. A rule that ignored P1 or P2 would fail here. When
  // the length does not fit the data, a command with a rule hides all behind its four header
  // bytes, the length included.
  struct row {
    const char* what;
    bytes apdu;
    std::string expected;
  } rows[] = {
      {"VerifyPin_MS", short_apdu("80180101", id_pin), "801801010c0001" + xx(10)},
      {"VerifyPin_MS extended with Le",
       [&] {
         bytes a = extended_apdu("80180100", id_pin);
         a.push_back(0);
         a.push_back(0);
         return a;
       }(),
       "8018010000000c0001" + xx(10) + "0000"},
      {"ChangePin_ms", short_apdu("84160101", data_bytes(22)), "8416010116a0a1" + xx(20)},
      {"ChangePin", short_apdu("84160001", data_bytes(22)), "8416000116" + hex(data_bytes(22))},
      {"UnblockPin_MS", short_apdu("841a0001", data_bytes(20)), "841a000114a0a1" + xx(18)},
      {"UnblockPin", short_apdu("841a0000", data_bytes(20)), "841a000014" + hex(data_bytes(20))},
      {"CreateApplication", short_apdu("80200000", record),
       "8020000050" + masked(record, {{32, 48}, {52, 68}})},
      {"UpdateApplication extended", extended_apdu("c0620000", update),
       "c062000000005200" + std::string("07") + masked(record, {{32, 48}, {52, 68}})},
      {"SetSessionKey plain", short_apdu("c0120000", key_cmd),
       "c012000028" + masked(key_cmd, {{8, 40}})},
      {"ImportExtECCKeyPair", extended_apdu("c02c0100", data_bytes(200)),
       "c02c0100"
       "0000c8" +
           xx(200)},
      {"ChangeDevAuthKeyEx", short_apdu("c0360000", data_bytes(16)), "c036000010" + xx(16)},
      {"ImportExtECCKeyPairToRam", short_apdu("c0840200", data_bytes(200)), "c0840200c8" + xx(200)},
      {"RSAOperation", short_apdu("c0860100", data_bytes(4)), "c086010004a0a1a2a3"},
      // A malformed command that may carry a secret: everything behind the header.
      {"VerifyPin_MS, Lc too large", from_hex("8018010120000137"), "80180101" + xx(4)},
      {"GenRandom, Lc too large", from_hex("8050000020000137"), "8050000020000137"},
  };
  for (const auto& r : rows) EXPECT_EQ(command_text(r.apdu), r.expected) << r.what;
}

TEST(TraceText, ChainedPiecesAreMaskedByTheirPlaceInTheWholeCommand) {
  // An application record in two pieces of 40 bytes: the administrator PIN
  // (32-47) straddles the pieces, the user PIN (52-67) is in the second.
  bytes record = data_bytes(80, 0x10);
  bytes first(record.begin(), record.begin() + 40), second(record.begin() + 40, record.end());
  // Shared by all the calls below, whose results depend on their order.
  trace_cursor cur;
  EXPECT_EQ(command_text(short_apdu("90200000", first), cur),
            "9020000028" + masked(first, {{32, 40}}));
  // This piece starts at offset 40 of the whole, so the ranges 32 to 48 and 52 to 68 become 0 to 8
  // and 12 to 28 within it.
  EXPECT_EQ(command_text(short_apdu("80200000", second), cur),
            "8020000028" + masked(second, {{0, 8}, {12, 28}}));
  // The chain is complete: a new command starts at offset 0 again.
  EXPECT_EQ(command_text(short_apdu("80200000", first), cur),
            "8020000028" + masked(first, {{32, 40}}));

  // Another command between the pieces abandons the chain.
  EXPECT_EQ(command_text(short_apdu("90200000", first), cur),
            "9020000028" + masked(first, {{32, 40}}));
  EXPECT_EQ(command_text(from_hex("80500000000008"), cur), "80500000000008");
  // With the chain dropped, the same bytes count as a new command from offset 0, so the mask falls
  // on 32 to 40 instead.
  EXPECT_EQ(command_text(short_apdu("80200000", second), cur),
            "8020000028" + masked(second, {{32, 40}}));

  // A private key in chained pieces: every piece's data is hidden, its
  // header and lengths are not.
  bytes piece = data_bytes(100);
  // The bit 0x10 in the first byte says that more pieces follow: d0 is sent twice and c0 ends the
  // chain.
  EXPECT_EQ(command_text(extended_apdu("d0200100", piece), cur), "d0200100000064" + xx(100));
  EXPECT_EQ(command_text(extended_apdu("d0200100", piece), cur), "d0200100000064" + xx(100));
  EXPECT_EQ(command_text(extended_apdu("c0200100", piece), cur), "c0200100000064" + xx(100));
}

TEST(TraceText, RepliesKeepTheirStatusWord) {
  bytes apdu_sm2 = from_hex("c08002010201000040");
  bytes reply = data_bytes(64);
  reply.push_back(0x90);
  reply.push_back(0x00);
  // What is hidden in a reply depends on the command that asked for it, so the command is passed
  // along. The two status bytes at the end stay readable.
  EXPECT_EQ(trace_reply_text(apdu_sm2.data(), apdu_sm2.size(), reply), xx(64) + "9000");
  bytes apdu_rsa = from_hex("c0800101020800");
  EXPECT_EQ(trace_reply_text(apdu_rsa.data(), apdu_rsa.size(), reply), xx(64) + "9000");
  // Public key export and everything else as it is.
  bytes apdu_pub = from_hex("c0820200000000");
  EXPECT_EQ(trace_reply_text(apdu_pub.data(), apdu_pub.size(), reply), hex(reply));
  bytes status_only = {0x6a, 0x82};
  // Two bytes are a status word without data, so nothing is masked even for a command whose reply
  // is secret. A reply of one byte is printed as it is.
  EXPECT_EQ(trace_reply_text(apdu_sm2.data(), apdu_sm2.size(), status_only), "6a82");
  EXPECT_EQ(trace_reply_text(apdu_sm2.data(), apdu_sm2.size(), bytes{0x90}), "90");
}

TEST(TraceText, EveryRuleNamesACommandAndARange) {
  for (const auto& r : vtoken::mask_rules()) {
    EXPECT_NE(r.name, nullptr);
    // An empty or reversed range would hide nothing, and the rule would be without effect.
    EXPECT_LT(r.from, r.to) << r.name;
    EXPECT_EQ(r.cla & 0x10, 0) << r.name;  // rules name the command without the chaining bit
  }
}

TEST(TraceFile, LinesAreAppendedAsWrittenWithAPrivateMode) {
  temp_dir dir;
  auto path = dir / "trace.log";
  {
    // The temporary stream is closed at the end of this statement, so the line is in the file
    // before the trace opens it.
    std::ofstream(path) << "earlier line\n";
    chmod(path.c_str(), 0600);
  }
  {
    vtoken::apdu_trace t(path);
    trace_cursor cur;
    bytes apdu = from_hex("80500000000004");
    t.record("TOKEN-1", cur, apdu.data(), apdu.size(),
             from_hex("0102030490"
                      "00"));
    // Written at once, not when the trace is closed.
    std::ifstream in(path);
    // The file is read while the trace is still open. A command line starts with > and its reply
    // with <, each followed by the token's name.
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "earlier line\n> TOKEN-1 80500000000004\n< TOKEN-1 010203049000\n");
  }
  auto fresh = dir / "new.log";
  { vtoken::apdu_trace t(fresh); }
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // The mask drops the file type bits. A newly made trace can be read and written by its owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A path that cannot be opened is reported when the trace is constructed, before any command is
  // recorded.
  EXPECT_THROW(vtoken::apdu_trace(dir / "no-such-dir" / "x.log"), vtoken::trace_error);
}
