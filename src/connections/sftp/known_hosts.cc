/*
 * Looks up, appends and replaces server host keys in a known_hosts text file in OpenSSH's format,
 * and builds the names, lines and fingerprints that go with it. A check reads the whole file,
 * sorts its lines by how they relate to one host and key, and reports a status with a line number.
 * A replacement runs the same scan and uses its result to leave the file alone, append a line,
 * rewrite one line or refuse. Writers in this process share one mutex, held from scan to write so
 * that the scanned offsets stay true; plain checks do not take it.
 */
#include "connections/sftp/known_hosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "util/strings.h"

namespace quorvane::connections {
namespace {

std::string b64encode(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 20 bytes need 4 * 7 + 1 = 29, and the resize cuts that to 28.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Empty on malformed input.
std::string b64decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return {};
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes, so they are taken off here: 28 characters ending
  // in one "=" decode to 21 bytes, of which 20 are data.
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The key type, the first SSH string of a key blob.
std::string keyType(std::string_view blob) {
  if (blob.size() < 4) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t n = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) |
                        (std::size_t(p[2]) << 8) | std::size_t(p[3]);
  // Comparing with size - 4 cannot wrap, since shorter blobs have already returned; a length
  // running past the blob gives an empty type.
  if (n > blob.size() - 4) return {};
  return std::string(blob.substr(4, n));
}

// The caller has checked the "|1|" prefix. The host must already be in lower case, because the
// hash depends on its exact bytes.
bool hashedMatch(std::string_view entry, const std::string& host) {
  // |1|base64(salt)|base64(HMAC-SHA1(salt, host))
  const std::string_view rest = entry.substr(3);
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string salt = b64decode(rest.substr(0, bar));
  const std::string want = b64decode(rest.substr(bar + 1));
  // 20 is the length of a SHA-1 digest, and the memcmp below reads that many bytes of `want`.
  if (salt.empty() || want.size() != 20) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
       reinterpret_cast<const unsigned char*>(host.data()), host.size(), mac, &len);
  return len == 20 && std::memcmp(mac, want.data(), 20) == 0;
}

// OpenSSH's host patterns: "*" any run of characters, "?" any one; nothing else is special.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  // `star` is the last "*" seen and `mark` the text position where its run ends. On a mismatch the
  // run grows by one character and matching resumes after the star. With "*.ab" and "x.a.ab" the
  // first try at ".a" fails on "b", the run grows to "x.a", and the rest matches.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Whether the hosts field names `host`: some pattern matches and no negated one does.
bool hostsMatch(std::string_view hosts, const std::string& host) {
  // A hashed field holds a single name, so it is not split at commas.
  if (hosts.starts_with("|1|")) return hashedMatch(hosts, host);
  bool matched = false;
  for (const std::string& pattern : util::Split(hosts, ",")) {
    if (pattern.empty()) continue;
    const bool negated = pattern[0] == '!';
    const std::string p = util::ToLower(negated ? pattern.substr(1) : pattern);
    if (wildcardMatch(p, host)) {
      // A negated match decides at once, wherever it stands: "*.lan,!db.lan" refuses db.lan
      // although the first pattern matched.
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream ss(line);
  std::string f;
  while (ss >> f) out.push_back(f);
  return out;
}

}  // namespace

// The name under which a host is looked up and stored: "NAS" gives "nas" on port 22 and
// "[nas]:2222" on port 2222.
std::string KnownHostName(std::string_view host, int port) {
  const std::string h = util::ToLower(host);
  if (port == 22) return h;
  return "[" + h + "]:" + std::to_string(port);
}

// No newline is added, and the host field is taken unchanged: lowering its case would corrupt the
// base64 of a hashed name.
std::string KnownHostsLine(const std::string& hostName, std::string_view keyBlob) {
  return hostName + " " + keyType(keyBlob) + " " + b64encode(keyBlob);
}

namespace {

// Appends and replacements of this process do not interleave.
std::mutex& fileMutex() {
  // Not recursive: code already holding it must call appendLocked, not AppendKnownHost.
  static std::mutex mu;
  return mu;
}

// What a known-hosts file says about one host and key.
struct Scan {
  KnownHostStatus status = KnownHostStatus::kNotListed;
  // Index (from 0) of the line holding the recorded key; -1 when none.
  int line = -1;
  // The presented key is revoked (by the line `line`).
  bool revoked = false;
  // The hosts field of that line.
  std::string hosts;
  // The file's bytes, and where each line begins.
  std::string text;
  // Blank and comment lines are counted too, so index + 1 is the line number an editor shows.
  std::vector<std::size_t> starts;
};

util::Result<Scan> scanFile(const std::string& file, const std::string& hostName,
                            std::string_view keyBlob) {
  Scan scan;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // A file that does not exist yet lists no hosts; that is not an error.
    if (errno == ENOENT) return scan;
    return util::Error::Format("known hosts file %s: %s", file, std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return util::Error::Format("known hosts file %s: %s", file, std::strerror(EISDIR));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::Error::Format("known hosts file %s: %s", file, std::strerror(errno));
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) return util::Error::Format("known hosts file %s: %s", file, std::strerror(errno));
  scan.text = std::move(all).str();
  const std::string host = util::ToLower(hostName);
  const std::string key(keyBlob);
  const std::string type = keyType(keyBlob);
  int readable = 0, unreadable = 0;
  int match = -1, sameType = -1, anyListed = -1, revoked = -1;
  std::string matchHosts, sameTypeHosts, anyHosts;
  for (std::size_t at = 0; at < scan.text.size();) {
    std::size_t end = scan.text.find('\n', at);
    // A last line without a newline still counts, and a final newline starts no extra line: "a\nb"
    // and "a\nb\n" both give starts 0 and 2.
    if (end == std::string::npos) end = scan.text.size();
    const int index = static_cast<int>(scan.starts.size());
    scan.starts.push_back(at);
    const std::string trimmed = util::Trim(std::string_view(scan.text).substr(at, end - at));
    at = end + 1;
    if (trimmed.empty() || trimmed[0] == '#') continue;
    std::vector<std::string> f = fields(trimmed);
    std::string marker;
    if (!f.empty() && f[0].starts_with("@")) {
      marker = f[0];
      f.erase(f.begin());
    }
    const std::string blob = f.size() >= 3 ? b64decode(f[2]) : std::string();
    // With fewer than three fields the blob is empty, so f[1] is not touched. The type named in
    // the line must agree with the one inside the key.
    if (blob.empty() || keyType(blob) != f[1]) {
      ++unreadable;
      continue;
    }
    ++readable;
    if (marker == "@cert-authority" || !hostsMatch(f[0], host)) continue;
    if (marker == "@revoked") {
      // A revocation counts only for exactly this key; a revoked line with another key says
      // nothing about the presented one.
      if (blob == key && revoked < 0) revoked = index;
      continue;
    }
    if (!marker.empty()) continue;
    // The first line of each kind wins. The loop goes on after a match because a later revoked
    // line must still override it.
    if (blob == key && match < 0) {
      match = index;
      matchHosts = f[0];
    }
    if (f[1] == type && sameType < 0) {
      sameType = index;
      sameTypeHosts = f[0];
    }
    if (anyListed < 0) {
      anyListed = index;
      anyHosts = f[0];
    }
  }
  // If nothing could be parsed, the host must not pass as merely unlisted. Files that are empty or
  // hold only comments do not end here.
  if (readable == 0 && unreadable > 0) {
    return util::Error::Format("known hosts file %s holds no readable entry", file);
  }
  if (revoked >= 0) {
    scan.status = KnownHostStatus::kMismatch;
    scan.revoked = true;
    scan.line = revoked;
  } else if (match >= 0) {
    scan.status = KnownHostStatus::kMatch;
    scan.line = match;
    scan.hosts = matchHosts;
  } else if (sameType >= 0) {
    scan.status = KnownHostStatus::kMismatch;
    scan.line = sameType;
    scan.hosts = sameTypeHosts;
  } else if (anyListed >= 0) {
    scan.status = KnownHostStatus::kMismatch;
    scan.line = anyListed;
    scan.hosts = anyHosts;
  }
  return scan;
}

// Whether a hosts field names one host only: a hashed name, or one plain name without patterns.
bool singleHost(std::string_view hosts) {
  if (hosts.starts_with("|1|")) return true;
  return hosts.find_first_of(",*?!") == std::string_view::npos;
}

// The caller holds fileMutex. Only the last folder of the path is created, so its parent must
// exist.
util::Error appendLocked(const std::string& file, const std::string& line) {
  const std::size_t slash = file.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = file.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return util::Error::Format("mkdir %s: %s", dir, std::strerror(errno));
    }
  }
  // Read access too: the last byte is looked at below.
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return util::Error::Format("open %s: %s", file, std::strerror(errno));
  // A file whose last line lacks its newline must not swallow ours.
  std::string text = line + "\n";
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text = "\n" + text;
  }
  // One write in append mode puts the line at the current end of the file. A short write sets no
  // errno, so it is reported as EIO.
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int werr = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    return util::Error::Format("write %s: %s", file, std::strerror(n < 0 ? werr : EIO));
  }
  return {};
}

// Writes `text` to a new file beside `file` and renames it over `file`, keeping its mode.
util::Error rewrite(const std::string& file, const std::string& text) {
  struct stat st {};
  const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  // The temporary file must be in the same folder, because rename cannot cross file systems.
  // mkostemp fills in the X's in place, so `tmp` then holds the real name.
  std::string tmp = file + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return util::Error::Format("create a file beside %s: %s", file, std::strerror(errno));
  auto failed = [&](const char* what) {
    // Saved first, since close and unlink may change errno.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return util::Error::Format("%s %s: %s", what, tmp, std::strerror(err));
  };
  if (::fchmod(fd, mode) != 0) return failed("chmod");
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the name pointing at
  // incomplete content.
  if (::fsync(fd) != 0) return failed("fsync");
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return util::Error::Format("rename %s: %s", file, std::strerror(err));
  }
  return {};
}

}  // namespace

// The 32 digest bytes encode to 44 characters, the last of them "="; OpenSSH shows fingerprints
// without that padding, leaving 43.
std::string HostKeyFingerprint(std::string_view keyBlob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(keyBlob.data(), keyBlob.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64 = b64encode(std::string_view(reinterpret_cast<const char*>(digest), len));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

util::Result<KnownHostStatus> CheckKnownHost(const std::string& file, const std::string& hostName,
                                             std::string_view keyBlob, int* line) {
  auto scan = scanFile(file, hostName, keyBlob);
  if (!scan.ok()) return scan.error();
  // Lines are reported from 1, and 0 means that none applies. On an error `*line` is left
  // unchanged.
  if (line != nullptr) *line = scan->line + 1;
  return scan->status;
}

// Returns the number, from 1, of the line that now holds the key. If the key is already recorded,
// nothing is written.
util::Result<int> ReplaceKnownHost(const std::string& file, const std::string& hostName,
                                   std::string_view keyBlob) {
  std::lock_guard<std::mutex> lock(fileMutex());
  auto scan = scanFile(file, hostName, keyBlob);
  if (!scan.ok()) return scan.error();
  const int number = scan->line + 1;
  switch (scan->status) {
    case KnownHostStatus::kMatch:
      return number;
    case KnownHostStatus::kNotListed:
      if (util::Error err = appendLocked(file, KnownHostsLine(util::ToLower(hostName), keyBlob))) {
        return err;
      }
      // The new line follows all scanned ones: 1 for a missing file, 4 after three lines, whether
      // or not the third ended in a newline.
      return static_cast<int>(scan->starts.size()) + 1;
    case KnownHostStatus::kMismatch:
      break;
  }
  // Must come before the host check: a revoked result carries no hosts field, and an empty one
  // would pass as a single host.
  if (scan->revoked) {
    return util::Error::Format("the key is revoked on line %d of %s", number, file);
  }
  if (!singleHost(scan->hosts)) {
    return util::Error::Format("line %d of %s names other hosts too; change it by hand", number,
                               file);
  }
  // The line keeps its host field (hashed stays hashed) and takes the new key; its line end
  // and every other byte of the file stay as they were.
  const std::string& text = scan->text;
  const std::size_t begin = scan->starts[static_cast<std::size_t>(scan->line)];
  std::size_t end = text.find('\n', begin);
  if (end == std::string::npos) end = text.size();
  // A carriage return belongs to the line end, so it stays outside the replaced range.
  if (end > begin && text[end - 1] == '\r') --end;
  std::string updated = text.substr(0, begin);
  updated += KnownHostsLine(scan->hosts, keyBlob);
  updated += text.substr(end);
  if (util::Error err = rewrite(file, updated)) return err;
  return number;
}

// `line` comes without its newline. It is added as given, with no check whether the host is
// already listed.
util::Error AppendKnownHost(const std::string& file, const std::string& line) {
  std::lock_guard<std::mutex> lock(fileMutex());
  return appendLocked(file, line);
}

}  // namespace quorvane::connections
