/*
 * Turns the browser's and connection test's records into JSON text, and request bodies into
 * records. The ToJsonText overloads append through a json::Writer to a local string, in a fixed
 * key order, with small helpers for parts that may be absent. The decoders insist on a JSON object
 * and read its fields leniently; only the host key request checks the values as well.
 * HostKeyJsonOf and ConnectCauseOf look into the same nested connect error, one for the details of
 * a changed key, the other for a short cause word.
 */
#include "web/api/files_json.h"

#include "connections/errors.h"
#include "web/api/json_util.h"
#include "web/api/project_json.h"

namespace quorvane::web::api {

namespace {

// Declared ahead because entries and lists call each other: the JSON nests as deep as the tree
// does.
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
  // The label is left out when empty, but "files" below is written for every entry, as null when
  // there is no listing.
  if (!e.lbl.empty()) {
    w.Key("lbl");
    w.String(e.lbl);
  }
  w.Key("files");
  writeEntries(w, e.files);
  w.EndObject();
}

void writeEntries(json::Writer& w, const std::optional<std::vector<FileEntry>>& list) {
  // Null and an empty array mean different things: null is a folder that was not listed, [] one
  // that was listed and has no entries.
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const FileEntry& e : *list) writeEntry(w, e);
  w.EndArray();
}

// Writes the key as well as the value, so it must be called inside an open object, between
// members. Without a host key it leaves no trace in the output.
void writeHostKey(json::Writer& w, const std::optional<HostKeyJson>& k) {
  if (!k) return;
  w.Key("hostKey");
  w.BeginObject();
  w.Key("host");
  w.String(k->host);
  w.Key("port");
  w.Int(k->port);
  w.Key("fingerprint");
  w.String(k->fingerprint);
  w.Key("file");
  w.String(k->file);
  w.Key("line");
  w.Int(k->line);
  w.EndObject();
}

// Like writeHostKey, this adds a whole member or nothing, and needs an open object.
void writeOptionalText(json::Writer& w, const char* key, const std::string& text) {
  if (text.empty()) return;
  w.Key(key);
  w.String(text);
}

}  // namespace

// The changed key sits two levels down: a ConnectionError whose cause is a failed connection, and
// the HostKeyChangedError as its source. When either is absent the result is empty.
std::optional<HostKeyJson> HostKeyJsonOf(const util::Error& connectError) {
  const auto* ce = connectError.As<connections::ConnectionError>();
  if (ce == nullptr || ce->Cause != connections::SyncErrorCause::CauseConnectionFailed) {
    return std::nullopt;
  }
  const auto* hk = ce->Source.As<connections::HostKeyChangedError>();
  if (hk == nullptr) return std::nullopt;
  // The values are matched by position, so their order must follow the fields of HostKeyJson.
  return HostKeyJson{hk->Host, hk->Port, hk->Fingerprint, hk->KnownHostsFile, hk->Line};
}

std::string ConnectCauseOf(const util::Error& connectError) {
  const auto* ce = connectError.As<connections::ConnectionError>();
  // An error of another type is still reported as a general connection failure, not as an empty
  // cause.
  if (ce == nullptr) return "conn";
  switch (ce->Cause) {
    case connections::SyncErrorCause::CauseConnectionFailed: {
      // A failed connection is narrowed by its source: a changed host key first, then the kind of
      // link error, and "conn" when the source is neither.
      if (ce->Source.As<connections::HostKeyChangedError>() != nullptr) return "host-key";
      const auto* link = ce->Source.As<connections::LinkError>();
      if (link == nullptr) return "conn";
      switch (link->LinkKind) {
        case connections::LinkError::Kind::kRefused:
          return "refused";
        case connections::LinkError::Kind::kLost:
          return "lost";
        case connections::LinkError::Kind::kOther:
          return "conn";
      }
      // Reached just for a kind outside the listed ones; it keeps the function from running on
      // into the next case.
      return "conn";
    }
    case connections::SyncErrorCause::CauseAuthenticationFailed:
      return "auth";
    case connections::SyncErrorCause::CauseFileNotFound:
      return "folder-not-found";
    default:
      return "";
  }
}

util::Result<AcceptHostKeyRequestJson> DecodeAcceptHostKeyRequestJson(const boost::json::value& v) {
  if (!v.is_object()) return util::Error::New("request body is not a JSON object");
  const auto& o = v.get_object();
  // TextOr turns a JSON number into text before ParsePort sees it, so 22 and "22" are read alike.
  AcceptHostKeyRequestJson r{json::TextOr(o, "host"), ParsePort(json::TextOr(o, "port")),
                             json::TextOr(o, "fingerprint")};
  if (r.host.empty()) return util::Error::New("the host is missing");
  // A port of 0 is refused together with those above 65535.
  if (r.port == 0 || r.port > 65535) return util::Error::New("the port is missing or invalid");
  // The prefix "SHA256:" has 7 characters, so a size of 7 means that nothing follows it. The rest
  // of the fingerprint is not examined here.
  if (!r.fingerprint.starts_with("SHA256:") || r.fingerprint.size() == 7) {
    return util::Error::New("the fingerprint is missing or not a SHA256 fingerprint");
  }
  return r;
}

// Missing fields come out as empty text and numbers as their digits; the one error is a body that
// is not an object.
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
  // The writer appends to `out` directly, so the text is complete once EndObject has been called.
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
  // Written even when null, unlike the message, cause and host key after it, which vanish when
  // empty.
  writeEntries(w, r.files);
  writeOptionalText(w, "msg", r.msg);
  writeOptionalText(w, "cause", r.cause);
  writeHostKey(w, r.hostKey);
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
  writeHostKey(w, r.hostKey);
  w.EndObject();
  return out;
}

std::string ToJsonText(const AcceptHostKeyResponseJson& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("ok");
  w.Bool(r.ok);
  writeOptionalText(w, "msg", r.msg);
  writeOptionalText(w, "cause", r.cause);
  if (r.line > 0) {
    w.Key("line");
    w.Int(r.line);
  }
  w.EndObject();
  return out;
}

// All three members are written, the texts even when empty.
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
  // Room for the diff plus the fixed members around it. Escaping can make the text longer, in
  // which case the string simply grows.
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
  // The progress is a std::uint8_t, widened by Uint so that 42 is written as the digits 42 and not
  // as a character.
  w.Uint(r.progress);
  w.Key("filesEqual");
  w.Bool(r.filesEqual);
  w.EndObject();
  return out;
}

}  // namespace quorvane::web::api
