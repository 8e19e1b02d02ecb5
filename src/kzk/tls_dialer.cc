#include "kzk/tls_dialer.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ksys/fd.h"
#include "ksys/tcp.h"
#include "ktls/handles.h"
#include "ktls/ktls.h"

namespace kzk::internal {
namespace {

using Clock = std::chrono::steady_clock;
using ktls::SslCtxPtr;
using ktls::SslPtr;

// The OpenSSL error queue as one text (and empties it).
std::string SslErrors() {
  std::string out = ktls::QueueText();
  return out.empty() ? "unknown TLS failure" : out;
}

ktserr::Err TlsError(const std::string& what) {
  return ktserr::Retriable(what + ": " + SslErrors());
}

// Builds fresh client settings from the three files.
ktserr::Err initTLS(SslCtxPtr* out) {
  // The session's I/O thread lives until the process ends and may be in a handshake while exit
  // handlers run; OpenSSL's own exit-time cleanup would free its locks under it. This only takes
  // effect when it is the process's first OpenSSL initialisation.
  static const bool kInitialised = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)kInitialised;
  ERR_clear_error();
  // OpenSSL reads the files itself: the certificate chain and the key go into the context as
  // they are, which a check of the pair alone (ktls::CheckKeyPair, for Kafka and MySQL) does not.
  const ktls::ClientFiles files = ktls::ChooseClientFiles();
  const std::string& ca = files.ca;
  const std::string& cert = files.cert;
  const std::string& key = files.key;

  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return TlsError("TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);

  // The trusted roots are the bundle's certificates and nothing else.
  ktls::BioPtr bio(BIO_new_file(ca.c_str(), "r"));
  if (!bio) return TlsError("read CA bundle " + ca);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    ktls::X509Ptr owned(x);
    X509_STORE_add_cert(store, x);
  }
  ERR_clear_error();  // the end of the bundle reads as an error
  // Every certificate of the bundle is a trust anchor, an intermediate included.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);

  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    return TlsError("load client certificate " + cert);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return TlsError("load client key " + key);
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return TlsError("client key does not match certificate");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  *out = std::move(ctx);
  return {};
}

// A socket BIO that sends with MSG_NOSIGNAL: the session writes from callers' threads too, and a
// write to a socket the server closed must come back as EPIPE, not end the process.
int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data,
                     static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(b);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data,
                     static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(b);
  }
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zk socket");
    BIO_meth_set_write(meth, BioWrite);
    BIO_meth_set_read(meth, BioRead);
    BIO_meth_set_ctrl(meth, BioCtrl);
    return meth;
  }();
  return m;
}

// The host of an address DialTCP has connected, for the name check.
std::string HostOf(const std::string& address) {
  std::string host, port;
  ksys::SplitHostPort(address, &host, &port);
  return host;
}

bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class TLSConn final : public zk::Conn {
 public:
  TLSConn(SslCtxPtr ctx, SslPtr ssl, ksys::Fd fd)
      : fd_(std::move(fd)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  IO Read(void* buf, size_t n, size_t* got) override {
    ERR_clear_error();
    int r = SSL_read_ex(ssl_.get(), buf, n, got);
    return r == 1 ? IO::kDone : Status(r);
  }

  IO Write(const void* buf, size_t n, size_t* put) override {
    ERR_clear_error();
    int r = SSL_write_ex(ssl_.get(), buf, n, put);
    return r == 1 ? IO::kDone : Status(r);
  }

  int Fd() const override { return fd_.get(); }
  std::string LastError() const override { return err_; }

 private:
  IO Status(int r) {
    switch (SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_READ:
        return IO::kWantRead;
      case SSL_ERROR_WANT_WRITE:
        return IO::kWantWrite;
      case SSL_ERROR_ZERO_RETURN:
        return IO::kClosed;
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
          if (errno == 0) return IO::kClosed;
          err_ = std::strerror(errno);
          return IO::kError;
        }
        [[fallthrough]];
      default:
        err_ = SslErrors();
        return IO::kError;
    }
  }

  // Destroyed in reverse order: the TLS session, then its settings, then the socket under it.
  ksys::Fd fd_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
  std::string err_;
};

class Dialer final : public zk::Dialer {
 public:
  ktserr::Err Dial(const std::string& address, std::chrono::milliseconds timeout,
                   std::unique_ptr<zk::Conn>* conn) override {
    Clock::time_point deadline = Clock::now() + timeout;
    SslCtxPtr ctx;
    if (ktserr::Err err = initTLS(&ctx)) return err;
    int sock = -1;
    if (ktserr::Err err = zk::DialTCP(address, timeout, &sock)) return err;
    ksys::Fd fd(sock);
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl) return TlsError("TLS session");
    BIO* bio = BIO_new(SocketMethod());
    if (!bio) return TlsError("TLS socket");
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd.get())));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl.get(), bio, bio);
    std::string host = HostOf(address);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool nameOk = IsIP(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                             : (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 &&
                                X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1);
    // The connection owns the socket and the TLS session from here on.
    SSL* raw = ssl.get();
    auto c = std::make_unique<TLSConn>(std::move(ctx), std::move(ssl), std::move(fd));
    if (!nameOk) return TlsError("TLS server name " + host);
    for (;;) {
      ERR_clear_error();
      int r = SSL_connect(raw);
      if (r == 1) break;
      int e = SSL_get_error(raw, r);
      short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (events == 0) {
        long v = SSL_get_verify_result(raw);
        std::string why = v != X509_V_OK ? X509_verify_cert_error_string(v) : SslErrors();
        return ktserr::Retriable("TLS handshake with \"" + address + "\": " + why);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return ktserr::Retriable("TLS handshake with \"" + address + "\" timed out");
      }
      pollfd p{sock, events, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    *conn = std::move(c);
    return {};
  }
};

}  // namespace

std::shared_ptr<zk::Dialer> TLSDialer() { return std::make_shared<Dialer>(); }

}  // namespace kzk::internal
