// Run-time test certificates with OpenSSL: EC P-256 keys, X.509 v3.
#include "backend/testsupport/testca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

#include "backend/pkg/errors/strcat.h"

namespace tessary::testsupport {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Free>;

Own<EVP_PKEY> NewKey() { return Own<EVP_PKEY>(EVP_EC_gen("P-256")); }

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Own<X509> NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  Own<X509> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string Pem(auto write) {
  Own<BIO> bio(BIO_new(BIO_s_mem()));
  write(bio.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<TestCertificates> MakeTestCertificates(const std::vector<std::string>& dns_names,
                                              const std::vector<std::string>& ip_addresses) {
  auto ca_key = NewKey();
  auto key = NewKey();
  if (!ca_key || !key) return Fail("test CA: key generation failed");
  auto ca = NewCert(ca_key.get(), "Tessary test CA", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0)
    return Fail("test CA: signing the CA failed");

  auto cert = NewCert(key.get(), dns_names.empty() ? "server" : dns_names[0], 2);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + StrCat("DNS:", d);
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + StrCat("IP:", ip);
  if ((!san.empty() && !AddExt(cert.get(), ca.get(), NID_subject_alt_name, san)) ||
      !AddExt(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0)
    return Fail("test CA: signing the server certificate failed");

  TestCertificates out;
  out.ca_pem = Pem([&](BIO* b) { PEM_write_bio_X509(b, ca.get()); });
  out.cert_pem = Pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  out.key_pem = Pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

}  // namespace tessary::testsupport
