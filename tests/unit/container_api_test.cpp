// Containers and certificates against a scripted device: name and login
// checks before anything is sent, reply lengths, continued lists, the
// chained certificate import and the continued export with its bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "apdu/command_channel.h"
#include "core/state.h"
#include "support/apdu_view.h"
#include "support/api_rig.h"

using namespace skf;
using skf::test::api_rig;
using skf::test::join;
using skf::test::apdu_view;
using skf::test::view_apdu;
using skf::test::scripted_reply;

namespace {

using bytes = std::vector<uint8_t>;

// Returns the string's own buffer because the SKF calls take a non-const char*. An empty string
// still yields a non-null pointer to a NUL, so tests can tell an empty name from nullptr.
char* text(std::string& s) { return s.data(); }

// Counts the handles the registry holds for this application, without asking the device. The
// handle must be a live application, since the lookup result is dereferenced unchecked.
size_t container_count(HAPPLICATION app) {
  return registry().find_application(app).app->containers.count();
}

TEST(CreateContainer, NameLimitAndLoginBeforeSending) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0102, "APP", true);
  HAPPLICATION logged_out = rig.app(0x0102, "APP", false);
  // 39 characters is the longest name accepted here and 40 is refused, so the pair pins both sides
  // of the limit.
  std::string n39(39, 'c'), n40(40, 'c'), empty;
  HCONTAINER cont = nullptr;
  EXPECT_EQ(SKF_CreateContainer(app, text(n40), &cont), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateContainer(app, text(empty), &cont), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateContainer(app, nullptr, &cont), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateContainer(app, text(n39), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateContainer(logged_out, text(n39), &cont), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_CreateContainer(rig.h, text(n39), &cont), SAR_INVALIDHANDLEERR);
  // None of the six refusals may reach the device. This also makes sent[0] below the first
  // accepted create.
  EXPECT_TRUE(rig.dev->sent.empty());

  // The two reply bytes are the new container's id, high byte first: 0A 0B becomes 0x0A0B.
  rig.reply({0x0A, 0x0B});
  ASSERT_EQ(SKF_CreateContainer(app, text(n39), &cont), SAR_OK);
  auto c = view_apdu(rig.dev->sent[0]);
  EXPECT_EQ(c.ins, 0x40);
  // The command data is the application id in two big-endian bytes followed by the bare name, with
  // no length and no NUL: 2 + 39 = 41 bytes.
  EXPECT_EQ(c.data, join({{0x01, 0x02}, bytes(n39.begin(), n39.end())}));
  EXPECT_EQ(c.le, 2u);
  container_path k = registry().find_container(cont);
  ASSERT_TRUE(k);
  EXPECT_EQ(k.cont->container_id, 0x0A0B);
  EXPECT_EQ(k.cont->app_id, 0x0102);
  EXPECT_EQ(k.cont->name, n39);

  // With valid arguments the result comes from the device's status word: 0x6A89 is reported as
  // "exists" and 0x6A84 as "no room".
  rig.reply({}, 0x6A89);
  EXPECT_EQ(SKF_CreateContainer(app, text(n39), &cont), SAR_APPLICATION_EXISTS);
  rig.reply({}, 0x6A84);
  EXPECT_EQ(SKF_CreateContainer(app, text(n39), &cont), SAR_NO_ROOM);
  // The two refused creations added no handle, so the single successful one is still all there is.
  EXPECT_EQ(container_count(app), 1u);
}

TEST(CreateContainer, ContainerIdMustBeTwoBytes) {
  // Lengths around the required two bytes: nothing, one short, one long. A fresh rig for each
  // length keeps the registry count at zero to start with.
  for (size_t n : {0u, 1u, 3u}) {
    api_rig rig;
    HAPPLICATION app = rig.app(1, "APP", true);
    rig.reply(bytes(n, 0x07));
    std::string name = "C";
    // A marker value that is compared but not dereferenced. It must survive both calls, which
    // shows that a failed create or open leaves the caller's handle alone.
    HCONTAINER cont = reinterpret_cast<HCONTAINER>(0x1);
    EXPECT_NE(SKF_CreateContainer(app, text(name), &cont), SAR_OK) << n;
    // Each call consumes one scripted reply, so the open needs its own copy of the bad id.
    rig.reply(bytes(n, 0x07));
    EXPECT_NE(SKF_OpenContainer(app, text(name), &cont), SAR_OK) << n;
    EXPECT_EQ(cont, reinterpret_cast<HCONTAINER>(0x1));
    EXPECT_EQ(container_count(app), 0u);
  }
}

TEST(OpenContainer, NoLoginNeededTwoHandlesNameBound) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0001);
  // Opening has a wider name limit than creating: 126 characters pass and 127 are refused before
  // anything is sent.
  std::string name = "CON", long_name(127, 'l'), longest(126, 'l');
  HCONTAINER c1 = nullptr, c2 = nullptr;
  EXPECT_EQ(SKF_OpenContainer(app, text(long_name), &c1), SAR_NAMELENERR);
  EXPECT_TRUE(rig.dev->sent.empty());
  // Both opens are given the same id 5, yet each must register a handle of its own, so closing one
  // can leave the other usable.
  rig.reply({0, 5});
  rig.reply({0, 5});
  ASSERT_EQ(SKF_OpenContainer(app, text(name), &c1), SAR_OK);
  ASSERT_EQ(SKF_OpenContainer(app, text(name), &c2), SAR_OK);
  EXPECT_NE(c1, c2);
  EXPECT_EQ(view_apdu(rig.dev->sent[0]).ins, 0x42);
  rig.reply({0, 6});
  EXPECT_EQ(SKF_OpenContainer(app, text(longest), &c1), SAR_OK);
  // Two bytes of application id plus the 126-character name give 128.
  EXPECT_EQ(view_apdu(rig.dev->sent[2]).data.size(), 128u);
}

TEST(DeleteContainer, LoginThenRemovesHandlesOfThatName) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0001, "APP", false);
  // These handles go straight into the registry without device traffic. Two share the name X and
  // one is Y, so the deletion has to match by name and not by handle.
  rig.container(app, 1, "X");
  rig.container(app, 1, "X");
  rig.container(app, 2, "Y");
  std::string name = "X";
  EXPECT_EQ(SKF_DeleteContainer(app, text(name)), SAR_USER_NOT_LOGGED_IN);
  EXPECT_TRUE(rig.dev->sent.empty());
  // Sets the login state directly in the registry, so no PIN exchange appears among the sent
  // commands.
  registry().find_application(app).app->set_logged_in(1);
  rig.reply({}, 0x6A8B);
  EXPECT_EQ(SKF_DeleteContainer(app, text(name)), SAR_APPLICATION_NOT_EXISTS);
  // A deletion the device refused must leave the host's handles as they were, all three of them.
  EXPECT_EQ(container_count(app), 3u);
  rig.reply();
  ASSERT_EQ(SKF_DeleteContainer(app, text(name)), SAR_OK);
  // Success drops both X handles and keeps Y: 3 - 2 = 1.
  EXPECT_EQ(container_count(app), 1u);
  // Index 1, because the refused deletion was already sent as command 0.
  auto d = view_apdu(rig.dev->sent[1]);
  EXPECT_EQ(d.ins, 0x48);
  EXPECT_EQ(d.data, bytes({0x00, 0x01, 'X'}));
}

TEST(CloseContainer, SendsBothIdsKeepsHandleOnFailure) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0102);
  HCONTAINER cont = rig.container(app, 0x0304);
  // The device refuses the first close. The handle has to stay registered so that the caller can
  // try again, which the second close does.
  rig.reply({}, 0x6A8B);
  EXPECT_EQ(SKF_CloseContainer(cont), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_TRUE(registry().find_container(cont));
  rig.reply();
  EXPECT_EQ(SKF_CloseContainer(cont), SAR_OK);
  EXPECT_FALSE(registry().find_container(cont));
  // Application id 0x0102 and container id 0x0304, each high byte first.
  EXPECT_EQ(view_apdu(rig.dev->sent[1]).data, bytes({1, 2, 3, 4}));
}

TEST(ContainerInfo, ElevenBytesOrFailure) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0102);
  HCONTAINER cont = rig.container(app, 9, "CON");
  // Layout of the 11 bytes: type in byte 0, a big-endian number in bytes 1 to 4 (00 00 01 00 =
  // 256), another in bytes 5 to 8 (00 00 08 00 = 0x0800), then two single bytes.
  rig.reply({2, 0, 0, 1, 0, 0, 0, 0x08, 0, 7, 8});
  BYTE type = 0, b9 = 0, b10 = 0;
  ULONG v1 = 0, v2 = 0;
  ASSERT_EQ(SKF_GetContainerInfo(cont, &type, &v1, &v2, &b9, &b10), SAR_OK);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(v1, 256u);
  EXPECT_EQ(v2, 0x0800u);
  EXPECT_EQ(b9, 7);
  EXPECT_EQ(b10, 8);
  auto s = view_apdu(rig.dev->sent[0]);
  EXPECT_EQ(s.ins, 0x4A);
  // The query identifies the container by its name; its id 9 does not appear in the command.
  EXPECT_EQ(s.data, bytes({0x01, 0x02, 'C', 'O', 'N'}));
  EXPECT_EQ(s.le, 11u);

  // Reply lengths on both sides of 11. The value 99 marks the outputs, so a partial write before
  // the length check would show.
  for (size_t n : {0u, 10u, 12u}) {
    rig.reply(bytes(n, 1));
    type = 99;
    v1 = 99;
    EXPECT_NE(SKF_GetContainerInfo(cont, &type, &v1, &v2, &b9, &b10), SAR_OK) << n;
    EXPECT_EQ(type, 99);
    EXPECT_EQ(v1, 99u);
    ULONG t = 99;
    rig.reply(bytes(n, 1));
    EXPECT_NE(SKF_GetContainerType(cont, &t), SAR_OK) << n;
    EXPECT_EQ(t, 99u);
  }
  // The type query uses the same 11-byte reply and hands back its first byte, widened to ULONG.
  rig.reply({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ULONG t = 0;
  EXPECT_EQ(SKF_GetContainerType(cont, &t), SAR_OK);
  EXPECT_EQ(t, 1u);
  EXPECT_EQ(SKF_GetContainerType(cont, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetContainerInfo(cont, &type, nullptr, &v2, &b9, &b10), SAR_INVALIDPARAMERR);
}

TEST(EnumContainer, PiecesAndBounds) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0A0B);
  // Status 0x6A9E says that another piece follows; the plain success status of the third reply
  // ends the list.
  rig.reply({'x', 0}, 0x6A9E);
  rig.reply({'y', 0}, 0x6A9E);
  rig.reply({'z', 0, 0});
  char buf[32];
  ULONG size = sizeof buf;
  ASSERT_EQ(SKF_EnumContainer(app, buf, &size), SAR_OK);
  // The pieces are joined unchanged: 2 + 2 + 3 = 7 bytes. The last one already brings the closing
  // NUL pair, so nothing is added.
  EXPECT_EQ(bytes(buf, buf + size), bytes({'x', 0, 'y', 0, 'z', 0, 0}));
  // Each piece costs one command, the first included.
  ASSERT_EQ(rig.dev->sent.size(), 3u);
  auto e = view_apdu(rig.dev->sent[0]);
  EXPECT_EQ(e.ins, 0x46);
  EXPECT_EQ(e.data, bytes({0x0A, 0x0B}));

  // One piece may bring at most 1024 bytes.
  rig.reply(bytes(1025, 'a'));
  // A null buffer asks for the size, but the list is still fetched and checked, so a bad reply
  // fails this call too.
  EXPECT_EQ(SKF_EnumContainer(app, nullptr, &size), SAR_FAIL);
  // Continued without bytes.
  rig.reply({}, 0x6A9E);
  EXPECT_EQ(SKF_EnumContainer(app, nullptr, &size), SAR_FAIL);
  // The 2048-byte collection full while more is announced.
  rig.reply(bytes(1024, 'a'), 0x6A9E);
  rig.reply(bytes(1024, 'b'), 0x6A9E);
  // 1024 + 1024 fills the 2048 bytes exactly, so the failure comes from the second piece still
  // announcing more, not from an overrun.
  EXPECT_EQ(SKF_EnumContainer(app, nullptr, &size), SAR_FAIL);
  // Unterminated list gets its NULs.
  rig.reply({'q'});
  // The size is both input and output. The first listing left 7 in it, so the capacity is set
  // again.
  size = sizeof buf;
  ASSERT_EQ(SKF_EnumContainer(app, buf, &size), SAR_OK);
  // One NUL ends the name and a second ends the list, which makes three bytes from one.
  EXPECT_EQ(bytes(buf, buf + size), bytes({'q', 0, 0}));
}

TEST(ImportCertificate, HeaderThenChainedPieces) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0102);
  HCONTAINER cont = rig.container(app, 0x0304, "CON");
  rig.dev->frame_limit = 209;  // pieces of 200 bytes
  // The expected sizes below rest on this figure, so it is asserted first: a 209-byte frame leaves
  // 200 bytes once 9 are taken by framing.
  const size_t n = channel().max_data_for(rig.gdev->device, 0);
  ASSERT_EQ(n, 200u);
  // Three full pieces and one byte: 601 bytes, or 0x0259. The odd byte forces a short last piece.
  bytes cert(3 * n + 1);
  // A pattern that gives each piece a different first byte (0, 40, 80, 120), so a swapped or
  // repeated piece cannot go unnoticed in the final comparison.
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i * 13);
  rig.reply(bytes(11, 0));  // GetContainerInfo
  // One reply for the header and four for the pieces.
  for (int i = 0; i < 5; ++i) rig.reply();
  ASSERT_EQ(SKF_ImportCertificate(cont, TRUE, cert.data(), static_cast<ULONG>(cert.size())), SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 6u);
  EXPECT_EQ(view_apdu(rig.dev->sent[0]).ins, 0x4A);
  auto h = view_apdu(rig.dev->sent[1]);
  EXPECT_EQ(h.cla, 0x90);
  EXPECT_EQ(h.ins, 0x4C);
  // Header layout: application id, container id, the flag byte (1 for TRUE), then the length as
  // four big-endian bytes, 00 00 02 59 for 601.
  EXPECT_EQ(h.data, bytes({0x01, 0x02, 0x03, 0x04, 0x01, 0x00, 0x00, 0x02, 0x59}));
  bytes joined;
  for (size_t i = 2; i < 6; ++i) {
    auto p = view_apdu(rig.dev->sent[i]);
    // Class 0x90 is 0x80 with the chaining bit 0x10 set, meaning more follows. The last piece
    // clears it, which tells the device that the certificate is complete.
    EXPECT_EQ(p.cla, i < 5 ? 0x90 : 0x80) << i;
    EXPECT_EQ(p.ins, 0x4C);
    EXPECT_EQ(p.data.size(), i < 5 ? n : 1u) << i;
    joined.insert(joined.end(), p.data.begin(), p.data.end());
  }
  EXPECT_EQ(joined, cert);
}

TEST(ImportCertificate, RefusalsAndFailures) {
  api_rig rig;
  HAPPLICATION app = rig.app(1);
  HCONTAINER cont = rig.container(app, 2);
  bytes cert(100, 0x30);
  EXPECT_EQ(SKF_ImportCertificate(nullptr, TRUE, cert.data(), 100), SAR_INVALIDHANDLEERR);
  // A live handle of the wrong kind is refused just like a null one.
  EXPECT_EQ(SKF_ImportCertificate(app, TRUE, cert.data(), 100), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_ImportCertificate(cont, TRUE, nullptr, 100), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ImportCertificate(cont, TRUE, cert.data(), 0), SAR_INDATALENERR);
  // One byte above 64 KiB. The length is rejected before the data is read, as the array holds just
  // 100 bytes.
  EXPECT_EQ(SKF_ImportCertificate(cont, TRUE, cert.data(), 65537), SAR_INDATALENERR);
  EXPECT_TRUE(rig.dev->sent.empty());
  // The container check fails: no import.
  rig.reply({}, 0x6A8B);
  EXPECT_EQ(SKF_ImportCertificate(cont, FALSE, cert.data(), 100), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(rig.dev->sent.size(), 1u);
  // A refused piece ends the import.
  rig.dev->sent.clear();
  rig.dev->frame_limit = 59;  // 50-byte pieces
  rig.reply(bytes(11, 0));
  rig.reply();
  rig.reply({}, 0x6A84);
  // A spare reply for the second 50-byte piece. It must stay unused: the three commands are the
  // container query, the header and the refused first piece.
  rig.reply();
  EXPECT_EQ(SKF_ImportCertificate(cont, FALSE, cert.data(), 100), SAR_NO_ROOM);
  EXPECT_EQ(rig.dev->sent.size(), 3u);
  EXPECT_EQ(view_apdu(rig.dev->sent[1]).data[4], 0x00);  // exchange certificate
}

TEST(ExportCertificate, FirstReplyLosesItsPrefixOthersWhole) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0102);
  HCONTAINER cont = rig.container(app, 0x0304);
  // Scripts one complete export. Replies are used up as they are read, so it is called again
  // before each export. The prefix 7 covers 2 + 3 + 2 bytes.
  auto script = [&] {
    rig.reply();  // SetvFSCursor
    rig.reply({0, 0, 0, 7, 'a', 'b'}, 0x6A9E);
    rig.reply({'c', 'd', 'e'}, 0x6A9E);
    rig.reply({'f', 'g'});
  };
  script();
  ULONG len = 0;
  ASSERT_EQ(SKF_ExportCertificate(cont, TRUE, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 7u);
  // Asking for the length alone still reads the whole certificate: one cursor reset and three
  // reads.
  ASSERT_EQ(rig.dev->sent.size(), 4u);
  EXPECT_EQ(rig.dev->sent[0], bytes({0xC0, 0x52, 0x00, 0x00}));
  auto e = view_apdu(rig.dev->sent[1]);
  EXPECT_EQ(e.ins, 0x4E);
  EXPECT_EQ(e.p1, 0x01);
  EXPECT_EQ(e.data, bytes({1, 2, 3, 4}));

  script();
  BYTE buf[16];
  // One byte less than needed. The call must fail and replace the 6 with the required 7.
  len = 6;
  EXPECT_EQ(SKF_ExportCertificate(cont, FALSE, buf, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 7u);
  // Commands 0 to 3 belong to the first export and 4 is this one's cursor reset, so 5 is its first
  // read.
  EXPECT_EQ(view_apdu(rig.dev->sent[5]).p1, 0x00);

  script();
  len = sizeof buf;
  ASSERT_EQ(SKF_ExportCertificate(cont, TRUE, buf, &len), SAR_OK);
  EXPECT_EQ(bytes(buf, buf + len), bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g'}));
}

TEST(ExportCertificate, BoundsAndFailures) {
  api_rig rig;
  HAPPLICATION app = rig.app(1);
  HCONTAINER cont = rig.container(app, 2);
  // A marker value: the check after the oversized export shows that none of the failures before it
  // wrote the length.
  ULONG len = 1234;
  // A failed cursor reset fails the export before anything is read.
  rig.reply({}, 0x6A86);
  EXPECT_EQ(SKF_ExportCertificate(cont, TRUE, nullptr, &len), SAR_UNKNOWNERR);
  EXPECT_EQ(rig.dev->sent.size(), 1u);
  // A first reply without its prefix.
  rig.reply();
  // Three bytes cannot hold the four-byte length prefix.
  rig.reply({0, 0, 1});
  EXPECT_NE(SKF_ExportCertificate(cont, TRUE, nullptr, &len), SAR_OK);
  // Continued without a byte.
  rig.reply();
  rig.reply({0, 0, 0, 9, 'a'}, 0x6A9E);
  rig.reply({}, 0x6A9E);
  EXPECT_EQ(SKF_ExportCertificate(cont, TRUE, nullptr, &len), SAR_FAIL);
  // A certificate of no bytes.
  rig.reply();
  rig.reply({0, 0, 0, 0});
  EXPECT_EQ(SKF_ExportCertificate(cont, TRUE, nullptr, &len), SAR_CERTNOTFOUNTERR);
  // Not found on the token.
  rig.reply();
  rig.reply({}, 0x6A96);
  EXPECT_EQ(SKF_ExportCertificate(cont, TRUE, nullptr, &len), SAR_CERTNOTFOUNTERR);
  // More than 64 KiB (replies of 2046 data bytes, the most a reply carries):
  // 2042 + 31 * 2046 = 65468 bytes fit, the next piece does not.
  rig.dev->sent.clear();
  rig.reply();
  rig.reply(bytes(2046, 'x'), 0x6A9E);
  for (int i = 0; i < 31; ++i) rig.reply(bytes(2046, 'y'), 0x6A9E);
  rig.reply(bytes(2046, 'z'));
  EXPECT_EQ(SKF_ExportCertificate(cont, TRUE, nullptr, &len), SAR_FAIL);
  // The reset, the first read, 31 full pieces and the one that overflows: 1 + 1 + 31 + 1 = 34. The
  // limit is noticed when that last piece arrives.
  EXPECT_EQ(rig.dev->sent.size(), 34u);
  EXPECT_EQ(len, 1234u);
  // Up to exactly 64 KiB is taken.
  rig.reply();
  bytes first(2046, 'x');
  first[0] = 0;
  first[1] = 1;  // the prefix: 65536 bytes
  first[2] = 0;
  first[3] = 0;
  rig.reply(first, 0x6A9E);
  for (int i = 0; i < 31; ++i) rig.reply(bytes(2046, 'y'), 0x6A9E);
  // The remaining 68 bytes bring the total to exactly 65536.
  rig.reply(bytes(65536 - 65468, 'z'));
  EXPECT_EQ(SKF_ExportCertificate(cont, TRUE, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 65536u);
  EXPECT_EQ(SKF_ExportCertificate(cont, TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR);
}

TEST(ExportCertificate, WhatArrivesMustBeTheLengthOfThePrefix) {
  api_rig rig;
  HAPPLICATION app = rig.app(1);
  HCONTAINER cont = rig.container(app, 2);
  // Each row breaks the match between prefix and data in another way: too few bytes, or too many,
  // in one reply or spread over two. For example, 5 + 2 = 7 bytes against a prefix of 9.
  struct row {
    const char* what;
    std::vector<scripted_reply> replies;
  } rows[] = {
      {"prefix 65536, 10 bytes, done",
       {scripted_reply::ok({0, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})}},
      {"prefix 9, 5 bytes then 2, done",
       {scripted_reply::ok({0, 0, 0, 9, 1, 2, 3, 4, 5}, 0x6A9E), scripted_reply::ok({6, 7})}},
      {"prefix 3, 5 bytes",
       {scripted_reply::ok({0, 0, 0, 3, 1, 2, 3, 4, 5})}},
      {"prefix 4, 2 bytes then 3",
       {scripted_reply::ok({0, 0, 0, 4, 1, 2}, 0x6A9E), scripted_reply::ok({3, 4, 5})}},
      {"prefix 8, no bytes", {scripted_reply::ok({0, 0, 0, 8})}},
  };
  for (const row& r : rows) {
    rig.reply();  // SetvFSCursor
    for (const auto& reply : r.replies) rig.dev->replies.push_back(reply);
    BYTE buf[64];
    ULONG len = sizeof buf;
    EXPECT_EQ(SKF_ExportCertificate(cont, TRUE, buf, &len), SAR_FAIL) << r.what;
    // The capacity is left in place on failure, so no length is reported for a certificate that
    // was rejected.
    EXPECT_EQ(len, sizeof buf) << r.what;
    // Drops replies the failed export did not fetch; otherwise they would answer the next row's
    // cursor reset.
    rig.dev->replies.clear();
  }
}

TEST(SetContainerExInfo, TagInParametersDataAfterIds) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0102);
  HCONTAINER cont = rig.container(app, 0x0304);
  bytes data = {9, 8, 7};
  rig.reply();
  // The low two bytes of the tag travel as P1 and P2, here 01 and 02. The data field carries the
  // two ids first and the caller's bytes after them.
  ASSERT_EQ(SKF_SetContainerExInfo(cont, 0xAB0102, 3, data.data()), SAR_OK);
  auto s = view_apdu(rig.dev->sent[0]);
  EXPECT_EQ(s.cla, 0xC0);
  EXPECT_EQ(s.ins, 0x70);
  EXPECT_EQ(s.p1, 0x01);
  EXPECT_EQ(s.p2, 0x02);
  EXPECT_EQ(s.data, bytes({1, 2, 3, 4, 9, 8, 7}));
  EXPECT_EQ(SKF_SetContainerExInfo(cont, 1, 3, nullptr), SAR_INVALIDPARAMERR);
  // The array has three bytes, so the claimed 5000 must be refused before any copying.
  EXPECT_EQ(SKF_SetContainerExInfo(cont, 1, 5000, data.data()), SAR_INDATALENERR);
  rig.reply({}, 0x6982);
  EXPECT_EQ(SKF_SetContainerExInfo(cont, 1, 3, data.data()), SAR_USER_NOT_LOGGED_IN);
}

}  // namespace
