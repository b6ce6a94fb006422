#pragma once

#include <cstdint>
#include <string>

namespace qmv {

// The error of every store operation. message() is what the user reads.
struct StoreError {
  enum class Variant {
    Sqlite,
    Json,
    SchemaTooNew,
  };

  Variant variant = Variant::Sqlite;
  // Sqlite: the database layer's message; Json: the JSON reader's message.
  std::string detail;
  // Sqlite: SQLite's extended result code (SQLITE_MISMATCH for a row that
  // does not convert).
  int sqlite_code = 0;
  // SchemaTooNew: the version found in the file.
  std::uint32_t version = 0;

  static StoreError sqlite(int code, std::string message);
  static StoreError json(std::string message);
  static StoreError schema_too_new(std::uint32_t version);

  // "database error: …", "invalid stored JSON: …" or
  // "database schema N is newer than this app".
  std::string message() const;
};

}  // namespace qmv
