/*
 * Checks how CertPool filters PEM input and shares its list between copies, and that PrivateKey
 * equality depends on the key and not on the encoding it was read from. Keys and certificates are
 * generated during the run.
 */
#include "controller/config/tls.h"

#include <gtest/gtest.h>

#include "testing/fixture/testcerts.h"

namespace zerra::controller::config {
namespace {

namespace testcerts = zerra::testing::testcerts;

TEST(CertPoolTest, TakesOnlyCertificateBlocks) {
  auto key = testcerts::NewKey("EC");
  std::string a = testcerts::CertPEM(testcerts::SelfSigned(key, "a"));
  std::string b = testcerts::CertPEM(testcerts::SelfSigned(testcerts::NewKey("EC"), "b"));
  CertPool pool;
  EXPECT_FALSE(pool.AppendCertsFromPEM(testcerts::KeyPKCS8PEM(key)));
  // The block is well-formed PEM, so it gets past the label filter and is dropped only when its
  // bytes fail to decode.
  EXPECT_FALSE(pool.AppendCertsFromPEM(testcerts::PEMBlock("CERTIFICATE", "not der")));
  EXPECT_TRUE(pool.AppendCertsFromPEM("junk before\n" + a + testcerts::KeyPKCS8PEM(key) + b));
  ASSERT_EQ(pool.Size(), 2u);
  EXPECT_EQ(pool.PEM(), a + b);

  CertPool copy = pool;  // copies share the certificates
  EXPECT_EQ(copy, pool);
  // Equal pointers show that the copy shares the X509 objects, which equal contents alone would
  // not prove.
  EXPECT_EQ(copy.Certificates()[0].get(), pool.Certificates()[0].get());
  copy.AppendCertsFromPEM(a);
  EXPECT_EQ(pool.Size(), 2u) << "adding to a copy leaves the original alone";
}

TEST(PrivateKeyTest, ParsedKeysCompareByValue) {
  auto key = testcerts::NewKey("EC");
  auto pkcs8 = ParsePrivateKey(testcerts::KeyPKCS8PEM(key));
  // The same key in SEC 1 form, which reaches ParseKeyDER's second attempt.
  auto sec1 = ParsePrivateKey(testcerts::PEMBlock("EC PRIVATE KEY", testcerts::KeyTraditionalDER(key)));
  ASSERT_TRUE(pkcs8);
  ASSERT_TRUE(sec1);
  EXPECT_EQ(*pkcs8, *sec1);
  EXPECT_EQ(pkcs8->PEM(), testcerts::KeyPKCS8PEM(key));
  auto other = ParsePrivateKey(testcerts::KeyPKCS8PEM(testcerts::NewKey("EC")));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other == *pkcs8);
}

}  // namespace
}  // namespace zerra::controller::config
