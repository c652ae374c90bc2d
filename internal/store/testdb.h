// Test support: a fresh database on the server named by KIV_TEST_DATABASE_URL
// (database "postgres", superuser), unique per TestDB so that test binaries run
// in parallel, dropped again at the end. A missing variable is an error, never
// a skipped test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/store/store.h"

namespace kiv::store::testing {

// KIV_TEST_DATABASE_URL; throws kiv::Error when it is missing.
std::string ServerURL();

class TestDB {
 public:
  // Creates the database and opens a Store on it, migrated unless told not to.
  explicit TestDB(bool migrate = true);
  ~TestDB();  // closes the store and drops the database
  TestDB(const TestDB&) = delete;
  TestDB& operator=(const TestDB&) = delete;

  Store& store() { return *store_; }
  // Connection string of the fresh database (for a second Store, or kiv itself).
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

  // Runs SQL written by the test (several statements allowed) on its own connection.
  void Exec(std::string_view sql);
  // The first column of the first row as text; empty optional for NULL or no row.
  std::optional<std::string> Scalar(std::string_view sql);

 private:
  std::string name_;
  std::string url_;
  std::optional<Store> store_;
};

}  // namespace kiv::store::testing
