#include "connections/ftp/ftp_listing.h"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <optional>

#include "util/error.h"
#include "util/strings.h"

namespace quorvane::connections::ftp {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A white-space separated field and where it ends in the line.
struct Field {
  std::string_view text;
  std::size_t end;
};

std::vector<Field> splitFields(std::string_view line, std::size_t limit = SIZE_MAX) {
  std::vector<Field> fields;
  std::size_t i = 0;
  while (i < line.size() && fields.size() < limit) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    fields.push_back({line.substr(start, i - start), i});
  }
  return fields;
}

// A decimal number made of digits only.
template <typename T>
std::optional<T> readDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool validDate(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const int last = kDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
  return day <= last;
}

// The civil time in the machine's local zone.
std::optional<util::Time> localCivil(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(year == 1969 && month == 12 && day == 31)) {
    return std::nullopt;
  }
  return util::Time::LocalFromUnix(static_cast<std::int64_t>(t));
}

std::optional<util::Time> utcCivil(int year, int month, int day, int hour, int minute, int second) {
  return util::Time::FromCivil({year, month, day, hour, minute, second}, 0, 0);
}

util::Error listEntryError(std::string_view line) {
  return util::Error::Format("failed parsing LIST entry: %s", std::string(line));
}

int monthNumber(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 3) return 0;
  for (int i = 0; i < 12; ++i) {
    if (util::EqualFold(s, kMonths[i])) return i + 1;
  }
  return 0;
}

// "rwxr-xr-x" (set-id and sticky letters count as x when lower case).
std::uint32_t permissionBits(std::string_view p) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 9 && i < p.size(); ++i) {
    const char c = p[i];
    const bool set = (i % 3 == 2) ? (c == 'x' || c == 's' || c == 't') : c != '-';
    if (set) bits |= 1u << (8 - i);
  }
  return bits;
}

util::Result<FileInfo> parseUnixLine(std::string_view line, const util::Time& now) {
  const auto fields = splitFields(line);
  if (fields.size() < 6) return listEntryError(line);
  const std::string_view perm = fields[0].text;
  if (perm.size() < 10) return listEntryError(line);
  std::uint32_t type = 0;
  switch (perm[0]) {
    case '-': break;
    case 'd': type = FileMode::kDir; break;
    case 'l': type = FileMode::kSymlink; break;
    case 'c': type = FileMode::kDevice | FileMode::kCharDevice; break;
    case 'b': type = FileMode::kDevice; break;
    case 'p': type = FileMode::kNamedPipe; break;
    case 's': type = FileMode::kSocket; break;
    default: return listEntryError(line);
  }
  for (char c : perm.substr(1, 9)) {
    if (c != '-' && c != 'r' && c != 'w' && c != 'x' && c != 's' && c != 'S' && c != 't' &&
        c != 'T') {
      return listEntryError(line);
    }
  }
  // Servers differ in the columns before the size (links, owner, group, or fewer), so find the
  // date: a month name after a number, followed by a day and a time or a year.
  for (std::size_t m = 2; m + 3 < fields.size(); ++m) {
    const int month = monthNumber(fields[m].text);
    if (month == 0) continue;
    const std::string_view sizeText = fields[m - 1].text;
    if (sizeText.empty() || sizeText.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const auto day = readDigits<int>(fields[m + 1].text);
    if (!day || *day < 1 || *day > 31) continue;
    const std::string_view when = fields[m + 2].text;
    int year = 0, hour = 0, minute = 0;
    bool withYear = false;
    if (const std::size_t colon = when.find(':'); colon != std::string_view::npos) {
      const auto h = readDigits<int>(when.substr(0, colon));
      const auto mi = readDigits<int>(when.substr(colon + 1));
      if (!h || !mi || *h > 23 || *mi > 59) continue;
      hour = *h;
      minute = *mi;
    } else {
      const auto y = readDigits<int>(when);
      if (!y || when.size() != 4) continue;
      year = *y;
      withYear = true;
    }
    const auto size = readDigits<std::uint64_t>(sizeText);
    if (!size || *size > static_cast<std::uint64_t>(INT64_MAX)) {
      return util::Error::Format("failed parsing LIST entry size: %s", std::string(sizeText));
    }
    std::optional<util::Time> t;
    if (withYear) {
      if (validDate(year, month, *day)) t = utcCivil(year, month, *day, 0, 0, 0);
    } else {
      const int thisYear = (now.IsZero() ? util::Time::Now() : now).ToUtc().ToCivil().year;
      year = thisYear;
      if (validDate(year, month, *day)) t = utcCivil(year, month, *day, hour, minute, 0);
      // Lines without a year are from the last six months or so: a date ahead of now (beyond
      // the zone difference) belongs to the year before.
      if (t && !now.IsZero() && t->After(now.Add(std::chrono::hours(26))) &&
          validDate(year - 1, month, *day)) {
        t = utcCivil(year - 1, month, *day, hour, minute, 0);
      }
    }
    if (!t) {
      return util::Error::Format("failed parsing LIST entry date: %s",
                                 std::string(line.substr(fields[m].end - fields[m].text.size(),
                                                         fields[m + 2].end - fields[m].end +
                                                             fields[m].text.size())));
    }
    std::size_t nameStart = fields[m + 2].end;
    if (nameStart < line.size() && isBlank(line[nameStart])) ++nameStart;
    FileInfo info;
    info.Name = std::string(line.substr(nameStart));
    while (!info.Name.empty() && (info.Name.back() == '\r' || info.Name.back() == '\n')) {
      info.Name.pop_back();
    }
    if (info.Name.empty()) return listEntryError(line);
    info.Size = static_cast<std::int64_t>(*size);
    info.Mode = FileMode(type | permissionBits(perm.substr(1)));
    info.IsDir = type == FileMode::kDir;
    if (info.IsDir) info.Size = 0;
    info.ModTime = *t;
    return info;
  }
  return listEntryError(line);
}

util::Result<FileInfo> parseMlsdLine(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 1 >= line.size()) return listEntryError(line);
  const std::string_view facts = line.substr(0, space);
  FileInfo info;
  info.Name = std::string(line.substr(space + 1));
  bool typed = false, skip = false, haveMode = false;
  std::uint32_t type = 0, perm = 0;
  for (const std::string& fact : util::Split(facts, ";")) {
    if (fact.empty()) continue;
    const std::size_t eq = fact.find('=');
    if (eq == std::string::npos) return listEntryError(line);
    const std::string key = util::ToLower(std::string_view(fact).substr(0, eq));
    const std::string_view value = std::string_view(fact).substr(eq + 1);
    if (key == "type") {
      typed = true;
      const std::string v = util::ToLower(value);
      if (v == "file") {
        type = 0;
      } else if (v == "dir") {
        type = FileMode::kDir;
      } else if (v == "cdir" || v == "pdir") {
        skip = true;
      } else if (v.starts_with("os.unix=slink") || v.starts_with("os.unix=symlink")) {
        type = FileMode::kSymlink;
      } else {
        type = FileMode::kIrregular;
      }
    } else if (key == "size" || key == "sizd") {
      const auto size = readDigits<std::uint64_t>(value);
      if (!size || *size > static_cast<std::uint64_t>(INT64_MAX)) {
        return util::Error::Format("failed parsing LIST entry size: %s", std::string(value));
      }
      info.Size = static_cast<std::int64_t>(*size);
    } else if (key == "modify") {
      auto t = parseFtpTime(value);
      if (!t.ok()) return t.error();
      info.ModTime = *t;
    } else if (key == "unix.mode") {
      std::uint32_t bits = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), bits, 8);
      if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) {
        return listEntryError(line);
      }
      perm = bits & FileMode::kPermMask;
      haveMode = true;
    }
  }
  if (!typed) return listEntryError(line);
  if (skip) return FileInfo{};
  info.IsDir = type == FileMode::kDir;
  if (info.IsDir) info.Size = 0;
  if (!haveMode) perm = info.IsDir ? 0777 : 0666;
  info.Mode = FileMode(type | perm);
  return info;
}

}  // namespace

util::Result<FileInfo> ParseListLine(std::string_view line, const util::Time& now) {
  if (line.size() > kMaxListingLine) return listEntryError(line.substr(0, 200));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const std::string_view trimmed = util::TrimView(line);
  if (trimmed.empty()) return FileInfo{};
  if (trimmed.starts_with("total ") && readDigits<std::uint64_t>(util::TrimView(trimmed.substr(6)))) {
    return FileInfo{};
  }
  const std::size_t space = line.find(' ');
  const std::string_view first = line.substr(0, space);
  if (first.find('=') != std::string_view::npos && first.find(';') != std::string_view::npos) {
    return parseMlsdLine(line);
  }
  return parseUnixLine(line, now);
}

util::Result<std::vector<FileInfo>> ParseStandardListing(std::string_view data,
                                                         const util::Time& now) {
  std::vector<FileInfo> entries;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) nl = data.size();
    auto entry = ParseListLine(data.substr(pos, nl - pos), now);
    if (!entry.ok()) return entry.error();
    if (!entry->Name.empty()) entries.push_back(std::move(entry).value());
    pos = nl + 1;
  }
  return entries;
}

util::Result<FileInfo> parseDirListWindowsLine(std::string_view line) {
  if (line.size() > kMaxListingLine) return listEntryError(line.substr(0, 200));
  const auto fields = splitFields(line, 3);
  const std::string_view rest =
      fields.size() == 3 ? util::TrimView(line.substr(fields[2].end)) : std::string_view();
  if (fields.size() < 3 || rest.empty()) return listEntryError(line);

  FileInfo info;
  const std::string_view sizeField = fields[2].text;
  if (sizeField == "<DIR>") {
    info.IsDir = true;
    info.Size = 0;
  } else {
    std::string digits;
    for (char c : sizeField) {
      if (c != ',' && c != '.') digits.push_back(c);
    }
    const auto size = readDigits<std::int64_t>(digits);
    if (!size) {
      return util::Error::Format("failed parsing LIST entry size: %s", std::string(sizeField));
    }
    info.Size = *size;
  }
  info.Name = std::string(rest);

  std::string clock(fields[1].text);
  const bool twelveHour = clock.ends_with("AM") || clock.ends_with("PM");
  const bool pm = clock.ends_with("PM");
  for (std::string_view mark : {"AM", "PM"}) {
    for (std::size_t p; (p = clock.find(mark)) != std::string::npos;) clock.erase(p, 2);
  }
  const auto timeParts = util::Split(clock, ":");
  std::optional<int> hour, minute;
  if (timeParts.size() == 2) {
    hour = readDigits<int>(timeParts[0]);
    minute = readDigits<int>(timeParts[1]);
  }
  if (!hour || !minute || *minute > 59 || (twelveHour ? *hour > 12 : *hour > 23)) {
    return util::Error::Format("failed parsing LIST entry time: %s", clock);
  }
  if (twelveHour) {
    if (*hour == 12) *hour = 0;
    if (pm) *hour += 12;
  }

  std::string date(fields[0].text);
  for (char& c : date) {
    if (c == '/' || c == '.') c = '-';
  }
  const auto dateParts = util::Split(date, "-");
  std::optional<int> a, b, c;
  if (dateParts.size() == 3) {
    a = readDigits<int>(dateParts[0]);
    b = readDigits<int>(dateParts[1]);
    c = readDigits<int>(dateParts[2]);
  }
  if (!a || !b || !c) return util::Error::Format("failed parsing LIST entry date: %s", date);
  const int month = twelveHour ? *a : *b;
  const int day = twelveHour ? *b : *a;
  int year = *c;
  if (year < 100) year += year < 70 ? 2000 : 1900;
  std::optional<util::Time> t;
  if (validDate(year, month, day)) t = localCivil(year, month, day, *hour, *minute);
  if (!t) return util::Error::Format("failed parsing LIST entry date: %s", date);
  info.ModTime = *t;
  info.Mode = FileMode(info.IsDir ? (FileMode::kDir | 0777) : 0666);
  return info;
}

util::Result<std::vector<FileInfo>> parseDirListWindowsLines(std::string_view data,
                                                             std::string* badLine) {
  std::vector<FileInfo> entries;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) nl = data.size();
    const std::string_view line = util::TrimView(data.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    auto entry = parseDirListWindowsLine(line);
    if (!entry.ok()) {
      if (badLine != nullptr) *badLine = std::string(line.substr(0, 1024));
      return entry.error();
    }
    entries.push_back(std::move(entry).value());
  }
  return entries;
}

bool isWindDirFormatError(std::string_view text) {
  static constexpr std::string_view kPrefix = "failed parsing LIST entry:";
  if (!text.starts_with(kPrefix)) return false;
  const auto fields = splitFields(text.substr(kPrefix.size()), 1);
  if (fields.empty() || fields[0].text.size() <= 7) return false;
  return readDigits<int>(fields[0].text.substr(0, 2)).has_value();
}

util::Result<util::Time> parseFtpTime(std::string_view text) {
  const auto bad = [&] { return util::Error::Format("invalid file time: %s", std::string(text)); };
  if (text.size() < 8) return bad();
  const auto year = readDigits<int>(text.substr(0, 4));
  const auto month = readDigits<int>(text.substr(4, 2));
  const auto day = readDigits<int>(text.substr(6, 2));
  std::optional<int> hour = 0, minute = 0, second = 0;
  if (text.size() > 9) hour = readDigits<int>(text.substr(8, 2));
  if (text.size() > 11) minute = readDigits<int>(text.substr(10, 2));
  if (text.size() >= 14) second = readDigits<int>(text.substr(12, 2));
  if (!year || !month || !day || !hour || !minute || !second) return bad();
  if (!validDate(*year, *month, *day) || *hour > 23 || *minute > 59 || *second > 60) return bad();
  auto t = utcCivil(*year, *month, *day, *hour, *minute, std::min(*second, 59));
  if (!t) return bad();
  return *t;
}

std::string ftpTime(const util::Time& time) {
  const util::Time::Civil c = time.ToUtc().ToCivil();
  return util::Sprintf("%04d%02d%02d%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute,
                       c.second);
}

std::map<std::string, std::string> parseFeatures(std::string_view reply) {
  std::map<std::string, std::string> features;
  for (const std::string& line : util::Split(reply, "\n")) {
    if (line.empty() || line[0] != ' ') continue;
    const std::string trimmed = util::Trim(line);
    if (trimmed.empty()) continue;
    const std::size_t space = trimmed.find(' ');
    std::string key = trimmed.substr(0, space);
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    features[key] = space == std::string::npos ? std::string() : trimmed.substr(space + 1);
  }
  return features;
}

bool isUsableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string stripLinkTarget(const std::string& name) {
  const std::size_t arrow = name.find("->");
  if (arrow == std::string::npos || arrow < 1) return name;
  // The character before "->" is the blank that separates the name from it.
  return name.substr(0, arrow - 1);
}

std::string parseQuotedPath(std::string_view reply) {
  const std::size_t open = reply.find('"');
  if (open == std::string_view::npos) return {};
  std::string path;
  for (std::size_t i = open + 1; i < reply.size(); ++i) {
    if (reply[i] == '"') {
      if (i + 1 < reply.size() && reply[i + 1] == '"') {
        path.push_back('"');
        ++i;
        continue;
      }
      return path;
    }
    path.push_back(reply[i]);
  }
  return {};
}

}  // namespace quorvane::connections::ftp
