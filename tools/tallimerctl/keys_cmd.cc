// keygen, wrap-key and set-secret: provisioning the service's key pair, its data key and the
// credentials sealed under it.
#include <unistd.h>

#include <cstdio>

#include "commands.h"
#include "crypt/crypt.h"
#include "crypt/seal.h"
#include "key_place.h"
#include "ksys/files.h"
#include "kzk/kzk.h"

namespace ctl {
namespace {

// 32 bytes is 256 bits, the key length of AES-256.
constexpr size_t kDataKeyBytes = 32;  // AES-256

}  // namespace

// Checks the options, generates an RSA pair, then writes the private key (0600) and the public key
// (0644) under --out. Returns kUsage for option mistakes and kFailed for generation or write
// errors.
int RunKeygen(const Args& args) {
  const std::string dir = args.Value("out");
  if (dir.empty()) return Complain("keygen", "--out DIR is required", kUsage);
  if (!args.positional.empty()) return Complain("keygen", "unexpected arguments", kUsage);
  int bits = 0;
  // --bits defaults to 3072 and must lie from 2048 to 16384.
  if (!IntOption(args, "bits", 3072, 2048, 16384, &bits)) {
    return Complain("keygen", "--bits must be a number from 2048 to 16384", kUsage);
  }
  kcrypt::Secret privatePEM;
  std::string publicPEM;
  if (ktserr::Err err = kcrypt::GenerateRSAKey(bits, &privatePEM, &publicPEM)) {
    return Complain("keygen", err.Text(), kFailed);
  }
  const bool force = args.flags.count("force");
  const std::string privatePath = dir + "/eprivatekey.pem";
  const std::string publicPath = dir + "/epublickey.pem";
  // err is carried forward so that each later step runs only if every earlier one succeeded, and
  // one Complain reports the first failure.
  ktserr::Err err = ksys::MakeDirs(dir);
  // Check both names first, so that a refusal leaves no half of a new pair behind.
  for (const std::string& path : {privatePath, publicPath}) {
    if (!err && !force && ::access(path.c_str(), F_OK) == 0) {
      err = ktserr::Plain(path + " exists already (--force replaces it)");
    }
  }
  // The private key is written before the public one. A failure writing the public file leaves the
  // new private file in place.
  if (!err) err = WriteOutputFile(privatePath, privatePEM.View(), 0600, force);
  if (!err) err = WriteOutputFile(publicPath, publicPEM, 0644, force);
  if (err) return Complain("keygen", err.Text(), kFailed);
  std::printf("Wrote the %d-bit private key to %s (mode 0600) and the public key to %s.\n", bits,
              privatePath.c_str(), publicPath.c_str());
  std::printf(
      "The service reads eprivatekey.pem from /etc/opt/dravel/kyr/certs, or /certs when "
      "that directory is missing.\n");
  return kOK;
}

// Requires --public and exactly one place. Generates a random data key, wraps it under the public
// key, optionally writes a copy of the wrapped bytes to --key-out, then stores them at the place.
int RunWrapKey(const Args& args) {
  if (!args.positional.empty()) return Complain("wrap-key", "unexpected arguments", kUsage);
  const std::string publicPath = args.Value("public");
  if (publicPath.empty()) return Complain("wrap-key", "--public PEM is required", kUsage);
  KeyPlace place;
  bool given = false;
  if (ktserr::Err err = KeyPlaceFromArgs(args, &place, &given)) {
    return Complain("wrap-key", err.Text(), kUsage);
  }
  if (!given) return Complain("wrap-key", "name where to store: --param, --uuid or --file", kUsage);

  std::string publicPEM;
  if (ktserr::Err err = ReadInput(publicPath, &publicPEM)) {
    return Complain("wrap-key", err.Text(), kFailed);
  }
  kcrypt::Secret dataKey;
  std::string wrapped;
  ktserr::Err err = kcrypt::GenerateDataKey(kDataKeyBytes, &dataKey);
  // Only the wrapped form leaves this function; the clear data key stays in the Secret.
  if (!err) err = kcrypt::WrapKYRKey(publicPEM, dataKey.View(), &wrapped);
  if (err) return Complain("wrap-key", publicPath + ": " + err.Text(), kFailed);

  const bool force = args.flags.count("force");
  // The copy is written before StoreWrappedKey runs, so a refusal from the store, such as an
  // existing key without --force, still leaves the copy on disk.
  if (args.Has("key-out")) {
    // A copy of the wrapped key (never the clear one), e.g. for ".creds/.encKYRKey" of a host.
    if (ktserr::Err e = WriteOutputFile(args.Value("key-out"), wrapped, 0600, force)) {
      return Complain("wrap-key", e.Text(), kFailed);
    }
  }
  if (ktserr::Err e = StoreWrappedKey(place, wrapped, force)) {
    return Complain("wrap-key", e.Text(), kFailed);
  }
  std::printf("Stored a new AES-256 data key, wrapped under %s (%zu bytes), in the %s.\n",
              publicPath.c_str(), wrapped.size(), place.Describe().c_str());
  if (args.Has("key-out")) {
    std::printf("Wrote a copy of the wrapped key to %s.\n", args.Value("key-out").c_str());
  }
  return kOK;
}

// Reads the credential and the private key, finds the wrapped data key (at the named place or
// where the service looks), unwraps it, seals the credential with AES-GCM, checks that it opens
// again, and stores it in the parameter.
int RunSetSecret(const Args& args) {
  if (args.positional.size() != 1) {
    return Complain("set-secret", "name one parameter, e.g. db_cred", kUsage);
  }
  std::string name, defVal;
  // name receives the canonical parameter name, and that is where the sealed value is stored.
  if (!kzk::IsValidParamName(args.positional[0], &name, &defVal)) {
    return Complain("set-secret", "unknown parameter \"" + args.positional[0] + "\"", kUsage);
  }
  const std::string privatePath = args.Value("private");
  if (privatePath.empty()) return Complain("set-secret", "--private PEM is required", kUsage);
  KeyPlace place;
  bool given = false;
  if (ktserr::Err err = KeyPlaceFromArgs(args, &place, &given)) {
    return Complain("set-secret", err.Text(), kUsage);
  }

  kcrypt::Secret secret;
  // With no --from-file the default "-" is passed, which stands for standard input.
  if (ktserr::Err err = ReadSecretInput(args.Value("from-file", "-"), &secret)) {
    return Complain("set-secret", err.Text(), kFailed);
  }
  // One line ending is taken off ("echo pw | tallimerctl ..."): credentials hold no line break.
  size_t len = secret.size();
  // At most one "\n" and then one "\r" are removed, in that order. "pw\r\n" (4 bytes) becomes
  // "pw", while "pw\n\n" keeps one "\n".
  if (len > 0 && secret.data()[len - 1] == '\n') --len;
  if (len > 0 && secret.data()[len - 1] == '\r') --len;
  secret.Truncate(len);
  if (secret.empty()) return Complain("set-secret", "the secret is empty", kFailed);

  kcrypt::Secret privatePEM;
  if (ktserr::Err err = ReadSecretInput(privatePath, &privatePEM)) {
    return Complain("set-secret", err.Text(), kFailed);
  }
  std::string wrapped;
  ktserr::Err err;
  // A named place must hold a key. Otherwise the service's lookup is used, and it also sets place
  // to where the key was found, for the messages below.
  if (given) {
    bool found = false;
    err = ReadWrappedKey(place, &wrapped, &found);
    if (!err && !found) err = ktserr::Plain("the " + place.Describe() + " holds no wrapped key");
  } else {
    err = ReadServiceWrappedKey(&wrapped, &place);
  }
  if (err) return Complain("set-secret", err.Text(), kFailed);

  kcrypt::Secret dataKey;
  if (ktserr::Err e = UnwrapWithPrivateKey(privatePEM.View(), wrapped, &dataKey)) {
    return Complain("set-secret", "the data key from the " + place.Describe() + ": " + e.Text(),
                    kFailed);
  }
  std::string stored;
  if (ktserr::Err e = kcrypt::EncryptGCM(dataKey.View(), secret.View(), &stored)) {
    return Complain("set-secret", e.Text(), kFailed);
  }
  // Open it again as the service will before anything is stored.
  kcrypt::Secret check;
  // The value is decrypted and compared before SetConfigParam, so a sealed value that does not
  // give back the same bytes is never stored.
  if (ktserr::Err e = kcrypt::DecryptGCM(stored, dataKey.View(), &check);
      e || check.View() != secret.View()) {
    return Complain("set-secret", "the sealed value does not open again; nothing stored", kFailed);
  }
  if (ktserr::Err e = kzk::SetConfigParam(name, stored)) {
    return Complain("set-secret", e.Text(), kFailed);
  }
  std::printf(
      "Stored the encrypted secret (%zu bytes) in parameter %s, sealed with the data key "
      "from the %s.\n",
      stored.size(), name.c_str(), place.Describe().c_str());
  return kOK;
}

}  // namespace ctl
