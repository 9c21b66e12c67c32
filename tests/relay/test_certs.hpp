// Throwaway certificates for tests: a CA and server certificates it signs.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "core/random.hpp"

namespace sl::relay::testcerts {

// Owns a private key and its certificate and frees both when it goes out of scope.
struct KeyCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Builds one X.509v3 extension from an OpenSSL config string, with issuer and subject set in the
// context, and appends it to cert. A failed ASSERT here returns only from this helper, so the test
// is marked failed but its caller keeps running.
inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  // Position -1 appends the extension; the certificate keeps its own copy, so the local one is
  // freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when issuer is null; otherwise a server certificate for sans.
inline void Make(KeyCert& out, const KeyCert* issuer, const std::string& cn, const std::string& sans) {
  // Each certificate gets a fresh P-256 key.
  out.key = EVP_EC_gen("P-256");
  ASSERT_NE(out.key, nullptr);
  out.cert = X509_new();
  // Version value 2 means X.509 v3, which the extensions below require.
  X509_set_version(out.cert, 2);
  // Masking the top bit keeps the random serial non-negative when stored as a long.
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), static_cast<long>(RandomUint32() & 0x7fffffff));
  // Valid from one hour ago to one hour ahead, which tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 3600);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer, the certificate names and signs itself, which makes it a root.
  X509* iss = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(iss));
  if (!issuer) {
    AddExt(out.cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(out.cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(out.cert, iss, NID_subject_alt_name, sans.c_str());
    AddExt(out.cert, iss, NID_ext_key_usage, "serverAuth");
  }
  // Signed with the issuer's key, or with the certificate's own key for a root.
  ASSERT_GT(X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()), 0);
}

// Writes into a memory BIO and copies the bytes out before freeing it, because the pointer from
// BIO_get_mem_data belongs to the BIO.
inline std::string CertPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, n);
  BIO_free(b);
  return out;
}

inline std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // Written unencrypted: no cipher and no passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, n);
  BIO_free(b);
  return out;
}

}  // namespace sl::relay::testcerts
