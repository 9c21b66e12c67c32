// The peer's keys, checked with the real tools that must accept them.
#include <gtest/gtest.h>

#include <set>

#include "client/profilemanager/config.hpp"
#include "client/profilemanager/sshkey.hpp"
#include "core/wgkey.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace sl::profilemanager {
namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(GenerateKey, ClampedCurve25519KeyMatchingWgPubkey) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string priv = generateKey();
    ASSERT_EQ(priv.size(), 44u);
    EXPECT_TRUE(seen.insert(priv).second) << "repeated key";
    auto raw = Base64Decode(priv);
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(raw->size(), 32u);
    const auto b0 = static_cast<uint8_t>((*raw)[0]), b31 = static_cast<uint8_t>((*raw)[31]);
    EXPECT_EQ(b0 & 7, 0);
    EXPECT_EQ(b31 & 0x80, 0);
    EXPECT_EQ(b31 & 0x40, 0x40);

    sltest::TempDir dir;
    auto wg = sltest::RunProcess("/bin/sh", {"-c", "wg pubkey < " + dir.Write("priv", priv + "\n")});
    ASSERT_EQ(wg.exitStatus, 0) << wg.err;
    auto key = WgKey::Parse(priv);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->PublicKey().String(), Trim(wg.out));
  }
}

TEST(SSHKey, OpenSSLAndSSHKeygenAcceptOurKeys) {
  auto pem = GenerateSSHKey();
  ASSERT_TRUE(pem.ok()) << pem.error().Message();
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(pem->ends_with("-----END PRIVATE KEY-----\n"));

  sltest::TempDir dir;
  const std::string keyFile = dir.Write("id", *pem, 0600);
  auto pkey = sltest::RunProcess("/usr/bin/openssl", {"pkey", "-in", keyFile, "-noout", "-text"});
  ASSERT_EQ(pkey.exitStatus, 0) << pkey.err;
  EXPECT_NE(pkey.out.find("ED25519 Private-Key"), std::string::npos) << pkey.out;
  // Re-encoding as PKCS #8 gives back exactly our text.
  auto again = sltest::RunProcess("/usr/bin/openssl", {"pkey", "-in", keyFile});
  ASSERT_EQ(again.exitStatus, 0);
  EXPECT_EQ(again.out, *pem);

  auto pub = SSHPublicKey(*pem);
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  EXPECT_EQ(pub->rfind("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI", 0), 0u) << *pub;
  EXPECT_EQ(pub->find('\n'), std::string::npos);
  const std::string pubFile = dir.Write("id.pub", *pub + "\n");
  auto fp = sltest::RunProcess("/usr/bin/ssh-keygen", {"-l", "-f", pubFile});
  ASSERT_EQ(fp.exitStatus, 0) << fp.err;
  EXPECT_NE(fp.out.find("(ED25519)"), std::string::npos) << fp.out;

  // The key in the line is the public half of our private key (OpenSSH
  // itself cannot read PKCS #8 Ed25519 files, so OpenSSL derives it).
  auto raw = sltest::RunProcess("/usr/bin/openssl", {"pkey", "-in", keyFile, "-pubout", "-outform", "DER"});
  ASSERT_EQ(raw.exitStatus, 0);
  ASSERT_EQ(raw.out.size(), 44u);  // SubjectPublicKeyInfo prefix + 32 bytes
  auto blob = Base64Decode(pub->substr(std::string("ssh-ed25519 ").size()));
  ASSERT_TRUE(blob.ok());
  ASSERT_EQ(blob->size(), 51u);  // string "ssh-ed25519" + string key
  EXPECT_EQ(blob->substr(19), raw.out.substr(12));
}

TEST(SSHKey, RejectsWhatIsNotAnEd25519Key) {
  sltest::TempDir dir;
  auto rsa = sltest::RunProcess("/usr/bin/openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
  ASSERT_EQ(rsa.exitStatus, 0);
  auto pub = SSHPublicKey(rsa.out);
  ASSERT_FALSE(pub.ok());
  EXPECT_EQ(pub.error().Message(), "unsupported SSH key type RSA");

  auto garbage = SSHPublicKey("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().Message().rfind("parse SSH private key: ", 0), 0u);
  EXPECT_FALSE(SSHPublicKey("").ok());
}

TEST(SSHKey, ConfigKeysAreDistinctAndUsable) {
  auto a = createNewConfig(ConfigInput{});
  auto b = createNewConfig(ConfigInput{});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->SSHKey, b->SSHKey);
  EXPECT_TRUE(SSHPublicKey(a->SSHKey).ok());
}

}  // namespace
}  // namespace sl::profilemanager
