// Certificates for tests of TLS, made at test time with the openssl tool: a
// certificate authority, a server certificate it signed for 127.0.0.1 and
// localhost with its key, and a key of another pair (a key that does not
// belong to the certificate). Nothing of it is kept in the tree.
#pragma once

#include <string>

namespace ostrel_test {

struct TestCertificates {
  std::string ca;           // the authority's certificate (PEM): what clients trust
  std::string certificate;  // the server's (PEM)
  std::string key;          // its key (PEM, no passphrase)
  std::string other_key;    // a key of another pair
  std::string error;        // why they could not be made; empty when they were
};

// Makes them in dir (an existing folder).
TestCertificates make_test_certificates(const std::string& dir);

}  // namespace ostrel_test
