/*
 * Covers the path of a failure from its raw form to the words a user reads. localError sorts
 * system errors into causes, ConnectionError and ProtocolError give their text while keeping the
 * source reachable, and formatErrorMessageResult turns an error plus server data into a message
 * and details. The cases are tables, and connErr builds the classified errors they need.
 */
#include "connections/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvane::connections {
namespace {

using C = SyncErrorCause;

// Goes through ToError(), so the tests handle the error in the general form that callers see and
// must get the ConnectionError back with As. An empty source stands for a failure without an
// underlying error.
util::Error connErr(SyncErrorCause cause, std::string path, bool isDir, util::Error source,
                    std::string message = "") {
  ConnectionError ce;
  ce.Cause = cause;
  ce.Path = std::move(path);
  ce.IsDir = isDir;
  ce.Source = std::move(source);
  ce.Message = std::move(message);
  return ce.ToError();
}

// The text is the cause, then ": " and the Message if there is one, otherwise the source's text.
// With both a source and "failure" given, "failure" wins. If neither has any text, the colon goes
// too. An unknown cause has an empty text, which leaves ": x".
TEST(ConnectionErrorTest, TextIsCauseThenMessageOrSource) {
  const util::Error denied = util::Error::New("permission denied");
  struct Case {
    util::Error err;
    std::string text;
  } cases[] = {
      {connErr(C::CauseFileNotFound, "/d/x", true, {}), "File not found"},
      {connErr(C::CausePermissionDenied, "/srv/a.txt", false, denied),
       "Permission denied: permission denied"},
      {connErr(C::CauseUnclassified, "", false, denied, "failure"), "Connection failed: failure"},
      {connErr(C::CauseNoSpace, "/x", false, util::Error::New("")), "Not enough space on the disk"},
      {connErr(SyncErrorCause::FromNumber(9), "", false, {}, "x"), ": x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    // As gives null if the error holds no such detail, so this must stop the test before the
    // pointer is used.
    ASSERT_NE(c.err.As<ConnectionError>(), nullptr);
    EXPECT_EQ(c.err.As<ConnectionError>()->Error(), c.text);
  }
  // The source stays reachable through the classified error.
  EXPECT_TRUE(connErr(C::CausePermissionDenied, "/a", false, denied).Is(denied));
}

// Positions in the array are cause numbers. 0 and 1 share a text, and 7 is the first number
// without one.
TEST(ConnectionErrorTest, CauseTexts) {
  const char* texts[] = {
      "Connection failed", "Connection failed", "Authentication failed",        "File not found",
      "Permission denied", "Not a folder",      "Not enough space on the disk", ""};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(SyncErrorCause::FromNumber(static_cast<std::uint8_t>(i)).String(), texts[i]) << i;
  }
  // The largest number the type can hold must also give an empty text instead of reading past a
  // table.
  EXPECT_EQ(SyncErrorCause::FromNumber(255).String(), "");
}

TEST(ProtocolErrorTest, TextAndUnwrap) {
  ProtocolError pe;
  pe.Msg = "Unsupported protocol";
  pe.Protocol = model::Protocol::FromNumber(7);
  EXPECT_EQ(pe.ToError().Message(), "Unsupported protocol");
  const util::Error inner = util::Error::New("boom");
  // Only from here on does the text gain a second part: Msg alone before, then Msg, a colon and
  // the inner error.
  pe.Err = inner;
  util::Error err = pe.ToError();
  EXPECT_EQ(err.Message(), "Unsupported protocol: boom");
  EXPECT_TRUE(err.Is(inner));
  ASSERT_NE(err.As<ProtocolError>(), nullptr);
  EXPECT_EQ(err.As<ProtocolError>()->Protocol.Number(), 7);
}

TEST(FormatErrorMessageResultTest, EveryCause) {
  model::SyncServer server;
  server.Hostname = "files.example";
  server.User = "bob";
  const util::Error src = util::Error::New("permission denied");
  const util::Error notFolder = util::Error::New("Origin path is not a folder: /x");
  // The text is the same for every kind, so only the attached LinkError can account for the
  // different messages about refused, lost and other links.
  auto link = [](LinkError::Kind kind) {
    return util::Error::WithDetail("read: reset", std::make_shared<LinkError>(kind));
  };
  // These fields all reappear in the details of the "host key changed" case: host, port,
  // fingerprint, line and file.
  HostKeyChangedError changed;
  changed.Host = "files.example";
  changed.Port = 2222;
  changed.Fingerprint = "SHA256:abc";
  changed.KnownHostsFile = "/home/bob/.ssh/known_hosts";
  changed.Line = 3;
  const util::Error hostKey = NewHostKeyChangedError(changed);
  struct Case {
    const char* name;
    util::Error err;
    // Tells reading from writing. It picks the verb when permission is denied: the same error
    // gives "to read file" or "to write file".
    bool read;
    std::string message;
    // Usually the source's text. For a path that was not found it is empty even with a source
    // present, as the message already says everything.
    std::string details;
  } cases[] = {
      {"unclassified with path", connErr(C::CauseUnclassified, "/a/b", true, src), true,
       "Unexpected error accessing folder /a/b", "permission denied"},
      {"unclassified bare", connErr(C::CauseUnclassified, "", false, {}), true, "Unexpected error",
       ""},
      {"connect", connErr(C::CauseConnectionFailed, "", false, src), true,
       "Unable to connect to server files.example", "permission denied"},
      {"refused", connErr(C::CauseConnectionFailed, "", false, link(LinkError::Kind::kRefused)),
       true, "Connection refused: server files.example", "read: reset"},
      {"lost", connErr(C::CauseConnectionFailed, "/a", true, link(LinkError::Kind::kLost)), false,
       "Connection lost: server files.example", "read: reset"},
      {"link, other", connErr(C::CauseConnectionFailed, "", false, link(LinkError::Kind::kOther)),
       true, "Unable to connect to server files.example", "read: reset"},
      {"host key changed", connErr(C::CauseConnectionFailed, "", false, hostKey), true,
       "The server's host key has changed: files.example",
       "The server files.example (port 2222) now presents a host key with the fingerprint "
       "SHA256:abc. The key recorded for it is on line 3 of /home/bob/.ssh/known_hosts. Accept "
       "the new key (Test Connection in the project's settings) only when the server's "
       "administrator confirms the fingerprint."},
      // A lost link's detail under another cause does not make it a connection failure.
      {"not found over a lost link", connErr(C::CauseFileNotFound, "/d", true,
                                             link(LinkError::Kind::kLost)),
       true, "Unable to find folder /d", ""},
      {"auth", connErr(C::CauseAuthenticationFailed, "", false, {}), true,
       "Unable to authenticate user bob on server files.example", ""},
      {"not found folder, read", connErr(C::CauseFileNotFound, "/data/x", true, src), true,
       "Unable to find folder /data/x", ""},
      {"not found file, write", connErr(C::CauseFileNotFound, "/data/x", false, src), false,
       "Unable to find file /data/x", ""},
      {"denied read", connErr(C::CausePermissionDenied, "/srv/a.txt", false, src), true,
       "Not enough permissions to read file /srv/a.txt", "permission denied"},
      {"denied write", connErr(C::CausePermissionDenied, "/srv/a.txt", false, src), false,
       "Not enough permissions to write file /srv/a.txt", "permission denied"},
      {"not a folder with source", connErr(C::CauseNotAFolder, "/x", true, notFolder), true,
       "Origin path is not a folder: /x", ""},
      {"not a folder without source", connErr(C::CauseNotAFolder, "/x", true, {}), true,
       "Path is not a folder: /x", ""},
      {"not a folder, empty source text",
       connErr(C::CauseNotAFolder, "/x", true, util::Error::New("")), true, "Unexpected error",
       "Not a folder"},
      {"no space", connErr(C::CauseNoSpace, "/x.bin", false, src), false,
       "Not enough space on the disk: /x.bin", "permission denied"},
      {"cause 9", connErr(SyncErrorCause::FromNumber(9), "", false, {}, "x"), true,
       "Unexpected error", ": x"},
      {"plain error", util::Error::New("disk on fire"), true, "Unexpected error", "disk on fire"},
      {"wrapped connection error",
       util::Error::Wrap("scan: failed", connErr(C::CauseFileNotFound, "/y", false, {})), true,
       "Unable to find file /y", ""},
  };
  // A ConnectionError counts even inside a wrapping error: "scan: failed" around a missing /y
  // still gives "Unable to find file /y". An error without one gives "Unexpected error" with its
  // own text as details.
  for (const auto& c : cases) {
    auto r = formatErrorMessageResult(c.err, c.read, server);
    EXPECT_EQ(r.Message, c.message) << c.name;
    EXPECT_EQ(r.Details, c.details) << c.name;
  }
}

TEST(LocalErrorTest, ClassifiesByErrno) {
  struct Case {
    util::Error raw;
    // The number behind the cause: 0 unclassified, 3 not found, 4 permission denied, 6 no space.
    int cause;
    // Expected Message field. It is filled for the full disk, the exceeded quota and the folder
    // that is not empty, and stays empty for the causes not found and permission denied.
    std::string message;
  } cases[] = {
      {NewPathError("open", "/a", ENOENT), 3, ""},
      {NewPathError("open", "/a", ENOTDIR), 3, ""},
      {NewPathError("open", "/a", EACCES), 4, ""},
      {NewPathError("open", "/a", EPERM), 4, ""},
      {NewPathError("write", "/a", ENOSPC), 6, "write /a: No space left on device"},
      {NewPathError("write", "/a", EDQUOT), 6, "write /a: Disk quota exceeded"},
      {NewPathError("remove", "/a", ENOTEMPTY), 0, "remove /a: Directory not empty"},
      {util::Error::Wrap("walk: x", NewPathError("open", "/a", ENOENT)), 3, ""},
      {NewSystemError(EACCES), 4, ""},
      {util::Error::New("something else"), 0, ""},
  };
  // ENOTDIR counts as not found, since some parent in the path is no folder and nothing can exist
  // below it. The errno is also found through a wrapping error and in a system error without a
  // path.
  for (const auto& c : cases) {
    util::Error err = localError(c.raw, "/given", true);
    const ConnectionError* ce = err.As<ConnectionError>();
    ASSERT_NE(ce, nullptr) << c.raw.Message();
    EXPECT_EQ(ce->Cause.Number(), c.cause) << c.raw.Message();
    EXPECT_EQ(ce->Message, c.message) << c.raw.Message();
    // The path comes from the argument, not from the "/a" inside the raw error.
    EXPECT_EQ(ce->Path, "/given");
    EXPECT_TRUE(ce->IsDir);
    EXPECT_TRUE(ce->Source.Is(c.raw));
  }
  // No error in, no error out: a success must not be turned into an unclassified failure.
  EXPECT_FALSE(localError({}, "/a", false));
}

}  // namespace
}  // namespace quorvane::connections
