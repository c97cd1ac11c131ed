/*
 * Runs the openssl tool four times to fill a folder with a self-signed authority, a server key and
 * request, the certificate signed from that request, and an unrelated key. The signing step reads
 * files written by the two before it, so the order is fixed. The first command that fails ends the
 * chain and leaves its reason in error.
 */
#include "tests/support/test_certificates.h"

#include <glib.h>

#include <fstream>
#include <vector>

namespace ostrel_test {
namespace {

// argv points into the strings of args, so args must not change once the pointers are taken.
bool openssl(std::vector<std::string> args, std::string& error) {
  args.insert(args.begin(), "openssl");
  std::vector<gchar*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* err_text = nullptr;
  gint status = 0;
  GError* err = nullptr;
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                                nullptr, &err_text, &status, &err);
  // The status means something only if the process was started, hence the test of ran first.
  const bool ok = ran && g_spawn_check_wait_status(status, nullptr);
  if (!ok) error = "openssl " + args[1] + " failed: " + (err ? err->message : (err_text ? err_text : ""));
  g_clear_error(&err);
  g_free(err_text);
  return ok;
}

}  // namespace

TestCertificates make_test_certificates(const std::string& dir) {
  TestCertificates c;
  c.ca = dir + "/ca.pem";
  c.certificate = dir + "/server.pem";
  c.key = dir + "/server.key";
  c.other_key = dir + "/other.key";
  const std::string ca_key = dir + "/ca.key", request = dir + "/server.csr", ext = dir + "/server.ext";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                        "extendedKeyUsage=serverAuth\n";
  // With -nodes the keys are written unencrypted and openssl asks for no passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  if (!openssl(with(with({"req", "-x509"}, ec), {"-keyout", ca_key, "-out", c.ca, "-subj", "/CN=ostrel test authority",
                                                  "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
                                                  "-addext", "keyUsage=critical,keyCertSign"}),
               c.error) ||
      !openssl(with(with({"req"}, ec), {"-keyout", c.key, "-out", request, "-subj", "/CN=127.0.0.1"}), c.error) ||
      !openssl({"x509", "-req", "-in", request, "-CA", c.ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
                c.certificate, "-days", "2", "-extfile", ext},
               c.error) ||
      !openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", c.other_key},
               c.error))
    return c;
  return c;
}

}  // namespace ostrel_test
