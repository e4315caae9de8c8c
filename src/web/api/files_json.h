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

// A changed host key, as the connection test and the folder browser report it: what the
// confirmation shows and what POST "/api/accept-host-key" is sent back.
struct HostKeyJson {
  std::string host;
  int port = 0;
  std::string fingerprint;  // of the key the server presents now
  std::string file;         // the known-hosts file
  int line = 0;             // its line holding the recorded key
};
// The host key part of a failed connect; empty when the host key did not change.
std::optional<HostKeyJson> HostKeyJsonOf(const util::Error& connectError);
// The answer's cause of a failed connect: "host-key", "refused", "lost" or "conn" for a
// connection failure, "auth", "folder-not-found", or empty when unclassified.
std::string ConnectCauseOf(const util::Error& connectError);

struct ListFilesResponse {
  bool ok = false;
  std::string path;
  std::string pathSep;
  std::string pathSelected;  // omitted when empty
  std::optional<std::vector<FileEntry>> files;
  // When the server could not be reached (each omitted when empty): the user's message, the
  // cause (ConnectCauseOf) and the changed host key.
  std::string msg;
  std::string cause;
  std::optional<HostKeyJson> hostKey;
};

struct ServerConnectionResponseJson {
  bool ok = false;
  std::string id;
};

struct TestServerResponseJson {
  bool ok = false;
  std::string msg;    // omitted when empty
  std::string cause;  // omitted when empty: see ConnectCauseOf
  std::optional<HostKeyJson> hostKey;  // omitted when absent
};

// POST "/api/accept-host-key": the server and the fingerprint the user confirmed.
struct AcceptHostKeyRequestJson {
  std::string host;
  std::uint32_t port = 0;
  std::string fingerprint;
};
util::Result<AcceptHostKeyRequestJson> DecodeAcceptHostKeyRequestJson(const boost::json::value& v);

struct AcceptHostKeyResponseJson {
  bool ok = false;
  std::string msg;    // omitted when empty
  std::string cause;  // omitted when empty: "changed" (another key than the confirmed one)
  int line = 0;       // the known-hosts line now holding the key; omitted when 0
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
std::string ToJsonText(const AcceptHostKeyResponseJson& r);
std::string ToJsonText(const DiagnosticsServerResponseJson& r);
std::string ToJsonText(const CreateFolderResponseJson& r);
std::string ToJsonText(const DiffResponseJson& r);

}  // namespace quorvane::web::api
