#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

// Small helpers shared by the API records: writing members in a fixed order with the
// record's storage, and reading request records with errors that name the offending field.
namespace quorvane::web::api::json {

// A list or record that is absent goes out as null.
template <typename T>
boost::json::value ValueOf(const std::optional<T>& v, const boost::json::storage_ptr& sp) {
  if (!v) return boost::json::value(nullptr, sp);
  return boost::json::value_from(*v, sp);
}
template <typename T>
boost::json::value ValueOf(const T& v, const boost::json::storage_ptr& sp) {
  return boost::json::value_from(v, sp);
}

// The JSON kind of a value as decoding errors name it ("number", "text", ...).
std::string_view KindName(const boost::json::value& v);

// Reads members of one request object. A member that is missing or null keeps the record's
// default; a member of the wrong kind fails with the member's path ("origin.port").
class Reader {
 public:
  Reader(const boost::json::object& object, std::string path)
      : object_(object), path_(std::move(path)) {}

  util::Error Text(std::string_view key, std::string& out) const;
  util::Error Bool(std::string_view key, bool& out) const;
  util::Error TextList(std::string_view key, std::vector<std::string>& out) const;
  // The member as an object; nullptr when missing or null.
  util::Result<const boost::json::object*> Object(std::string_view key) const;
  // The member as an array; nullptr when missing or null.
  util::Result<const boost::json::array*> Array(std::string_view key) const;

  std::string PathOf(std::string_view key) const;

 private:
  const boost::json::value* find(std::string_view key) const;

  const boost::json::object& object_;
  std::string path_;
};

// "cannot unmarshal number into field origin.port of type text"
util::Error TypeError(const boost::json::value& got, std::string_view path,
                      std::string_view expected);

}  // namespace quorvane::web::api::json

namespace quorvane::web::api::json {

// Writes JSON text directly, for answers too large to build as a document first. Produces
// exactly what boost::json::serialize gives for the same members in the same order.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  // Starts a member of the current object.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Bool(bool v);
  void Null();
  // A value already in JSON form.
  void Raw(std::string_view json);

 private:
  void open(char c);
  void close(char c);
  void separate();

  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written into it yet
  bool afterKey_ = false;
};

// A text as a JSON string, with the escapes boost::json::serialize uses.
void AppendEscaped(std::string& out, std::string_view s);

}  // namespace quorvane::web::api::json
