#include "connections/sftp/known_hosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/strings.h"

namespace quorvane::connections {
namespace {

std::string b64encode(std::string_view data) {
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
  if (n > blob.size() - 4) return {};
  return std::string(blob.substr(4, n));
}

bool hashedMatch(std::string_view entry, const std::string& host) {
  // |1|base64(salt)|base64(HMAC-SHA1(salt, host))
  const std::string_view rest = entry.substr(3);
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string salt = b64decode(rest.substr(0, bar));
  const std::string want = b64decode(rest.substr(bar + 1));
  if (salt.empty() || want.size() != 20) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
       reinterpret_cast<const unsigned char*>(host.data()), host.size(), mac, &len);
  return len == 20 && std::memcmp(mac, want.data(), 20) == 0;
}

// OpenSSH's host patterns: "*" any run of characters, "?" any one; nothing else is special.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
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
  if (hosts.starts_with("|1|")) return hashedMatch(hosts, host);
  bool matched = false;
  for (const std::string& pattern : util::Split(hosts, ",")) {
    if (pattern.empty()) continue;
    const bool negated = pattern[0] == '!';
    const std::string p = util::ToLower(negated ? pattern.substr(1) : pattern);
    if (wildcardMatch(p, host)) {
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

std::string KnownHostName(std::string_view host, int port) {
  const std::string h = util::ToLower(host);
  if (port == 22) return h;
  return "[" + h + "]:" + std::to_string(port);
}

std::string KnownHostsLine(const std::string& hostName, std::string_view keyBlob) {
  return hostName + " " + keyType(keyBlob) + " " + b64encode(keyBlob);
}

util::Result<KnownHostStatus> CheckKnownHost(const std::string& file, const std::string& hostName,
                                             std::string_view keyBlob) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return KnownHostStatus::kNotListed;
    return util::Error::Format("known hosts file %s: %s", file, std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return util::Error::Format("known hosts file %s: %s", file, std::strerror(EISDIR));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::Error::Format("known hosts file %s: %s", file, std::strerror(errno));
  const std::string host = util::ToLower(hostName);
  const std::string key(keyBlob);
  std::string line;
  int readable = 0, unreadable = 0;
  bool listed = false, match = false, revoked = false;
  while (std::getline(in, line)) {
    const std::string trimmed = util::Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    std::vector<std::string> f = fields(trimmed);
    std::string marker;
    if (!f.empty() && f[0].starts_with("@")) {
      marker = f[0];
      f.erase(f.begin());
    }
    const std::string blob = f.size() >= 3 ? b64decode(f[2]) : std::string();
    if (blob.empty() || keyType(blob) != f[1]) {
      ++unreadable;
      continue;
    }
    ++readable;
    if (marker == "@cert-authority" || !hostsMatch(f[0], host)) continue;
    if (marker == "@revoked") {
      revoked = revoked || blob == key;
      continue;
    }
    if (!marker.empty()) continue;
    listed = true;
    match = match || blob == key;
  }
  if (in.bad()) return util::Error::Format("known hosts file %s: %s", file, std::strerror(errno));
  if (readable == 0 && unreadable > 0) {
    return util::Error::Format("known hosts file %s holds no readable entry", file);
  }
  if (revoked) return KnownHostStatus::kMismatch;
  if (!listed) return KnownHostStatus::kNotListed;
  return match ? KnownHostStatus::kMatch : KnownHostStatus::kMismatch;
}

util::Error AppendKnownHost(const std::string& file, const std::string& line) {
  const std::size_t slash = file.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = file.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return util::Error::Format("mkdir %s: %s", dir, std::strerror(errno));
    }
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return util::Error::Format("open %s: %s", file, std::strerror(errno));
  // A file whose last line lacks its newline must not swallow ours.
  std::string text = line + "\n";
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text = "\n" + text;
  }
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int werr = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    return util::Error::Format("write %s: %s", file, std::strerror(n < 0 ? werr : EIO));
  }
  return {};
}

}  // namespace quorvane::connections
