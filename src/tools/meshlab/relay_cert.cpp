// The relays' QUIC certificate: the lab's own TLS certificate when it has
// one, else a throwaway CA and a certificate it signs for the relay address,
// made once per lab and never written anywhere by the lab itself.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/netip.hpp"
#include "core/random.hpp"
#include "tools/meshlab/lab_impl.hpp"

namespace sl::meshlab {

namespace {

// Deleters that let unique_ptr free OpenSSL objects on every return path of Make.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Builds one v3 extension from its config string, with issuer and subject set in the context, and
// appends it. X509_add_ext stores a copy, so the local one is freed. Returns false when OpenSSL
// rejects the value.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

// A CA when issuer is null; otherwise a server certificate for sans.
Error Make(X509Ptr& cert, KeyPtr& key, X509* issuer, EVP_PKEY* issuerKey, const std::string& cn,
           const std::string& sans) {
  // Each certificate gets its own new P-256 key.
  key.reset(EVP_EC_gen("P-256"));
  cert.reset(X509_new());
  if (!key || !cert) return NewError("make relay certificate: out of memory");
  X509* c = cert.get();
  // The version field counts from zero: 2 marks an X.509 v3 certificate, which the extensions
  // need.
  X509_set_version(c, 2);
  // Masking to 31 bits keeps the serial positive and within a long.
  ASN1_INTEGER_set(X509_get_serialNumber(c), static_cast<long>(RandomUint32() & 0x7fffffff));
  // Validity starts an hour back, so a verifier whose clock lags slightly still accepts it, and
  // ends 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600);
  X509_set_pubkey(c, key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer, the certificate names and signs itself.
  X509* iss = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(iss));
  // A leaf gets the SANs and the serverAuth usage; the CA gets critical CA:TRUE with keyCertSign
  // and cRLSign.
  bool ok = issuer ? AddExt(c, iss, NID_subject_alt_name, sans) && AddExt(c, iss, NID_ext_key_usage, "serverAuth")
                   : AddExt(c, iss, NID_basic_constraints, "critical,CA:TRUE") &&
                         AddExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!ok) return Errorf("make relay certificate: bad extension for %q", sans);
  // The leaf is signed with the CA's key, the CA with its own.
  if (X509_sign(c, issuer ? issuerKey : key.get(), EVP_sha256()) <= 0) return NewError("make relay certificate: sign");
  return Error();
}

// Writes the certificate, the key, or both into one PEM string, certificate first.
std::string PEM(X509* c, EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  if (c) PEM_write_bio_X509(b, c);
  if (k) PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

// The caller holds relaysMu. After the first success the result is cached. When both TLS files are
// set, they are used as they are. Otherwise a throwaway CA and a leaf signed by it are made in
// memory.
Error Lab::Impl::LoadRelayCertLocked() {
  if (!relayCertPEM.empty()) return Error();
  if (!opts.tlsCertFile.empty() && !opts.tlsKeyFile.empty()) {
    auto cert = fs::ReadFile(opts.tlsCertFile);
    if (!cert) return Errorf("relay certificate: %w", cert.error());
    auto key = fs::ReadFile(opts.tlsKeyFile);
    if (!key) return Errorf("relay key: %w", key.error());
    relayCertPEM = *cert;
    relayKeyPEM = *key;
    return Error();
  }
  // The certificate names the address relays listen on, as the URLs do.
  std::string sans = "DNS:localhost,IP:127.0.0.1";
  if (opts.relayHost != "127.0.0.1") {
    auto ip = IPAddr::Parse(opts.relayHost);
    if (ip && !ip->IsUnspecified()) sans += ",IP:" + ip->String();
  }
  X509Ptr caCert, leafCert;
  KeyPtr caKey, leafKey;
  if (Error err = Make(caCert, caKey, nullptr, nullptr, "meshlab throwaway relay CA", "")) return err;
  if (Error err = Make(leafCert, leafKey, caCert.get(), caKey.get(), "meshlab relay", sans)) return err;
  relayCAPEM = PEM(caCert.get(), nullptr);
  // The chain is the leaf followed by the CA; the CA is also kept on its own so main can write it
  // out for clients.
  relayCertPEM = PEM(leafCert.get(), nullptr) + relayCAPEM;
  relayKeyPEM = PEM(nullptr, leafKey.get());
  return Error();
}

// The result is empty when the lab's own TLS files are used, since no CA is made then.
std::string Lab::RelayCAPEM() const {
  std::lock_guard lk(impl_->relaysMu);
  return impl_->relayCAPEM;
}

}  // namespace sl::meshlab
