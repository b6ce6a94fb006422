/*
 * Builds the three kinds of store error and renders each one as a single message line.
 */
#include "qmv/store/store_error.hpp"

#include <utility>

namespace qmv {

StoreError StoreError::sqlite(int code, std::string message) {
  StoreError e;
  e.variant = Variant::Sqlite;
  e.sqlite_code = code;
  e.detail = std::move(message);
  return e;
}

StoreError StoreError::json(std::string message) {
  StoreError e;
  e.variant = Variant::Json;
  e.detail = std::move(message);
  return e;
}

StoreError StoreError::schema_too_new(std::uint32_t version) {
  StoreError e;
  e.variant = Variant::SchemaTooNew;
  e.version = version;
  return e;
}

std::string StoreError::message() const {
  switch (variant) {
    case Variant::Sqlite:
      return "database error: " + detail;
    case Variant::Json:
      return "invalid stored JSON: " + detail;
    case Variant::SchemaTooNew:
      return "database schema " + std::to_string(version) + " is newer than this app";
  }
  // Reached only for a variant value outside the three cases; the raw detail is returned as it is.
  return detail;
}

}  // namespace qmv
