// Test certificates made fresh for each fixture by scripts/make-certs in a
// temporary directory that goes away with the object.
#pragma once

#include <string>
#include <vector>

namespace talmer {

/// A CA, a server and a client certificate (and the unrelated and wrong-name
/// server certificates) in a temporary directory. See scripts/make-certs for
/// the file names. Extra SANs look like "IP:127.0.0.5" or "DNS:foo".
class TestCertificates {
 public:
  explicit TestCertificates(std::vector<std::string> extra_sans = {});
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::string dir() const { return dir_; }
  std::string path(const std::string& file) const { return dir_ + "/" + file; }

 private:
  std::string dir_;
};

}  // namespace talmer
