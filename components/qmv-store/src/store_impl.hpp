#pragma once

#include <mutex>
#include <utility>

#include "qmv/store/store.hpp"
#include "sqlite.hpp"

namespace qmv {

// The one connection and the lock every operation holds while it uses it.
// SQLite's own connection mutex is off (NOMUTEX): this lock is the only one.
struct Store::Impl {
  explicit Impl(sql::Db connection) : db(std::move(connection)) {}

  mutable std::mutex mutex;
  sql::Db db;
};

}  // namespace qmv
