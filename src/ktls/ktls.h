// ktls: the files of the service's TLS clients (ZooKeeper, Kafka, MySQL) and of its private key,
// and the OpenSSL pieces the modules that read them share: which copy of a file is used (the
// working directory's or the one under the product's configuration directory), whole-file reads
// with a size bound into wiped buffers, the check that a certificate and a key match, and the
// text of OpenSSL's error queue.
//
// It sits below the configuration store, which dials ZooKeeper with these files, so like the
// store it never logs: every failure comes back as an error value and the caller logs it. Every
// call may run on any thread; calls block only on small file reads and status queries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ktls/secret.h"
#include "ktserr/ktserr.h"

namespace ktls {

// The product's configuration directory, the absolute home of the client TLS files.
inline constexpr char kInstallRoot[] = "/etc/opt/dravel/kyr";
// The product's certificate directory.
inline constexpr char kCertDir[] = "/etc/opt/dravel/kyr/certs";

// The client TLS files, relative to the working directory or to kInstallRoot.
inline constexpr char kCAFile[] = "certs/rootCAs/SSCert.pem";
inline constexpr char kCertFile[] = "certs/servercert.pem";
inline constexpr char kKeyFile[] = "certs/serverkey.pem";

// False only when the file system says the path does not exist (ENOENT); true when it exists and
// also when its status cannot be read for another reason (a denied directory, ENOTDIR).
bool FileExists(const std::string& path);

// relative when FileExists says it exists; else root + "/" + relative when that exists; else
// relative (whose read then names the relative path).
std::string ChooseFile(const std::string& relative, const std::string& root = kInstallRoot);

// The CA bundle, client certificate and client key, each chosen on its own by ChooseFile.
struct ClientFiles {
  std::string ca;
  std::string cert;
  std::string key;
};
ClientFiles ChooseClientFiles(const std::string& root = kInstallRoot);

// The largest file ReadFile accepts: key and certificate files are a few kilobytes.
inline constexpr size_t kMaxFileSize = 1 << 20;

// Reads the whole file into a wiped buffer. Fails with a plain "open <path>: <reason>" or
// "read <path>: <reason>"; a directory reads as EISDIR, a file over kMaxFileSize (or one that
// grows past it while read) as EFBIG.
ktserr::Err ReadFile(const std::string& path, Secret* out);

// The number of PEM certificates in pem, read as OpenSSL reads a bundle (text and blocks of other
// kinds between them are passed over). Leaves OpenSSL's error queue empty.
int CountCertificates(std::string_view pem);

// Checks that certFile holds a PEM certificate and keyFile an unencrypted PEM private key that
// matches it; an encrypted key fails without prompting. Errors: those of ReadFile, then plain
// "tls: failed to find any PEM data in certificate input", "tls: failed to find any PEM data in
// key input" or "tls: private key does not match public key". Leaves OpenSSL's error queue empty.
ktserr::Err CheckKeyPair(const std::string& certFile, const std::string& keyFile);

// This thread's OpenSSL error queue as "<reason>; <reason>..." ("" when it is empty). Empties it,
// so a later call does not see stale entries.
std::string QueueText();

// "<what>: <QueueText()>", or what alone when the queue is empty. Empties the queue.
std::string ErrorText(std::string_view what);

}  // namespace ktls
