// The peer's SSH identity: an Ed25519 key stored PEM-encoded (PKCS #8) in the
// configuration, and its public half in authorized-keys form.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace sl::profilemanager {

// A new Ed25519 private key as a PKCS #8 PEM block ("PRIVATE KEY").
Result<std::string> GenerateSSHKey();

// The authorized-keys line of the key's public half, "ssh-ed25519 AAAA...",
// without a trailing newline. Only Ed25519 keys are accepted.
Result<std::string> SSHPublicKey(std::string_view privateKeyPEM);

}  // namespace sl::profilemanager
