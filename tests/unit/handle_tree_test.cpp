/*
 * Checks the in-memory handle tree, the lengths derived from algorithm identifiers and the block
 * queue, without a token attached. Devices own applications and digests, applications own
 * containers, and containers own keys and MACs. New objects draw their handle values from one
 * counter in state(), which the tests share, so expected values are relative to a starting point.
 * A registry turns a handle back into its object together with the parents on the path.
 */
#include "core/handles.h"

#include <gtest/gtest.h>

#include "core/state.h"
#include "core/status.h"

using namespace skf;

namespace {
// The id sits at the end of the reply: the trailing 0x00, 0x07 reads as app_id 7.
const uint8_t reply_app7[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x07};
}

TEST(HandleTree, ValuesComeFromOneCounterAndAreNeverReused) {
  // Read before the device is built, since constructing it takes this value and moves the counter
  // on.
  uint32_t start = state().next_handle_value;
  gm_sc_dev dev("token");
  EXPECT_EQ(dev.handle_value, start);
  gm_sc_app* a = dev.add_application(reply_app7, "APP");
  EXPECT_EQ(a->handle_value, start + 1u);
  EXPECT_EQ(a->app_id, 7);
  dev.close_application(a);
  gm_sc_app* b = dev.add_application(reply_app7, "APP");
  // Closing the first application does not give start + 1 back.
  EXPECT_EQ(b->handle_value, start + 2u);
  {
    gm_sc_digest discarded(1);  // constructed and dropped: its value is used up
  }
  // The dropped digest took start + 3.
  EXPECT_EQ(dev.add_digest(1)->handle_value, start + 4u);
}

TEST(HandleTree, LookupsFindEachKindAndNothingElse) {
  handle_registry reg;
  auto d = std::make_unique<gm_sc_dev>("token");
  gm_sc_dev* dev = reg.add_device(std::move(d));
  gm_sc_app* app = dev->add_application(reply_app7, "APP");
  gm_sc_cont* cont = app->add_container(3, "C1");
  gm_sc_key* key = cont->add_key(8, 0x80000201);
  gm_sc_mac* mac = cont->add_mac(9, 1);
  gm_sc_digest* dig = dev->add_digest(1);

  auto h = [](const gm_handle* x) { return handle_from_value(x->handle_value); };
  EXPECT_EQ(reg.find_device(h(dev)), dev);
  EXPECT_EQ(reg.find_application(h(app)).dev, dev);
  container_path cp = reg.find_container(h(cont));
  EXPECT_EQ(cp.app, app);
  EXPECT_EQ(cp.cont->app_id, 7);
  key_path kp = reg.find_key(h(key));
  EXPECT_EQ(kp.cont, cont);
  EXPECT_EQ(kp.key->container_id, 3);
  EXPECT_EQ(reg.find_mac(h(mac)).mac, mac);
  EXPECT_EQ(reg.find_digest(h(dig)).dev, dev);

  // A value of another kind is not found; neither is the null handle.
  EXPECT_EQ(reg.find_device(h(app)), nullptr);
  EXPECT_FALSE(reg.find_application(h(cont)));
  EXPECT_FALSE(reg.find_key(h(mac)));
  EXPECT_FALSE(reg.find_mac(h(key)));
  EXPECT_FALSE(reg.find_digest(h(dev)));
  EXPECT_EQ(reg.find_device(nullptr), nullptr);

  // Disconnecting takes the whole subtree, digests included.
  uintptr_t kv = key->handle_value, dv = dig->handle_value, cv = cont->handle_value;
  // The values are copied out beforehand because the objects must not be read after this call.
  reg.disconnect(dev);
  EXPECT_FALSE(reg.find_key(handle_from_value(kv)));
  EXPECT_FALSE(reg.find_digest(handle_from_value(dv)));
  EXPECT_FALSE(reg.find_container(handle_from_value(cv)));
}

TEST(HandleTree, RemovalRulesAndNames) {
  gm_sc_dev dev("token");
  gm_sc_app* app = dev.add_application(reply_app7, "APP");
  gm_sc_cont* cont = app->add_container(3, "C1");
  EXPECT_EQ(cont->remove_key(0x12345), SAR_OK);  // empty list
  gm_sc_key* key = cont->add_key(8, 0x80000201);
  // An unknown value fails once the list has an entry, unlike the empty list above.
  EXPECT_EQ(cont->remove_key(0x12345), SAR_FAIL);
  EXPECT_EQ(cont->remove_key(key->handle_value), SAR_OK);
  cont->add_key(1, 1);
  cont->add_mac(2, 1);
  cont->clear_keys();
  EXPECT_TRUE(cont->keys.empty());
  EXPECT_TRUE(cont->macs.empty());

  app->add_container(4, "C1");
  app->add_container(5, "C2");
  // Removes both containers named C1, ids 3 and 4, and leaves id 5.
  app->remove_containers("C1");
  EXPECT_EQ(app->containers.count(), 1u);
  EXPECT_EQ(app->find_container_by_name("C2")->container_id, 5);

  std::string long_name(140, 'c');
  gm_sc_cont* lc = app->add_container(6, long_name);
  EXPECT_EQ(lc->name.size(), 128u);
  // The stored name was cut from 140 to 128 characters, yet the uncut name must still find it.
  EXPECT_EQ(app->find_container_by_name(long_name), lc);

  dev.add_application(reply_app7, "APP");
  dev.add_application(reply_app7, "OTHER");
  dev.remove_applications("APP");
  EXPECT_EQ(dev.applications.count(), 1u);
  EXPECT_EQ(dev.find_application_by_name("OTHER")->name, "OTHER");
}

TEST(HandleTree, DerivedLengths) {
  EXPECT_EQ(gm_sc_digest::length_of(1), 32);
  EXPECT_EQ(gm_sc_digest::length_of(2), 20);
  EXPECT_EQ(gm_sc_digest::length_of(0x81), 16);
  // An unknown identifier gives length 0.
  EXPECT_EQ(gm_sc_digest::length_of(77), 0);
  EXPECT_EQ(gm_sc_mac::mac_length, 16);
  EXPECT_EQ(block_length_of(0x80000211), 8);
  EXPECT_EQ(block_length_of(0x80000401), 16);
  EXPECT_EQ(key_length_of(0x80000121), 24);
  EXPECT_EQ(key_length_of(0x80000141), 32);
  EXPECT_EQ(key_length_of(0x80000211), 8);
  EXPECT_EQ(key_length_of(0x80000401), 16);
  gm_sc_key k(1, 0x80000401, 2);
  uint8_t iv[40];
  for (int i = 0; i < 40; ++i) iv[i] = static_cast<uint8_t>(i);
  k.set_iv(iv, 40);
  // Of the 40 bytes offered the first 32 are kept.
  EXPECT_EQ(k.iv_length, 32);
  EXPECT_EQ(k.iv[31], 31);
}

TEST(GrowableBuffer, QueueDeliversWholeBlocksUpToTheChunk) {
  growable_buffer b;
  b.reset(16, 16);
  b.set_max_chunk(1024);
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(b.append(data.data(), 10));
  // Ten bytes do not fill one 16-byte block.
  EXPECT_EQ(b.ready(), 0u);
  ASSERT_TRUE(b.append(data.data() + 10, 2990));
  EXPECT_EQ(b.size(), 3000u);
  EXPECT_EQ(b.ready(), 1024u);
  b.consume(1024);
  EXPECT_EQ(b.data()[0], static_cast<uint8_t>(1024 & 0xFF));
  b.consume(1024);
  // 3000 - 2048 = 952 bytes, which hold 59 blocks of 16, or 944.
  EXPECT_EQ(b.ready(), 944u);  // 952 left: whole blocks only
  b.consume(944);
  EXPECT_EQ(b.size(), 8u);
  EXPECT_EQ(b.ready(), 0u);
  b.consume(9);  // more than is queued: nothing happens
  EXPECT_EQ(b.size(), 8u);
  // The tail keeps its order: 2999 & 0xFF is 183.
  EXPECT_EQ(b.data()[7], static_cast<uint8_t>(2999 & 0xFF));
}
