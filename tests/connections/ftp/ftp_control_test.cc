// The uploads' own FTP control connection against scripted servers that answer well, oddly or
// wrongly; the real servers are in ftp_connection_test.cc.
#include "connections/ftp/ftp_control.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "connections/errors.h"
#include "connections/ftp/ftp_connection.h"

namespace quorvane::connections::ftp {
namespace {

using namespace std::chrono_literals;

// Sends the greeting, then answers each command line with the next reply; "<close>" closes
// the connection instead. Records the commands it read.
class ScriptedServer {
 public:
  // The thread starts last, once the socket listens and the port is known, so a client can connect
  // even before serve() reaches accept.
  ScriptedServer(std::string greeting, std::vector<std::string> replies)
      : greeting_(std::move(greeting)), replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port zero lets the system pick a free port, which getsockname reads back, so parallel runs
    // do not clash.
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes an accept still waiting on Linux. With a client connected,
  // the join lasts until it leaves, so a Control must be destroyed before its server.
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }
  // Every command read; waits for the client to go.
  const std::vector<std::string>& Commands() {
    // The serving thread writes commands_ until it ends, so the join is what makes reading it
    // without a lock correct. With the client still connected this call would block.
    if (thread_.joinable()) thread_.join();
    return commands_;
  }

 private:
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    ::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    std::string in;
    std::size_t next = 0;
    char buf[4096];
    for (;;) {
      // TCP keeps no line borders, so commands are cut from the collected bytes: half a line waits
      // for the next recv, and two lines in one recv are handled in turn.
      const std::size_t eol = in.find("\r\n");
      if (eol == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      commands_.push_back(in.substr(0, eol));
      in.erase(0, eol + 2);
      // With the script used up, a command is still recorded but left unanswered. The silent
      // server of BadServersFailClearly works this way, and QUIT needs no reply because of it.
      if (next >= replies_.size()) continue;
      const std::string& reply = replies_[next++];
      if (reply == "<close>") break;
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  std::string greeting_;
  std::vector<std::string> replies_;
  std::vector<std::string> commands_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An error without a LinkError also reads as kOther, so callers must check for the LinkError
// itself.
LinkError::Kind linkKind(const util::Error& err) {
  const auto* link = err.As<LinkError>();
  return link == nullptr ? LinkError::Kind::kOther : link->LinkKind;
}

TEST(FtpControl, LogsInThroughMultiLineRepliesAndMasksThePassword) {
  std::vector<std::string> logged;
  {
    ScriptedServer server("220-Welcome\r\n220-second line\r\n220 ready\r\n",
                          {"331 password please\r\n", "230-in\r\n230 logged in\r\n",
                           "200 binary\r\n"});
    auto control = Control::Open("127.0.0.1", server.Port(), "u", "secret", 2000ms,
                                 [&](char mark, std::string_view line) {
                                   logged.push_back(std::string(1, mark) + " " + std::string(line));
                                 });
    ASSERT_TRUE(control.ok()) << control.error().Message();
    EXPECT_TRUE((*control)->Usable());
    // Destroying the control sends QUIT and closes the connection; without that, the join in
    // Commands() would not return.
    control->reset();
    EXPECT_EQ(server.Commands(),
              (std::vector<std::string>{"USER u", "PASS secret", "TYPE I", "QUIT"}));
  }
  for (const std::string& line : logged) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_NE(std::find(logged.begin(), logged.end(), "> PASS ******"), logged.end());
}

// Servers that refuse, break off or talk nonsense: each a clear error of the right kind.
TEST(FtpControl, BadServersFailClearly) {
  struct Case {
    const char* name;
    std::string greeting;
    std::vector<std::string> replies;
    int replyCode;  // the FtpReplyError's code; 0: a failed link
    LinkError::Kind kind;
    const char* text;
  };
  // The endless line sends 81920 letters and no line end, so the client has to give up by length.
  // In the silent case USER gets its 331 but PASS gets nothing, so Open runs out its 300ms.
  const Case cases[] = {
      {"too many connections", "421 Too many connections\r\n", {}, 421,
       LinkError::Kind::kOther, "421 Too many connections"},
      {"wrong password", "220 hi\r\n", {"331 pw\r\n", "530 Login incorrect\r\n"}, 530,
       LinkError::Kind::kOther, "530 Login incorrect"},
      {"nonsense greeting", "hello there\r\n", {}, 0, LinkError::Kind::kOther,
       "the server's reply makes no sense: hello there"},
      {"endless line", "220 " + std::string(80 * 1024, 'x'), {}, 0, LinkError::Kind::kOther,
       "the server's reply line is too long"},
      {"gone after the greeting", "220 hi\r\n", {"<close>"}, 0, LinkError::Kind::kLost,
       "the server closed the connection"},
      {"silent after the greeting", "220 hi\r\n", {"331 pw\r\n"}, 0, LinkError::Kind::kLost,
       "no reply from the server"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    ScriptedServer server(t.greeting, t.replies);
    auto control = Control::Open("127.0.0.1", server.Port(), "u", "p", 300ms, {});
    ASSERT_FALSE(control.ok());
    const util::Error& err = control.error();
    EXPECT_EQ(err.Message().rfind(t.text, 0), 0u) << err.Message();
    // Link failures carry an FtpReplyError as well, with code 0; the LinkError beside it tells
    // them from a refusal such as 421 or 530.
    const auto* reply = err.As<FtpReplyError>();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Code, t.replyCode);
    EXPECT_EQ(linkKind(err), t.kind);
    EXPECT_EQ(err.As<LinkError>() != nullptr, t.replyCode == 0);
  }
}

TEST(FtpControl, UploadsNeedAUsableDataPort) {
  struct Case {
    const char* epsv;
    const char* text;
  };
  // 99999 is above the highest port, 65535, 12a is not a number, and the third answer has no port
  // at all. The 425 is a refusal and keeps the server's own words.
  const Case cases[] = {
      {"229 Entering Extended Passive Mode (|||99999|)\r\n", "the server named no usable data port"},
      {"229 Entering Extended Passive Mode (|||12a|)\r\n", "the server named no usable data port"},
      {"229 nothing here\r\n", "the server named no usable data port"},
      {"425 Can't open data connection\r\n", "425 Can't open data connection"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.epsv);
    // Replies go out by position: 230 answers USER at once, so no PASS is sent, 200 answers TYPE,
    // and the last one answers the request for a data port.
    ScriptedServer server("220 hi\r\n", {"230 in\r\n", "200 binary\r\n", t.epsv});
    auto control = Control::Open("127.0.0.1", server.Port(), "u", "p", 1000ms, {});
    ASSERT_TRUE(control.ok()) << control.error().Message();
    StringReadStream source("data");
    std::int64_t sent = 0;
    util::Error sourceError;
    auto stored = (*control)->Store("/f", source, &sent, &sourceError);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().Message(), t.text);
    // The upload fails before a data connection exists, so no byte counts as sent, and sourceError
    // stays empty because the source did not fail.
    EXPECT_EQ(sent, 0);
    EXPECT_FALSE(sourceError);
  }
}

}  // namespace
}  // namespace quorvane::connections::ftp
