// skf.dll against skf-vtoken.exe: the tokens listed and described, PIN
// logins with their retry counts, a PIN change, applications and containers.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "windows/e2e_support.h"

namespace {

using skf_wtest::create_app;
using skf_wtest::split_names;

// Fixed-size device fields need not end in a zero when the text fills them, so strnlen stops at
// the first zero or at `room`, whichever comes first. A plain C-string read could run on into the
// next field.
std::string text_of(const char* field, size_t room) { return std::string(field, strnlen(field, room)); }

class Device : public skf_wtest::served_tokens {};

TEST_F(Device, ListsTheServedTokensAndDescribesEach) {
  const auto& tokens = served().tokens();
  ASSERT_EQ(tokens.size(), 2u);
  std::vector<std::string> expect{tokens[0].name(), tokens[1].name()};
  // Whole vectors are compared, so a missing name, an extra one or a different order fails here.
  EXPECT_EQ(skf_wtest::listed_names(), expect);
  EXPECT_EQ(tokens[0].serial, "WT0001");
  EXPECT_EQ(tokens[1].serial, "WT0002");

  // The labels are set on all tokens in this loop and read back only in the next one. Read back
  // straight after being set, each would match even if the tokens shared one label; this way
  // "label 1" would have overwritten "label 0" by the time token 0 is read.
  for (size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(tokens[i].name());
    std::string name = tokens[i].name();
    ULONG state = 0;
    ASSERT_EQ(SKF_GetDevState(name.data(), &state), SAR_OK);
    EXPECT_EQ(state, static_cast<ULONG>(DEV_PRESENT_STATE));
    DEVHANDLE h = connect(i);
    ASSERT_NE(h, nullptr);
    DEVINFO info;
    memset(&info, 0, sizeof info);
    ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
    EXPECT_EQ(text_of(info.SerialNumber, sizeof info.SerialNumber), tokens[i].serial);
    ULONG max_buffer = info.MaxBufferSize;  // packed: read by value
    EXPECT_GT(max_buffer, 0u);
    // Two connections are two devices: the label set on one is not the other's.
    std::string label = "label " + std::to_string(i);
    ASSERT_EQ(SKF_SetLabel(h, label.data()), SAR_OK);
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    DEVINFO info;
    memset(&info, 0, sizeof info);
    DEVHANDLE h = connect(i);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
    EXPECT_EQ(text_of(info.Label, sizeof info.Label), "label " + std::to_string(i));
  }

  std::string missing = "VToken-NOSUCH";
  // Starts null so that the last check shows the refused connection handed out no handle.
  DEVHANDLE h = nullptr;
  EXPECT_NE(SKF_ConnectDev(missing.data(), &h), SAR_OK);
  EXPECT_EQ(h, nullptr);
}

TEST_F(Device, PinLoginCountsWrongTriesAndAChangedPinReplacesTheOld) {
  DEVHANDLE dev = connect(0);
  ASSERT_NE(dev, nullptr);
  HAPPLICATION app = create_app(dev, fresh_name("PIN"), "admin-pin-1", "user-pin-1", 4);
  ASSERT_NE(app, nullptr);
  // The PIN is copied into a local string because the call takes a writable char pointer, which a
  // literal cannot give.
  auto verify = [&](ULONG type, const char* pin, ULONG* retry) {
    std::string p = pin;
    return SKF_VerifyPIN(app, type, p.data(), retry);
  };

  // Wrong tries count down; a right one restores the count.
  struct {
    const char* pin;
    ULONG rc;
    ULONG left;  // tries left, as SKF_GetPINInfo gives them after the try
  } tries[] = {{"wrong-1", SAR_PIN_INCORRECT, 3},
               {"wrong-2", SAR_PIN_INCORRECT, 2},
               {"user-pin-1", SAR_OK, 4},
               {"wrong-3", SAR_PIN_INCORRECT, 3}};
  // With a limit of 4 the rows leave 3, 2, 4 and 3 tries. The right PIN stands third, before the
  // limit is reached, so what is seen is the count being restored and not a locked PIN.
  for (const auto& t : tries) {
    SCOPED_TRACE(t.pin);
    // 99 is a count no try can leave, so a call that does not write its retry count fails the
    // comparison below.
    ULONG retry = 99;
    EXPECT_EQ(verify(USER_TYPE, t.pin, &retry), t.rc);
    if (t.rc == SAR_PIN_INCORRECT) {
      EXPECT_EQ(retry, t.left);
    }
    // The count is read a second time through SKF_GetPINInfo, which also covers the successful
    // try, where `retry` is not compared.
    ULONG max = 0, left = 0;
    BOOL is_default = TRUE;
    ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, &is_default), SAR_OK);
    EXPECT_EQ(max, 4u);
    EXPECT_EQ(left, t.left);
  }
  ULONG retry = 0;
  EXPECT_EQ(verify(ADMIN_TYPE, "admin-pin-1", &retry), SAR_OK);

  // A change with a wrong old PIN is a wrong try; with the right one the
  // new PIN logs in and the old no longer does.
  std::string wrong = "not-the-pin", old_pin = "user-pin-1", new_pin = "user-pin-2";
  retry = 99;
  // Follows on from the table: the right PIN put the count back to 4, "wrong-3" left 3, and this
  // refused change leaves 2. A new row in the table would shift this number.
  EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, wrong.data(), new_pin.data(), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);  // the third wrong try since the last right one
  ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, old_pin.data(), new_pin.data(), &retry), SAR_OK);
  // The old PIN is tried before the new one, so the login that follows also shows that this one
  // wrong try did not lock the PIN.
  EXPECT_EQ(verify(USER_TYPE, "user-pin-1", &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(verify(USER_TYPE, "user-pin-2", &retry), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
}

TEST_F(Device, ApplicationsAndContainersAreListedAndReopened) {
  DEVHANDLE dev = connect(1);
  ASSERT_NE(dev, nullptr);
  const std::string app_name = fresh_name("APP");
  HAPPLICATION app = create_app(dev, app_name, "admin-pin-1", "user-pin-1", 5);
  ASSERT_NE(app, nullptr);

  ULONG size = 0;
  ASSERT_EQ(SKF_EnumApplication(dev, nullptr, &size), SAR_OK);
  // The first call, with a null list, gives only the size. The two extra zero bytes keep the name
  // list terminated even when the second call fills all of `size`.
  std::vector<char> apps(size + 2, '\0');
  ASSERT_EQ(SKF_EnumApplication(dev, apps.data(), &size), SAR_OK);
  std::vector<std::string> app_names = split_names(apps, size);
  // Only looks for the name among the others, since the token may hold further applications. The
  // containers below are compared as a whole list because their application is new.
  EXPECT_NE(std::find(app_names.begin(), app_names.end(), app_name), app_names.end());

  ULONG retry = 0;
  std::string user = "user-pin-1";
  // Creating a container needs the user's rights, so the login comes first.
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, user.data(), &retry), SAR_OK);
  const std::vector<std::string> containers{"first", "second"};
  // Copied by value: the elements are const, and the call wants a writable name.
  for (std::string c : containers) {
    HCONTAINER h = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, c.data(), &h), SAR_OK) << c;
    ULONG type = 99;
    ASSERT_EQ(SKF_GetContainerType(h, &type), SAR_OK);
    EXPECT_EQ(type, 0u) << "a new container holds no key pair";
    EXPECT_EQ(SKF_CloseContainer(h), SAR_OK);
  }
  ASSERT_EQ(SKF_EnumContainer(app, nullptr, &size), SAR_OK);
  std::vector<char> list(size + 2, '\0');
  ASSERT_EQ(SKF_EnumContainer(app, list.data(), &size), SAR_OK);
  EXPECT_EQ(split_names(list, size), containers);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);

  // Opened again by name: the containers are there, a deleted one is gone.
  std::string name = app_name;
  ASSERT_EQ(SKF_OpenApplication(dev, name.data(), &app), SAR_OK);
  HCONTAINER h = nullptr;
  std::string first = "first", second = "second", none = "none";
  // Both opens come before any login through the reopened handle. The PIN is verified again just
  // ahead of the deletion, so that step does not rely on a login from before the close.
  ASSERT_EQ(SKF_OpenContainer(app, second.data(), &h), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(h), SAR_OK);
  EXPECT_NE(SKF_OpenContainer(app, none.data(), &h), SAR_OK);
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, user.data(), &retry), SAR_OK);
  ASSERT_EQ(SKF_DeleteContainer(app, first.data()), SAR_OK);
  ASSERT_EQ(SKF_EnumContainer(app, nullptr, &size), SAR_OK);
  // Refilled with zeros at the new size, so nothing of the earlier, longer list can be taken for a
  // name.
  list.assign(size + 2, '\0');
  ASSERT_EQ(SKF_EnumContainer(app, list.data(), &size), SAR_OK);
  EXPECT_EQ(split_names(list, size), std::vector<std::string>{"second"});
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
}

}  // namespace
