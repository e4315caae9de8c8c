#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "connections/file_types.h"
#include "util/result.h"
#include "util/time.h"

// Text formats of the FTP protocol: listings (Unix "ls -l", MLSD facts and the MS-DOS style
// lines of Windows servers), MDTM times and FEAT answers. Pure functions: no I/O, no clock
// unless one is passed in.
namespace quorvane::connections::ftp {

// Lines longer than this are not read; the entry such a line names is listed as one that
// cannot be read.
inline constexpr std::size_t kMaxListingLine = 64 * 1024;

// One entry of a listing. When its line could not be read, `error` says why, as
// "listing entry could not be read: <reason>", and `info` holds what the line showed of the
// entry's name, type and permissions (empty name: the line showed none); size and time are zero.
struct ListedEntry {
  FileInfo info;
  util::Error error;
};

// One line of a standard listing: a Unix "ls -l" line or an MLSD line ("fact=value;...; name").
// Empty lines, "total N" lines and MLSD entries of type cdir/pdir give an entry with an empty
// name and no error (skip it). Times of Unix lines without a year take the year of `now` (the
// year before when that would lie more than a day ahead); listing and MLSD times are UTC. Names
// are kept as listed, a link's " -> target" included; link lines carry FileMode::kSymlink.
//
// A line that cannot be read keeps the name it shows, with one of these reasons: "invalid size
// <text>" (not a number from 0 to 2^63-1), "invalid date <text>" (a Unix date or time that does
// not exist), "invalid time <text>" (an MLSD modify fact), "invalid mode <text>", "invalid fact
// <text>", "no type fact" (MLSD), "name holds a carriage return", "line of N bytes is longer
// than 65536". A line that shows no name (too short, or in no known form) has the line itself,
// cut to 200 bytes, as reason.
ListedEntry ReadListLine(std::string_view line, const util::Time& now);

// ReadListLine for a line that must be read: its error when it has one.
util::Result<FileInfo> ParseListLine(std::string_view line, const util::Time& now);

// Every entry of a listing (lines split at "\n", a line's trailing "\r" dropped), in listing
// order, without the skipped lines; entries that cannot be read are among them with their error.
// A line that cannot be read and shows no name fails the whole listing with its error: the
// entry it stands for could not be told from one that is not there.
util::Result<std::vector<ListedEntry>> ParseStandardListing(std::string_view data,
                                                            const util::Time& now);

// One line of an MS-DOS style listing: date, time, size or "<DIR>", name, as in
// "01-15-21  10:21AM  <DIR>  New folder" or "15.01.2021  22:05  1.234.567 report.pdf".
// Times are civil times of the machine's local zone. Errors are those of ReadListLine, with the
// reasons "invalid size <field>", "invalid time <field>" and "invalid date <field>" for the
// columns of this form.
util::Result<FileInfo> parseDirListWindowsLine(std::string_view line);

// Every non-blank line of an MS-DOS style listing, as ParseStandardListing: an entry that cannot
// be read is listed with its error; a line that shows no name fails the listing and is returned
// together with its error (`badLine`, at most 1024 bytes) so that the caller can log it.
util::Result<std::vector<ListedEntry>> parseDirListWindowsLines(std::string_view data,
                                                                std::string* badLine = nullptr);

// Whether a listing error is the standard parser's refusal of an MS-DOS style line: its text
// starts with "listing entry could not be read:" and the first field after the ":" is longer
// than 7 characters and starts with two digits (a date such as 01-15-21).
bool isWindDirFormatError(std::string_view errorText);

// The UTC time of an MDTM answer "YYYYMMDD[hh[mm[ss]]][.fraction]"; "invalid file time: <text>".
util::Result<util::Time> parseFtpTime(std::string_view text);
// "YYYYMMDDhhmmss" of the time in UTC.
std::string ftpTime(const util::Time& time);

// The feature lines of a FEAT answer: every line that starts with a blank, keyed by its first
// word in upper case, the rest as value.
std::map<std::string, std::string> parseFeatures(std::string_view reply);

// Whether a listed name may become a path below its folder: not empty, not "." or "..", no "/"
// and no NUL.
bool isUsableName(std::string_view name);

// A link listed as "name -> target" keeps "name"; other names are returned unchanged.
std::string stripLinkTarget(const std::string& name);

// The folder of a "257" PWD/MKD reply: the text between the first pair of quotes, with doubled
// quotes read as one; empty when there is none.
std::string parseQuotedPath(std::string_view reply);

}  // namespace quorvane::connections::ftp
