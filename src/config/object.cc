/*
 * Implements the document handles as thin wrappers over shared trees of nodes. A read finds a
 * pointer to the stored value, null when the handle is none or the entry is missing, and passes it
 * to a coercion helper that turns it into the requested type or the default. A write builds the
 * new value in place in the node and does not consult the node's isMutable flag, so the right to
 * write rests on the handle's type. Conversions between read-only and writable documents, and
 * storing an existing document in another, go through recursive deep copies, while the Add
 * operations that create a child hand back the very node they stored.
 */
#include "config/object.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "config/node.h"

namespace quorvane::config {

namespace detail {

std::int64_t TruncateToInt(double f) {
  // A plain cast is undefined outside the int64 range; saturate instead.
  if (std::isnan(f)) return 0;
  // The bound is 2^63, which a double holds exactly. The largest int64, 2^63 - 1, has no exact
  // double, so the test is >= against the next power of two.
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Here -2^63 itself fits in an int64, so only smaller values saturate and the comparison is
  // strict.
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// v may be null, because find and at return null for a missing entry. The type switch therefore
// comes before any dereference.
std::string StrOf(const Value* v, std::string_view def) {
  switch (TypeOf(v)) {
    case ValueType::String:
      return std::get<std::string>(*v);
    case ValueType::Int:
      return std::to_string(std::get<std::int64_t>(*v));
    case ValueType::Float: {
      double f = std::get<double>(*v);
      // NaN and the infinities are handled before fmt, which would spell them "nan" and "inf".
      if (std::isnan(f)) return "NaN";
      if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
      return fmt::format("{:f}", f);
    }
    case ValueType::Bool:
      return std::get<bool>(*v) ? "true" : "false";
    case ValueType::Time: {
      const TimeValue& t = std::get<TimeValue>(*v);
      // A parsed time keeps its source text, so one written with "Z" reads back with "Z". Times
      // stored by SetTime or AddTime have no text and are formatted below.
      if (!t.text.empty()) return t.text;
      return t.time.IsZero() ? std::string() : t.time.Rfc3339();
    }
    // Objects and arrays end here too: they give the default, not their JSON.
    default:
      return std::string(def);
  }
}

bool BoolOf(const Value* v, bool def) {
  return TypeOf(v) == ValueType::Bool ? std::get<bool>(*v) : def;
}

// Only numbers convert. A stored text "42" or a boolean gives def.
std::int64_t IntOf(const Value* v, std::int64_t def) {
  switch (TypeOf(v)) {
    case ValueType::Int:
      return std::get<std::int64_t>(*v);
    case ValueType::Float:
      return TruncateToInt(std::get<double>(*v));
    default:
      return def;
  }
}

double FloatOf(const Value* v, double def) {
  switch (TypeOf(v)) {
    case ValueType::Float:
      return std::get<double>(*v);
    case ValueType::Int:
      // Integers beyond 2^53 can lose precision: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(std::get<std::int64_t>(*v));
    default:
      return def;
  }
}

util::Time TimeOf(const Value* v, const util::Time& def) {
  return TypeOf(v) == ValueType::Time ? std::get<TimeValue>(*v).time : def;
}

namespace {

// Nested documents are held by shared_ptr, so copying the variant alone would leave both trees
// sharing the same child. Recursing through CopyObject and CopyArray gives the copy its own nodes;
// the recursion goes as deep as the document is nested.
Value copyValue(const Value& v, bool isMutable) {
  if (auto* o = std::get_if<std::shared_ptr<ObjectNode>>(&v)) return CopyObject(**o, isMutable);
  if (auto* a = std::get_if<std::shared_ptr<ArrayNode>>(&v)) return CopyArray(**a, isMutable);
  return v;
}

}  // namespace

// The flag is applied to every node of the copy, whatever the source nodes had, so a tree is
// read-only or writable as a whole. Immutable() relies on this.
std::shared_ptr<ObjectNode> CopyObject(const ObjectNode& n, bool isMutable) {
  auto c = std::make_shared<ObjectNode>(isMutable);
  for (const auto& [key, value] : n.members) {
    // The source is walked in key order, so each key belongs at the end, and the hint spares a
    // search per insertion.
    c->members.emplace_hint(c->members.end(), key, copyValue(value, isMutable));
  }
  return c;
}

std::shared_ptr<ArrayNode> CopyArray(const ArrayNode& n, bool isMutable) {
  auto c = std::make_shared<ArrayNode>(isMutable);
  c->elements.reserve(n.elements.size());
  for (const auto& value : n.elements) c->elements.push_back(copyValue(value, isMutable));
  return c;
}

}  // namespace detail

using detail::Access;
using detail::ArrayNode;
using detail::ObjectNode;
using detail::Value;

namespace {

// The result points into the map and is valid only while that member exists; callers convert it at
// once.
const Value* find(const std::shared_ptr<ObjectNode>& n, std::string_view key) {
  if (!n) return nullptr;
  auto it = n->members.find(key);
  return it == n->members.end() ? nullptr : &it->second;
}

// An append can move the elements, so the pointer must not be kept across a change to the array.
const Value* at(const std::shared_ptr<ArrayNode>& n, std::size_t i) {
  if (!n || i >= n->elements.size()) return nullptr;
  return &n->elements[i];
}

// The returned handle shares the nested node and keeps it alive even if the parent is destroyed or
// the key is removed.
Object objectOf(const Value* v) {
  if (auto* o = v ? std::get_if<std::shared_ptr<ObjectNode>>(v) : nullptr) {
    return Access::MakeObject(*o);
  }
  return Object();
}

Array arrayOf(const Value* v) {
  if (auto* a = v ? std::get_if<std::shared_ptr<ArrayNode>>(v) : nullptr) {
    return Access::MakeArray(*a);
  }
  return Array();
}

// The setters build the value in place: a by-value variant moved through the calls makes GCC
// warn about a string that was never there.
template <typename T>
void set(const std::shared_ptr<ObjectNode>& n, std::string_view key, T&& v) {
  // For an lvalue T is deduced as a reference, such as bool& from SetBool. Decaying it names the
  // exact variant alternative, so no converting constructor chooses the kind.
  if (!n) return;
  using V = std::decay_t<T>;
  auto it = n->members.find(key);
  if (it != n->members.end()) {
    // The old value is destroyed whatever its kind, so a key may change type. Handles to a nested
    // document that was stored here keep it alive, but detached from this one.
    it->second.template emplace<V>(std::forward<T>(v));
  } else {
    n->members.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                       std::forward_as_tuple(std::in_place_type<V>, std::forward<T>(v)));
  }
}

template <typename T>
void setAt(const std::shared_ptr<ArrayNode>& n, std::size_t i, T&& v) {
  if (n && i < n->elements.size())
    n->elements[i].template emplace<std::decay_t<T>>(std::forward<T>(v));
}

template <typename T>
void append(const std::shared_ptr<ArrayNode>& n, T&& v) {
  if (n) n->elements.emplace_back(std::in_place_type<std::decay_t<T>>, std::forward<T>(v));
}

}  // namespace

// An empty document is not a none handle: setters work on this one, while a default-constructed
// MutableObject ignores them.
MutableObject NewObject() { return Access::MakeMutableObject(std::make_shared<ObjectNode>(true)); }

MutableArray NewArray() { return Access::MakeMutableArray(std::make_shared<ArrayNode>(true)); }

// ---- Object

std::string Object::StrOr(std::string_view key, std::string_view def) const {
  return detail::StrOf(find(node_, key), def);
}
bool Object::BoolOr(std::string_view key, bool def) const {
  return detail::BoolOf(find(node_, key), def);
}
std::int64_t Object::IntOr(std::string_view key, std::int64_t def) const {
  return detail::IntOf(find(node_, key), def);
}
double Object::FloatOr(std::string_view key, double def) const {
  return detail::FloatOf(find(node_, key), def);
}
util::Time Object::TimeOr(std::string_view key, const util::Time& def) const {
  return detail::TimeOf(find(node_, key), def);
}
Object Object::GetObject(std::string_view key) const { return objectOf(find(node_, key)); }
Array Object::GetArray(std::string_view key) const { return arrayOf(find(node_, key)); }

// The parser drops members whose value is null, so such a key counts as absent.
bool Object::Contains(std::string_view key) const { return find(node_, key) != nullptr; }

std::size_t Object::Size() const { return node_ ? node_->members.size() : 0; }

// The keys are copies, so a caller may remove members while looping over them.
std::vector<std::string> Object::Keys() const {
  std::vector<std::string> keys;
  if (!node_) return keys;
  keys.reserve(node_->members.size());
  for (const auto& member : node_->members) keys.push_back(member.first);
  return keys;
}

ValueType Object::Type(std::string_view key) const { return detail::TypeOf(find(node_, key)); }

std::string Object::MarshalJSON() const {
  if (!node_) return "null";
  std::string out;
  detail::WriteObject(out, *node_, false, 0);
  return out;
}

std::string Object::MarshalJSONIndent() const {
  if (!node_) return "null";
  std::string out;
  detail::WriteObject(out, *node_, true, 0);
  return out;
}

MutableObject Object::Mutable() const {
  if (!node_) return MutableObject();
  return Access::MakeMutableObject(detail::CopyObject(*node_, true));
}

Object Object::Immutable() const {
  // Testing the top node is enough because all nodes of a tree carry the same flag. A writable
  // document is copied, so later writes to it do not show in the result.
  if (!node_ || !node_->isMutable) return *this;
  return Access::MakeObject(detail::CopyObject(*node_, false));
}

// ---- MutableObject

void MutableObject::SetStr(std::string_view key, std::string value) {
  set(node_, key, std::move(value));
}
void MutableObject::SetBool(std::string_view key, bool value) { set(node_, key, value); }
void MutableObject::SetInt(std::string_view key, std::int64_t value) { set(node_, key, value); }
void MutableObject::SetFloat(std::string_view key, double value) { set(node_, key, value); }
// The empty text makes StrOf format the time itself.
void MutableObject::SetTime(std::string_view key, const util::Time& value) {
  set(node_, key, detail::TimeValue{value, {}});
}

// Storing an object in itself makes no cycle: {"a":1} stored under "b" gives {"a":1,"b":{"a":1}}.
MutableObject MutableObject::SetObject(std::string_view key, const Object& object) {
  if (!node_) return MutableObject();
  const auto& source = Access::Node(object);
  if (!source) {
    Remove(key);
    return MutableObject();
  }
  // Copy before storing: `object` may be this object or one of its parts.
  auto copy = detail::CopyObject(*source, true);
  set(node_, key, copy);
  // set received copy as an lvalue and stored its own share, so moving it now leaves the stored
  // member intact.
  return MutableObject(std::move(copy));
}

MutableArray MutableObject::SetArray(std::string_view key, const Array& array) {
  if (!node_) return MutableArray();
  const auto& source = Access::Node(array);
  if (!source) {
    Remove(key);
    return MutableArray();
  }
  // The copy must come before set, which may destroy the value that array refers to.
  auto copy = detail::CopyArray(*source, true);
  set(node_, key, copy);
  return Access::MakeMutableArray(std::move(copy));
}

MutableObject MutableObject::AddObject(std::string_view key) {
  if (!node_) return MutableObject();
  // The same node is stored and returned, so writes through the returned handle appear in this
  // document.
  auto child = std::make_shared<ObjectNode>(true);
  set(node_, key, child);
  return MutableObject(std::move(child));
}

MutableArray MutableObject::AddArray(std::string_view key) {
  if (!node_) return MutableArray();
  auto child = std::make_shared<ArrayNode>(true);
  set(node_, key, child);
  return Access::MakeMutableArray(std::move(child));
}

void MutableObject::Remove(std::string_view key) {
  if (!node_) return;
  auto it = node_->members.find(key);
  if (it != node_->members.end()) node_->members.erase(it);
}

// ---- Array

std::string Array::Str(std::size_t i) const { return detail::StrOf(at(node_, i), ""); }
bool Array::Bool(std::size_t i) const { return detail::BoolOf(at(node_, i), false); }
std::int64_t Array::Int(std::size_t i) const { return detail::IntOf(at(node_, i), 0); }
double Array::Float(std::size_t i) const { return detail::FloatOf(at(node_, i), 0); }
util::Time Array::Time(std::size_t i) const { return detail::TimeOf(at(node_, i), util::Time()); }
Object Array::GetObject(std::size_t i) const { return objectOf(at(node_, i)); }
Array Array::GetArray(std::size_t i) const { return arrayOf(at(node_, i)); }

namespace {

// The elements holding alternative T, in order.
template <typename T>
std::vector<T> elementsOf(const std::shared_ptr<ArrayNode>& n) {
  std::vector<T> out;
  if (!n) return out;
  for (const auto& v : n->elements) {
    if (auto* x = std::get_if<T>(&v)) out.push_back(*x);
  }
  return out;
}

}  // namespace

// Elements the parser turned into times are not texts any more and are skipped, though Str(i)
// still gives their text.
std::vector<std::string> Array::Strings() const { return elementsOf<std::string>(node_); }
std::vector<bool> Array::Booleans() const { return elementsOf<bool>(node_); }
std::vector<util::Time> Array::Times() const {
  std::vector<util::Time> out;
  for (const detail::TimeValue& t : elementsOf<detail::TimeValue>(node_)) out.push_back(t.time);
  return out;
}

// Both number kinds are gathered in one pass to keep their order: [1, 2.9, "x", 3] gives 1, 2, 3.
// Positions in the result need not match array indexes.
std::vector<std::int64_t> Array::Integers() const {
  std::vector<std::int64_t> out;
  if (!node_) return out;
  for (const auto& v : node_->elements) {
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      out.push_back(*i);
    } else if (auto* f = std::get_if<double>(&v)) {
      out.push_back(detail::TruncateToInt(*f));
    }
  }
  return out;
}

std::vector<double> Array::Floats() const {
  std::vector<double> out;
  if (!node_) return out;
  for (const auto& v : node_->elements) {
    if (auto* f = std::get_if<double>(&v)) {
      out.push_back(*f);
    } else if (auto* i = std::get_if<std::int64_t>(&v)) {
      out.push_back(static_cast<double>(*i));
    }
  }
  return out;
}

std::vector<Object> Array::Objects() const {
  std::vector<Object> out;
  // The moves empty only the temporary vector; the array keeps its own shares, and the handles
  // refer to the nested documents themselves.
  for (auto& n : elementsOf<std::shared_ptr<ObjectNode>>(node_)) {
    out.push_back(Access::MakeObject(std::move(n)));
  }
  return out;
}

std::vector<Array> Array::Arrays() const {
  std::vector<Array> out;
  for (auto& n : elementsOf<std::shared_ptr<ArrayNode>>(node_)) out.push_back(Array(std::move(n)));
  return out;
}

std::size_t Array::Size() const { return node_ ? node_->elements.size() : 0; }

ValueType Array::Type(std::size_t i) const { return detail::TypeOf(at(node_, i)); }

std::string Array::MarshalJSON() const {
  if (!node_) return "null";
  std::string out;
  detail::WriteArray(out, *node_, false, 0);
  return out;
}

std::string Array::MarshalJSONIndent() const {
  if (!node_) return "null";
  std::string out;
  detail::WriteArray(out, *node_, true, 0);
  return out;
}

MutableArray Array::Mutable() const {
  if (!node_) return MutableArray();
  return Access::MakeMutableArray(detail::CopyArray(*node_, true));
}

Array Array::Immutable() const {
  if (!node_ || !node_->isMutable) return *this;
  return Array(detail::CopyArray(*node_, false));
}

// ---- MutableArray

void MutableArray::SetStr(std::size_t i, std::string value) { setAt(node_, i, std::move(value)); }
void MutableArray::SetBool(std::size_t i, bool value) { setAt(node_, i, value); }
void MutableArray::SetInt(std::size_t i, std::int64_t value) { setAt(node_, i, value); }
void MutableArray::SetFloat(std::size_t i, double value) { setAt(node_, i, value); }
// Replacing the whole TimeValue also drops any parsed text, which Str would otherwise return
// instead of the new time.
void MutableArray::SetTime(std::size_t i, const util::Time& value) {
  setAt(node_, i, detail::TimeValue{value, {}});
}
void MutableArray::AddStr(std::string value) { append(node_, std::move(value)); }
void MutableArray::AddBool(bool value) { append(node_, value); }
void MutableArray::AddInt(std::int64_t value) { append(node_, value); }
void MutableArray::AddFloat(double value) { append(node_, value); }
void MutableArray::AddTime(const util::Time& value) { append(node_, detail::TimeValue{value, {}}); }

MutableObject MutableArray::AddObject() {
  if (!node_) return MutableObject();
  auto child = std::make_shared<ObjectNode>(true);
  append(node_, child);
  // The handle holds the node, not the element's address, so it stays usable when later appends
  // move the elements.
  return Access::MakeMutableObject(std::move(child));
}

// Calling AddArray().AddInt(1) on an empty array gives [[1]].
MutableArray MutableArray::AddArray() {
  if (!node_) return MutableArray();
  auto child = std::make_shared<ArrayNode>(true);
  append(node_, child);
  return MutableArray(std::move(child));
}

}  // namespace quorvane::config
