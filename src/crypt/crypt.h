// crypt: the service data key and the credentials encrypted with it (the database access
// parameters that use them are the store's: db/params.h). The namespace is kcrypt: glibc declares a
// function crypt() in <unistd.h>, which every C++20 <memory> pulls in, so a namespace of that name
// does not compile.
//
// The data key arrives wrapped (RSA-OAEP, SHA-256 and MGF1-SHA-256, empty label) and is unwrapped
// once at start-up with the host's RSA private key ("eprivatekey.pem", PKCS #1 in PEM). Stored
// credentials are AES-GCM sealed texts with the 16-byte tag after the text and the 12-byte nonce
// last. Key material lives in wiped buffers (kcrypt::Secret) and is never logged: only lengths are.
//
// Every call may block on the configuration store (kzk) and on small file reads; none retries.
// Errors come back as values; a failure never yields part of a credential.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "crypt/secret.h"
#include "ktls/handles.h"
#include "ktserr/ktserr.h"

namespace kcrypt {

// ---------------------------------------------------------------------------------------------
// The service key.

// Unwraps the service data key (server-key node of $UUID, the "kyrkey" parameter, or the file
// ".creds/.encKYRKey" in the working directory) with the host's RSA private key and keeps it for
// DecryptWithKYREncKeyStr. Once a key is held, later calls succeed at once. Every failure comes
// back as ErrInternalError "Failed to get the kyrKey" with the failure beneath it. Call it from one
// thread at a time (the start-up thread); readers of the key may run on any thread.
ktserr::Err InitKYRKeys();

// Owner of an OpenSSL key.
using PrivateKey = ktls::PkeyPtr;

// A place that holds a wrapped data key.
struct WrappedKeyPlace {
  enum Kind { kServerKeyNode, kParam, kFile };
  Kind kind = kParam;
  std::string name;  // the server UUID, the parameter name or the file path
};

// The place in the configuration store that InitKYRKeys reads first: the server-key node of $UUID
// when UUID is set and not empty, else the "kyrkey" parameter.
WrappedKeyPlace StoreKeyPlace();

// Finds the wrapped data key as InitKYRKeys does: at StoreKeyPlace(), and when that holds nothing,
// in the file ".creds/.encKYRKey" of the working directory. *from is where the key was found, or
// where the search ended. Errors: a store error unchanged; a plain "Failed to get kyrKey from
// zookeeper." when the UUID's server-key node does not exist (the file is then not tried);
// ErrConfigNotFound "Failed to get kyrKey from Zookeeper/file" (with the file's read error
// beneath it, if any) when the file holds nothing either. Logs nothing.
ktserr::Err FindWrappedKYRKey(std::string* wrapped, WrappedKeyPlace* from);

// Unwraps a data key with the given private key (RSA-OAEP as above), as UnwrapKYRKey does with
// the host's key. A wrapped key that does not decrypt gives a plain "RSA-OAEP decryption failed"
// with OpenSSL's reasons after it. Logs nothing.
ktserr::Err UnwrapWithKey(EVP_PKEY* key, std::string_view wrapped, Secret* dataKey);

// Decrypts a wrapped data key with the held private key, loading it first from the default key
// directory when none is held (a failed load is tried again on the next call). A wrapped key that
// does not decrypt gives ErrInternalError "Failed to decrypt kyrKey".
ktserr::Err UnwrapKYRKey(std::string_view wrapped, Secret* dataKey);

// Reads "<dir>/eprivatekey.pem" and parses its first PEM block (whatever its label) as an
// unencrypted PKCS #1 RSA private key. An empty dir means "/etc/opt/dravel/kyr/certs" when that
// directory exists, else "/certs". Failures are ErrConfigWriteFailed "Failed to read private key",
// "Failed to decode private key" or "Failed to parse private key".
ktserr::Err ReadPrivateFromKeyFiles(std::string_view dir, PrivateKey* key);

// ---------------------------------------------------------------------------------------------
// Credentials.

// Reads the named parameter (any letter case) and returns its text decrypted with the data key.
// A store error comes back unchanged; a decryption failure as DecryptWithKYREncKeyStr gives it.
ktserr::Err GetEncryptedFromZK(std::string_view name, std::string* plain);

// Decrypts a stored credential with the data key. Without a data key: ErrInternalError "Failed to
// decrypt the cred, nocred"; any other failure: ErrInternalError "Failed to decrypt the cred" with
// the cause beneath it. *plain is empty whenever an error is returned.
ktserr::Err DecryptWithKYREncKeyStr(std::string_view stored, std::string* plain);

// Opens a stored value (sealed text, 16-byte tag, 12-byte nonce) with an AES key of 16, 24 or 32
// bytes. A key of another length gives a plain key-size error; a value under 16 bytes gives
// ErrInternalError "Failed to decrypt, ciphertext too short"; anything that does not authenticate
// gives a plain "message authentication failed". *plain is empty on error.
ktserr::Err DecryptGCM(std::string_view stored, std::string_view key, Secret* plain);

}  // namespace kcrypt
