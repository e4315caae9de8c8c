#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/time.h"

// A small typed document model over JSON: objects (text keys to values) and arrays whose
// leaves are texts, booleans, 64-bit integers, 64-bit floats and times. Every accessor takes
// or implies a default, so a reader never fails on a missing or mistyped key.
//
// The four classes are handles: copying one is cheap and the copy refers to the same document.
// A handle may be "none" (no document at all); every read accessor of a none handle returns
// its default or an empty list, and String() gives "null".
//
// A document is read-only (made by Parse/ParseBytes or Immutable()) or writable (made by
// NewObject, NewArray, Mutable() and the Add... operations) at every level. Read-only documents
// never change and may be shared freely, also between threads. A writable document is not
// synchronised: whoever writes it must keep other users away while doing so.
namespace quorvane::config {

namespace detail {
struct ObjectNode;
struct ArrayNode;
struct Access;
}  // namespace detail

// The kind of a stored value. The numbers are fixed.
enum class ValueType : std::uint8_t {
  None = 0,  // missing key, index outside an array
  String = 1,
  Bool = 2,
  Int = 3,
  Float = 4,
  Time = 5,
  Array = 6,
  Object = 7,
};

class Array;
class MutableObject;
class MutableArray;

// Read-only view of an object. GetObject/GetArray return the nested document itself, not a
// copy, so a view of a writable document sees its later changes.
class Object {
 public:
  Object() = default;  // none

  bool IsNone() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  // True when both handles refer to the very same document (or both are none).
  bool SameDocument(const Object& other) const { return node_ == other.node_; }

  // Text: itself; integer: decimal digits; float: six decimals ("1.500000"); boolean: "true" or
  // "false"; time: RFC 3339 with offset and no fraction ("" for the zero time); otherwise `def`.
  std::string Str(std::string_view key) const { return StrOr(key, ""); }
  std::string StrOr(std::string_view key, std::string_view def) const;
  // Booleans only; no coercion from texts or numbers.
  bool Bool(std::string_view key) const { return BoolOr(key, false); }
  bool BoolOr(std::string_view key, bool def) const;
  // Integer: itself; float: truncated toward zero (saturated at the 64-bit limits, NaN gives 0).
  std::int64_t Int(std::string_view key) const { return IntOr(key, 0); }
  std::int64_t IntOr(std::string_view key, std::int64_t def) const;
  // Float: itself; integer: converted.
  double Float(std::string_view key) const { return FloatOr(key, 0); }
  double FloatOr(std::string_view key, double def) const;
  // Time values only; texts are not parsed here.
  util::Time Time(std::string_view key) const { return TimeOr(key, util::Time()); }
  util::Time TimeOr(std::string_view key, const util::Time& def) const;
  // The nested object or array itself; none when the key holds something else.
  Object GetObject(std::string_view key) const;
  config::Array GetArray(std::string_view key) const;

  bool Contains(std::string_view key) const;
  std::size_t Size() const;
  // All keys, in ascending byte order.
  std::vector<std::string> Keys() const;
  ValueType Type(std::string_view key) const;
  bool IsString(std::string_view key) const { return Type(key) == ValueType::String; }
  bool IsBool(std::string_view key) const { return Type(key) == ValueType::Bool; }
  bool IsInt(std::string_view key) const { return Type(key) == ValueType::Int; }
  bool IsFloat(std::string_view key) const { return Type(key) == ValueType::Float; }
  bool IsTime(std::string_view key) const { return Type(key) == ValueType::Time; }
  bool IsNumber(std::string_view key) const { return IsInt(key) || IsFloat(key); }
  bool IsObject(std::string_view key) const { return Type(key) == ValueType::Object; }
  bool IsArray(std::string_view key) const { return Type(key) == ValueType::Array; }

  // Compact JSON with keys in ascending byte order; "null" for none.
  std::string MarshalJSON() const;
  // One member per line, two blanks per level; "null" for none.
  std::string MarshalJSONIndent() const;
  std::string String() const { return MarshalJSON(); }

  // A writable deep copy, always a new one (none stays none).
  MutableObject Mutable() const;
  // A read-only document: this one when it is already read-only, else a deep copy.
  Object Immutable() const;

 protected:
  explicit Object(std::shared_ptr<detail::ObjectNode> node) : node_(std::move(node)) {}

  std::shared_ptr<detail::ObjectNode> node_;

  friend struct detail::Access;
};

// A writable object. Change operations on a none handle do nothing.
class MutableObject : public Object {
 public:
  MutableObject() = default;  // none

  void SetStr(std::string_view key, std::string value);
  void SetBool(std::string_view key, bool value);
  void SetBool(std::string_view key, const char* value) = delete;  // not a text-to-bool setter
  void SetInt(std::string_view key, std::int64_t value);
  void SetFloat(std::string_view key, double value);
  void SetTime(std::string_view key, const util::Time& value);
  // Stores a writable deep copy of `object` and returns that copy, so later changes to the
  // caller's object do not reach the stored one. A none object removes the key.
  MutableObject SetObject(std::string_view key, const Object& object);
  MutableArray SetArray(std::string_view key, const Array& array);
  // Stores a new empty writable object (array) under the key, replacing any value.
  MutableObject AddObject(std::string_view key);
  MutableArray AddArray(std::string_view key);
  void Remove(std::string_view key);

 private:
  explicit MutableObject(std::shared_ptr<detail::ObjectNode> node) : Object(std::move(node)) {}

  friend struct detail::Access;
};

// Read-only view of an array. Indexes run from 0 to Size() - 1; an index outside that range
// reads as a missing value (the accessor's default, ValueType::None).
class Array {
 public:
  Array() = default;  // none

  bool IsNone() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  bool SameDocument(const Array& other) const { return node_ == other.node_; }

  // The same coercions as Object's accessors, with "", false, 0, 0, the zero time and none as
  // defaults.
  std::string Str(std::size_t i) const;
  bool Bool(std::size_t i) const;
  std::int64_t Int(std::size_t i) const;
  double Float(std::size_t i) const;
  util::Time Time(std::size_t i) const;
  config::Object GetObject(std::size_t i) const;
  Array GetArray(std::size_t i) const;

  // The elements of one kind, in order; other elements are skipped, not converted, except that
  // Integers() includes the floats truncated and Floats() the integers converted.
  std::vector<std::string> Strings() const;
  std::vector<bool> Booleans() const;
  std::vector<std::int64_t> Integers() const;
  std::vector<double> Floats() const;
  std::vector<util::Time> Times() const;
  std::vector<config::Object> Objects() const;
  std::vector<Array> Arrays() const;

  std::size_t Size() const;
  ValueType Type(std::size_t i) const;
  bool IsString(std::size_t i) const { return Type(i) == ValueType::String; }
  bool IsBool(std::size_t i) const { return Type(i) == ValueType::Bool; }
  bool IsInt(std::size_t i) const { return Type(i) == ValueType::Int; }
  bool IsFloat(std::size_t i) const { return Type(i) == ValueType::Float; }
  bool IsTime(std::size_t i) const { return Type(i) == ValueType::Time; }
  bool IsNumber(std::size_t i) const { return IsInt(i) || IsFloat(i); }
  bool IsObject(std::size_t i) const { return Type(i) == ValueType::Object; }
  bool IsArray(std::size_t i) const { return Type(i) == ValueType::Array; }

  std::string MarshalJSON() const;
  std::string MarshalJSONIndent() const;
  std::string String() const { return MarshalJSON(); }

  MutableArray Mutable() const;
  Array Immutable() const;

 protected:
  explicit Array(std::shared_ptr<detail::ArrayNode> node) : node_(std::move(node)) {}

  std::shared_ptr<detail::ArrayNode> node_;

  friend struct detail::Access;
};

// A writable array. Set... with an index outside the array and changes on a none handle do
// nothing. There is no element removal.
class MutableArray : public Array {
 public:
  MutableArray() = default;  // none

  void SetStr(std::size_t i, std::string value);
  void SetBool(std::size_t i, bool value);
  void SetBool(std::size_t i, const char* value) = delete;
  void SetInt(std::size_t i, std::int64_t value);
  void SetFloat(std::size_t i, double value);
  void SetTime(std::size_t i, const util::Time& value);
  void AddStr(std::string value);
  void AddBool(bool value);
  void AddBool(const char* value) = delete;
  void AddInt(std::int64_t value);
  void AddFloat(double value);
  void AddTime(const util::Time& value);
  // Appends a new empty writable object (array) and returns it.
  MutableObject AddObject();
  MutableArray AddArray();

 private:
  explicit MutableArray(std::shared_ptr<detail::ArrayNode> node) : Array(std::move(node)) {}

  friend struct detail::Access;
};

MutableObject NewObject();
MutableArray NewArray();

// Reads one JSON object; anything after it is ignored. Any
// other top-level value and any syntax error fail. The result is read-only at every level.
// Numbers whose text holds "." become floats, others integers (0 when they do not fit);
// texts in RFC 3339 form become times; nulls drop their key (in arrays they become "").
util::Result<Object> Parse(std::istream& in);
util::Result<Object> ParseBytes(std::string_view bytes);

}  // namespace quorvane::config
