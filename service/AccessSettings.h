// Who may call the server: the keys of the server's configuration that put
// TLS on its TCP port, ask its callers for certificates, and add a
// Unix-domain socket beside the port. All of them are read here, and
// nowhere else; without any of them the server serves plaintext on
// localhost:LISTENING_PORT alone.
//
//   TLS_CERT_FILE <path>       the server's certificate (PEM, its chain after it)
//   TLS_KEY_FILE <path>        its private key (PEM), readable by its owner alone
//   TLS_CLIENT_CA_FILE <path>  the CAs a caller's certificate must chain to
//   LISTENING_SOCKET <path>    a Unix-domain socket served beside the port
//   SOCKET_MODE <octal>        the socket's permissions (0660)
//
// A relative path is taken from the directory of the configuration file.
// Every file is read and checked here, before anything listens, so that a
// setting that cannot work stops the start with one line naming its key.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

// The access settings as read and checked. Plain values, owned; the PEM
// texts are what the credentials are built from (no file is read again).
struct AccessSettings {
  // Empty when the port is plaintext; both set otherwise.
  std::string certFile;
  std::string keyFile;
  // Empty when callers need no certificate.
  std::string clientCaFile;
  std::string certPem;
  std::string keyPem;
  std::string clientCaPem;
  // Empty when there is no socket.
  std::string socketPath;
  mode_t socketMode = 0660;

  bool tls() const { return !certFile.empty(); }
  bool clientCertificates() const { return !clientCaFile.empty(); }
  bool socket() const { return !socketPath.empty(); }
};

// The access keys of the configuration at `configPath`, shown in messages as
// `shownPath`. Nothing when one cannot work: *error then says, in one line,
// the key, the file and why.
std::optional<AccessSettings> readAccessSettings(const std::string& configPath, const std::string& shownPath,
                                                 std::string* error);

// What the client reads from its settings file, beside its command file,
// to reach a server that asks for it:
//
//   TLS_CA_FILE <path>    the CAs the server's certificate must chain to: TLS
//   TLS_CERT_FILE <path>  the client's own certificate, for a server that
//   TLS_KEY_FILE <path>   asks for one, and its key (its owner's alone)
//   SOCKET <path>         the server's Unix-domain socket, in place of TCP
//
// Relative paths are taken from the settings file's directory. Checked as
// the server's own files are.
struct ClientAccess {
  std::string caPem;  // empty: plaintext
  std::string certPem;
  std::string keyPem;
  std::string socketPath;  // empty: TCP

  bool tls() const { return !caPem.empty(); }
};

// The settings file at `path`, shown as `shownPath`; a file that is not
// there gives the default ClientAccess (plaintext on TCP). Nothing when a
// setting cannot work, with *error naming the key, the file and why.
std::optional<ClientAccess> readClientAccess(const std::string& path, const std::string& shownPath,
                                             std::string* error);

// The access keys' values as the configuration at `configPath` gives them
// (the last line of each, without trailing blanks), for the settings'
// listing; none when the file cannot be read.
std::map<std::string, std::string> accessSettingTexts(const std::string& configPath);

// How a listener describes its security in the start-up log: "TLS, client
// certificates required", "TLS", "plaintext"; and the socket's "mode 0660".
std::string tcpSecurity(const AccessSettings& settings);
std::string socketModeText(mode_t mode);
