/*
 * Splits a multipart/form-data body that is already in memory into its parts. The boundary comes
 * out of the Content-Type value; from the first delimiter on, a loop steps from one delimiter to
 * the next, parses the header block in between and cuts the content out as a view of the body. One
 * parameter parser serves both Content-Type and Content-Disposition. Progress is kept only as byte
 * offsets into the body, and the first format error ends the parse without returning the parts
 * found so far.
 */
#include "web/api/multipart.h"

#include <utility>

#include "util/strings.h"

namespace quorvane::web::api {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::size_t kMaxBoundary = 70;

bool isTokenChar(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
  // refused as control characters. With it they count as token characters.
  if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

void skipBlanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

struct MediaType {
  std::string type;                                         // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case

  const std::string* Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// "type; name=value; name="quoted value"" (Content-Type, Content-Disposition).
util::Result<MediaType> parseMediaType(std::string_view s) {
  MediaType out;
  std::size_t i = 0;
  skipBlanks(s, i);
  // isTokenChar refuses "/", so it is let through by hand, and only in the type: "form-data" and
  // "multipart/form-data" both pass.
  std::size_t start = i;
  while (i < s.size() && (isTokenChar(s[i]) || s[i] == '/')) ++i;
  out.type = util::ToLower(s.substr(start, i - start));
  if (out.type.empty()) return util::Error::New("missing media type");
  for (;;) {
    skipBlanks(s, i);
    if (i == s.size()) break;
    if (s[i] != ';') return util::Error::New("unexpected text after media type");
    ++i;
    skipBlanks(s, i);
    if (i == s.size()) break;  // a trailing ";" is tolerated
    start = i;
    while (i < s.size() && isTokenChar(s[i])) ++i;
    std::string name = util::ToLower(s.substr(start, i - start));
    if (name.empty() || i == s.size() || s[i] != '=') {
      return util::Error::New("malformed media type parameter");
    }
    ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i == s.size()) break;
          // The byte after a backslash is taken literally, so "a\"b" gives a"b and the inner quote
          // does not close the value. A backslash as the last byte leaves closed false and ends in
          // the error below.
          c = s[i++];
        }
        // Tested after the backslash is resolved, so an escaped line break is refused too.
        if (c == '\r' || c == '\n') return util::Error::New("line break in parameter");
        value.push_back(c);
      }
      if (!closed) return util::Error::New("unterminated quoted parameter");
    } else {
      // The value stops at the first separator, and the next turn of the loop judges what follows:
      // in "a=b=c" the value is "b", and the second "=" then fails because it is not ";".
      start = i;
      while (i < s.size() && isTokenChar(s[i])) ++i;
      value = std::string(s.substr(start, i - start));
      if (value.empty()) return util::Error::New("empty media type parameter");
    }
    // Names are lower-cased by now, so "Name" and "name" collide. The test has to come before name
    // is moved from.
    if (out.Param(name) != nullptr) return util::Error::New("duplicate media type parameter");
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

struct PartHeaders {
  std::string contentDisposition;
  std::string contentType;
};

// The header block of one part (lines separated by CRLF, without the closing empty line).
util::Result<PartHeaders> parsePartHeaders(std::string_view block) {
  PartHeaders out;
  // The kept value that a folded line extends. It is null before the first header and after a
  // header that is not kept, and a folded line there is an error.
  std::string* last = nullptr;
  while (!block.empty()) {
    std::size_t end = block.find(kCrlf);
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      return util::Error::New("bare line break in part header");
    }
    // front() needs a non-empty line. The caller ensures it by cutting the block at the first
    // empty line and passing an empty block when the part has no headers.
    if (line.front() == ' ' || line.front() == '\t') {  // folded continuation
      if (last == nullptr) return util::Error::New("malformed part header");
      *last += " ";
      *last += util::TrimView(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return util::Error::New("malformed part header");
    }
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!isTokenChar(c)) return util::Error::New("malformed part header name");
    }
    std::string value(util::TrimView(line.substr(colon + 1)));
    last = nullptr;
    if (util::EqualFold(name, "Content-Disposition")) {
      out.contentDisposition = std::move(value);
      last = &out.contentDisposition;
    } else if (util::EqualFold(name, "Content-Type")) {
      out.contentType = std::move(value);
      last = &out.contentType;
    }
  }
  return out;
}

// Whether a delimiter found at `at` (pointing at "--boundary") really is one: it must be
// followed by "--" (the closing delimiter) or by blanks and a line end.
bool isDelimiterEnd(std::string_view body, std::size_t after) {
  // A longer word that merely starts with the boundary is turned down here: with boundary "x",
  // "--xy" is content. Callers pass an offset just past a match, so it never exceeds the body
  // size, where substr would throw.
  if (body.substr(after, 2) == "--") return true;
  skipBlanks(body, after);
  return body.substr(after, 2) == kCrlf;
}

}  // namespace

util::Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto media = parseMediaType(contentType);
  if (!media.ok()) return util::Error::Wrap("malformed Content-Type", media.error());
  if (media->type != "multipart/form-data") {
    return util::Error::New("request Content-Type isn't multipart/form-data");
  }
  const std::string* boundary = media->Param("boundary");
  if (boundary == nullptr || boundary->empty() || boundary->size() > kMaxBoundary) {
    return util::Error::New("no multipart boundary param in Content-Type");
  }
  return *boundary;
}

util::Result<std::vector<FormPart>> ParseMultipartForm(std::string_view contentType,
                                                       std::string_view body,
                                                       const MultipartLimits& limits) {
  auto boundary = MultipartBoundary(contentType);
  if (!boundary.ok()) return boundary.error();
  const std::string dash = "--" + *boundary;
  // The line break before a delimiter belongs to the delimiter, not to the content, so later
  // delimiters are searched for with it included.
  const std::string lineDash = std::string(kCrlf) + dash;

  // The first delimiter: at the very start, or after a preamble and its line end.
  std::size_t pos;
  if (body.substr(0, dash.size()) == dash && isDelimiterEnd(body, dash.size())) {
    pos = 0;
  } else {
    pos = body.find(lineDash);
    while (pos != std::string_view::npos && !isDelimiterEnd(body, pos + lineDash.size())) {
      pos = body.find(lineDash, pos + 1);
    }
    if (pos == std::string_view::npos) return util::Error::New("multipart: no boundary found");
    // At the top of the loop below, pos is on the dashes, not on the line break before them. For
    // "hi\r\n--x" the search gives 2 and pos becomes 4.
    pos += kCrlf.size();
  }

  std::vector<FormPart> parts;
  std::size_t seen = 0;
  for (;;) {
    std::size_t after = pos + dash.size();
    if (body.substr(after, 2) == "--") return parts;  // closing delimiter; epilogue ignored
    skipBlanks(body, after);
    after += kCrlf.size();  // checked by isDelimiterEnd

    // Parts that are later skipped for lack of a name count as well; the closing delimiter does
    // not.
    if (++seen > limits.maxParts) return util::Error::New("multipart: too many parts");
    std::size_t headersEnd;
    if (body.substr(after, 2) == kCrlf) {
      headersEnd = after;  // no headers at all
    } else {
      headersEnd = body.find("\r\n\r\n", after);
      if (headersEnd == std::string_view::npos) {
        return util::Error::New("multipart: unterminated part header");
      }
      // headersEnd now stands on the CRLF of the empty line, as in the branch without headers, so
      // contentStart is computed the same way for both. With after at 10 and the header "A: b",
      // the search gives 14, headersEnd is 16 and the content starts at 18.
      headersEnd += kCrlf.size();
    }
    if (headersEnd - after > limits.maxHeaderBytes) {
      return util::Error::New("multipart: part header too large");
    }
    std::string_view block = body.substr(after, headersEnd - after);
    if (util::EndsWith(block, kCrlf)) block.remove_suffix(kCrlf.size());
    auto headers = parsePartHeaders(block);
    if (!headers.ok()) return headers.error();
    std::size_t contentStart = headersEnd + kCrlf.size();

    std::size_t next = body.find(lineDash, contentStart);
    while (next != std::string_view::npos && !isDelimiterEnd(body, next + lineDash.size())) {
      next = body.find(lineDash, next + 1);
    }
    if (next == std::string_view::npos) return util::Error::New("multipart: unexpected end");

    FormPart part;
    // next is on the CR before the delimiter, so that line break stays out of the data. The data
    // is empty when next equals contentStart.
    part.data = body.substr(contentStart, next - contentStart);
    part.contentType = headers->contentType;
    if (!headers->contentDisposition.empty()) {
      auto disposition = parseMediaType(headers->contentDisposition);
      if (!disposition.ok()) {
        return util::Error::Wrap("multipart: malformed Content-Disposition", disposition.error());
      }
      if (const std::string* name = disposition->Param("name")) part.name = *name;
      if (const std::string* file = disposition->Param("filename")) {
        part.filename = *file;
      } else if (const std::string* ext = disposition->Param("filename*")) {
        part.filename = *ext;  // charset'lang'encoded: only its presence matters here
      }
      if (disposition->type == "form-data" && !part.name.empty()) {
        parts.push_back(std::move(part));
      }
    }
    pos = next + kCrlf.size();
  }
}

const FormPart* FormFile(const std::vector<FormPart>& parts, std::string_view name) {
  for (const FormPart& p : parts) {
    // A filename that is present but empty, as browsers send when no file was chosen, does not
    // count as an upload. The pointer returned refers into parts and holds only while that vector
    // is left unchanged.
    if (p.name == name && p.filename && !p.filename->empty()) return &p;
  }
  return nullptr;
}

}  // namespace quorvane::web::api
