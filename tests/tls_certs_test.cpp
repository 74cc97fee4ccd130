/*
 * Checks that one object yields every expected certificate and key file, none of them empty, and
 * that its folder is gone once it is destroyed.
 */
#include "support/tls_certs.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace talmer {

TEST(TestCertificates, MakesEveryFileAndRemovesThemAfterwards) {
  // Declared outside the scope, so the path outlives the object.
  std::string dir;
  {
    TestCertificates certs({"IP:127.0.0.5"});
    dir = certs.dir();
    for (const char* f : {"ca.pem", "ca.key", "server.pem", "server.key", "client.pem",
                          "client.key", "other-ca.pem", "other-ca.key", "other-server.pem",
                          "other-server.key", "wrongname-server.pem", "wrongname-server.key"}) {
      EXPECT_GT(std::filesystem::file_size(certs.path(f)), 0u) << f;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace talmer
