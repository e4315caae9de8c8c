/*
 * Turns the text of FTP listings into entries, and reads or writes a few other pieces of FTP text:
 * times, feature lists, quoted paths. ListingLines cuts the data into lines, ReadListLine picks
 * the MLSD or Unix form for each, and MS-DOS listings have entry points of their own; `checked`
 * then applies the rules common to all forms. A ListedEntry tells three outcomes apart: no name
 * and no error is a line to skip, no name with an error is a line that ends the whole listing, and
 * a name with an error is an entry that is kept though its details could not be read.
 */
#include "connections/ftp/ftp_listing.h"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <optional>

#include "util/error.h"
#include "util/strings.h"

namespace quorvane::connections::ftp {
namespace {

// A fixed ASCII set that does not depend on the locale and, unlike std::isspace, takes negative
// char values.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A white-space separated field and where it ends in the line.
struct Field {
  std::string_view text;
  std::size_t end;
};

// The fields are views into `line`, which must outlive them. `end` lets a caller take the rest of
// the line with its blanks intact: "a  b c" with a limit of 2 gives "a" ending at 1 and "b" ending
// at 4, and " c" is left.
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
    // Keeps out the minus sign, which from_chars would accept for a signed type. A number too
    // large for T fails below.
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Keeps dates that do not exist away from mktime, which would turn 30 February into a day in
// March. The month is checked before it serves as an index.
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
  // A negative value lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime returns -1 for a failure but also for the second before the epoch, so on that one day
  // the value is taken as a time.
  if (t == static_cast<std::time_t>(-1) && !(year == 1969 && month == 12 && day == 31)) {
    return std::nullopt;
  }
  return util::Time::LocalFromUnix(static_cast<std::int64_t>(t));
}

std::optional<util::Time> utcCivil(int year, int month, int day, int hour, int minute, int second) {
  return util::Time::FromCivil({year, month, day, hour, minute, second}, 0, 0);
}

// isWindDirFormatError recognizes errors by this prefix, so both depend on the same text.
constexpr std::string_view kUnreadable = "listing entry could not be read: ";

// The part of a listing line an error quotes: at most 200 bytes of it.
std::string excerpt(std::string_view text) { return std::string(text.substr(0, 200)); }

util::Error unreadableError(std::string_view reason) {
  return util::Error::New(std::string(kUnreadable) + std::string(reason));
}

// A line that shows no entry name.
ListedEntry nameless(std::string_view line) { return {{}, unreadableError(excerpt(line))}; }

// The entry `info` names, whose line cannot be read for `reason`. Only the name, type and
// permissions the line showed stay.
ListedEntry unreadable(FileInfo info, std::string_view reason) {
  // A parser may have filled in one of these before it failed on another column or fact.
  info.Size = 0;
  info.ModTime = util::Time();
  return {std::move(info), unreadableError(reason)};
}

// What every named entry must pass besides its own form: a line of bounded length and a name
// without CR or LF (a control connection could not carry it; FTP commands end at CR LF).
ListedEntry checked(ListedEntry entry, std::size_t lineSize) {
  if (entry.info.Name.empty()) return entry;
  // Comes before the other checks and replaces an error the entry already has; the checks below
  // leave an earlier error in place.
  if (lineSize > kMaxListingLine) {
    return unreadable(std::move(entry.info), util::Sprintf("line of %zu bytes is longer than %zu",
                                                           lineSize, kMaxListingLine));
  }
  if (!entry.error && entry.info.Name.find('\r') != std::string::npos) {
    return unreadable(std::move(entry.info), "name holds a carriage return");
  }
  if (!entry.error && entry.info.Name.find('\n') != std::string::npos) {
    return unreadable(std::move(entry.info), "name holds a line feed");
  }
  return entry;
}

int monthNumber(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  // The result is 1 to 12, in any letter case ("Sep" gives 9), or 0 for a word that is no month.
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
    // Every third place is the execute place, where a capital S or T means that the special bit is
    // set without execute. The special bits themselves are not recorded.
    const bool set = (i % 3 == 2) ? (c == 'x' || c == 's' || c == 't') : c != '-';
    // The first letter lands on bit 8, the last on bit 0: "rwxr-xr-x" sets 0700, 0050 and 0005,
    // which makes 0755.
    if (set) bits |= 1u << (8 - i);
  }
  return bits;
}

// A decimal size from 0 to 2^63-1.
std::optional<std::int64_t> readSize(std::string_view text) {
  const auto size = readDigits<std::uint64_t>(text);
  if (!size || *size > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*size);
}

// The name after the date columns of a Unix line: everything after the blank that ends them.
std::string_view unixName(std::string_view line, std::size_t dateEnd) {
  // Just one blank is skipped, so a name that begins with blanks keeps the others.
  if (dateEnd < line.size() && isBlank(line[dateEnd])) ++dateEnd;
  return line.substr(dateEnd);
}

// Day of month: one or two digits.
bool dayShaped(std::string_view s) { return !s.empty() && s.size() <= 2 && readDigits<int>(s); }

// A year or a clock time: digits with at most one ":".
bool whenShaped(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return readDigits<int>(s).has_value();
  // A second colon fails, as the part after the first must be digits: "12:30" passes, "12:30:45"
  // does not.
  return readDigits<int>(s.substr(0, colon)) && readDigits<int>(s.substr(colon + 1));
}

// Finds the date in the columns and takes its neighbours from there. In "-rw-r--r-- 1 ftp ftp 1024
// Mar 5 2019 a b.txt" the month is field 5, so field 4 is the size, fields 6 and 7 are day and
// year, and the name is "a b.txt" with mode 0644. Shape errors in the first pass only move the
// search on; once a date fits, later errors are reported under the entry's name.
ListedEntry parseUnixLine(std::string_view line, const util::Time& now) {
  const auto fields = splitFields(line);
  // The least a line can have: permissions, size, month, day, year or time, and a name.
  if (fields.size() < 6) return nameless(line);
  const std::string_view perm = fields[0].text;
  // Longer is accepted, since some servers add a mark such as "+" after the nine permission
  // letters; just those nine are checked and used.
  if (perm.size() < 10) return nameless(line);
  std::uint32_t type = 0;
  switch (perm[0]) {
    case '-': break;
    case 'd': type = FileMode::kDir; break;
    case 'l': type = FileMode::kSymlink; break;
    case 'c': type = FileMode::kDevice | FileMode::kCharDevice; break;
    case 'b': type = FileMode::kDevice; break;
    case 'p': type = FileMode::kNamedPipe; break;
    case 's': type = FileMode::kSocket; break;
    default: return nameless(line);
  }
  for (char c : perm.substr(1, 9)) {
    if (c != '-' && c != 'r' && c != 'w' && c != 'x' && c != 's' && c != 'S' && c != 't' &&
        c != 'T') {
      return nameless(line);
    }
  }
  FileInfo info;
  info.Mode = FileMode(type | permissionBits(perm.substr(1)));
  info.IsDir = type == FileMode::kDir;
  // "Feb 30  2019": from the month to the year or time.
  const auto dateText = [&](std::size_t m) {
    // `end` is the only position a field keeps, so its start is worked out from its length.
    const std::size_t start = fields[m].end - fields[m].text.size();
    return excerpt(line.substr(start, fields[m + 2].end - start));
  };
  // Servers differ in the columns before the size (links, owner, group, or fewer), so find the
  // date: a month name after a number, followed by a day and a time or a year.
  for (std::size_t m = 2; m + 3 < fields.size(); ++m) {
    const int month = monthNumber(fields[m].text);
    if (month == 0) continue;
    // An owner called "may" can pass as a month with the link count before it as a size, but then
    // the group, which is no number, fails as the day and the search goes on.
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
    // From here on the columns are settled. The size is all digits by now, so readSize can fail
    // only because it is too large.
    info.Name = std::string(unixName(line, fields[m + 2].end));
    const auto size = readSize(sizeText);
    if (!size) return unreadable(std::move(info), "invalid size " + excerpt(sizeText));
    std::optional<util::Time> t;
    if (withYear) {
      if (validDate(year, month, *day)) t = utcCivil(year, month, *day, 0, 0, 0);
    } else {
      // Without a given `now` the clock supplies the year, and the step back to the year before is
      // left out.
      const int thisYear = (now.IsZero() ? util::Time::Now() : now).ToUtc().ToCivil().year;
      year = thisYear;
      if (validDate(year, month, *day)) t = utcCivil(year, month, *day, hour, minute, 0);
      // Lines without a year are from the last six months or so: a date ahead of now (beyond
      // the zone difference) belongs to the year before.
      if (t && !now.IsZero() && t->After(now.Add(std::chrono::hours(26))) &&
          validDate(year - 1, month, *day)) {
        // With `now` at 10 January 2024, "Dec 31 12:00" is first read as December 2024, lies
        // beyond the margin and becomes 31 December 2023.
        t = utcCivil(year - 1, month, *day, hour, minute, 0);
      }
    }
    if (!t) return unreadable(std::move(info), "invalid date " + dateText(m));
    // The size a server shows for a folder is not that of its contents, so folders report 0.
    info.Size = info.IsDir ? 0 : *size;
    info.ModTime = *t;
    return {std::move(info), {}};
  }
  // No date that exists: a line whose columns have the shape of one still names its entry, which
  // cannot be read.
  for (std::size_t m = 2; m + 3 < fields.size(); ++m) {
    if (monthNumber(fields[m].text) == 0 || !dayShaped(fields[m + 1].text) ||
        !whenShaped(fields[m + 2].text)) {
      continue;
    }
    info.Name = std::string(unixName(line, fields[m + 2].end));
    const std::string_view sizeText = fields[m - 1].text;
    // "Feb 32 2019" gets here because the first pass turns down day 32, and is reported as an
    // invalid date. A size column such as "12a" with a good date is reported as an invalid size.
    return unreadable(std::move(info), readSize(sizeText) ? "invalid date " + dateText(m)
                                                          : "invalid size " + excerpt(sizeText));
  }
  return nameless(line);
}

// Facts run up to the first blank and the name is all that follows, further blanks included:
// "type=file;size=12; a b.txt" names "a b.txt". A line with no blank, or nothing after it, shows
// no name.
ListedEntry parseMlsdLine(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 1 >= line.size()) return nameless(line);
  const std::string_view facts = line.substr(0, space);
  FileInfo info;
  info.Name = std::string(line.substr(space + 1));
  // Every fact is read, so that the type of an entry that cannot be read is still known.
  std::string problem;
  // The first problem is the one reported; later ones do not replace it.
  const auto fail = [&problem](std::string_view what, std::string_view text) {
    if (problem.empty()) problem = std::string(what) + " " + excerpt(text);
  };
  bool typed = false, skip = false, haveMode = false;
  std::uint32_t type = 0, perm = 0;
  for (const std::string& fact : util::Split(facts, ";")) {
    // The semicolon that closes the last fact leaves an empty piece behind it.
    if (fact.empty()) continue;
    // The first "=" divides, so "type=OS.unix=slink:/x" has the key "type" and the value
    // "OS.unix=slink:/x". The link test below compares just the start of that value, because a
    // target may follow.
    const std::size_t eq = fact.find('=');
    if (eq == std::string::npos) {
      fail("invalid fact", fact);
      continue;
    }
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
        // The listed folder itself and its parent are no entries of the listing. The line is
        // dropped after the loop, even if another of its facts was bad.
        skip = true;
      } else if (v.starts_with("os.unix=slink") || v.starts_with("os.unix=symlink")) {
        type = FileMode::kSymlink;
      } else {
        type = FileMode::kIrregular;
      }
    } else if (key == "size" || key == "sizd") {
      if (const auto size = readSize(value)) {
        info.Size = *size;
      } else {
        fail("invalid size", value);
      }
    } else if (key == "modify") {
      if (auto t = parseFtpTime(value); t.ok()) {
        info.ModTime = *t;
      } else {
        fail("invalid time", value);
      }
    } else if (key == "unix.mode") {
      std::uint32_t bits = 0;
      // Read as octal, so "0755" gives the usual permission bits. The whole value has to be used
      // up: "07x5" and "0798" are invalid.
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), bits, 8);
      if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) {
        fail("invalid mode", value);
        continue;
      }
      perm = bits & FileMode::kPermMask;
      haveMode = true;
    }
  }
  if (skip) return {};
  info.IsDir = type == FileMode::kDir;
  // Done after the loop because the facts can come in any order, a size before the type included.
  if (info.IsDir) info.Size = 0;
  // With no mode fact an entry gets full permissions, without execute unless it is a folder.
  if (!haveMode) perm = info.IsDir ? 0777 : 0666;
  info.Mode = FileMode(type | perm);
  if (!typed && problem.empty()) problem = "no type fact";
  if (!problem.empty()) return unreadable(std::move(info), problem);
  return {std::move(info), {}};
}

// One line of an MS-DOS style listing; see parseDirListWindowsLine.
ListedEntry readWindowsLine(std::string_view line) {
  // Splitting stops after date, time and size, so a name keeps its inner blanks. "03-05-24 02:30PM
  // <DIR> My Files" gives the folder "My Files" at 14:30 on 5 March 2024.
  const auto fields = splitFields(line, 3);
  const std::string_view rest =
      fields.size() == 3 ? util::TrimView(line.substr(fields[2].end)) : std::string_view();
  if (fields.size() < 3 || rest.empty()) return nameless(line);

  FileInfo info;
  info.Name = std::string(rest);
  const std::string_view sizeField = fields[2].text;
  info.IsDir = sizeField == "<DIR>";
  info.Mode = FileMode(info.IsDir ? (FileMode::kDir | 0777) : 0666);
  if (!info.IsDir) {
    std::string digits;
    for (char c : sizeField) {
      // Servers group digits with commas or points: "1,234" and "1.234" both mean 1234.
      if (c != ',' && c != '.') digits.push_back(c);
    }
    const auto size = readDigits<std::int64_t>(digits);
    if (!size) return unreadable(std::move(info), "invalid size " + excerpt(sizeField));
    info.Size = *size;
  }

  std::string clock(fields[1].text);
  // The AM or PM mark decides two things: how the hour is read, and further down whether the month
  // or the day comes first in the date.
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
    return unreadable(std::move(info), "invalid time " + excerpt(clock));
  }
  if (twelveHour) {
    // Twelve counts as zero before the afternoon is added: 12:05AM becomes 0:05, 12:05PM becomes 0
    // + 12 = 12:05, and 02:30PM becomes 14:30.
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
  if (!a || !b || !c) return unreadable(std::move(info), "invalid date " + excerpt(date));
  // "03-05-24 02:30PM" is 5 March, while "05.03.2024 14:30" has its day first and is 5 March as
  // well.
  const int month = twelveHour ? *a : *b;
  const int day = twelveHour ? *b : *a;
  int year = *c;
  // Two-digit years below 70 belong to this century: 69 gives 2069, 70 gives 1970. A year of four
  // digits stays as it is.
  if (year < 100) year += year < 70 ? 2000 : 1900;
  std::optional<util::Time> t;
  // These times are taken as local to this machine, unlike those of the Unix and MLSD forms, which
  // are read as UTC.
  if (validDate(year, month, day)) t = localCivil(year, month, day, *hour, *minute);
  if (!t) return unreadable(std::move(info), "invalid date " + excerpt(date));
  info.ModTime = *t;
  return {std::move(info), {}};
}

}  // namespace

// Handles one line of a Unix or MLSD listing. An empty entry without an error means that there was
// nothing to read: a blank line, a "total" line, or the listed folder or its parent.
ListedEntry ReadListLine(std::string_view line, const util::Time& now) {
  const std::size_t lineSize = line.size();
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Used just for the tests for blank and "total" lines. The parsers get `line` itself, as blanks
  // at its end may belong to the name.
  const std::string_view trimmed = util::TrimView(line);
  if (trimmed.empty()) return {};
  // "total 48" is skipped; "total" followed by something else than a number goes on to the
  // parsers.
  if (trimmed.starts_with("total ") &&
      readDigits<std::uint64_t>(util::TrimView(trimmed.substr(6)))) {
    return {};
  }
  // A fact list has both "=" and ";" before the first blank, which the permission column of a Unix
  // line does not. With no blank in the line, the whole of it is tested.
  const std::size_t space = line.find(' ');
  const std::string_view first = line.substr(0, space);
  const bool mlsd =
      first.find('=') != std::string_view::npos && first.find(';') != std::string_view::npos;
  return checked(mlsd ? parseMlsdLine(line) : parseUnixLine(line, now), lineSize);
}

// A line to skip comes back as a success with an empty Name, so the caller has to test for that.
util::Result<FileInfo> ParseListLine(std::string_view line, const util::Time& now) {
  ListedEntry entry = ReadListLine(line, now);
  if (entry.error) return entry.error;
  return std::move(entry.info);
}

namespace {

// The listing's lines one after the other. Lines end at CR LF in a listing that uses it (as
// the protocol says), so that a lone CR or LF stays in the name it belongs to; else at LF.
class ListingLines {
 public:
  explicit ListingLines(std::string_view data)
      : data_(data), crlf_(data.find("\r\n") != std::string_view::npos) {}
  // Sets `line` to a view into the data, without its line end. A last line with no line end is
  // still returned, and a line end at the very end of the data does not add an empty line.
  bool Next(std::string_view& line) {
    if (pos_ >= data_.size()) return false;
    std::size_t end = crlf_ ? data_.find("\r\n", pos_) : data_.find('\n', pos_);
    if (end == std::string_view::npos) end = data_.size();
    line = data_.substr(pos_, end - pos_);
    // After a last line with no line end this passes the end of the data, which the test at the
    // top allows for.
    pos_ = end + (crlf_ ? 2 : 1);
    return true;
  }

 private:
  std::string_view data_;
  bool crlf_;
  std::size_t pos_ = 0;
};

}  // namespace

// An entry whose name is known but whose details are not stays in the result with its own error,
// so one odd line does not cost the caller the rest. A line that shows no name fails the whole
// listing, as the caller could not be told which entry is missing.
util::Result<std::vector<ListedEntry>> ParseStandardListing(std::string_view data,
                                                            const util::Time& now) {
  std::vector<ListedEntry> entries;
  ListingLines lines(data);
  std::string_view line;
  while (lines.Next(line)) {
    ListedEntry entry = ReadListLine(line, now);
    if (entry.info.Name.empty()) {
      if (entry.error) return entry.error;
      continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// There are no lines to skip in this form: a blank one is an error here, and
// parseDirListWindowsLines drops those before parsing.
util::Result<FileInfo> parseDirListWindowsLine(std::string_view line) {
  ListedEntry entry = checked(readWindowsLine(line), line.size());
  if (entry.error) return entry.error;
  return std::move(entry.info);
}

util::Result<std::vector<ListedEntry>> parseDirListWindowsLines(std::string_view data,
                                                                std::string* badLine) {
  std::vector<ListedEntry> entries;
  ListingLines lines(data);
  std::string_view raw;
  while (lines.Next(raw)) {
    // Trimmed before parsing, so the length checked is that of the trimmed line.
    const std::string_view line = util::TrimView(raw);
    if (line.empty()) continue;
    ListedEntry entry = checked(readWindowsLine(line), line.size());
    if (entry.info.Name.empty()) {
      // `badLine` may be null, is written only on failure and gets at most 1024 bytes.
      if (badLine != nullptr) *badLine = std::string(line.substr(0, 1024));
      return entry.error;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Tells whether an error quotes a line that starts like an MS-DOS one: the first word after the
// prefix has more than seven characters and begins with two digits, as the date "03-05-24" does. A
// Unix line starts with its permission letters, and a reason such as "invalid size" with a word of
// exactly seven.
bool isWindDirFormatError(std::string_view text) {
  if (!text.starts_with(kUnreadable)) return false;
  const auto fields = splitFields(text.substr(kUnreadable.size()), 1);
  if (fields.empty() || fields[0].text.size() <= 7) return false;
  return readDigits<int>(fields[0].text.substr(0, 2)).has_value();
}

// Reads YYYYMMDD, optionally followed by HH, MM and SS, as UTC. "20240305" is midnight and
// "202403051015" is 10:15:00. A part whose two digits are not both there counts as zero, and text
// after the seconds, such as a fraction, is ignored.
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
  // Second 60 is let through for leap seconds and stored as 59 below.
  if (!validDate(*year, *month, *day) || *hour > 23 || *minute > 59 || *second > 60) return bad();
  auto t = utcCivil(*year, *month, *day, *hour, *minute, std::min(*second, 59));
  if (!t) return bad();
  return *t;
}

// The counterpart of parseFtpTime, always with all 14 digits: 10:15 UTC on 5 March 2024 becomes
// "20240305101500". Fractions of a second are lost.
std::string ftpTime(const util::Time& time) {
  const util::Time::Civil c = time.ToUtc().ToCivil();
  return util::Sprintf("%04d%02d%02d%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute,
                       c.second);
}

// Expects the text as Control::Read joins it, where the lines between the first and the last still
// have their leading blank. That blank marks a feature, so the opening and closing lines are
// passed over.
std::map<std::string, std::string> parseFeatures(std::string_view reply) {
  std::map<std::string, std::string> features;
  for (const std::string& line : util::Split(reply, "\n")) {
    if (line.empty() || line[0] != ' ') continue;
    const std::string trimmed = util::Trim(line);
    if (trimmed.empty()) continue;
    const std::size_t space = trimmed.find(' ');
    std::string key = trimmed.substr(0, space);
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // " REST STREAM" gives the key "REST" with the value "STREAM", and " UTF8" the key "UTF8" with
    // an empty value. Only the key is put in upper case; a feature named twice keeps its last
    // value.
    features[key] = space == std::string::npos ? std::string() : trimmed.substr(space + 1);
  }
  return features;
}

// Accepts a name that can stand as one component of a path. A "/" would split it, "." and ".."
// mean the folder itself and its parent, and a NUL would cut it short in a C string.
bool isUsableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string stripLinkTarget(const std::string& name) {
  const std::size_t arrow = name.find("->");
  // A name that begins with the arrow is returned whole, as there is nothing before it to keep.
  // For "link -> /x" the arrow is at 5 and the first 4 characters remain.
  if (arrow == std::string::npos || arrow < 1) return name;
  // The character before "->" is the blank that separates the name from it.
  return name.substr(0, arrow - 1);
}

// Takes the path from a reply such as the one to PWD, where a quote inside the path is doubled:
// "/a ""b""" stands for /a "b". Text after the closing quote is ignored.
std::string parseQuotedPath(std::string_view reply) {
  const std::size_t open = reply.find('"');
  if (open == std::string_view::npos) return {};
  std::string path;
  for (std::size_t i = open + 1; i < reply.size(); ++i) {
    if (reply[i] == '"') {
      // Two quotes in a row are one character of the path; a single one ends it.
      if (i + 1 < reply.size() && reply[i + 1] == '"') {
        path.push_back('"');
        ++i;
        continue;
      }
      return path;
    }
    path.push_back(reply[i]);
  }
  // The closing quote never came, so the part collected is not returned as a path.
  return {};
}

}  // namespace quorvane::connections::ftp
