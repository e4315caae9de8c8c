#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "log/manager.h"
#include "model/project.h"
#include "projects/project_manager.h"
#include "util/call_group.h"
#include "util/result.h"
#include "util/time.h"
#include "web/http_types.h"

// The CSV export of a synchronisation result: "File", "Size", "Result", one line per item.
namespace quorvane::web {

// Size of the buffer the export is written through.
inline constexpr std::size_t kReportWriteBuffer = 4096;

// One field as the export writes it. A field that a spreadsheet would read as a formula (it
// begins with "=", "+", "-", "@", TAB or CR) gets a leading "'" so that it shows as text: file
// names come from remote servers and must never run when the report is opened. Then the field
// is put in double quotes, inner quotes doubled and every line break written as CR LF, when it
// holds a comma, a double quote, CR or LF, or begins with white space.
std::string CsvField(std::string_view field);
// The fields joined by commas, ended by CR LF.
std::string CsvLine(std::initializer_list<std::string_view> fields);

// "quorvane_report_<name>_<YYYYMMDDhhmm>.csv": the whole project name when it has at most 60
// characters, else its first 40; `now` in the local zone.
std::string ReportFileName(std::string_view projectName, const util::Time& now);
// The Content-Disposition value for a download named `fileName`. Quotes, backslashes and
// control characters of the name become "_", so a project name can never end the quoted name
// or the header.
std::string AttachmentDisposition(std::string_view fileName);

// A written export file. It is removed when the last holder lets go of it, so every request
// that shares a generation can still read it.
class ReportFile {
 public:
  explicit ReportFile(std::string path) : path_(std::move(path)) {}
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

using ReportFileResult = util::Result<std::shared_ptr<const ReportFile>>;

// Writes the report of `info`'s synchronisation result into a new owner-only temporary file
// ("quorvane_export*.csv"). A line that cannot be written ends the file there (warning "Could
// not write to csv file: %v"); only a file that cannot be created is an error.
ReportFileResult generateSyncReport(log::Logger& logger, const model::Project& project,
                                    const projects::ProjectSyncInfo& info);

// Export files for the "/report-csv" route. Requests for one project that arrive while its
// export is written share that export. Thread-safe.
class ReportExporter {
 public:
  explicit ReportExporter(log::Logger& logger) : logger_(logger) {}

  // The export file of `info` (which must hold a synchronisation result), or the error.
  ReportFileResult ExportReport(const model::Project& project,
                                const projects::ProjectSyncInfo& info);
  // Projects with an export being written.
  std::size_t Running() const { return group_.Running(); }

 private:
  log::Logger& logger_;
  util::CallGroup<ReportFileResult> group_;
};

// GET "/report-csv?id=<project>": the export as a download; a redirection home when the project
// or its synchronisation result is missing, 503 with an empty body when no export file could be
// made or read.
void exportSyncResultsHandler(ReportExporter& exporter, const projects::ProjectManager& manager,
                              Request& req, Response& res);

}  // namespace quorvane::web
