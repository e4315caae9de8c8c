#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

// JSON records of the folder browser, the connection test and diagnostics, open-folder and
// the file comparison socket. Answers are written with json::Writer (plain escaping), so a
// file name or a diff line that is not valid UTF-8 still gives valid JSON.
namespace quorvane::web::api {

// One entry of the folder browser.
struct FileEntry {
  std::string name;
  bool dir = false;
  bool sl = false;  // a symbolic link
  bool hidden = false;
  std::string lbl;  // volume label of a root entry; omitted when empty
  std::optional<std::vector<FileEntry>> files;  // null when not listed
};

struct ListFilesResponse {
  bool ok = false;
  std::string path;
  std::string pathSep;
  std::string pathSelected;  // omitted when empty
  std::optional<std::vector<FileEntry>> files;
};

struct ServerConnectionResponseJson {
  bool ok = false;
  std::string id;
};

struct TestServerResponseJson {
  bool ok = false;
  std::string msg;    // omitted when empty
  std::string cause;  // omitted when empty: "conn", "auth" or "folder-not-found"
};

struct DiagnosticsServerResponseJson {
  bool ok = false;
  std::string msg;
  std::string diagnostics;
};

struct CreateFolderResponseJson {
  bool ok = false;
  std::string folder;
};

// One message of the comparison socket.
struct DiffResponseJson {
  bool ok = false;
  std::string status;
  std::string diff;
  std::uint8_t progress = 0;
  bool filesEqual = false;
};

// Bodies read leniently (json::TextOr): POST "/api/files" and "/api/open-folder".
struct ListFilesRequestJson {
  std::string server;
  std::string path;
  std::string find;
};
struct OpenFolderRequestJson {
  std::string folder;
  std::string file;
};
util::Result<ListFilesRequestJson> DecodeListFilesRequestJson(const boost::json::value& v);
util::Result<OpenFolderRequestJson> DecodeOpenFolderRequestJson(const boost::json::value& v);

std::string ToJsonText(const ListFilesResponse& r);
std::string ToJsonText(const ServerConnectionResponseJson& r);
std::string ToJsonText(const TestServerResponseJson& r);
std::string ToJsonText(const DiagnosticsServerResponseJson& r);
std::string ToJsonText(const CreateFolderResponseJson& r);
std::string ToJsonText(const DiffResponseJson& r);

}  // namespace quorvane::web::api
