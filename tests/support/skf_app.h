// Creating an application through the exported functions, as the end-to-end
// tests set one up.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "skf/skf.h"

namespace skf_test {

// Creates application `name` on `h` with the given admin and user PINs,
// `retries` tries each, anyone allowed to create files. A refusal fails the
// calling test.
inline HAPPLICATION create_app(DEVHANDLE h, std::string name, std::string admin_pin,
                               std::string user_pin, DWORD retries = 5) {
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_CreateApplication(h, name.data(), admin_pin.data(), retries, user_pin.data(),
                                  retries, SECURE_ANYONE_ACCOUNT, &app),
            SAR_OK);
  return app;
}

}  // namespace skf_test
