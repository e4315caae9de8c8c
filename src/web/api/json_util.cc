#include "web/api/json_util.h"

#include <charconv>

namespace quorvane::web::api::json {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "text";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

util::Error TypeError(const boost::json::value& got, std::string_view path,
                      std::string_view expected) {
  return util::Error::Format("cannot unmarshal %s into field %s of type %s", KindName(got), path,
                             expected);
}

const boost::json::value* Reader::find(std::string_view key) const {
  const boost::json::value* v = object_.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

std::string Reader::PathOf(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

util::Error Reader::Text(std::string_view key, std::string& out) const {
  const boost::json::value* v = find(key);
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(*v, PathOf(key), "text");
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

util::Error Reader::Bool(std::string_view key, bool& out) const {
  const boost::json::value* v = find(key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return TypeError(*v, PathOf(key), "bool");
  out = v->get_bool();
  return {};
}

util::Error Reader::TextList(std::string_view key, std::vector<std::string>& out) const {
  auto arr = Array(key);
  if (!arr.ok()) return arr.error();
  out.clear();
  if (*arr == nullptr) return {};
  out.reserve((*arr)->size());
  for (const boost::json::value& e : **arr) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(e, PathOf(key), "text");
    out.emplace_back(e.get_string().data(), e.get_string().size());
  }
  return {};
}

util::Result<const boost::json::object*> Reader::Object(std::string_view key) const {
  const boost::json::value* v = find(key);
  if (v == nullptr) return static_cast<const boost::json::object*>(nullptr);
  if (!v->is_object()) return TypeError(*v, PathOf(key), "object");
  return &v->get_object();
}

util::Result<const boost::json::array*> Reader::Array(std::string_view key) const {
  const boost::json::value* v = find(key);
  if (v == nullptr) return static_cast<const boost::json::array*>(nullptr);
  if (!v->is_array()) return TypeError(*v, PathOf(key), "list");
  return &v->get_array();
}

}  // namespace quorvane::web::api::json

namespace quorvane::web::api::json {

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, 6);
      }
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::open(char c) {
  separate();
  out_.push_back(c);
  first_.push_back(true);
}

void Writer::close(char c) {
  out_.push_back(c);
  first_.pop_back();
}

void Writer::Key(std::string_view key) {
  separate();
  AppendEscaped(out_, key);
  out_.push_back(':');
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  separate();
  AppendEscaped(out_, s);
}

void Writer::Int(std::int64_t v) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::Uint(std::uint64_t v) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::Bool(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  separate();
  out_ += "null";
}

void Writer::Raw(std::string_view json) {
  separate();
  out_ += json;
}

}  // namespace quorvane::web::api::json
