/*
 * Speaks SFTP version 3 over a libssh2 channel, with sending and receiving kept apart so that many
 * requests can share one round trip. Each request method appends a complete packet to out_ and
 * returns its id; Flush() sends the queue, and Await() reads packets until the wanted id turns up,
 * parking other answers in replies_. Start() must finish the version exchange before any request,
 * because those first two packets carry no id. The first transport or framing failure is kept in
 * broken_ and ends all further traffic.
 */
#include "connections/sftp/sftp_pipe.h"

#include <libssh2.h>

#include "connections/sftp/sftp_errors.h"

namespace quorvane::connections {
namespace {

constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kVersion = 2;
constexpr std::uint8_t kOpen = 3;
constexpr std::uint8_t kClose = 4;
// Not called kWrite: inside SftpPipe's methods that name means the open flag of the class.
constexpr std::uint8_t kWriteRequest = 6;
constexpr std::uint8_t kFsetstat = 10;
constexpr std::uint8_t kSetstat = 9;
constexpr std::uint8_t kOpendir = 11;
constexpr std::uint8_t kReaddir = 12;
constexpr std::uint8_t kRemove = 13;
constexpr std::uint8_t kMkdir = 14;
constexpr std::uint8_t kStatRequest = 17;
constexpr std::uint8_t kRename = 18;
constexpr std::uint8_t kExtended = 200;

// Each bit says that its field is present. The fields follow the flags word in the order of these
// bits, so reading and writing must both keep that order.
constexpr std::uint32_t kAttrSize = 0x01;
constexpr std::uint32_t kAttrUidGid = 0x02;
constexpr std::uint32_t kAttrPermissions = 0x04;
constexpr std::uint32_t kAttrTimes = 0x08;
constexpr std::uint32_t kAttrExtended = 0x80000000;

// Answers are small but for listings, which some servers send a whole large folder at a time;
// anything larger than this is not an SFTP server talking.
constexpr std::uint32_t kMaxPacket = 16u << 20;

// Reads the fields of one packet from its front.
class Reader {
 public:
  // Only a view is kept, so the packet must outlive the Reader. A failed read may already have
  // consumed part of a field (String() its length, U64() its first half), so parsing cannot go on
  // after false.
  explicit Reader(std::string_view data) : data_(data) {}
  bool U8(std::uint8_t& v) {
    if (data_.size() < 1) return false;
    v = static_cast<std::uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (data_.size() < 4) return false;
    v = 0;
    // Big-endian: the bytes 00 00 01 02 give 258. The cast keeps a byte such as 0x80 from being
    // sign-extended over the higher bits where char is signed.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[i]);
    data_.remove_prefix(4);
    return true;
  }
  bool U64(std::uint64_t& v) {
    std::uint32_t hi = 0, lo = 0;
    if (!U32(hi) || !U32(lo)) return false;
    v = (static_cast<std::uint64_t>(hi) << 32) | lo;
    return true;
  }
  bool String(std::string& s) {
    std::uint32_t n = 0;
    // The length is checked against what is left after its own four bytes, so a false length fails
    // before anything is copied.
    if (!U32(n) || data_.size() < n) return false;
    s.assign(data_.data(), n);
    data_.remove_prefix(n);
    return true;
  }
  bool Empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

// The attributes of a listing entry; false when the packet ends within them.
bool readAttrs(Reader& r, SftpPipe::NameEntry& e) {
  // The flags stay in the entry, so that a caller can tell a missing size from a size of 0. With
  // flags 0x0D, 20 more bytes follow: 8 of size, 4 of permissions and 8 of times.
  if (!r.U32(e.flags)) return false;
  std::uint32_t skip = 0;
  if ((e.flags & kAttrSize) && !r.U64(e.size)) return false;
  // Owner and group are not kept, but must be read to reach the next field; the same goes for the
  // access time below.
  if ((e.flags & kAttrUidGid) && !(r.U32(skip) && r.U32(skip))) return false;
  if ((e.flags & kAttrPermissions) && !r.U32(e.permissions)) return false;
  if ((e.flags & kAttrTimes) && !(r.U32(skip) && r.U32(e.mtime))) return false;
  if (e.flags & kAttrExtended) {
    std::uint32_t count = 0;
    if (!r.U32(count)) return false;
    std::string type, data;
    // Read only to get past them, since the next entry of a listing starts right behind. A huge
    // count ends early, as every pair takes at least 8 bytes of the packet.
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!r.String(type) || !r.String(data)) return false;
    }
  }
  return true;
}

std::string sessionError(LIBSSH2_SESSION* session) {
  char* msg = nullptr;
  int len = 0;
  // The last argument, 0, leaves the buffer with the session, so the text is copied out and not
  // freed here.
  libssh2_session_last_error(session, &msg, &len, 0);
  return msg != nullptr && len > 0 ? std::string(msg, static_cast<std::size_t>(len))
                                   : std::string("connection lost");
}

}  // namespace

util::Result<std::unique_ptr<SftpPipe>> SftpPipe::Start(LIBSSH2_SESSION* session) {
  LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(session);
  if (channel == nullptr) {
    return NewNetOpError(libssh2_session_last_errno(session),
                         "sftp: open channel: " + sessionError(session));
  }
  // From here the pipe owns the channel, so every early return below frees it. The constructor is
  // private, which rules out make_unique.
  std::unique_ptr<SftpPipe> pipe(new SftpPipe(session, channel));
  // What the server writes to its error stream is of no use here; unread, it would fill the
  // channel's window.
  libssh2_channel_handle_extended_data2(channel, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
  if (libssh2_channel_subsystem(channel, "sftp") != 0) {
    return pipe->fail(libssh2_session_last_errno(session), "sftp: start subsystem");
  }
  // With the length filled in, this packet is 00 00 00 05 01 00 00 00 03: five bytes follow the
  // length, the type and the version.
  pipe->begin(kInit);
  pipe->putU32(3);
  pipe->finish();
  if (util::Error err = pipe->Flush()) return err;
  std::string packet;
  // Await() cannot take this answer, because it has the version where others have the id.
  if (util::Error err = pipe->readPacket(packet)) return err;
  Reader r(packet);
  std::uint8_t type = 0;
  std::uint32_t version = 0;
  if (!r.U8(type) || type != kVersion || !r.U32(version) || version < 3) {
    return NewSftpStatusError(5, "sftp: the server does not speak version 3");
  }
  // Flush() has set this for the INIT packet; clearing it keeps the handshake out of Turns().
  pipe->sentSinceWait_ = false;
  // The rest of the packet is name and data pairs, of which only the names are kept. A pair cut
  // short ends the list without failing the start.
  while (!r.Empty()) {
    std::string name, data;
    if (!r.String(name) || !r.String(data)) break;
    pipe->extensions_.insert(std::move(name));
  }
  return pipe;
}

SftpPipe::SftpPipe(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel)
    : session_(session), channel_(channel) {}

SftpPipe::~SftpPipe() { libssh2_channel_free(channel_); }

util::Error SftpPipe::fail(int code, const std::string& what) {
  // Only the first failure is recorded; later calls return that one, whatever code and text they
  // bring.
  if (!broken_) broken_ = NewNetOpError(code, what + ": " + sessionError(session_));
  return broken_;
}

// Leaves four bytes for the length, which finish() fills in. There is one packetStart_, so each
// packet must be finished before the next begins. It is an offset because out_ may move as it
// grows.
std::uint32_t SftpPipe::begin(std::uint8_t type) {
  packetStart_ = out_.size();
  out_.append(4, '\0');
  out_.push_back(static_cast<char>(type));
  if (type == kInit) return 0;
  const std::uint32_t id = nextId_++;
  // After id 4294967295 the counter wraps to 0 and is moved on to 1, as 0 is what begin() returns
  // for INIT.
  if (nextId_ == 0) nextId_ = 1;
  putU32(id);
  return id;
}

void SftpPipe::finish() {
  // The length does not count its own four bytes.
  const std::uint32_t len = static_cast<std::uint32_t>(out_.size() - packetStart_ - 4);
  for (int i = 0; i < 4; ++i) {
    out_[packetStart_ + static_cast<std::size_t>(i)] = static_cast<char>(len >> (24 - 8 * i));
  }
}

void SftpPipe::putU32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
}

void SftpPipe::putU64(std::uint64_t v) {
  putU32(static_cast<std::uint32_t>(v >> 32));
  putU32(static_cast<std::uint32_t>(v));
}

// The length goes first and the bytes follow unchanged, so handles and file data may hold zero
// bytes.
void SftpPipe::putString(std::string_view s) {
  putU32(static_cast<std::uint32_t>(s.size()));
  out_.append(s);
}

// With both attributes set, the flags are 0x0C and 12 bytes follow. With none, a zero flags word
// is still written, because the packet format has the field either way.
void SftpPipe::putAttrs(const Attrs& attrs) {
  std::uint32_t flags = 0;
  if (attrs.permissions) flags |= kAttrPermissions;
  if (attrs.time) flags |= kAttrTimes;
  putU32(flags);
  if (attrs.permissions) putU32(*attrs.permissions);
  if (attrs.time) {
    // One flag covers both times, so access and modification time are sent together, here with the
    // same value.
    putU32(*attrs.time);
    putU32(*attrs.time);
  }
}

std::uint32_t SftpPipe::Open(const std::string& path, std::uint32_t flags, const Attrs& attrs) {
  const std::uint32_t id = begin(kOpen);
  putString(path);
  putU32(flags);
  putAttrs(attrs);
  finish();
  return id;
}

// The data is copied into the queue, so the caller may reuse its buffer at once. The queue holds
// all of it until the next Flush(), so large files need regular flushing to bound memory.
std::uint32_t SftpPipe::Write(const std::string& handle, std::uint64_t offset, const char* data,
                              std::size_t size) {
  const std::uint32_t id = begin(kWriteRequest);
  putString(handle);
  putU64(offset);
  putString(std::string_view(data, size));
  finish();
  return id;
}

std::uint32_t SftpPipe::Fsetstat(const std::string& handle, const Attrs& attrs) {
  const std::uint32_t id = begin(kFsetstat);
  putString(handle);
  putAttrs(attrs);
  finish();
  return id;
}

std::uint32_t SftpPipe::Setstat(const std::string& path, const Attrs& attrs) {
  const std::uint32_t id = begin(kSetstat);
  putString(path);
  putAttrs(attrs);
  finish();
  return id;
}

std::uint32_t SftpPipe::Close(const std::string& handle) {
  const std::uint32_t id = begin(kClose);
  putString(handle);
  finish();
  return id;
}

std::uint32_t SftpPipe::Rename(const std::string& from, const std::string& to) {
  const std::uint32_t id = begin(kRename);
  putString(from);
  putString(to);
  finish();
  return id;
}

std::uint32_t SftpPipe::PosixRename(const std::string& from, const std::string& to) {
  const std::uint32_t id = begin(kExtended);
  // An extended request names its operation first, and the fields of that operation follow.
  putString("posix-rename@openssh.com");
  putString(from);
  putString(to);
  finish();
  return id;
}

std::uint32_t SftpPipe::Remove(const std::string& path) {
  const std::uint32_t id = begin(kRemove);
  putString(path);
  finish();
  return id;
}

std::uint32_t SftpPipe::Opendir(const std::string& path) {
  const std::uint32_t id = begin(kOpendir);
  putString(path);
  finish();
  return id;
}

std::uint32_t SftpPipe::Mkdir(const std::string& path, const Attrs& attrs) {
  const std::uint32_t id = begin(kMkdir);
  putString(path);
  putAttrs(attrs);
  finish();
  return id;
}

std::uint32_t SftpPipe::Stat(const std::string& path) {
  const std::uint32_t id = begin(kStatRequest);
  putString(path);
  finish();
  return id;
}

std::uint32_t SftpPipe::Readdir(const std::string& handle) {
  const std::uint32_t id = begin(kReaddir);
  putString(handle);
  finish();
  return id;
}

util::Error SftpPipe::Flush() {
  if (broken_) {
    // Requests queued after the break are dropped, or they would pile up unsent.
    out_.clear();
    return broken_;
  }
  std::size_t sent = 0;
  while (sent < out_.size()) {
    // A write may take only part of what it is given, so the loop goes on from there: if 30000 of
    // 70000 bytes went out, the next call offers the other 40000.
    const ssize_t n = libssh2_channel_write(channel_, out_.data() + sent, out_.size() - sent);
    if (n < 0) {
      out_.clear();
      return fail(static_cast<int>(n), "sftp: send");
    }
    sent += static_cast<std::size_t>(n);
  }
  // An empty queue leaves the flag alone, so awaiting a second answer to the same batch does not
  // count as another round trip.
  if (sent > 0) sentSinceWait_ = true;
  out_.clear();
  return {};
}

util::Error SftpPipe::readPacket(std::string& packet) {
  char buf[64 * 1024];
  for (;;) {
    // What is already buffered is tried before the channel is read: one read can bring several
    // packets, and reading first could wait for data that has already arrived.
    if (in_.size() >= 4) {
      std::uint32_t len = 0;
      for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<std::uint8_t>(in_[i]);
      // Checked as soon as the length is in, so in_ never grows towards an absurd size. A length
      // of 0 would leave no room even for the type.
      if (len == 0 || len > kMaxPacket) {
        return fail(LIBSSH2_ERROR_PROTO, "sftp: bad packet from the server");
      }
      if (in_.size() >= 4 + static_cast<std::size_t>(len)) {
        packet.assign(in_, 4, len);
        // Bytes beyond this packet stay in in_ and begin the next one.
        in_.erase(0, 4 + static_cast<std::size_t>(len));
        return {};
      }
    }
    const ssize_t n = libssh2_channel_read(channel_, buf, sizeof buf);
    if (n < 0) return fail(static_cast<int>(n), "sftp: receive");
    if (n == 0) {
      if (!broken_) {
        broken_ = NewNetOpError(LIBSSH2_ERROR_CHANNEL_CLOSED, "sftp: the server closed the session");
      }
      return broken_;
    }
    in_.append(buf, static_cast<std::size_t>(n));
  }
}

// Answers may come in any order: if 7 is awaited and 5 and 6 come first, those two are parked and
// later found without reading. An answer is handed out once, so a second Await() for its id would
// read on for one that has already been taken.
util::Result<SftpPipe::Reply> SftpPipe::Await(std::uint32_t id) {
  if (util::Error err = Flush()) return err;
  for (;;) {
    if (auto it = replies_.find(id); it != replies_.end()) {
      Reply reply = std::move(it->second);
      replies_.erase(it);
      return reply;
    }
    if (broken_) return broken_;
    // Reached only when the answer is not in yet, and counted once per sending: three requests
    // queued together and then awaited in turn add 1.
    if (sentSinceWait_) {
      ++turns_;
      sentSinceWait_ = false;
    }
    std::string packet;
    if (util::Error err = readPacket(packet)) return err;
    Reader r(packet);
    Reply reply;
    std::uint32_t replyId = 0;
    if (!r.U8(reply.type) || !r.U32(replyId)) {
      return fail(LIBSSH2_ERROR_PROTO, "sftp: bad packet from the server");
    }
    if (reply.type == kStatus) {
      if (!r.U32(reply.status)) return fail(LIBSSH2_ERROR_PROTO, "sftp: bad status answer");
      (void)r.String(reply.message);  // version 3 servers may leave the text out
    } else if (reply.type == kHandle) {
      if (!r.String(reply.handle)) return fail(LIBSSH2_ERROR_PROTO, "sftp: bad handle answer");
    } else if (reply.type == kName) {
      std::uint32_t count = 0;
      if (!r.U32(count)) return fail(LIBSSH2_ERROR_PROTO, "sftp: bad name answer");
      std::string longName;
      // The count comes from the server and reserves nothing; one that is too high fails when the
      // packet runs out. The long name is read only to reach the attributes.
      for (std::uint32_t i = 0; i < count; ++i) {
        NameEntry e;
        if (!r.String(e.name) || !r.String(longName) || !readAttrs(r, e)) {
          return fail(LIBSSH2_ERROR_PROTO, "sftp: bad name answer");
        }
        reply.names.push_back(std::move(e));
      }
    } else if (reply.type == kAttrs) {
      NameEntry e;
      if (!readAttrs(r, e)) return fail(LIBSSH2_ERROR_PROTO, "sftp: bad attributes answer");
      reply.names.push_back(std::move(e));
    }
    // A forgotten answer is dropped only after parsing, so a malformed one still breaks the pipe.
    if (forgotten_.erase(replyId) != 0) continue;
    // The wanted answer is parked like any other, and the next turn of the loop finds it.
    replies_[replyId] = std::move(reply);
  }
}

}  // namespace quorvane::connections
