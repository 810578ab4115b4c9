/*
 * Turns lines of a settings file into checked access values, for the server and for its client,
 * stopping at the first setting that cannot work. The lines wanted go into a map, which a Reader
 * holds with the directory for relative paths and the first refusal. The helpers take that Reader,
 * load and parse the PEM files with OpenSSL, and fill the result in a fixed order: certificate and
 * key first, then the client CA, then the socket. A failing helper has already worded its reason
 * through the Reader, so the public functions just copy it to *error and return nothing.
 */
#include "service/AccessSettings.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>

namespace {

// The same two key names serve both files: the server's own pair in one, the client's in the
// other.
constexpr const char* kCertKey = "TLS_CERT_FILE";
constexpr const char* kKeyKey = "TLS_KEY_FILE";
constexpr const char* kClientCaKey = "TLS_CLIENT_CA_FILE";
constexpr const char* kSocketKey = "LISTENING_SOCKET";
constexpr const char* kModeKey = "SOCKET_MODE";
constexpr const char* kClientCaKeyOfClient = "TLS_CA_FILE";
constexpr const char* kClientSocketKey = "SOCKET";

// The values of the access keys as the file gives them: a line is a key,
// one blank and a value; the last line of a key wins. Trailing blanks (and
// a carriage return) are no part of a path.
std::map<std::string, std::string> accessLines(std::istream& in, std::initializer_list<const char*> keys) {
  std::map<std::string, std::string> found;
  std::string line;
  // A file that did not open fails the first getline, so the map comes back empty, just as for a
  // file with none of the keys.
  while (std::getline(in, line)) {
    const size_t blank = line.find(' ');
    // With no blank, the whole line is the key and its value is empty, so the key counts as given
    // and path() refuses it later. An indented line has an empty key and matches nothing.
    const std::string key = line.substr(0, blank);
    for (const char* wanted : keys) {
      if (key != wanted) continue;
      std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
      // For a value of blanks alone, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
      // whole value is erased. "0660 \r" becomes "0660".
      value.erase(value.find_last_not_of(" \t\r") + 1);
      found[key] = value;
    }
  }
  return found;
}

// Textual only, the disk is not asked: "/a/b.conf" gives "/a", "/b.conf" gives "/", and "b.conf"
// gives ".". The result is never empty.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The directory of the configuration at `path`, named from the root: the
// paths it gives are shown and used whole. A relative name is resolved as
// the system resolves it (physically).
std::string absoluteDirectoryOf(const std::string& path) {
  const std::string directory = directoryOf(path);
  if (!directory.empty() && directory[0] == '/') return directory;
  // Given a null buffer, realpath allocates the result with malloc, hence the free below once it
  // is copied. If it fails, the relative directory is used as it stands.
  char* resolved = ::realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) return directory;
  std::string whole(resolved);
  std::free(resolved);
  return whole;
}

// Reading the settings of one file: each failure is worded once, here.
class Reader {
 public:
  Reader(std::map<std::string, std::string> lines, std::string configDir, std::string shownPath)
      : lines_(std::move(lines)), configDir_(std::move(configDir)), shownPath_(std::move(shownPath)) {}

  bool has(const char* key) const { return lines_.count(key) != 0; }
  // at() throws for a key that was not given, so callers of value() and path() ask has() first.
  const std::string& value(const char* key) const { return lines_.at(key); }

  // The key's path, resolved from the configuration's directory.
  std::optional<std::string> path(const char* key) {
    const std::string& value = this->value(key);
    if (value.empty()) return refuse(key, "no path given");
    // With the configuration in /etc/app, "tls/a.pem" becomes "/etc/app/tls/a.pem".
    return value[0] == '/' ? value : configDir_ + "/" + value;
  }

  // The whole file at the key's path.
  std::optional<std::string> contents(const char* key, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    struct stat st {};
    if (!in || ::stat(path.c_str(), &st) != 0) return refuse(key, "cannot read " + path + ": " + std::strerror(errno));
    // On Linux a directory can be opened for reading, so a successful open does not rule one out;
    // this check does, with its own wording.
    if (S_ISDIR(st.st_mode)) return refuse(key, "cannot read " + path + ": it is a directory");
    std::ostringstream text;
    // An empty file yields an empty string, not a refusal; the PEM parse in the callers then turns
    // it down.
    text << in.rdbuf();
    if (in.bad()) return refuse(key, "cannot read " + path);
    return text.str();
  }

  // Keeps the first reason and ignores later ones, so the message names the root cause. The
  // nullopt it returns converts to whatever optional the caller returns; bool callers discard it
  // and return false.
  std::nullopt_t refuse(const char* key, const std::string& why) {
    if (error_.empty()) error_ = std::string(key) + " in " + shownPath_ + ": " + why;
    return std::nullopt;
  }

  const std::string& error() const { return error_; }

 private:
  std::map<std::string, std::string> lines_;
  std::string configDir_;
  std::string shownPath_;
  std::string error_;
};

// These deleters let unique_ptr release OpenSSL's objects on every early return of the checks
// below.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads the string's bytes in place without copying them, so `pem` must outlive it.
Bio memoryBio(const std::string& pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// The first certificate of `pem`; null when there is none or one does not parse.
Certificate firstCertificate(const std::string& pem) {
  Bio bio = memoryBio(pem);
  Certificate first(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!first) return first;
  // Every one after it must parse as well: gRPC would refuse the chain later.
  while (Certificate next{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
  }
  return first;
}

PrivateKey privateKey(const std::string& pem) {
  Bio bio = memoryBio(pem);
  return PrivateKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string octal(mode_t mode) {
  char text[8];
  // Masking off the file type leaves at most four octal digits, which fit the buffer with their
  // end: 0100640 prints as "0640".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

struct KeyPair {
  std::string certFile, keyFile, certPem, keyPem;
};

// A certificate and its key: both there, both parse, they match, and the
// key is its owner's alone (as ssh asks of a private key).
std::optional<KeyPair> readKeyPair(Reader& r) {
  // Callers come here when at least one of the two keys is given, so the one named as given is
  // really in the file.
  if (!r.has(kCertKey) || !r.has(kKeyKey)) {
    const char* given = r.has(kCertKey) ? kCertKey : kKeyKey;
    const char* missing = r.has(kCertKey) ? kKeyKey : kCertKey;
    return r.refuse(given, std::string("needs ") + missing + " beside it");
  }
  auto certFile = r.path(kCertKey);
  // The key's path is looked at only once the certificate's resolved, so one test of keyFile
  // covers both.
  auto keyFile = certFile ? r.path(kKeyKey) : std::nullopt;
  if (!keyFile) return std::nullopt;
  auto certPem = r.contents(kCertKey, *certFile);
  if (!certPem) return std::nullopt;
  Certificate certificate = firstCertificate(*certPem);
  if (!certificate) return r.refuse(kCertKey, "no PEM certificate in " + *certFile + " parses");
  auto keyPem = r.contents(kKeyKey, *keyFile);
  if (!keyPem) return std::nullopt;
  struct stat st {};
  // 077 covers every permission bit of group and others: 0640 & 077 is 040 and is refused, 0600
  // gives 0 and passes.
  if (::stat(keyFile->c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    return r.refuse(kKeyKey, "group or others may read " + *keyFile + " (mode " + octal(st.st_mode) +
                                 "): make it 0600 or 0400");
  }
  PrivateKey key = privateKey(*keyPem);
  if (!key) return r.refuse(kKeyKey, "no PEM private key in " + *keyFile + " parses");
  // Compares the key with the public key in the first certificate, so the server's or client's own
  // certificate must come before its chain.
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    return r.refuse(kKeyKey, "the key in " + *keyFile + " does not match the certificate in " + *certFile);
  }
  return KeyPair{*certFile, *keyFile, std::move(*certPem), std::move(*keyPem)};
}

// The file of CAs at the key's path: there, and at least one certificate parses.
std::optional<std::string> readCaFile(Reader& r, const char* key, std::string* file) {
  auto path = r.path(key);
  auto pem = path ? r.contents(key, *path) : std::nullopt;
  if (!pem) return std::nullopt;
  if (!firstCertificate(*pem)) return r.refuse(key, "no PEM certificate in " + *path + " parses");
  // Written only after the checks pass. The client passes null because it keeps the PEM text but
  // not the path.
  if (file != nullptr) *file = *path;
  return pem;
}

bool readTls(Reader& r, AccessSettings& s) {
  auto pair = readKeyPair(r);
  if (!pair) return false;
  // All four fields are set together or not at all, so tls(), which looks at certFile alone, also
  // vouches for the PEM texts.
  s.certFile = std::move(pair->certFile);
  s.keyFile = std::move(pair->keyFile);
  s.certPem = std::move(pair->certPem);
  s.keyPem = std::move(pair->keyPem);
  return true;
}

bool readClientCa(Reader& r, AccessSettings& s) {
  // Relies on readTls having run before; the comma drops the nullopt from refuse() and returns
  // false.
  if (!s.tls()) return r.refuse(kClientCaKey, "needs TLS: set TLS_CERT_FILE and TLS_KEY_FILE"), false;
  auto pem = readCaFile(r, kClientCaKey, &s.clientCaFile);
  if (!pem) return false;
  s.clientCaPem = std::move(*pem);
  return true;
}

bool readSocket(Reader& r, AccessSettings& s) {
  auto path = r.path(kSocketKey);
  if (!path) return false;
  // One byte stays free for the terminating null: with a 108-byte sun_path, 107 bytes pass.
  // ConnectionListener copies the path into buffers of that size and counts on this limit.
  if (path->size() >= sizeof(sockaddr_un::sun_path)) {
    r.refuse(kSocketKey, *path + " is longer than " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                             " bytes, the most a socket's name may have");
    return false;
  }
  const std::string directory = directoryOf(*path);
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    r.refuse(kSocketKey, "the directory " + directory + " does not exist");
    return false;
  }
  if (r.has(kModeKey)) {
    const std::string& modeText = r.value(kModeKey);
    const bool octalDigits = !modeText.empty() && modeText.find_first_not_of("01234567") == std::string::npos;
    // 01000 is one above the highest mode accepted, so text that is not octal meets the same
    // refusal as a number too large: "0888" is refused, "660" gives 0660.
    const unsigned long mode = octalDigits ? std::stoul(modeText.substr(0, 12), nullptr, 8) : 01000;
    if (mode > 0777) return r.refuse(kModeKey, "must be an octal mode from 0 to 0777, read " + modeText), false;
    s.socketMode = static_cast<mode_t>(mode);
  }
  s.socketPath = *path;
  return true;
}

}  // namespace

std::optional<AccessSettings> readAccessSettings(const std::string& configPath, const std::string& shownPath,
                                                 std::string* error) {
  std::ifstream in(configPath);
  Reader r(accessLines(in, {kCertKey, kKeyKey, kClientCaKey, kSocketKey, kModeKey}), absoluteDirectoryOf(configPath),
           shownPath);
  AccessSettings s;
  bool usable = true;
  // Either key alone is enough to enter, so half a pair is refused instead of being ignored and
  // leaving the port plaintext.
  if (r.has(kCertKey) || r.has(kKeyKey)) usable = readTls(r, s);
  if (usable && r.has(kClientCaKey)) usable = readClientCa(r, s);
  // A mode without a socket would have no effect, so it is refused; readSocket reads the mode only
  // beside a path.
  if (usable && r.has(kModeKey) && !r.has(kSocketKey)) {
    r.refuse(kModeKey, "needs LISTENING_SOCKET");
    usable = false;
  }
  if (usable && r.has(kSocketKey)) {
    usable = readSocket(r, s);
  }
  if (!usable) {
    *error = r.error();
    return std::nullopt;
  }
  return s;
}

std::map<std::string, std::string> accessSettingTexts(const std::string& configPath) {
  std::ifstream in(configPath);
  // Raw texts: no path is resolved and no mode parsed, and keys that were not given are absent
  // from the map.
  return accessLines(in, {kCertKey, kKeyKey, kClientCaKey, kSocketKey, kModeKey});
}

std::optional<ClientAccess> readClientAccess(const std::string& path, const std::string& shownPath,
                                             std::string* error) {
  std::ifstream in(path);
  struct stat st {};
  // Only a path that exists but cannot be read as a file is an error. When stat finds nothing, the
  // empty stream leads to the defaults.
  if (::stat(path.c_str(), &st) == 0 && (!in || S_ISDIR(st.st_mode))) {
    *error = "cannot read " + shownPath + (S_ISDIR(st.st_mode) ? ": it is a directory" : "");
    return std::nullopt;
  }
  Reader r(accessLines(in, {kClientCaKeyOfClient, kCertKey, kKeyKey, kClientSocketKey}), absoluteDirectoryOf(path),
           shownPath);
  ClientAccess access;
  bool usable = true;
  const bool tlsKeys = r.has(kClientCaKeyOfClient) || r.has(kCertKey) || r.has(kKeyKey);
  if (tlsKeys && r.has(kClientSocketKey)) {
    r.refuse(kClientSocketKey, "the socket is plaintext: give either SOCKET or the TLS_ keys");
    usable = false;
  } else if (r.has(kClientSocketKey)) {
    auto socket = r.path(kClientSocketKey);
    usable = socket.has_value();
    if (socket) access.socketPath = *socket;
  } else if (tlsKeys) {
    // A certificate or key without the CA also lands here and is refused, since the client would
    // have nothing to verify the server against.
    auto ca = r.has(kClientCaKeyOfClient) ? readCaFile(r, kClientCaKeyOfClient, nullptr)
                                          : r.refuse(kClientCaKeyOfClient, "missing: TLS needs the server's CA");
    usable = ca.has_value();
    if (usable) access.caPem = std::move(*ca);
    // The client's own pair is optional, but one half of it still goes to readKeyPair to be
    // refused.
    if (usable && (r.has(kCertKey) || r.has(kKeyKey))) {
      auto pair = readKeyPair(r);
      usable = pair.has_value();
      if (usable) {
        access.certPem = std::move(pair->certPem);
        access.keyPem = std::move(pair->keyPem);
      }
    }
  }
  if (!usable) {
    *error = r.error();
    return std::nullopt;
  }
  return access;
}

std::string tcpSecurity(const AccessSettings& settings) {
  // readAccessSettings refuses a client CA without TLS, so "plaintext" hides no certificate demand
  // in settings it returned.
  if (!settings.tls()) return "plaintext";
  return settings.clientCertificates() ? "TLS, client certificates required" : "TLS";
}

std::string socketModeText(mode_t mode) { return "mode " + octal(mode); }
