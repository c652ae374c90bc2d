// What the store's tests share: a fresh migrated database per test and small
// record makers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/store/testdb.h"

namespace kiv::store {

class StoreTest : public ::testing::Test {
 protected:
  testing::TestDB db;
  Store& st = db.store();

  std::string scalar(const std::string& sql) { return db.Scalar(sql).value_or("NULL"); }
};

inline Target MakeTarget(std::string name, std::string protocol = "ssh") {
  Target t;
  t.Name = std::move(name);
  t.Protocol = std::move(protocol);
  t.Host = "10.0.0.1";
  t.Port = 22;
  t.Username = "root";
  t.AuthMethod = "password";
  return t;
}

// A token hash: 32 bytes.
inline std::string Hash(char c) { return std::string(32, c); }

inline Time InAnHour() { return std::chrono::system_clock::now() + std::chrono::hours(1); }

}  // namespace kiv::store
