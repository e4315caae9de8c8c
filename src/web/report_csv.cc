/*
 * Builds the CSV export of a synchronisation result and sends it as a download. The handler looks
 * up the project and its result, ReportExporter lets simultaneous requests for one project share a
 * run of generateSyncReport, and that writes the lines through BufferedFile into a temporary file.
 * The handler then reads the whole file into memory before it sets a header, so a failed read can
 * still become a 503. Shared ownership of ReportFile ties the file's life to its readers.
 */
#include "web/report_csv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/temp_file.h"
#include "util/strings.h"
#include "util/text_prefix.h"
#include "web/api/sync_json.h"
#include "web/report_page.h"

namespace quorvane::web {

namespace {

// Relies on TrimSpace returning a view into the same characters: a start that has moved means
// leading space. A field of nothing but blanks trims to empty and counts as well.
bool beginsWithSpace(std::string_view field) {
  if (field.empty()) return false;
  std::string_view rest = util::TrimSpace(field);
  return rest.empty() || rest.data() != field.data();
}

// Writes the export through one fixed buffer; the first failed write is kept and every later
// write is refused, so the file ends after the last complete flush.
class BufferedFile {
 public:
  explicit BufferedFile(std::FILE* f) : f_(f) { buf_.reserve(kReportWriteBuffer); }

  // With 4090 bytes held, a write of 10 takes 6, flushes the full 4096 and keeps 4. The rest needs
  // a final Flush by the caller, since no destructor does it.
  util::Error Write(std::string_view data) {
    if (err_) return err_;
    while (!data.empty()) {
      std::size_t n = std::min(data.size(), kReportWriteBuffer - buf_.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (buf_.size() == kReportWriteBuffer) {
        if (util::Error err = Flush()) return err;
      }
    }
    return {};
  }

  util::Error Flush() {
    if (err_) return err_;
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) {
      err_ = util::Error::Format("write: %s", std::strerror(errno));
    }
    // Emptied after a failure too; err_ refuses further data from then on.
    buf_.clear();
    return err_;
  }

 private:
  std::FILE* f_;
  std::string buf_;
  util::Error err_;
};

}  // namespace

std::string CsvField(std::string_view field) {
  std::string text;
  // A spreadsheet reads a field starting with one of these as a formula (TAB and CR included:
  // some skip them before looking); a leading apostrophe keeps it text.
  if (!field.empty() && std::string_view("=+-@\t\r").find(field[0]) != std::string_view::npos) {
    text = "'";
  }
  text.append(field);
  // The test sees the text with its apostrophe: a leading TAB no longer counts as leading space,
  // while a leading CR still forces quotes. The field a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos && !beginsWithSpace(text)) return text;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      out += "\"\"";
    } else if (c == '\r' || c == '\n') {
      // CR LF, a lone CR and a lone LF are each one line break.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string CsvLine(std::initializer_list<std::string_view> fields) {
  std::string line;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) line += ',';
    first = false;
    line += CsvField(f);
  }
  line += "\r\n";
  return line;
}

std::string ReportFileName(std::string_view projectName, const util::Time& now) {
  std::string_view name = projectName;
  // A name of 60 characters stays whole, one of 61 is cut to 40.
  if (util::CharCount(name) > 60) name = util::FirstChars(name, 40);
  util::Time::Civil c = now.ToLocal().ToCivil();
  return util::Sprintf("quorvane_report_%s_%04d%02d%02d%02d%02d.csv", name, c.year, c.month,
                       c.day, c.hour, c.minute);
}

std::string AttachmentDisposition(std::string_view fileName) {
  std::string name(fileName);
  for (char& c : name) {
    // Unsigned, because where char is signed the bytes of non-ASCII UTF-8 letters are negative,
    // would pass the test for control characters and turn into "_".
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u == 0x7F) c = '_';
  }
  return "attachment; filename=\"" + name + "\"";
}

ReportFile::~ReportFile() {
  // The error_code form reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

ReportFileResult generateSyncReport(log::Logger& logger, const model::Project& project,
                                    const projects::ProjectSyncInfo& info) {
  (void)project;  // the report holds the result only; the file name is the route's
  auto created = platform::CreateTempFile("quorvane_export", ".csv");
  if (!created.ok()) {
    logger.Errorf("Error generating csv file: %v", created.error());
    return created.error();
  }
  // From here on the file is removed whatever happens, once nobody holds it any more.
  auto file = std::make_shared<const ReportFile>(*created);
  std::FILE* f = std::fopen(file->Path().c_str(), "wb");
  if (f == nullptr) {
    util::Error err = util::Error::Format("open %s: %s", file->Path(), std::strerror(errno));
    logger.Errorf("Error generating csv file: %v", err);
    return err;
  }
  // Our own buffer is the only one.
  std::setvbuf(f, nullptr, _IONBF, 0);
  BufferedFile out(f);
  util::Error err = out.Write(CsvLine({"File", "Size", "Result"}));
  if (!err && info.SyncResult) {
    for (const auto& item : info.SyncResult->Items) {
      // Only copied items show a size; for the rest the column is empty, so each line keeps its
      // three fields.
      std::string size = item.Operation == model::SynchronizeOperationResult::kCopied
                             ? std::to_string(item.Size)
                             : std::string();
      err = out.Write(CsvLine(
          {api::TrimItemPath(item.RelativePath), size, api::SyncResultLine(item)}));
      if (err) break;
    }
  }
  if (!err) err = out.Flush();
  if (err) logger.Warnf("Could not write to csv file: %v", err);
  std::fclose(f);
  return file;
}

ReportFileResult ReportExporter::ExportReport(const model::Project& project,
                                              const projects::ProjectSyncInfo& info) {
  bool shared = false;
  // The key is the project alone, so a caller that joins a running export gets a file made from
  // the other caller's info. The lambda borrows the arguments and must not outlive this call.
  ReportFileResult result = group_.Do(
      project.Id.HashId(), [&] { return generateSyncReport(logger_, project, info); }, &shared);
  if (shared) logger_.Debugf("Current csv export in process, reusing results");
  return result;
}

void exportSyncResultsHandler(ReportExporter& exporter, const projects::ProjectManager& manager,
                              Request& req, Response& res) {
  model::ProjectId id = model::ProjectIdFromHash(req.Query("id"));
  auto project = manager.GetProject(id);
  auto info = project ? manager.GetProjectSyncInfo(id) : std::nullopt;
  if (!info || !info->SyncResult) {
    redirectHome(res);
    return;
  }
  // Holding this result until the function returns keeps the file on disk while it is read, even
  // if other requests sharing it finish first.
  ReportFileResult file = exporter.ExportReport(*project, *info);
  std::string body;
  bool read = false;
  if (file.ok()) {
    std::ifstream in((*file)->Path(), std::ios::binary);
    if (in) {
      std::ostringstream bytes;
      bytes << in.rdbuf();
      read = !in.bad();
      body = std::move(bytes).str();
    }
  }
  if (!read) {
    res.Empty(http::status::service_unavailable);
    return;
  }
  res.SetHeader(http::field::content_type, "text/csv");
  res.SetHeader(http::field::content_disposition,
                AttachmentDisposition(ReportFileName(project->Name, util::Time::Now())));
  res.Status(http::status::ok);
  res.Body(std::move(body));
}

}  // namespace quorvane::web
