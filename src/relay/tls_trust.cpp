/*
 * Builds the root set that relay TLS trusts and checks server chains against it. LoadRoots fills
 * an OpenSSL certificate store with the library's default root locations, plus an optional PEM
 * file named by the extra-roots environment variable. ConfigureTrust applies this to an SSL
 * context's own store. VerifyServerChain instead builds a fresh store on each call, parses a DER
 * chain and verifies it for the server purpose against the given host name or IP literal.
 */
#include "relay/tls_trust.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/netip.hpp"

namespace sl::relay {

namespace {

// Takes the oldest queued OpenSSL error, then clears the thread's whole queue so later calls don't
// report stale entries; an empty queue yields "unknown error".
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Error LoadRoots(X509_STORE* store) {
  // A failure here is only logged, and loading goes on with whatever roots the extra file adds.
  if (X509_STORE_set_default_paths(store) != 1) {
    log::Debugf("System cert pool not available; falling back to embedded cert, error: %v", OpenSSLError());
  }
  auto extra = env::Lookup(kExtraRootsEnv);
  // Both an unset and an empty variable skip the extra file, but a set file that can't be loaded
  // fails the whole load.
  if (extra && !extra->empty()) {
    if (X509_STORE_load_file(store, extra->c_str()) != 1) {
      return Errorf("load %s roots from %q: %s", kExtraRootsEnv, *extra, OpenSSLError());
    }
  }
  return Error();
}

}  // namespace

Error ConfigureTrust(ssl_ctx_st* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!store) return NewError("no certificate store");
  return LoadRoots(store);
}

Error VerifyServerChain(const std::vector<std::string_view>& der, const std::string& name) {
  if (der.empty()) return NewError("server sent no certificate");
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* chain = sk_X509_new_null();
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  X509* leaf = nullptr;
  // Holds references rather than copies, so the leaf assigned later in the loop is still freed on
  // every return path; the OpenSSL free functions accept null pointers, which covers the
  // out-of-memory return.
  struct Free {
    X509_STORE*& s;
    STACK_OF(X509)*& c;
    X509_STORE_CTX*& v;
    X509*& l;
    ~Free() {
      X509_STORE_CTX_free(v);
      sk_X509_pop_free(c, X509_free);
      X509_free(l);
      X509_STORE_free(s);
    }
  } cleanup{store, chain, vctx, leaf};
  if (!store || !chain || !vctx) return NewError("out of memory");
  if (Error err = LoadRoots(store)) return err;
  // The first DER blob becomes the leaf and the rest go to the untrusted intermediates stack;
  // three blobs give a leaf plus two intermediates.
  for (size_t i = 0; i < der.size(); ++i) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der[i].data());
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(der[i].size()));
    if (!c) return Errorf("parse server certificate: %s", OpenSSLError());
    if (i == 0) leaf = c;
    else sk_X509_push(chain, c);
  }
  if (X509_STORE_CTX_init(vctx, store, leaf, chain) != 1) return Errorf("verify: %s", OpenSSLError());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // An IP literal is matched against the certificate's IP names; anything else is matched as a
  // host name, with partial-label wildcards refused.
  if (IPAddr::Parse(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return Errorf("bad server address %q", name);
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) return Errorf("bad server name %q", name);
  }
  if (X509_verify_cert(vctx) != 1) {
    int code = X509_STORE_CTX_get_error(vctx);
    // The reason comes from the context's error code, so the queued library errors are dropped.
    ERR_clear_error();
    return Errorf("tls: failed to verify certificate for %q: %s", name, X509_verify_cert_error_string(code));
  }
  return Error();
}

}  // namespace sl::relay
