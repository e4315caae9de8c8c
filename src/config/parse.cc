#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/node.h"
#include "config/object.h"

namespace quorvane::config {

using detail::ArrayNode;
using detail::ObjectNode;
using detail::Value;

namespace {

using boost::json::error_code;
using boost::json::string_view;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasTimeSeparators(std::string_view s) {
  return isDigit(s[0]) && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' &&
         s[16] == ':';
}

// Inside objects any RFC 3339 form of 20 to 25 bytes is a time ("Z" or a numeric offset).
bool objectTextIsTime(std::string_view s) {
  return s.size() >= 20 && s.size() <= 25 && hasTimeSeparators(s);
}

// Inside arrays only the 25-byte form ending in a numeric offset is, so lists of plain texts
// that happen to look like UTC times stay texts.
bool arrayTextIsTime(std::string_view s) {
  return s.size() == 25 && hasTimeSeparators(s) && isDigit(s.back());
}

Value numberValue(std::string_view text) {
  const char* end = text.data() + text.size();
  if (text.find('.') != std::string_view::npos) {
    double f = 0;
    auto r = std::from_chars(text.data(), end, f);
    if (r.ec != std::errc() || r.ptr != end) f = 0;
    return f;
  }
  std::int64_t i = 0;
  auto r = std::from_chars(text.data(), end, i);
  if (r.ec != std::errc() || r.ptr != end) i = 0;  // 1e5, or beyond 64 bits
  return i;
}

// Receives the reader's events and builds a read-only tree. Only a top-level object is
// accepted; any other top-level value stops the reader with `refused` set.
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  std::shared_ptr<ObjectNode> root;
  const char* refused = nullptr;  // kind of a refused top-level value

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    auto node = std::make_shared<ObjectNode>(false);
    if (!frames_.empty() && !put(node, ec)) return false;
    frames_.push_back(Frame{node, nullptr, {}});
    return true;
  }

  bool on_object_end(std::size_t, error_code&) {
    if (frames_.size() == 1) root = frames_.back().object;
    frames_.pop_back();
    return true;
  }

  bool on_array_begin(error_code& ec) {
    auto node = std::make_shared<ArrayNode>(false);
    if (!put(node, ec)) return false;
    frames_.push_back(Frame{nullptr, node, {}});
    return true;
  }

  bool on_array_end(std::size_t, error_code&) {
    frames_.pop_back();
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }

  bool on_key(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    frames_.back().key = detail::ToValidUtf8(text_);
    text_.clear();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(string_view s, std::size_t, error_code& ec) {
    text_.append(s.data(), s.size());
    std::string text = detail::ToValidUtf8(text_);
    text_.clear();
    if (frames_.empty()) return refuse("a string", ec);
    bool inObject = frames_.back().object != nullptr;
    if (inObject ? objectTextIsTime(text) : arrayTextIsTime(text)) {
      if (auto t = util::Time::ParseRfc3339(text)) return put(detail::TimeValue{*t, std::move(text)}, ec);
    }
    return put(std::move(text), ec);
  }

  bool on_number_part(string_view s, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }

  // The reader's own conversion is ignored: the kind is decided by the number's text.
  bool on_int64(std::int64_t, string_view s, error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, string_view s, error_code& ec) { return number(s, ec); }
  bool on_double(double, string_view s, error_code& ec) { return number(s, ec); }

  bool on_bool(bool b, error_code& ec) { return put(b, ec); }

  bool on_null(error_code& ec) {
    if (frames_.empty()) return refuse("null", ec);
    Frame& f = frames_.back();
    if (f.object) {
      f.object->members.erase(f.key);
    } else {
      f.array->elements.emplace_back(std::string());
    }
    return true;
  }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  struct Frame {
    std::shared_ptr<ObjectNode> object;
    std::shared_ptr<ArrayNode> array;
    std::string key;  // the key of the member being read
  };

  bool number(string_view s, error_code& ec) {
    text_.append(s.data(), s.size());
    Value v = numberValue(text_);
    text_.clear();
    return put(std::move(v), ec);
  }

  bool put(Value v, error_code& ec) {
    if (frames_.empty()) {
      switch (static_cast<ValueType>(v.index())) {
        case ValueType::Array:
          return refuse("an array", ec);
        case ValueType::Bool:
          return refuse("a boolean", ec);
        default:
          return refuse("a number", ec);
      }
    }
    Frame& f = frames_.back();
    if (f.object) {
      f.object->members.insert_or_assign(f.key, std::move(v));
    } else {
      f.array->elements.push_back(std::move(v));
    }
    return true;
  }

  bool refuse(const char* kind, error_code& ec) {
    refused = kind;
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }

  std::vector<Frame> frames_;
  std::string text_;  // parts of the key, text or number being read
};

boost::json::parse_options readerOptions() {
  boost::json::parse_options opt;
  // Deep enough for any document of ours, shallow enough that the recursive copy, write and
  // destruction of a hostile document cannot exhaust the stack.
  opt.max_depth = 1000;
  // Bad bytes become U+FFFD instead of failing the whole document.
  opt.allow_invalid_utf8 = true;
  return opt;
}

class Reader {
 public:
  Reader() : parser_(readerOptions()) {}

  // Feeds more input; returns true once the object is complete or an error occurred.
  bool Feed(const char* data, std::size_t size) {
    parser_.write_some(true, data, size, ec_);
    return ec_ || parser_.done();
  }

  util::Result<Object> Finish() {
    if (!ec_ && !parser_.done()) parser_.write_some(false, nullptr, 0, ec_);
    const TreeBuilder& b = parser_.handler();
    if (b.refused != nullptr) {
      return util::Error::Format("json: cannot read %s as an object", b.refused);
    }
    if (ec_) return util::Error::New("json: " + ec_.message());
    if (!b.root) return util::Error::New("json: no object read");
    return detail::Access::MakeObject(b.root);
  }

 private:
  boost::json::basic_parser<TreeBuilder> parser_;
  error_code ec_;
};

}  // namespace

util::Result<Object> ParseBytes(std::string_view bytes) {
  Reader reader;
  reader.Feed(bytes.data(), bytes.size());
  return reader.Finish();
}

util::Result<Object> Parse(std::istream& in) {
  Reader reader;
  std::vector<char> buf(64 * 1024);
  while (true) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::size_t n = static_cast<std::size_t>(in.gcount());
    if (n > 0 && reader.Feed(buf.data(), n)) break;
    if (in.bad()) return util::Error::New("json: read failed");
    if (!in) break;  // end of input
  }
  return reader.Finish();
}

}  // namespace quorvane::config
