// PEM certificates and keys, and OpenSSL's error text.
#include <openssl/err.h>
#include <openssl/pem.h>

#include "ktls/handles.h"
#include "ktls/ktls.h"

namespace ktls {

// A read-only memory BIO over bytes; the BioPtr is empty when OpenSSL fails to make one, and the
// bytes must outlive the BIO.
BioPtr MemoryBio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Reads certificates until a read fails; the PEM reader skips blocks of other types, so a key
// between two certificates still gives 2, while an empty input or a failed BIO gives 0.
int CountCertificates(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  int n = 0;
  while (bio) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    ++n;
  }
  ERR_clear_error();  // the end of the input reads as an error
  return n;
}

// A read failure comes back as ReadFile's own error; each parse failure clears the OpenSSL queue
// before returning its fixed text.
ktserr::Err CheckKeyPair(const std::string& certFile, const std::string& keyFile) {
  Secret certPem, keyPem;
  if (ktserr::Err err = ReadFile(certFile, &certPem)) return err;
  if (ktserr::Err err = ReadFile(keyFile, &keyPem)) return err;
  BioPtr cb = MemoryBio(certPem.View());
  X509Ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    ERR_clear_error();
    return ktserr::Plain("tls: failed to find any PEM data in certificate input");
  }
  BioPtr kb = MemoryBio(keyPem.View());
  // A pass-phrase callback that gives none: an encrypted key fails instead of prompting.
  PkeyPtr key(kb ? PEM_read_bio_PrivateKey(
                       kb.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                 : nullptr);
  if (!key) {
    ERR_clear_error();
    return ktserr::Plain("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return ktserr::Plain("tls: private key does not match public key");
  }
  return {};
}

std::string QueueText() {
  std::string out;
  // Pops every queued code, oldest first, joining their strings with "; "; each string is cut to
  // fit the 256-byte buffer.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::string ErrorText(std::string_view what) {
  std::string reasons = QueueText();
  std::string out(what);
  if (!reasons.empty()) out += ": " + reasons;
  return out;
}

}  // namespace ktls
