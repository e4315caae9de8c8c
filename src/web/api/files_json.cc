#include "web/api/files_json.h"

#include "web/api/json_util.h"

namespace quorvane::web::api {

namespace {

void writeEntries(json::Writer& w, const std::optional<std::vector<FileEntry>>& list);

void writeEntry(json::Writer& w, const FileEntry& e) {
  w.BeginObject();
  w.Key("name");
  w.String(e.name);
  w.Key("dir");
  w.Bool(e.dir);
  w.Key("sl");
  w.Bool(e.sl);
  w.Key("hidden");
  w.Bool(e.hidden);
  if (!e.lbl.empty()) {
    w.Key("lbl");
    w.String(e.lbl);
  }
  w.Key("files");
  writeEntries(w, e.files);
  w.EndObject();
}

void writeEntries(json::Writer& w, const std::optional<std::vector<FileEntry>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const FileEntry& e : *list) writeEntry(w, e);
  w.EndArray();
}

}  // namespace

util::Result<ListFilesRequestJson> DecodeListFilesRequestJson(const boost::json::value& v) {
  if (!v.is_object()) return util::Error::New("request body is not a JSON object");
  const auto& o = v.get_object();
  return ListFilesRequestJson{json::TextOr(o, "server"), json::TextOr(o, "path"),
                              json::TextOr(o, "find")};
}

util::Result<OpenFolderRequestJson> DecodeOpenFolderRequestJson(const boost::json::value& v) {
  if (!v.is_object()) return util::Error::New("request body is not a JSON object");
  const auto& o = v.get_object();
  return OpenFolderRequestJson{json::TextOr(o, "folder"), json::TextOr(o, "file")};
}

std::string ToJsonText(const ListFilesResponse& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("ok");
  w.Bool(r.ok);
  w.Key("path");
  w.String(r.path);
  w.Key("pathSep");
  w.String(r.pathSep);
  if (!r.pathSelected.empty()) {
    w.Key("pathSelected");
    w.String(r.pathSelected);
  }
  w.Key("files");
  writeEntries(w, r.files);
  w.EndObject();
  return out;
}

std::string ToJsonText(const ServerConnectionResponseJson& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("ok");
  w.Bool(r.ok);
  w.Key("id");
  w.String(r.id);
  w.EndObject();
  return out;
}

std::string ToJsonText(const TestServerResponseJson& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("ok");
  w.Bool(r.ok);
  if (!r.msg.empty()) {
    w.Key("msg");
    w.String(r.msg);
  }
  if (!r.cause.empty()) {
    w.Key("cause");
    w.String(r.cause);
  }
  w.EndObject();
  return out;
}

std::string ToJsonText(const DiagnosticsServerResponseJson& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("ok");
  w.Bool(r.ok);
  w.Key("msg");
  w.String(r.msg);
  w.Key("diagnostics");
  w.String(r.diagnostics);
  w.EndObject();
  return out;
}

std::string ToJsonText(const CreateFolderResponseJson& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("ok");
  w.Bool(r.ok);
  w.Key("folder");
  w.String(r.folder);
  w.EndObject();
  return out;
}

std::string ToJsonText(const DiffResponseJson& r) {
  std::string out;
  out.reserve(r.diff.size() + 96);
  json::Writer w(out);
  w.BeginObject();
  w.Key("ok");
  w.Bool(r.ok);
  w.Key("status");
  w.String(r.status);
  w.Key("diff");
  w.String(r.diff);
  w.Key("progress");
  w.Uint(r.progress);
  w.Key("filesEqual");
  w.Bool(r.filesEqual);
  w.EndObject();
  return out;
}

}  // namespace quorvane::web::api
