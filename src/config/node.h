#pragma once

// Internal representation shared by the handle classes, the reader and the writer.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/object.h"
#include "util/time.h"

namespace quorvane::config::detail {

// A time, with the text it was read from (empty when the program set it): a text that merely
// has the shape of a time (a name the user typed, say) reads back as a text exactly as it was
// written, fraction and offset included.
struct TimeValue {
  util::Time time;
  std::string text;
};

// The alternatives are ordered so that Value::index() is the ValueType number.
using Value = std::variant<std::monostate, std::string, bool, std::int64_t, double, TimeValue,
                           std::shared_ptr<ArrayNode>, std::shared_ptr<ObjectNode>>;

struct ObjectNode {
  explicit ObjectNode(bool isMutable) : isMutable(isMutable) {}
  bool isMutable;
  std::map<std::string, Value, std::less<>> members;  // byte order, so writing is sorted
};

struct ArrayNode {
  explicit ArrayNode(bool isMutable) : isMutable(isMutable) {}
  bool isMutable;
  std::vector<Value> elements;
};

// Builds and opens handles; the handle classes befriend it.
struct Access {
  static Object MakeObject(std::shared_ptr<ObjectNode> n) { return Object(std::move(n)); }
  static MutableObject MakeMutableObject(std::shared_ptr<ObjectNode> n) {
    return MutableObject(std::move(n));
  }
  static Array MakeArray(std::shared_ptr<ArrayNode> n) { return Array(std::move(n)); }
  static MutableArray MakeMutableArray(std::shared_ptr<ArrayNode> n) {
    return MutableArray(std::move(n));
  }
  static const std::shared_ptr<ObjectNode>& Node(const Object& o) { return o.node_; }
  static const std::shared_ptr<ArrayNode>& Node(const Array& a) { return a.node_; }
};

inline ValueType TypeOf(const Value* v) {
  return v == nullptr ? ValueType::None : static_cast<ValueType>(v->index());
}

// Coercions shared by object and array accessors; `v` may be null (missing value).
std::string StrOf(const Value* v, std::string_view def);
bool BoolOf(const Value* v, bool def);
std::int64_t IntOf(const Value* v, std::int64_t def);
double FloatOf(const Value* v, double def);
util::Time TimeOf(const Value* v, const util::Time& def);
std::int64_t TruncateToInt(double f);

// Deep copies whose every level gets the flag `isMutable`.
std::shared_ptr<ObjectNode> CopyObject(const ObjectNode& n, bool isMutable);
std::shared_ptr<ArrayNode> CopyArray(const ArrayNode& n, bool isMutable);

// JSON writing; `indent` false gives the compact form.
void WriteObject(std::string& out, const ObjectNode& n, bool indent, int level);
void WriteArray(std::string& out, const ArrayNode& n, bool indent, int level);

// Replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace quorvane::config::detail
