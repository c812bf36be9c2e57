#include "testing/http_test_server.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvane::testing {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

Owned<EVP_PKEY> newKey() { return Owned<EVP_PKEY>(EVP_EC_gen("P-256")); }

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Owned<X509> newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                    bool ca) {
  Owned<X509> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") &&
         addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok || X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return nullptr;
  }
  return cert;
}

template <typename Write>
std::string pem(Write write) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!write(bio.get())) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

Expected<TestCertificates> TestCertificates::Create() {
  Owned<EVP_PKEY> ca_key = newKey();
  Owned<EVP_PKEY> key = newKey();
  if (!ca_key || !key) return Unexpected(Error("test certificates: key generation failed"));
  Owned<X509> ca = newCert(ca_key.get(), "corvane test CA", nullptr, nullptr, 1, true);
  if (!ca) return Unexpected(Error("test certificates: CA failed"));
  Owned<X509> cert = newCert(key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
  if (!cert) return Unexpected(Error("test certificates: server certificate failed"));
  TestCertificates out;
  out.ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; });
  out.cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; });
  out.key_pem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  return out;
}

}  // namespace corvane::testing
