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

// Members read the way the data file reads its objects, for requests that must never fail on
// one: missing or of another kind gives the empty text, zero or false. A number or a boolean
// asked for as text gives its JSON text.
std::string TextOr(const boost::json::object& o, std::string_view key);
std::int64_t IntOr(const boost::json::object& o, std::string_view key);
bool BoolOr(const boost::json::object& o, std::string_view key);

// "cannot unmarshal number into field origin.port of type text"
util::Error TypeError(const boost::json::value& got, std::string_view path,
                      std::string_view expected);

}  // namespace quorvane::web::api::json

namespace quorvane::web::api {

// The body of the routes that take nothing but an identifier: {"id": ...}.
struct IdRequestJson {
  std::string id;
};
// POST "/api/duplicate-project": {"id": ..., "reverse": ...}.
struct DuplicateProjectRequestJson {
  std::string id;
  bool reverse = false;
};
// Both need a JSON object; their members are read leniently (see json::TextOr).
util::Result<IdRequestJson> DecodeIdRequestJson(const boost::json::value& v);
util::Result<DuplicateProjectRequestJson> DecodeDuplicateProjectRequestJson(
    const boost::json::value& v);

}  // namespace quorvane::web::api

namespace quorvane::web::api::json {

// How text goes into a JSON string.
enum class Escape {
  // As boost::json::serialize writes it: quotes, backslashes and control characters. Bytes
  // that are not valid UTF-8 become U+FFFD in both modes.
  Plain,
  // As the data file writes it, so the text can sit inside a page: also <, > and & as \u00XX,
  // U+2028 and U+2029 escaped.
  Html,
};

// A text as a JSON string, quotes included.
void AppendEscaped(std::string& out, std::string_view s, Escape mode = Escape::Plain);

// Writes JSON text directly, for answers too large to build as a document first. With
// Escape::Plain it produces exactly what boost::json::serialize gives for the same members in
// the same order.
class Writer {
 public:
  explicit Writer(std::string& out, Escape mode = Escape::Plain) : out_(out), mode_(mode) {}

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
  Escape mode_;
  std::vector<bool> first_;  // per open container: nothing written into it yet
  bool afterKey_ = false;
};

}  // namespace quorvane::web::api::json
