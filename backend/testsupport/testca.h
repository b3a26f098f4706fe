// Test certificates made at run time: a CA and a server certificate signed
// by it, for TLS tests (no key is ever committed).
#pragma once

#include <string>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::testsupport {

struct TestCertificates {
  std::string ca_pem;    // the CA certificate, to trust
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key
};

// A fresh CA and a server certificate for the given DNS names and IP
// addresses (subject alternative names), valid for a day.
Result<TestCertificates> MakeTestCertificates(const std::vector<std::string>& dns_names,
                                              const std::vector<std::string>& ip_addresses);

}  // namespace tessary::testsupport
