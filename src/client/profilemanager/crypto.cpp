// SSH keys and client certificates through OpenSSL; randomness from
// libsodium (core RandomBytes).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "client/profilemanager/certpair.hpp"
#include "client/profilemanager/sshkey.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/random.hpp"
#include "core/wgkey.hpp"

namespace sl::profilemanager {

namespace {

// These deleters let unique_ptr free OpenSSL objects on every return path, including the early
// error returns below.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The oldest queued OpenSSL error as text; clears the queue.
std::string OpenSSLError() {
  // ERR_get_error removes and returns the oldest queued error. Zero means the queue is empty, and
  // then the text stays "unknown error".
  unsigned long code = ERR_get_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  // Any errors left behind in the queue are dropped so that a later OpenSSLError call does not
  // report a stale error from this operation.
  ERR_clear_error();
  return text;
}

BioPtr MemBio(std::string_view data) {
  // The BIO only reads over data and does not copy it, so data must outlive the returned BIO. The
  // size is narrowed to int because that is what OpenSSL takes.
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Private keys go through OpenSSL without a passphrase prompt.
PkeyPtr ReadPrivateKey(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  if (!bio) return nullptr;
  // With no callback, OpenSSL uses the user-data argument as the passphrase. Passing "" makes an
  // encrypted key fail to load instead of prompting on the terminal.
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
}

// This writes the SSH wire string form: a 4-byte big-endian length followed by the bytes. For
// example, "ssh-ed25519" (11 bytes) becomes 00 00 00 0B and then the name.
void AppendSSHString(std::string& out, std::string_view s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  out += static_cast<char>((n >> 24) & 0xff);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out.append(s);
}

}  // namespace

Result<std::string> GenerateSSHKey() {
  unsigned char seed[32];
  RandomBytes(seed, sizeof seed);
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
  // The seed is wiped before the result is checked, so it is cleared on both the success path and
  // the error path.
  OPENSSL_cleanse(seed, sizeof seed);
  if (!key) return Errorf("generate ed25519 key: %s", OpenSSLError());
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Errorf("encode ed25519 key: %s", OpenSSLError());
  }
  char* data = nullptr;
  // BIO_get_mem_data returns a pointer into the BIO's own buffer. That buffer is wiped after the
  // copy so the key text is not left in memory when the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return pem;
}

Result<std::string> SSHPublicKey(std::string_view privateKeyPEM) {
  PkeyPtr key = ReadPrivateKey(privateKeyPEM);
  if (!key) return Errorf("parse SSH private key: %s", OpenSSLError());
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return Errorf("unsupported SSH key type %s", EVP_PKEY_get0_type_name(key.get()));
  }
  unsigned char pub[32];
  size_t len = sizeof pub;
  // An Ed25519 public key is exactly 32 bytes, and any other length is treated as an error.
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != sizeof pub) {
    return Errorf("derive SSH public key: %s", OpenSSLError());
  }
  std::string blob;
  AppendSSHString(blob, "ssh-ed25519");
  AppendSSHString(blob, std::string_view(reinterpret_cast<const char*>(pub), len));
  // The blob is the key type and the key, each written as an SSH string: 4+11+4+32 = 51 bytes,
  // which Base64 encodes to 68 characters after the prefix.
  return "ssh-ed25519 " + Base64Encode(blob);
}

Result<ClientCertKeyPair> LoadClientCertKeyPair(const std::string& certPath, const std::string& keyPath) {
  auto cert = fs::ReadFile(certPath);
  if (!cert) return cert.error();
  auto keyText = fs::ReadFile(keyPath);
  if (!keyText) return keyText.error();

  BioPtr certBio = MemBio(*cert);
  // Only the first PEM certificate in the file is read and used as the leaf.
  X509Ptr leaf(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf) {
    // The queue is cleared because this error message does not use OpenSSL's text, and leftover
    // entries would otherwise show up in a later OpenSSLError call.
    ERR_clear_error();
    return Errorf("failed to find any PEM data in certificate input %s", certPath);
  }
  PkeyPtr key = ReadPrivateKey(*keyText);
  if (!key) {
    ERR_clear_error();
    return Errorf("failed to parse private key %s", keyPath);
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return NewError("private key does not match public key");
  }
  // The pair holds the file texts exactly as they were read, not re-encoded forms of the parsed
  // objects.
  return ClientCertKeyPair{std::move(*cert), std::move(*keyText)};
}

}  // namespace sl::profilemanager
