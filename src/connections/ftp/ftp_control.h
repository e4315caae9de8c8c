#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "connections/file_types.h"
#include "util/result.h"

namespace quorvane::connections::ftp {

// A final (or preliminary 1xx) reply: its code and its text without the codes (the lines of a
// multi-line reply joined by "\n").
struct ControlReply {
  int code = 0;
  std::string text;
};

// The error of a refused reply ("550 text"), with its FtpReplyError.
util::Error ReplyRefusal(const ControlReply& reply);

// A plain FTP control connection spoken directly over a socket. libcurl sends each command only
// once the previous one is answered; here commands can go out back to back and their replies
// be read afterwards, in order, so that the round trips of a store's finishing commands
// overlap. Blocking I/O, every wait bounded by the reply time-out; one thread at a time.
//
// Errors: a refused reply carries an FtpReplyError; a failed link a LinkError (refused when
// nothing listened, lost once the server had greeted) over an FtpReplyError with code 0, as
// the libcurl handles report theirs. After a link failure the control is Broken() and must go.
class Control {
 public:
  // One protocol log line: '>' for a command (the password masked), '<' for a reply line,
  // '*' for a note.
  using Log = std::function<void(char mark, std::string_view line)>;

  // Dials host:port (IPv4), reads the greeting, logs in and asks for binary transfers.
  static util::Result<std::unique_ptr<Control>> Open(const std::string& host, int port,
                                                     const std::string& user,
                                                     const std::string& password,
                                                     std::chrono::milliseconds timeout, Log log);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Sends the commands in one write, without waiting for any reply. None may hold a line break.
  // With `askPassive` the request for the next upload's data port follows them (its reply is
  // read by that upload, or by SkipPassive).
  // `after` follow the request.
  util::Error Send(const std::vector<std::string>& commands, bool askPassive = false,
                   const std::vector<std::string>& after = {});
  // Reads the reply to a data port asked for with Send and not used.
  util::Error SkipPassive();
  // The next reply: a preliminary one (1xx) or a final one, in the order the server sent them.
  util::Result<ControlReply> Read();
  // The next final reply, preliminary ones skipped.
  util::Result<ControlReply> ReadFinal();

  // Uploads `source` into `path` (STOR) over a passive data connection and returns the final
  // reply to the STOR (2xx: stored; else the refusal), or the error of the link. The data is
  // sent without waiting for the server's 150. A source that fails to read aborts the transfer:
  // its error lands in `sourceError` and the server's reply to the abort is returned. `sent`
  // counts the bytes read from the source.
  util::Result<ControlReply> Store(const std::string& path, ReadStream& source,
                                   std::int64_t* sent, util::Error* sourceError);

  // Runs a listing command ("MLSD path", "LIST path") over a passive data connection in ASCII
  // mode and returns its final reply (2xx: listed; else the refusal), or the error of the link.
  // The data lands in `into` as received, up to `limit` bytes; beyond that the transfer is
  // broken off and `overflowed` set.
  util::Result<ControlReply> List(const std::string& command, std::string* into,
                                  std::size_t limit, bool* overflowed);

  bool Broken() const { return fd_ < 0; }
  // Whether the connection can take a command now: open, not closed by the server, and
  // nothing unasked from it waiting (a server that ends an idle connection says so, then
  // closes it).
  bool Usable() const;

 private:
  Control(int fd, std::chrono::milliseconds timeout, Log log);
  util::Error linkFailed(const std::string& what, int err);
  util::Error writeAll(int fd, std::string_view bytes, bool watchControl,
                       ControlReply* early);
  // A data connection for `command` in the given transfer type: the type, the data port and,
  // once the server is known to give ports, the command itself go out together. Returns the
  // connected data socket; the command has been sent.
  util::Result<int> openData(bool ascii, const std::string& command);
  // The port of the passive request's reply (EPSV, else PASV once EPSV is refused).
  util::Result<int> readPassive();
  // A connected socket to `address`: the control connection's own, or a `data` connection
  // (whose failure leaves the control connection as it is).
  util::Result<int> dial(const ::sockaddr* address, unsigned length, bool data);
  void log(char mark, std::string_view line) const;
  // A whole reply line has been read from the socket and not taken yet.
  bool replyBuffered() const { return pending_.find('\n') != std::string::npos; }

  int fd_;
  // The server answered with its greeting: a failure from then on is a lost link.
  bool greeted_ = false;
  // The server does not know EPSV: PASV from then on.
  bool epsvRefused_ = false;
  // A data port was asked for and its reply not read yet.
  bool passiveAsked_ = false;
  // The server has given a data port: a command may follow its request unanswered.
  bool passiveWorks_ = false;
  // The transfer type is ASCII (listings) rather than binary (files).
  bool ascii_ = false;
  std::chrono::milliseconds timeout_;
  Log log_;
  // Bytes read from the server and not yet taken as reply lines.
  std::string pending_;
};

}  // namespace quorvane::connections::ftp
