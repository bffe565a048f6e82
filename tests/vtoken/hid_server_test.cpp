// The bus server over real sockets, with a client written here: capability
// answers, frames and chunk flags of each report class, sequence echo,
// feature polling with empty chunks, malformed reports dropped, several
// connections, and the socket files' life cycle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "bus_client.h"
#include "vt_helpers.h"
#include "vtoken/control.h"
#include "vtoken/hid_server.h"

using namespace vt_test;
using vtoken::report_class;

namespace {

const bytes get_dev_info = apdu2e(0x80, 0x04, 0x00, 0x00, 0);
// The reply is n bytes plus the 2 status bytes, so n lets a test choose the exact size of a reply
// frame.
bytes gen_random(uint32_t n) { return apdu2e(0x80, 0x50, 0, 0, n); }

// A test calls start() first, then opens clients on the sockets of the running server and trades
// frames with them. The server object stays reachable, so a test can also script the token behind
// it and look at its history.
class ServerTest : public ::testing::Test {
 protected:
  void start(report_class rc, unsigned tokens = 1) {
    vtoken::server_options o;
    o.bus_dir = dir_ / "bus";
    o.store_dir = dir_ / "store";
    o.tokens = tokens;
    o.report = rc;
    o.serial_prefix = "SRV";
    o.store.sync = false;
    srv_ = std::make_unique<vtoken::server>(o);
    srv_->start();
  }
  // The constructor connects at once and throws std::runtime_error when the socket is not there.
  std::unique_ptr<bus_client> client(size_t i = 0) {
    return std::make_unique<bus_client>(srv_->socket_path(i));
  }
  // One exchange in the server's class; the reply frame.
  std::optional<reply_frame> exchange(bus_client& c, const bytes& apdu, uint8_t seq) {
    // The chunked and feature classes send requests in the same way. They differ in the reply: one
    // is pushed to the client, the other has to be polled for.
    switch (srv_->report()) {
      case report_class::large:
        c.send_large(apdu, seq);
        return c.read_large();
      case report_class::chunked:
        c.send_chunked(apdu, seq);
        return c.read_chunked();
      case report_class::feature:
        c.send_chunked(apdu, seq);
        return c.read_feature();
    }
    return std::nullopt;
  }

  // Declared before the server and so destroyed after it: the bus and store directories still
  // exist while the server shuts down.
  temp_dir dir_;
  std::unique_ptr<vtoken::server> srv_;
};

// Each TEST_P below runs once for every report class.
class EveryClass : public ServerTest, public ::testing::WithParamInterface<report_class> {};

}  // namespace

TEST_P(EveryClass, AnswersCapsAndCommands) {
  start(GetParam());
  auto c = client();
  auto caps = c->caps();
  ASSERT_TRUE(caps);
  switch (GetParam()) {
    case report_class::large:
      // 1093 is the report ID plus 1092 frame bytes. In the other classes 65 is the report ID, a
      // flag byte and up to 63 frame bytes. The third number is non-zero for the feature class
      // alone.
      EXPECT_EQ(*caps, (std::vector<uint16_t>{1093, 1093, 0}));
      break;
    case report_class::chunked:
      EXPECT_EQ(*caps, (std::vector<uint16_t>{65, 65, 0}));
      break;
    case report_class::feature:
      EXPECT_EQ(*caps, (std::vector<uint16_t>{65, 65, 65}));
      break;
  }
  auto r = exchange(*c, get_dev_info, 0x42);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw[1], 0xAA);
  EXPECT_EQ(r->raw[20], 0x12);
  EXPECT_EQ(r->seq, 0x42);
  ASSERT_EQ(r->reply.size(), 290u);
  // 1 tag byte + 2 length bytes + 290 reply bytes = 293.
  EXPECT_EQ(r->frame_len, 293) << "payload length: tag, length and the reply bytes";
  EXPECT_EQ(sw_of(r->reply), 0x9000);
  // The serial number starts at byte 164 of the reply.
  EXPECT_EQ(std::string(r->reply.begin() + 164, r->reply.begin() + 170), "SRV000");
}

TEST_P(EveryClass, EchoesTheSequenceNumber) {
  start(GetParam());
  auto c = client();
  // Covers the top of the byte range, the wrap from 255 to 0, and 0 itself.
  for (int seq : {1, 2, 254, 255, 0}) {
    auto r = exchange(*c, gen_random(8), static_cast<uint8_t>(seq));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seq, seq);
    EXPECT_EQ(r->reply.size(), 10u);
  }
}

TEST_P(EveryClass, DropsMalformedReportsAndKeepsServing) {
  start(GetParam());
  auto c = client();
  const bool large = GetParam() == report_class::large;
  const size_t out_len = large ? 1093 : 65;

  // The result has exactly the length of an output report, padded with zeros, so that a bad frame
  // is not dropped merely for its report size. In the chunk classes 0xC0 marks the chunk as both
  // first and last, which makes the frame complete at once.
  auto frame_report = [&](bytes frame) {
    // Wraps a (possibly bad) frame in the class's first output report.
    bytes r(out_len, 0);
    if (large) {
      std::copy_n(frame.begin(), std::min(frame.size(), out_len - 1), r.begin() + 1);
    } else {
      size_t k = std::min<size_t>(frame.size(), 63);
      r[1] = static_cast<uint8_t>(0xC0 | k);
      std::copy_n(frame.begin(), k, r.begin() + 2);
    }
    return r;
  };
  bytes good = request_frame(gen_random(8), 9);
  // Works on a copy, so each case differs from the good frame by its own edit alone.
  auto edit = [&](std::function<void(bytes&)> f) {
    bytes b = good;
    f(b);
    return b;
  };

  bytes id1 = frame_report(good);
  id1[0] = 1;
  // Output reports (the payload of OUTPUT messages) that must be dropped.
  const std::vector<std::pair<const char*, bytes>> bad = {
      {"report one byte short", bytes(out_len - 1, 0)},
      {"report one byte long", bytes(out_len + 1, 0)},
      {"report ID 1", id1},
      {"header FF 01", frame_report(edit([](bytes& b) { b[0] = 0xFF; }))},
      {"header FE 02", frame_report(edit([](bytes& b) { b[1] = 0x02; }))},
      {"payload tag 0x13", frame_report(edit([](bytes& b) { b[20] = 0x13; }))},
      {"APDU length beyond the payload", frame_report(edit([](bytes& b) { b[22] = 0x09; }))},
      {"payload length below 3", frame_report(edit([](bytes& b) { b[16] = 2; }))},
      {"payload length beyond the frame",
       frame_report(edit([](bytes& b) {
         b[16] = 0xF0;
         b[17] = 0x07;
       }))},
      {"frame shorter than its header", frame_report(bytes(good.begin(), good.begin() + 20))},
  };
  // Everything is sent without reading in between. An answer to any of these would be waiting in
  // front of the good reply and would show up there with the wrong sequence number.
  for (const auto& [what, report] : bad) {
    SCOPED_TRACE(what);
    c->send_msg(0x01, report);
  }
  c->send_raw({0x7E, 1, 2, 3});  // unknown message type
  c->send_raw({0x03, 0x00});     // GET_CAPS with a payload
  if (!large) {
    // A continuation chunk with no frame open.
    bytes r(65, 0);
    // The last-chunk bit without the first-chunk bit, with 5 bytes announced.
    r[1] = 0x40 | 5;
    c->send_msg(0x01, r);
  }
  // Message type 2 asks for a feature report. The feature class would rightly answer it, so it is
  // left out there.
  if (GetParam() != report_class::feature) c->send_msg(0x02, {0});  // no feature reports here

  // Nothing was answered; the next good request gets the next message.
  auto r = exchange(*c, gen_random(8), 77);
  ASSERT_TRUE(r);
  // The malformed frames carry sequence number 9, so 77 can only belong to the good request.
  EXPECT_EQ(r->seq, 77);
  EXPECT_EQ(sw_of(r->reply), 0x9000);
  EXPECT_FALSE(c->recv_msg(100)) << "a malformed report was answered";
  // The history holds the good command and nothing else, which shows that the bad frames were
  // stopped before the token and not just left unanswered.
  EXPECT_EQ(srv_->at(0).history().size(), 1u) << "a malformed frame reached the token";
}

TEST_P(EveryClass, ChainedCommandOverTheBus) {
  start(GetParam());
  auto c = client();
  // WriteOemInfo in three chained pieces at offset 0x0200.
  auto r1 = exchange(*c, apdu3e(0xD0, 0x0C, 0x02, 0x00, {1, 2, 3}), 1);
  // Bit 0x10 of the class byte (D0 against C0) says that more pieces follow. All pieces repeat the
  // same offset, yet their data is joined: the second does not overwrite the first.
  auto r2 = exchange(*c, apdu3e(0xD0, 0x0C, 0x02, 0x00, {4, 5}), 2);
  auto r3 = exchange(*c, apdu3e(0xC0, 0x0C, 0x02, 0x00, {6}), 3);
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->reply, (bytes{0x90, 0x00}));
  EXPECT_EQ(r3->reply, (bytes{0x90, 0x00}));
  // Reads one byte more than was written. The 0xFF at the end shows that the write stopped after
  // six bytes.
  auto rd = exchange(*c, apdu2e(0xC0, 0x0A, 0x02, 0x00, 7), 4);
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd->reply, (bytes{1, 2, 3, 4, 5, 6, 0xFF, 0x90, 0x00}));
}

TEST_P(EveryClass, SilentTokenStillAnswersCaps) {
  start(GetParam());
  srv_->at(0).set_silent(true);
  auto c = client();
  if (GetParam() == report_class::feature) {
    c->send_chunked(gen_random(8), 5);
    // In the feature class silence looks like a reply that is not ready yet: each poll gets an
    // empty chunk. In the other classes nothing arrives at all.
    for (int i = 0; i < 5; ++i) {
      auto f = c->get_feature();
      ASSERT_TRUE(f);
      EXPECT_EQ((*f)[1], 0x00) << "a silent token is never ready";
    }
  } else if (GetParam() == report_class::large) {
    c->send_large(gen_random(8), 5);
    EXPECT_FALSE(c->recv_msg(300));
  } else {
    c->send_chunked(gen_random(8), 5);
    EXPECT_FALSE(c->recv_msg(300));
  }
  // Capabilities are answered by the server without help from the token.
  EXPECT_TRUE(c->caps());
  srv_->at(0).set_silent(false);
  auto r = exchange(*c, gen_random(4), 6);
  ASSERT_TRUE(r);
  // Request 5 is not answered late once the token speaks again; the next reply belongs to request
  // 6.
  EXPECT_EQ(r->seq, 6);
}

TEST_P(EveryClass, FrameFaultsReachTheClient) {
  start(GetParam());
  vtoken::frame_fault f;
  f.byte0 = 0xAA;
  f.byte1 = 0x00;
  f.sequence = 0x99;
  f.tag = 0x34;
  f.frame_length = 1077;
  // The fault is queued on the token before a client connects and hits the next reply frame,
  // whichever connection asks for it.
  srv_->at(0).script_frame_fault(f);
  auto c = client();
  auto r = exchange(*c, gen_random(8), 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw[0], 0xAA);
  EXPECT_EQ(r->raw[1], 0x00);
  EXPECT_EQ(r->raw[19], 0x99);
  EXPECT_EQ(r->raw[20], 0x34);
  // Only the stated length is false. The reply holds 8 random bytes and the status, so a normal
  // header would say 3 + 10 = 13.
  EXPECT_EQ(r->frame_len, 1077);
  auto ok = exchange(*c, gen_random(8), 4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->raw[1], 0xAA) << "a fault applies to one frame";
}

INSTANTIATE_TEST_SUITE_P(Classes, EveryClass,
                         ::testing::Values(report_class::large, report_class::chunked,
                                           report_class::feature),
                         [](const auto& info) {
                           // Gives the test instances readable names, such as the suffix "large"
                           // in place of an index.
                           switch (info.param) {
                             case report_class::large: return std::string("large");
                             case report_class::chunked: return std::string("chunked");
                             default: return std::string("feature");
                           }
                         });

TEST_F(ServerTest, ChunkFlagsOfReplies) {
  start(report_class::chunked);
  auto c = client();
  // A flag byte holds 0x80 for the first chunk, 0x40 for the last, and the number of frame bytes
  // in the low six bits, at most 63.
  struct row {
    uint32_t n;  // random bytes asked for; reply n + 2, frame n + 25
    std::vector<uint8_t> flags;
  };
  // For 265 random bytes the frame has 290 bytes: four chunks of 63 make 252 and 38 remain, so the
  // last flag is 0x40 + 38 = 0x66. At 126 bytes the second chunk is exactly full and carries the
  // last bit itself, with no empty chunk after it.
  const std::vector<row> rows = {
      {38, {0xFF}},                              // 63-byte frame: one full chunk
      {39, {0xBF, 0x41}},                        // 64 bytes
      {101, {0xBF, 0x7F}},                       // 126 bytes: no third chunk
      {265, {0xBF, 0x3F, 0x3F, 0x3F, 0x66}},     // 290 bytes
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.n);
    auto f = exchange(*c, gen_random(r.n), 1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->flags, r.flags);
    EXPECT_EQ(f->reply.size(), r.n + 2);
  }
}

TEST_F(ServerTest, RequestsOfOneAndTwoChunks) {
  start(report_class::chunked);
  auto c = client();
  // 40-byte APDU: 63-byte frame, one report with flags 0xFF.
  bytes a40 = apdu3e(0xC0, 0x0C, 0x00, 0x10, bytes(33, 0x11));
  // The frame adds 23 bytes to the APDU: 40 + 23 = 63 just fills one chunk, and one byte more
  // needs a second.
  ASSERT_EQ(a40.size(), 40u);
  auto reports = chunk_reports(request_frame(a40, 1));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0][1], 0xFF);
  c->send_msg(0x01, reports[0]);
  auto r = c->read_chunked();
  ASSERT_TRUE(r);
  EXPECT_EQ(sw_of(r->reply), 0x9000);
  // 41-byte APDU: two reports, 0xBF then 0x41.
  bytes a41 = apdu3e(0xC0, 0x0C, 0x00, 0x40, bytes(34, 0x22));
  reports = chunk_reports(request_frame(a41, 2));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0][1], 0xBF);
  EXPECT_EQ(reports[1][1], 0x41);
  for (auto& rep : reports) c->send_msg(0x01, rep);
  r = c->read_chunked();
  ASSERT_TRUE(r);
  EXPECT_EQ(sw_of(r->reply), 0x9000);
  // Reads offsets 0x10 to 0x6F, which covers both writes. The first filled 33 bytes from 0x10, so
  // d[32] is its last byte and d[0x21] is untouched. The second filled 34 bytes from 0x40, which
  // are d[0x30] to d[0x30 + 33].
  auto back = exchange(*c, apdu2e(0xC0, 0x0A, 0x00, 0x10, 0x60), 3);
  ASSERT_TRUE(back);
  bytes d = data_of(back->reply);
  ASSERT_EQ(d.size(), 0x60u);
  EXPECT_EQ(d[0x21], 0xFF);
  EXPECT_EQ(d[0], 0x11);
  EXPECT_EQ(d[32], 0x11);
  EXPECT_EQ(d[0x30], 0x22);
  EXPECT_EQ(d[0x30 + 33], 0x22);
}

TEST_F(ServerTest, OverlongRequestFrameIsDropped) {
  start(report_class::chunked);
  auto c = client();
  // 33 chunks of 63 bytes exceed the 2048-byte frame buffer.
  bytes r(65, 0);
  // First chunk, full. It begins with the valid header FE 01, so the frame is not refused for its
  // header but for its length: 33 x 63 = 2079 bytes.
  r[1] = 0x80 | 63;
  r[2] = 0xFE;
  r[3] = 0x01;
  c->send_msg(0x01, r);
  // Neither first nor last: a plain continuation chunk.
  r[1] = 63;
  for (int i = 0; i < 32; ++i) c->send_msg(0x01, r);
  // This closing chunk must not deliver the part collected so far.
  r[1] = 0x40 | 10;
  c->send_msg(0x01, r);
  // A new first chunk starts a clean frame on the same connection, so an overflow does not disturb
  // later requests.
  auto ok = exchange(*c, gen_random(8), 8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->seq, 8);
  EXPECT_FALSE(c->recv_msg(100));
}

TEST_F(ServerTest, FeatureReportsWaitWithEmptyChunks) {
  start(report_class::feature);
  auto c = client();
  auto idle = c->get_feature();
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, bytes(65, 0)) << "nothing pending: an empty chunk";

  // Starts at a value the test does not expect, so the 0 below must have been written by
  // read_feature.
  unsigned empties = 99;
  auto r = [&] {
    c->send_chunked(gen_random(8), 1);
    return c->read_feature(&empties);
  }();
  ASSERT_TRUE(r);
  EXPECT_EQ(empties, 0u);
  // 23 frame bytes, 8 random bytes and 2 status bytes make 33.
  EXPECT_EQ(r->flags, (std::vector<uint8_t>{0xC0 | 33}));  // frame of 33 bytes, one chunk

  srv_->at(0).set_not_ready_chunks(3);
  // Two rounds show that the setting stays in force and that the count starts anew for each reply.
  for (int round = 0; round < 2; ++round) {
    c->send_chunked(gen_random(100), static_cast<uint8_t>(2 + round));
    r = c->read_feature(&empties);
    ASSERT_TRUE(r);
    EXPECT_EQ(empties, 3u) << "K empty chunks before each reply";
    EXPECT_EQ(r->seq, 2 + round);
    EXPECT_EQ(r->reply.size(), 102u);
    // The frame has 125 bytes: 63 in the first chunk and 62 in the last, 0x40 + 62 = 0x7E.
    EXPECT_EQ(r->flags, (std::vector<uint8_t>{0xBF, 0x7E}));
  }
}

TEST_F(ServerTest, ConnectionsHaveTheirOwnReassembly) {
  start(report_class::chunked);
  auto a = client();
  auto b = client();
  // A's request in two chunks with B's whole request in between.
  bytes big = apdu3e(0xC0, 0x0C, 0x00, 0x00, bytes(60, 0xA5));
  auto reports = chunk_reports(request_frame(big, 10));
  ASSERT_EQ(reports.size(), 2u);
  // A's frame stays half received while B's request is handled. With one shared buffer, B's first
  // chunk would throw away or mix up A's part.
  a->send_msg(0x01, reports[0]);
  b->send_chunked(gen_random(8), 20);
  a->send_msg(0x01, reports[1]);
  auto rb = b->read_chunked();
  auto ra = a->read_chunked();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->seq, 10);
  EXPECT_EQ(sw_of(ra->reply), 0x9000);
  EXPECT_EQ(rb->seq, 20);
  EXPECT_EQ(rb->reply.size(), 10u);
  EXPECT_EQ(srv_->connection_count(0), 2u);
}

TEST_F(ServerTest, OversizedRepliesAreRefusedPerClass) {
  start(report_class::large);
  // Raises the token's own limit well above the sizes used here, so that the size of the report is
  // what stops the second reply.
  srv_->at(0).set_buffer_size(2000);
  auto c = client();
  // 1 report ID + 23 frame bytes + 1069 reply bytes = 1093, the full report. One random byte more
  // does not fit, and the client gets the status 6700 in place of the data.
  auto r = exchange(*c, gen_random(1067), 1);  // 1069 reply bytes: fits one report
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply.size(), 1069u);
  r = exchange(*c, gen_random(1068), 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, (bytes{0x67, 0x00}));
}

TEST_F(ServerTest, SeveralTokensOneLoop) {
  start(report_class::chunked, 3);
  ASSERT_EQ(srv_->size(), 3u);
  std::set<std::string> names;
  for (size_t i = 0; i < 3; ++i) {
    auto c = client(i);
    auto r = exchange(*c, apdu2e(0x80, 0x04, 0x01, 0x00, 0), 1);
    ASSERT_TRUE(r);
    bytes d = data_of(r->reply);
    ASSERT_EQ(d.size(), 68u);
    // The name starts at byte 32 and is read as a C string, so it has to end with a zero byte
    // inside the 68 bytes.
    names.insert(std::string(reinterpret_cast<const char*>(&d[32])));
    EXPECT_EQ(srv_->socket_path(i).filename().string(),
              "hid#vid_1209&pid_0001#SRV000" + std::to_string(i + 1) + ".sock");
  }
  EXPECT_EQ(names.size(), 3u) << "every token has its own name";
}

TEST_F(ServerTest, SocketsComeAndGoWithTheServer) {
  start(report_class::chunked, 2);
  auto p0 = srv_->socket_path(0);
  auto p1 = srv_->socket_path(1);
  struct stat st {};
  // lstat does not follow links, so the path itself must be the socket.
  ASSERT_EQ(lstat(p0.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  {
    // A second server on the same bus and store is refused while the first runs.
    vtoken::server_options o;
    o.bus_dir = dir_ / "bus";
    // The store differs from that of the running server, so the refusal comes from the shared bus
    // directory. It is thrown by the constructor, before any start().
    o.store_dir = dir_ / "store2";
    o.serial_prefix = "SRV";
    o.store.sync = false;
    EXPECT_THROW(vtoken::server{o}, vtoken::server_error);
  }
  srv_->stop();
  EXPECT_FALSE(std::filesystem::exists(p0));
  EXPECT_FALSE(std::filesystem::exists(p1));
  // The old server is destroyed before its socket name is used again below.
  srv_.reset();
  // A stale socket file (its server died) is replaced.
  {
    // Binding creates the socket file, and closing the descriptor does not remove it. What remains
    // is a name with no listener, as after a crash. The bind works only because stop() removed the
    // earlier file.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, p0.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  start(report_class::chunked, 1);
  auto c = client();
  EXPECT_TRUE(c->caps());
}

TEST_F(ServerTest, TokensArePluggedAndUnpluggedWhileServing) {
  start(report_class::chunked, 2);
  const auto p0 = srv_->socket_path(0);
  // Turns both kinds of failure, no reply and a closed connection, into false, so the test can ask
  // the same question before and after unplugging.
  auto answers = [](bus_client& c) {
    try {
      return c.caps().has_value();
    } catch (const std::exception&) {
      return false;  // the connection was closed
    }
  };
  auto old = client(0);
  ASSERT_TRUE(answers(*old));

  srv_->unplug(0);
  EXPECT_FALSE(srv_->plugged(0));
  EXPECT_FALSE(std::filesystem::exists(p0));
  EXPECT_FALSE(answers(*old)) << "open connections close with the socket";
  // The socket file is gone, so a new client cannot connect.
  EXPECT_THROW(client(0), std::runtime_error);
  auto other = client(1);
  EXPECT_TRUE(answers(*other)) << "the other token stays";
  srv_->unplug(0);  // out already: nothing happens

  srv_->plug(0);
  EXPECT_TRUE(srv_->plugged(0));
  struct stat st {};
  ASSERT_EQ(lstat(p0.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Plugging in again must restore the access mode too: read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "bus"))
    EXPECT_NE(e.path().filename().string()[0], '.') << "no hidden socket name is left behind";
  auto fresh = client(0);
  auto r = exchange(*fresh, get_dev_info, 7);
  ASSERT_TRUE(r);
  // Compares the whole serial number, because the digit at the end is what tells the tokens apart.
  EXPECT_EQ(std::string(r->reply.begin() + 164, r->reply.begin() + 171), "SRV0001")
      << "the same token";
  srv_->plug(0);  // in already: nothing happens
  // The connection opened before the repeated plug still works, so that call did not renew the
  // socket.
  EXPECT_TRUE(answers(*fresh));

  // A file that took the socket's name meanwhile is not replaced.
  srv_->unplug(0);
  { std::ofstream squat(p0); }
  // The file here is a regular one, not a stale socket like the one a starting server replaces.
  // The call throws, the token stays out, and the other token goes on serving.
  EXPECT_THROW(srv_->plug(0), vtoken::server_error);
  EXPECT_FALSE(srv_->plugged(0));
  EXPECT_TRUE(answers(*other));
}

TEST_F(ServerTest, TheControlSocketPlugsAndUnplugs) {
  start(report_class::chunked);
  const auto bus = dir_ / "bus";
  EXPECT_EQ(vtoken::send_control(bus, "SRV0001", "unplug"), "ok");
  EXPECT_FALSE(srv_->plugged(0));
  EXPECT_FALSE(std::filesystem::exists(srv_->socket_path(0)));
  // It has to stay, since the "plug" command arrives through it.
  EXPECT_TRUE(std::filesystem::exists(srv_->control_path(0))) << "the control socket stays";
  EXPECT_EQ(vtoken::send_control(bus, "SRV0001", "plug"), "ok");
  EXPECT_TRUE(srv_->plugged(0));
  EXPECT_TRUE(client()->caps());
  // An extra word makes the command invalid; it is not ignored.
  EXPECT_EQ(vtoken::send_control(bus, "SRV0001", "plug now").rfind("error: ", 0), 0u);
  // The daemon's client.
  const std::string ctl =
      std::string(SKF_VTOKEN_EXE) + " ctl --bus '" + bus.string() + "' --token SRV0001 ";
  // Exit status 0 means the daemon carried out the command, and the server in this process shows
  // the effect at once.
  EXPECT_EQ(std::system((ctl + "unplug").c_str()), 0);
  EXPECT_FALSE(srv_->plugged(0));
  EXPECT_EQ(std::system((ctl + "plug").c_str()), 0);
  EXPECT_TRUE(srv_->plugged(0));
}

TEST_F(ServerTest, RefusesUnsafeBusDirectories) {
  vtoken::server_options o;
  o.store_dir = dir_ / "store";
  o.store.sync = false;
  std::filesystem::create_directory(dir_ / "open");
  // chmod sets the mode explicitly because the umask would otherwise take bits away from a newly
  // created directory.
  chmod((dir_ / "open").c_str(), 0777);
  o.bus_dir = dir_ / "open";
  EXPECT_THROW(vtoken::server{o}, vtoken::server_error);
  std::filesystem::create_directory(dir_ / "real");
  // The target has an acceptable mode, so the link itself is the reason for the refusal.
  chmod((dir_ / "real").c_str(), 0700);
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "link");
  o.bus_dir = dir_ / "link";
  EXPECT_THROW(vtoken::server{o}, vtoken::server_error);
  // A missing directory is created with mode 0700.
  o.bus_dir = dir_ / "fresh";
  { vtoken::server s(o); }
  struct stat st {};
  // The directory exists after construction alone; start() was never called for it.
  ASSERT_EQ(stat((dir_ / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A path too long for a Unix socket.
  o.bus_dir = dir_ / std::string(100, 'x');
  // The directory name takes 100 characters, and the socket's file name of more than 20 follows
  // it. Linux allows 108 bytes for the whole path, including the final zero byte.
  EXPECT_THROW(vtoken::server{o}, vtoken::server_error);
}
