// A thin RAII layer over libpq: one connection, parameterised statements, and
// results read in binary form (so session settings such as DateStyle or
// TimeZone never change what we read).
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/store/store.h"

namespace kiv::store::pg {

// A bytea parameter, sent in binary.
struct Bytes {
  std::string_view data;
};

// One statement parameter: NULL, text, or binary bytes.
struct Param {
  std::optional<std::string> value;
  bool binary = false;
};

Param ToParam(std::nullptr_t);
Param ToParam(bool v);
Param ToParam(int v);
Param ToParam(int64_t v);
Param ToParam(double v);
Param ToParam(std::string_view v);
inline Param ToParam(const std::string& v) { return ToParam(std::string_view(v)); }
inline Param ToParam(const char* v) { return ToParam(std::string_view(v)); }
Param ToParam(Bytes v);
Param ToParam(Time v);
Param ToParam(const nlohmann::json& v);  // jsonb
Param ToParam(const std::vector<int64_t>& v);  // bigint[]
template <class T>
Param ToParam(const std::optional<T>& v) {
  return v ? ToParam(*v) : ToParam(nullptr);
}

class Result {
 public:
  explicit Result(PGresult* res) : res_(res, &PQclear) {}

  int Rows() const { return PQntuples(res_.get()); }
  // The number at the end of the command tag (rows inserted, updated, deleted).
  int64_t Affected() const;
  // The command tag, for example "UPDATE 1" or "COMMIT".
  std::string_view Tag() const { return PQcmdStatus(res_.get()); }

  bool Null(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }
  int64_t Int(int row, int col) const;  // int2, int4, int8
  bool Bool(int row, int col) const;
  std::string Text(int row, int col) const;  // text and bytea; empty for NULL
  store::Time Stamp(int row, int col) const;  // timestamptz
  std::optional<store::Time> OptStamp(int row, int col) const;
  std::optional<int64_t> OptInt(int row, int col) const;
  nlohmann::json Json(int row, int col) const;  // jsonb; throws on bad JSON
  std::vector<int64_t> IntArray(int row, int col) const;  // one-dimensional, no NULLs

 private:
  std::string_view raw(int row, int col) const;
  std::unique_ptr<PGresult, void (*)(PGresult*)> res_;
};

class Conn {
 public:
  // Connects with libpq's defaults for what conninfo leaves out.
  static std::unique_ptr<Conn> Connect(const std::string& conninfo);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One statement with $1... parameters. A unique violation throws
  // ErrExists; other failures throw the database's message.
  template <class... A>
  Result Exec(const char* sql, const A&... args) {
    std::vector<Param> params{ToParam(args)...};
    return exec(sql, params);
  }
  // Like Exec, but no row throws ErrNotFound.
  template <class... A>
  Result One(const char* sql, const A&... args) {
    Result r = Exec(sql, args...);
    if (r.Rows() == 0) throw Error(ErrNotFound);
    return r;
  }
  // A whole script without parameters (several statements).
  void Script(const std::string& sql);

  // The server can no longer be used through this connection.
  bool Broken() const;
  // Outside any transaction, ready for the next caller.
  bool Idle() const;

 private:
  explicit Conn(PGconn* conn) : conn_(conn) {}
  Result exec(const char* sql, const std::vector<Param>& params);
  Result check(PGresult* res);

  PGconn* conn_;
};

}  // namespace kiv::store::pg
