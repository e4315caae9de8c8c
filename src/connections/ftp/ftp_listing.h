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

// Lines longer than this are refused rather than parsed.
inline constexpr std::size_t kMaxListingLine = 64 * 1024;

// One entry of a standard listing: a Unix "ls -l" line or an MLSD line ("fact=value;...; name").
// Empty lines, "total N" lines and MLSD entries of type cdir/pdir give an entry with an empty
// Name (skip it). Anything else fails with "failed parsing LIST entry: <line>". Times of Unix
// lines without a year take the year of `now` (the year before when that would lie more than a
// day ahead); listing and MLSD times are UTC. Names are kept as listed, a link's " -> target"
// included; link lines carry FileMode::kSymlink.
util::Result<FileInfo> ParseListLine(std::string_view line, const util::Time& now);

// Every entry of a listing (lines split at "\n", "\r" dropped), in listing order, without the
// skipped ones. The first line that does not parse fails the whole listing.
util::Result<std::vector<FileInfo>> ParseStandardListing(std::string_view data,
                                                         const util::Time& now);

// One line of an MS-DOS style listing: date, time, size or "<DIR>", name, as in
// "01-15-21  10:21AM  <DIR>  New folder" or "15.01.2021  22:05  1.234.567 report.pdf".
// Times are civil times of the machine's local zone. Errors:
// "failed parsing LIST entry: <line>", "failed parsing LIST entry size: <field>",
// "failed parsing LIST entry time: <field>", "failed parsing LIST entry date: <field>".
util::Result<FileInfo> parseDirListWindowsLine(std::string_view line);

// Every non-blank line of an MS-DOS style listing; the first failure fails the listing and is
// returned together with the line (`badLine`) so that the caller can log it.
util::Result<std::vector<FileInfo>> parseDirListWindowsLines(std::string_view data,
                                                             std::string* badLine = nullptr);

// Whether a listing error is the standard parser's refusal of an MS-DOS style line: its text
// starts with "failed parsing LIST entry:" and the first field after the ":" is longer than 7
// characters and starts with two digits (a date such as 01-15-21).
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
