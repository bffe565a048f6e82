// Cipher streams against a scripted token: sizes, pieces and pending bytes
// on the command path (an echoing token that pads and unpads) and on the
// transfer path (vendor_control with the identity transform, the library
// padding), plus the refusals that keep a stream from losing data.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "api/cipher_internal.h"
#include "core/state.h"
#include "support/api_rig.h"
#include "support/echo_cipher.h"

using namespace skf;
using namespace skf::test;

namespace {

enum class path { command, transfer };

std::string path_name(const ::testing::TestParamInfo<path>& p) {
  return p.param == path::command ? "CommandPath" : "TransferPath";
}

BLOCKCIPHERPARAM param(uint32_t padding, const std::vector<uint8_t>& iv = {}) {
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  if (!iv.empty()) memcpy(p.IV, iv.data(), std::min(iv.size(), sizeof p.IV));
  p.IVLen = static_cast<ULONG>(iv.size());
  p.PaddingType = padding;
  return p;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

class Stream : public ::testing::TestWithParam<path> {
 protected:
  void SetUp() override {
    state().last_status_word = 0x9000;
    rig = std::make_unique<api_rig>();
    rig->dev->responder = [this](const std::vector<uint8_t>& a) { return echo(a); };
    if (GetParam() == path::transfer) {
      // A bulk transfer larger than the command buffer selects the transfer
      // path; its pieces are then as long as the transfer size.
      rig->gdev->max_block_size = 1000;
      rig->gdev->transfer_size = 1024;
    }
    HAPPLICATION a = rig->app(0x0102);
    cont = rig->container(a, 0x0304);
  }

  HANDLE make_key(uint32_t alg = SGD_SM4_ECB, int32_t key_id = 0x0506) {
    gm_sc_key* k = registry().find_container(cont).cont->add_key(key_id, alg);
    return handle_from_value(k->handle_value);
  }

  // Data lengths that went to the token for ciphering, in order: pieces of
  // the update and final commands, or vendor_control inputs.
  std::vector<size_t> pieces() const {
    std::vector<size_t> out;
    if (GetParam() == path::transfer) {
      for (const auto& in : rig->dev->vendor_inputs) out.push_back(in.size());
      return out;
    }
    for (const auto& a : rig->dev->sent) {
      if (a.size() < 2) continue;
      uint8_t ins = a[1];
      if (ins == 0xA8 || ins == 0xAA || ins == 0xB0 || ins == 0xB2) {
        size_t n = apdu_data(a).size();
        out.push_back(n - 6);
      }
    }
    return out;
  }
  size_t commands_sent() const { return rig->dev->sent.size(); }

  std::unique_ptr<api_rig> rig;
  echo_cipher_token echo;
  HCONTAINER cont = nullptr;
};

// One call of a stream and what it must give.
struct step {
  char op;  // E one-shot encrypt, U encrypt update, F encrypt final,
            // D one-shot decrypt, V decrypt update, G decrypt final
  size_t in;
  size_t query;  // the size query's answer
  size_t out;    // the call's output
  std::vector<size_t> command_pieces;
  std::vector<size_t> transfer_pieces;
};

struct size_case {
  const char* name;
  uint32_t padding;
  std::vector<step> steps;
};

const std::vector<size_case> size_cases = {
    {"PaddedThirtyTwoNeedFortyEight", 1, {{'E', 32, 48, 48, {32, 0}, {48}}}},
    {"PaddedNothingNeedsOneBlock", 1, {{'E', 0, 16, 16, {0}, {16}}}},
    {"UpdatesOfTenKeepPartialBlocks",
     1,
     {{'U', 10, 0, 0, {}, {}}, {'U', 10, 16, 16, {16}, {16}}, {'F', 0, 16, 16, {4}, {16}}}},
    {"UpdateOf3000InMaximumPieces",
     1,
     {{'U', 3000, 2992, 2992, {1024, 1024, 944}, {1024, 1024, 944}},
      {'F', 0, 16, 16, {8}, {16}}}},
    {"UnpaddedUpdateSendsAllWholeBlocks", 0,
     {{'U', 48, 48, 48, {48}, {48}}, {'F', 0, 0, 0, {0}, {}}}},
    {"DecryptUpdateKeepsTheLastBlock",
     1,
     {{'V', 32, 32, 16, {16}, {16}}, {'G', 0, 16, 0, {16}, {16}}}},
    {"DecryptUpdateOf3008InMaximumPieces",
     1,
     {{'V', 3008, 3008, 2992, {1024, 1024, 944}, {1024, 1024, 944}}, {'G', 0, 16, 0, {16}, {16}}}},
    {"PaddedOneShotDecrypt", 1, {{'D', 48, 48, 32, {32, 16}, {48}}}},
    {"UnpaddedDecryptUpdateKeepsNothing", 0,
     {{'V', 40, 32, 32, {32}, {32}}, {'V', 8, 16, 16, {16}, {16}}, {'G', 0, 0, 0, {0}, {}}}},
};

TEST_P(Stream, SizesPiecesAndPendingBytes) {
  for (const size_case& c : size_cases) {
    SCOPED_TRACE(c.name);
    HANDLE key = make_key();
    rig->dev->sent.clear();
    rig->dev->vendor_inputs.clear();
    bool decrypt = c.steps.front().op == 'V' || c.steps.front().op == 'D';
    ASSERT_EQ(decrypt ? SKF_DecryptInit(key, param(c.padding)) : SKF_EncryptInit(key, param(c.padding)),
              SAR_OK);

    // Decryption input is the identity "ciphertext" of a padded plaintext:
    // its last block is the padding block.
    size_t total = 0;
    for (const step& s : c.steps) total += s.in;
    std::vector<uint8_t> input = pattern(total);
    if (decrypt && c.padding == 1) std::fill(input.end() - 16, input.end(), 0x10);

    std::vector<uint8_t> output;
    size_t at = 0;
    for (const step& s : c.steps) {
      SCOPED_TRACE(std::string(1, s.op) + std::to_string(s.in));
      size_t before = pieces().size();
      BYTE* in = input.data() + at;
      ULONG q = 12345;
      ULONG n = static_cast<ULONG>(s.in);
      ULONG r = SAR_FAIL;
      switch (s.op) {
        case 'E': r = SKF_Encrypt(key, in, n, nullptr, &q); break;
        case 'U': r = SKF_EncryptUpdate(key, in, n, nullptr, &q); break;
        case 'F': r = SKF_EncryptFinal(key, nullptr, &q); break;
        case 'D': r = SKF_Decrypt(key, in, n, nullptr, &q); break;
        case 'V': r = SKF_DecryptUpdate(key, in, n, nullptr, &q); break;
        case 'G': r = SKF_DecryptFinal(key, nullptr, &q); break;
      }
      ASSERT_EQ(r, SAR_OK);
      EXPECT_EQ(q, s.query);
      ASSERT_EQ(pieces().size(), before) << "a size query sent something";

      std::vector<uint8_t> buf(q + 1, 0xEE);
      ULONG len = q;
      switch (s.op) {
        case 'E': r = SKF_Encrypt(key, in, n, buf.data(), &len); break;
        case 'U': r = SKF_EncryptUpdate(key, in, n, buf.data(), &len); break;
        case 'F': r = SKF_EncryptFinal(key, buf.data(), &len); break;
        case 'D': r = SKF_Decrypt(key, in, n, buf.data(), &len); break;
        case 'V': r = SKF_DecryptUpdate(key, in, n, buf.data(), &len); break;
        case 'G': r = SKF_DecryptFinal(key, buf.data(), &len); break;
      }
      ASSERT_EQ(r, SAR_OK);
      EXPECT_EQ(len, s.out);
      EXPECT_EQ(buf[q], 0xEE) << "written past the output length";
      std::vector<size_t> sent = pieces();
      std::vector<size_t> now(sent.begin() + static_cast<long>(before), sent.end());
      EXPECT_EQ(now, GetParam() == path::command ? s.command_pieces : s.transfer_pieces);
      output.insert(output.end(), buf.begin(), buf.begin() + len);
      at += s.in;
    }
    // Identity cipher: encryption gives the data and its padding,
    // decryption the data without it.
    std::vector<uint8_t> expected = input;
    if (!decrypt && c.padding == 1) {
      size_t p = 16 - total % 16;
      expected.insert(expected.end(), p, static_cast<uint8_t>(p));
    }
    if (decrypt && c.padding == 1) expected.resize(total - 16);
    EXPECT_EQ(output, expected);
  }
}

TEST_P(Stream, LengthRulesOfEcbAndStreamModes) {
  // ECB without padding takes whole blocks only, before anything is sent.
  HANDLE ecb = make_key(SGD_SM4_ECB);
  ASSERT_EQ(SKF_EncryptInit(ecb, param(0)), SAR_OK);
  size_t sent = commands_sent();
  std::vector<uint8_t> data = pattern(20);
  std::vector<uint8_t> out(64);
  ULONG len = static_cast<ULONG>(out.size());
  EXPECT_EQ(SKF_Encrypt(ecb, data.data(), 20, out.data(), &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(commands_sent(), sent);
  EXPECT_TRUE(rig->dev->vendor_inputs.empty());
  ASSERT_EQ(SKF_DecryptInit(ecb, param(0)), SAR_OK);
  len = static_cast<ULONG>(out.size());
  EXPECT_EQ(SKF_Decrypt(ecb, data.data(), 20, out.data(), &len), SAR_INDATALENERR);

  // OFB without padding takes any length both ways, and nothing is dropped.
  HANDLE ofb = make_key(SGD_SM4_OFB);
  std::vector<uint8_t> iv = pattern(16, 9);
  ASSERT_EQ(SKF_EncryptInit(ofb, param(0, iv)), SAR_OK);
  len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_Encrypt(ofb, data.data(), 20, out.data(), &len), SAR_OK);
  ASSERT_EQ(len, 20u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 20), data);
  ASSERT_EQ(SKF_DecryptInit(ofb, param(0, iv)), SAR_OK);
  ULONG got = 0;
  std::vector<uint8_t> back(32);
  got = static_cast<ULONG>(back.size());
  ASSERT_EQ(SKF_DecryptUpdate(ofb, out.data(), 20, back.data(), &got), SAR_OK);
  EXPECT_EQ(got, 16u);
  ULONG tail = static_cast<ULONG>(back.size() - got);
  ASSERT_EQ(SKF_DecryptFinal(ofb, back.data() + got, &tail), SAR_OK);
  EXPECT_EQ(got + tail, 20u);
  back.resize(got + tail);
  EXPECT_EQ(back, data);
}

TEST_P(Stream, CallsWithoutAnInitOrAfterReleaseAreRefused) {
  HANDLE key = make_key();
  std::vector<uint8_t> data = pattern(32), out(64);
  ULONG len = 64;
  auto all_refused = [&](const char* when) {
    SCOPED_TRACE(when);
    size_t sent = commands_sent();
    ULONG l = 64;
    EXPECT_EQ(SKF_Encrypt(key, data.data(), 32, out.data(), &l), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(SKF_EncryptUpdate(key, data.data(), 32, out.data(), &l), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(SKF_EncryptUpdate(key, data.data(), 32, nullptr, &l), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(SKF_EncryptFinal(key, out.data(), &l), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(SKF_Decrypt(key, data.data(), 32, out.data(), &l), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(SKF_DecryptUpdate(key, data.data(), 32, out.data(), &l), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(SKF_DecryptFinal(key, out.data(), &l), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(commands_sent(), sent);
    EXPECT_TRUE(rig->dev->vendor_inputs.empty());
  };
  all_refused("never initialised");

  ASSERT_EQ(SKF_EncryptInit(key, param(1)), SAR_OK);
  ASSERT_EQ(SKF_Encrypt(key, data.data(), 32, out.data(), &len), SAR_OK);
  rig->dev->vendor_inputs.clear();
  all_refused("released by the one-shot call");

  // An encryption stream takes no decryption calls, and the other way.
  ASSERT_EQ(SKF_EncryptInit(key, param(1)), SAR_OK);
  len = 64;
  EXPECT_EQ(SKF_DecryptUpdate(key, data.data(), 32, out.data(), &len), SAR_NOTINITIALIZEERR);
  ASSERT_EQ(SKF_DecryptInit(key, param(1)), SAR_OK);
  len = 64;
  EXPECT_EQ(SKF_EncryptUpdate(key, data.data(), 32, out.data(), &len), SAR_NOTINITIALIZEERR);
  std::fill(data.begin() + 16, data.end(), 0x10);  // a padded last block
  len = 64;
  ASSERT_EQ(SKF_DecryptUpdate(key, data.data(), 32, out.data(), &len), SAR_OK);
  len = 64;
  ASSERT_EQ(SKF_DecryptFinal(key, out.data(), &len), SAR_OK);
  rig->dev->vendor_inputs.clear();
  all_refused("released by the final call");

  // A key handle that does not exist is not found, with or without output.
  ULONG l = 0;
  EXPECT_EQ(SKF_EncryptUpdate(handle_from_value(0x7FFFFFF), data.data(), 32, nullptr, &l),
            SAR_INVALIDHANDLEERR);
}

TEST_P(Stream, DecryptSizeQueryLooksTheKeyUpFirst) {
  ULONG len = 7;
  BYTE in[40] = {};
  EXPECT_EQ(SKF_Decrypt(handle_from_value(0x7FFFFFF), in, 40, nullptr, &len), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(len, 7u);
  // A known key not started for decryption is refused as by the real call.
  HANDLE key = make_key();
  const ULONG unready = SKF_Decrypt(key, in, 40, in, &len);
  EXPECT_NE(unready, SAR_OK);
  EXPECT_EQ(SKF_Decrypt(key, in, 40, nullptr, &len), unready);
  // Started, it answers the input's length.
  ASSERT_EQ(SKF_DecryptInit(key, param(0)), SAR_OK);
  EXPECT_EQ(SKF_Decrypt(key, in, 40, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 40u);
}

TEST_P(Stream, InitRefusesIvLongerThanItsField) {
  HANDLE key = make_key(SGD_SM4_CBC);
  BLOCKCIPHERPARAM p = param(1, pattern(16));
  p.IVLen = 33;
  size_t sent = commands_sent();
  EXPECT_EQ(SKF_EncryptInit(key, p), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DecryptInit(key, p), SAR_INVALIDPARAMERR);
  p.IVLen = 0xFFFFFFFF;
  EXPECT_EQ(SKF_DecryptInit(key, p), SAR_INVALIDPARAMERR);
  EXPECT_EQ(commands_sent(), sent);
  // The chaining modes want one block of IV to encrypt; decryption takes
  // what it is given.
  p.IVLen = 8;
  EXPECT_EQ(SKF_EncryptInit(key, p), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DecryptInit(key, p), SAR_OK);
  p.IVLen = 16;
  EXPECT_EQ(SKF_EncryptInit(key, p), SAR_OK);
}

TEST_P(Stream, SmallOutputIsReportedBeforeCiphertextIsConsumed) {
  HANDLE key = make_key();
  ASSERT_EQ(SKF_DecryptInit(key, param(1)), SAR_OK);
  std::vector<uint8_t> data = pattern(64);
  std::fill(data.end() - 16, data.end(), 0x10);
  std::vector<uint8_t> out(64);
  size_t sent = commands_sent();

  // 64 bytes padded: three blocks come out now, the last stays back.
  ULONG len = 16;
  EXPECT_EQ(SKF_DecryptUpdate(key, data.data(), 64, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 48u);
  EXPECT_EQ(commands_sent(), sent);
  EXPECT_TRUE(rig->dev->vendor_inputs.empty());
  // Nothing was kept from the refused call: the retry gives the same.
  len = 48;
  ASSERT_EQ(SKF_DecryptUpdate(key, data.data(), 64, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 48u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 48),
            std::vector<uint8_t>(data.begin(), data.begin() + 48));

  // The final call wants room for every pending byte before it sends them.
  sent = commands_sent();
  size_t transfers = rig->dev->vendor_inputs.size();
  len = 8;
  EXPECT_EQ(SKF_DecryptFinal(key, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(commands_sent(), sent);
  EXPECT_EQ(rig->dev->vendor_inputs.size(), transfers);
  len = 16;
  ASSERT_EQ(SKF_DecryptFinal(key, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 0u);

  // Encryption: the whole output is known in advance.
  ASSERT_EQ(SKF_EncryptInit(key, param(1)), SAR_OK);
  sent = commands_sent();
  len = 47;
  EXPECT_EQ(SKF_Encrypt(key, data.data(), 32, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 48u);
  len = 15;
  EXPECT_EQ(SKF_EncryptUpdate(key, data.data(), 20, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(commands_sent(), sent);
}

TEST_P(Stream, OneShotAfterUpdatesCountsThePendingBytes) {
  HANDLE key = make_key();
  ASSERT_EQ(SKF_EncryptInit(key, param(1)), SAR_OK);
  std::vector<uint8_t> data = pattern(20), out(64);
  ULONG len = 64;
  ASSERT_EQ(SKF_EncryptUpdate(key, data.data(), 10, out.data(), &len), SAR_OK);
  ASSERT_EQ(len, 0u);
  // 10 pending and 10 more: 20 bytes padded need two blocks.
  len = 0;
  ASSERT_EQ(SKF_Encrypt(key, data.data() + 10, 10, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 32u);
  size_t sent = commands_sent();
  len = 16;
  EXPECT_EQ(SKF_Encrypt(key, data.data() + 10, 10, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(commands_sent(), sent);
  len = 32;
  ASSERT_EQ(SKF_Encrypt(key, data.data() + 10, 10, out.data(), &len), SAR_OK);
  ASSERT_EQ(len, 32u);
  std::vector<uint8_t> expect = data;
  expect.insert(expect.end(), 12, 12);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 32), expect);

  // Decryption likewise: the pending block counts.
  ASSERT_EQ(SKF_DecryptInit(key, param(0)), SAR_OK);
  len = 64;
  ASSERT_EQ(SKF_DecryptUpdate(key, data.data(), 8, out.data(), &len), SAR_OK);
  ASSERT_EQ(len, 0u);
  len = 16;
  EXPECT_EQ(SKF_Decrypt(key, data.data() + 8, 8, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), std::vector<uint8_t>(data.begin(), data.begin() + 16));
}

INSTANTIATE_TEST_SUITE_P(BothPaths, Stream, ::testing::Values(path::command, path::transfer), path_name);

// ------------------------------------------------------------ command path

class CommandPath : public Stream {};

TEST_P(CommandPath, InitCommandsCarryTheParameters) {
  HANDLE key = make_key(SGD_SM4_CBC, 0x0A0B);
  BLOCKCIPHERPARAM p = param(1, pattern(16, 0x40));
  p.FeedBitLen = 0x11223344;
  ASSERT_EQ(SKF_EncryptInit(key, p), SAR_OK);
  std::vector<uint8_t> d = apdu_data(rig->last_sent());
  std::vector<uint8_t> expect = {0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x00, 0x10};
  std::vector<uint8_t> iv = pattern(16, 0x40);
  expect.insert(expect.end(), iv.begin(), iv.end());
  expect.insert(expect.end(), {0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44});
  EXPECT_EQ(d, expect);
  EXPECT_EQ(rig->last_sent()[0], 0x80);
  EXPECT_EQ(rig->last_sent()[1], 0xA4);
  // The command path announces a command-path stream to the transport.
  EXPECT_EQ(rig->dev->transfer_options, std::vector<int32_t>{1});

  ASSERT_EQ(SKF_DecryptInit(key, p), SAR_OK);
  EXPECT_EQ(rig->last_sent()[1], 0xAC);
  EXPECT_EQ(apdu_data(rig->last_sent()), expect);
  EXPECT_EQ(rig->dev->transfer_options, std::vector<int32_t>{1});
}

TEST_P(CommandPath, FailedInitLeavesNoStream) {
  HANDLE key = make_key();
  rig->dev->responder = nullptr;
  rig->reply({}, 0x6A80);
  EXPECT_EQ(SKF_EncryptInit(key, param(1)), SAR_INVALIDPARAMERR);
  std::vector<uint8_t> data = pattern(16), out(32);
  ULONG len = 32;
  EXPECT_EQ(SKF_EncryptUpdate(key, data.data(), 16, out.data(), &len), SAR_NOTINITIALIZEERR);
}

TEST_P(CommandPath, ReplyRoomIsAtLeastThePiece) {
  // A token with a 2048-byte buffer: pieces of 2016 bytes, more than the
  // 1024 bytes of room the one-shot call would give by default.
  rig->gdev->max_block_size = 2016;
  rig->dev->set_command_data_length(2016);
  HANDLE key = make_key();
  ASSERT_EQ(SKF_EncryptInit(key, param(0)), SAR_OK);
  std::vector<uint8_t> data = pattern(4032), out(4032);
  ULONG len = 4032;
  ASSERT_EQ(SKF_Encrypt(key, data.data(), 4032, out.data(), &len), SAR_OK);
  EXPECT_EQ(pieces(), (std::vector<size_t>{2016, 2016, 0}));
  EXPECT_EQ(out, data);

  ASSERT_EQ(SKF_DecryptInit(key, param(0)), SAR_OK);
  len = 4032;
  ASSERT_EQ(SKF_DecryptUpdate(key, data.data(), 4032, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 4032u);
  len = 0;
  ASSERT_EQ(SKF_DecryptFinal(key, out.data(), &len), SAR_OK);
}

TEST_P(CommandPath, PiecesFitTheTransportFrame) {
  // A frame that carries 600 bytes of command: 600 - 9 - 6 = 585 bytes of
  // data, cut to 576 (whole blocks).
  rig->dev->frame_limit = 600;
  HANDLE key = make_key();
  ASSERT_EQ(SKF_EncryptInit(key, param(0)), SAR_OK);
  std::vector<uint8_t> data = pattern(1200), out(1200);
  ULONG len = 1200;
  ASSERT_EQ(SKF_EncryptUpdate(key, data.data(), 1200, out.data(), &len), SAR_OK);
  EXPECT_EQ(pieces(), (std::vector<size_t>{576, 576, 48}));
}

TEST_P(CommandPath, FailedPieceReturnsTheTokenStatus) {
  HANDLE key = make_key();
  ASSERT_EQ(SKF_EncryptInit(key, param(0)), SAR_OK);
  rig->dev->responder = nullptr;
  rig->reply({}, 0x6A8C);
  std::vector<uint8_t> data = pattern(32), out(32);
  ULONG len = 32;
  EXPECT_EQ(SKF_EncryptUpdate(key, data.data(), 32, out.data(), &len), SAR_KEYNOTFOUNTERR);
  // A reply longer than the piece's room is the reply failure.
  rig->dev->responder = [](const std::vector<uint8_t>&) {
    return scripted_reply::ok(std::vector<uint8_t>(64, 1));
  };
  ASSERT_EQ(SKF_DecryptInit(key, param(0)), SAR_OK);
  len = 32;
  EXPECT_EQ(SKF_DecryptUpdate(key, data.data(), 32, out.data(), &len), SAR_FAIL);
}

INSTANTIATE_TEST_SUITE_P(Command, CommandPath, ::testing::Values(path::command), path_name);

// ----------------------------------------------------------- transfer path

class TransferPath : public Stream {};

TEST_P(TransferPath, InitSendsNothingAndPiecesCarryTheStreamState) {
  HANDLE key = make_key(SGD_SM4_CBC, 0x0A0B);
  std::vector<uint8_t> iv = pattern(16, 0x40);
  size_t sent = commands_sent();
  ASSERT_EQ(SKF_EncryptInit(key, param(1, iv)), SAR_OK);
  EXPECT_EQ(commands_sent(), sent);
  EXPECT_TRUE(rig->dev->transfer_options.empty());

  std::vector<uint8_t> data = pattern(2100), out(2200);
  ULONG len = 2200;
  ASSERT_EQ(SKF_EncryptUpdate(key, data.data(), 2100, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 2096u);
  ULONG fin = 100;
  ASSERT_EQ(SKF_EncryptFinal(key, out.data() + len, &fin), SAR_OK);
  EXPECT_EQ(fin, 16u);
  EXPECT_EQ(commands_sent(), sent);

  const auto& calls = rig->dev->vendor_calls;
  ASSERT_EQ(calls.size(), 4u);  // 1024, 1024, 48, then the final 4 + 12 padding
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].alg_id, uint32_t{SGD_SM4_CBC});
    EXPECT_EQ(calls[i].direction, 1);
    EXPECT_EQ(calls[i].app_id, 0x0102);
    EXPECT_EQ(calls[i].container_id, 0x0304);
    EXPECT_EQ(calls[i].key_id, 0x0A0B);
    EXPECT_EQ(calls[i].stream_mode, i == 0 ? 1 : 0);  // only the first piece starts the stream
    EXPECT_GE(calls[i].output_capacity, rig->dev->vendor_inputs[i].size());
  }
  EXPECT_EQ(calls[0].iv, iv);
  EXPECT_TRUE(calls[3].iv_null);  // the final encryption goes without IV
  EXPECT_EQ(rig->dev->transfer_options, std::vector<int32_t>{0});

  // Decryption: the update switches the transfer option on and off, the
  // final passes the IV.
  ASSERT_EQ(SKF_DecryptInit(key, param(1, iv)), SAR_OK);
  rig->dev->vendor_calls.clear();
  rig->dev->transfer_options.clear();
  std::vector<uint8_t> plain(2200);
  len = 2200;
  ASSERT_EQ(SKF_DecryptUpdate(key, out.data(), 2112, plain.data(), &len), SAR_OK);
  EXPECT_EQ(len, 2096u);
  EXPECT_EQ(rig->dev->transfer_options, (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(rig->dev->vendor_calls.front().stream_mode, 1);
  ULONG last = 16;
  ASSERT_EQ(SKF_DecryptFinal(key, plain.data() + len, &last), SAR_OK);
  EXPECT_EQ(last, 4u);
  EXPECT_EQ(rig->dev->vendor_calls.back().iv, iv);
  EXPECT_EQ(rig->dev->vendor_calls.back().direction, 0);
  plain.resize(len + last);
  EXPECT_EQ(plain, data);
}

TEST_P(TransferPath, FailedTransferIsAFailureNeverAStaleSuccess) {
  HANDLE key = make_key();
  std::vector<uint8_t> data = pattern(3000), out(3100);
  struct fault {
    int result;
    size_t extra;
    ULONG status;
  };
  for (fault f : {fault{1, 0, 0x00008003}, fault{2, 0, 0x00008004}, fault{7, 0, 0x00008003},
                  fault{0, 1, 0x00008004}}) {
    SCOPED_TRACE(f.result);
    rig->dev->vendor_result = f.result;
    rig->dev->vendor_extra_output = f.extra;
    rig->dev->vendor_fail_at = 1;  // the second transfer fails
    rig->dev->vendor_calls.clear();
    state().last_status_word = 0x9000;
    ASSERT_EQ(SKF_EncryptInit(key, param(1)), SAR_OK);
    ULONG len = 3100;
    EXPECT_EQ(SKF_Encrypt(key, data.data(), 3000, out.data(), &len), f.status);
    ASSERT_EQ(SKF_DecryptInit(key, param(0)), SAR_OK);
    rig->dev->transfer_options.clear();
    len = 3100;
    EXPECT_EQ(SKF_DecryptUpdate(key, data.data(), 2048, out.data(), &len), f.status);
    // The transfer option is switched back after a failure too.
    EXPECT_EQ(rig->dev->transfer_options, (std::vector<int32_t>{1, 0}));
  }
}

TEST_P(TransferPath, PaddingIsCheckedOnDecryption) {
  HANDLE key = make_key();
  std::vector<uint8_t> good = pattern(16);
  good[13] = good[14] = good[15] = 3;
  std::vector<uint8_t> bad = good;
  bad[13] = 5;
  bad[14] = 4;
  std::vector<uint8_t> out(16);

  ASSERT_EQ(SKF_DecryptInit(key, param(1)), SAR_OK);
  ULONG len = 16;
  ASSERT_EQ(SKF_Decrypt(key, good.data(), 16, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 13u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 13),
            std::vector<uint8_t>(good.begin(), good.begin() + 13));

  // A padding that does not check out is a failed decryption, not data.
  ASSERT_EQ(SKF_DecryptInit(key, param(1)), SAR_OK);
  len = 16;
  EXPECT_EQ(SKF_Decrypt(key, bad.data(), 16, out.data(), &len), SAR_DECRYPTPADERR);
  ASSERT_EQ(SKF_DecryptInit(key, param(1)), SAR_OK);
  len = 16;
  ASSERT_EQ(SKF_DecryptUpdate(key, bad.data(), 16, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 0u);
  len = 16;
  EXPECT_EQ(SKF_DecryptFinal(key, out.data(), &len), SAR_DECRYPTPADERR);
  // Either way the stream is over.
  len = 16;
  EXPECT_EQ(SKF_DecryptFinal(key, out.data(), &len), SAR_NOTINITIALIZEERR);
}

TEST_P(TransferPath, AHugeTransferSizeSizesNoBuffer) {
  // A device may report any transfer size; pieces stay within what a bulk
  // transfer's 16-bit length field states (0xFFFF, whole blocks: 65520) and
  // their output room is the piece.
  rig->gdev->transfer_size = 0x7FFFFFFF;
  HANDLE key = make_key();
  ASSERT_EQ(SKF_EncryptInit(key, param(0)), SAR_OK);
  std::vector<uint8_t> data = pattern(70000), out(70000);
  ULONG len = 70000;
  ASSERT_EQ(SKF_EncryptUpdate(key, data.data(), 70000, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 70000u);
  EXPECT_EQ(pieces(), (std::vector<size_t>{65520, 4480}));
  for (const auto& call : rig->dev->vendor_calls) EXPECT_LE(call.output_capacity, 65536u + 16u);
}

TEST_P(TransferPath, PiecesAreWholeBulkUnitsWithinTheTransferSize) {
  // 1300 bytes of transfer size take 1024-byte pieces (a 1040-byte piece
  // would need 1536 bytes on the wire); below 512 nothing fits one unit and
  // the command path is taken.
  rig->gdev->max_block_size = 256;
  rig->gdev->transfer_size = 1300;
  HANDLE key = make_key();
  ASSERT_EQ(SKF_EncryptInit(key, param(0)), SAR_OK);
  std::vector<uint8_t> data = pattern(3000), out(3000);
  ULONG len = 3000;
  ASSERT_EQ(SKF_EncryptUpdate(key, data.data(), 3000, out.data(), &len), SAR_OK);
  EXPECT_EQ(pieces(), (std::vector<size_t>{1024, 1024, 944}));

  rig->dev->vendor_inputs.clear();
  rig->gdev->max_block_size = 200;
  rig->gdev->transfer_size = 500;
  HANDLE small = make_key(SGD_SM4_ECB, 0x0507);
  ASSERT_EQ(SKF_EncryptInit(small, param(0)), SAR_OK);
  len = 3000;
  ASSERT_EQ(SKF_EncryptUpdate(small, data.data(), 3000, out.data(), &len), SAR_OK);
  EXPECT_TRUE(rig->dev->vendor_inputs.empty());
  EXPECT_FALSE(sent_with_ins(*rig->dev, 0xA8).empty());
}

TEST_P(TransferPath, ChainedModesKeepTheCommandPathWhenTheBulkCarriesNoIv) {
  rig->dev->bulk_iv = false;
  HANDLE cbc = make_key(SGD_SM4_CBC, 0x0A0B);
  BLOCKCIPHERPARAM p = param(0, pattern(16, 0x40));
  ASSERT_EQ(SKF_EncryptInit(cbc, p), SAR_OK);
  EXPECT_EQ(sent_with_ins(*rig->dev, 0xA4).size(), 1u);  // "EncryptInit" went to the token
  std::vector<uint8_t> data = pattern(64), out(64);
  ULONG len = 64;
  ASSERT_EQ(SKF_Encrypt(cbc, data.data(), 64, out.data(), &len), SAR_OK);
  EXPECT_TRUE(rig->dev->vendor_inputs.empty());
  // An ECB key on the same device still takes the bulk transfer.
  HANDLE ecb = make_key(SGD_SM4_ECB, 0x0A0C);
  ASSERT_EQ(SKF_EncryptInit(ecb, param(0)), SAR_OK);
  len = 64;
  ASSERT_EQ(SKF_Encrypt(ecb, data.data(), 64, out.data(), &len), SAR_OK);
  EXPECT_EQ(rig->dev->vendor_inputs.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transfer, TransferPath, ::testing::Values(path::transfer), path_name);

// ---------------------------------------------------------------- the rules

TEST(StreamRules, SizesAndLengths) {
  struct row {
    uint64_t n;
    size_t b;
    bool padded;
    uint64_t e;
  } rows[] = {{0, 16, true, 16},  {0, 16, false, 0}, {32, 16, true, 48}, {32, 16, false, 32},
              {33, 16, true, 48}, {33, 16, false, 48}, {7, 8, true, 8},   {8, 8, true, 16}};
  for (const row& r : rows) EXPECT_EQ(encrypted_size(r.n, r.b, r.padded), r.e) << r.n << "/" << r.b;
  EXPECT_EQ(whole_block_size(3000, 16), 2992u);

  EXPECT_FALSE(encrypt_length_ok(SGD_SM4_ECB, 0, 20, 16));
  EXPECT_FALSE(encrypt_length_ok(SGD_SM4_CBC, 0, 20, 16));
  EXPECT_FALSE(encrypt_length_ok(0x80000241, 0, 12, 8));
  EXPECT_TRUE(encrypt_length_ok(SGD_SM4_ECB, 1, 20, 16));
  EXPECT_TRUE(encrypt_length_ok(SGD_SM4_OFB, 0, 20, 16));
  EXPECT_TRUE(encrypt_length_ok(SGD_SM4_CFB, 0, 20, 16));
  EXPECT_FALSE(decrypt_length_ok(SGD_SM4_ECB, 0, 20, 16));
  EXPECT_FALSE(decrypt_length_ok(SGD_SM4_OFB, 1, 20, 16));
  EXPECT_TRUE(decrypt_length_ok(SGD_SM4_OFB, 0, 20, 16));
  EXPECT_TRUE(decrypt_length_ok(SGD_SM4_ECB, 1, 32, 16));

  EXPECT_TRUE(iv_rule_ok(SGD_SM4_CBC, 16, 16));
  EXPECT_FALSE(iv_rule_ok(SGD_SM1_OFB, 0, 16));
  EXPECT_TRUE(iv_rule_ok(SGD_SM4_ECB, 0, 16));
  EXPECT_TRUE(iv_rule_ok(0x80000242, 0, 8));  // the maker's identifiers are not checked

  size_t n = 0;
  uint8_t ok3[16] = {};
  ok3[13] = ok3[14] = ok3[15] = 3;
  EXPECT_TRUE(pkcs7_padding_length(ok3, 16, 16, &n));
  EXPECT_EQ(n, 3u);
  uint8_t full[16];
  memset(full, 16, sizeof full);
  EXPECT_TRUE(pkcs7_padding_length(full, 16, 16, &n));
  EXPECT_EQ(n, 16u);
  uint8_t zero[16] = {};
  EXPECT_FALSE(pkcs7_padding_length(zero, 16, 16, &n));
  uint8_t big[16] = {};
  big[15] = 17;
  EXPECT_FALSE(pkcs7_padding_length(big, 16, 16, &n));
  EXPECT_FALSE(pkcs7_padding_length(ok3, 15, 16, &n));
}

}  // namespace
