#include <gtest/gtest.h>

#include "internal/tlsutil/tlsutil.h"

namespace kiv::tlsutil {
namespace {

TEST(IsLoopback, Addresses) {
  struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8443", true}, {"127.1.2.3:80", true},   {"[::1]:8443", true},
      {"localhost:8080", true}, {"[::ffff:127.0.0.1]:1", true},
      {":8080", false},         {"0.0.0.0:8443", false},  {"[::]:8443", false},
      {"example.org:443", false}, {"192.168.1.2:443", false}, {"127.0.0.1", false},
      {"::1", false},           {"localhost", false},     {"[::1]", false},
      {"", false},              {"LOCALHOST:80", false},  {"[127.0.0.1:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopback(c.address), c.loopback) << c.address;
}

}  // namespace
}  // namespace kiv::tlsutil
