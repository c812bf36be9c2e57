/*
 * Makes a throwaway certificate authority and a localhost server certificate signed by it, all as
 * PEM text. Create generates both keys, then builds the CA first, since the server certificate
 * takes its issuer name and key identifier from it. newCert fills in and signs either kind,
 * repeating the signature until fullLengthSignature accepts it. HasFullLengthSignature applies the
 * same test to finished PEM.
 */
#include "testing/http_test_server.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvane::testing {
namespace {

// One deleter for the three OpenSSL types; overloading picks the matching free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

Owned<EVP_PKEY> newKey() { return Owned<EVP_PKEY>(EVP_EC_gen("P-256")); }

// P-256: r and s of a signature are numbers below the curve's 32-byte order.
constexpr int kCurveBytes = 32;

// Decodes the DER signature and measures both numbers. BN_num_bytes leaves out leading zero bytes,
// so an r below 2^248 counts 31 bytes or fewer and gives false.
bool fullLengthSignature(const X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  if (signature == nullptr) return false;
  // A copy of the pointer, because d2i_ECDSA_SIG advances the one it is given.
  const unsigned char* der = signature->data;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, signature->length);
  if (sig == nullptr) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s stay owned by `sig`, so they are measured before it is freed.
  ECDSA_SIG_get0(sig, &r, &s);
  bool full = BN_num_bytes(r) == kCurveBytes && BN_num_bytes(s) == kCurveBytes;
  ECDSA_SIG_free(sig);
  return full;
}

// The context names issuer and subject because "hash" and "keyid" values are computed from their
// certificates.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
  return ok;
}

// With a null issuer and issuer key the certificate names and signs itself. Returns null when an
// extension or signing fails.
Owned<X509> newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                    bool ca) {
  Owned<X509> cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates a verifier whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  // Must precede the extensions, as the subject key identifier is a hash of this key.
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
    // The authority key identifier is copied from the signer's subject key identifier, which the
    // CA branch adds.
    ok = addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") &&
         addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return nullptr;
  // Wine's chain check refuses an ECDSA signature whose r or s is shorter than the curve's
  // size (about one signature in 128): it does not pad them for its verifier. Each signing
  // draws new ones, so signing again until both are full length makes the test
  // certificates verify on every host.
  for (int tries = 0; tries < 64; ++tries) {
    // Signing comes last because the signature covers everything set above.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
      return nullptr;
    }
    if (fullLengthSignature(cert.get())) return cert;
  }
  return nullptr;
}

template <typename Write>
std::string pem(Write write) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!write(bio.get())) return {};
  char* data = nullptr;
  // The data belongs to the BIO, so it is copied out before the BIO goes.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

// Text that does not parse as a certificate gives false.
bool HasFullLengthSignature(const std::string& cert_pem) {
  Owned<BIO> bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  return cert != nullptr && fullLengthSignature(cert.get());
}

Expected<TestCertificates> TestCertificates::Create() {
  Owned<EVP_PKEY> ca_key = newKey();
  Owned<EVP_PKEY> key = newKey();
  if (!ca_key || !key) return Unexpected(Error("test certificates: key generation failed"));
  Owned<X509> ca = newCert(ca_key.get(), "corvane test CA", nullptr, nullptr, 1, true);
  if (!ca) return Unexpected(Error("test certificates: CA failed"));
  // Serial 2, since an issuer's serials must differ and the CA used 1.
  Owned<X509> cert = newCert(key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
  if (!cert) return Unexpected(Error("test certificates: server certificate failed"));
  TestCertificates out;
  out.ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; });
  out.cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; });
  // No cipher is given, so the key is written unencrypted.
  out.key_pem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  return out;
}

}  // namespace corvane::testing
