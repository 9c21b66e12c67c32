// A client certificate and key for mutual TLS towards management.
#pragma once

#include <string>

#include "core/result.hpp"

namespace sl::profilemanager {

// PEM texts as TLS libraries take them; the key matches the first
// certificate of the chain.
struct ClientCertKeyPair {
  std::string certChainPEM;
  std::string privateKeyPEM;
};

// Reads both files and checks that they hold a certificate chain and a
// private key that belong together.
Result<ClientCertKeyPair> LoadClientCertKeyPair(const std::string& certPath, const std::string& keyPath);

}  // namespace sl::profilemanager
