/*
 * Acts as a small certificate authority for tests, built on OpenSSL. A constructor either makes a
 * self-signed authority or loads one from PEM files; issue() then makes a fresh key and a server
 * certificate signed by the authority's key, and hands both out as PEM text. Each certificate is
 * built in the same order: fields, then extensions, then the signature, which covers everything
 * before it. OpenSSL failures surface as std::runtime_error thrown by check().
 */
#include "support/test_authority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace ota::testing {

namespace {

// Turns an OpenSSL free function into a stateless deleter, so objects are released when check()
// throws half-way.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Number = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TestAuthority: ") + what + " failed");
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "making a key");
  return key;
}

std::string pemOf(X509* certificate) {
  Bio out(BIO_new(BIO_s_mem()));
  check(out && PEM_write_bio_X509(out.get(), certificate) == 1, "writing a certificate");
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  // data points into the BIO's own buffer and has no terminating null, so the text is copied by
  // length before out frees it.
  return std::string(data, static_cast<size_t>(length));
}

std::string pemOf(EVP_PKEY* key) {
  Bio out(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted.
  check(out && PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// Values such as "hash" and "keyid:always" are computed from the certificates in the context, so
// the subject's public key must be set before this is called. For a self-signed certificate, pass
// it as its own issuer.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "making an extension");
  // X509_add_ext appends (-1) a copy, so the extension made here is still ours to free, and is
  // freed before the check that may throw.
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  check(added == 1, "adding an extension");
}

// An unsigned certificate for subjectKey with a random serial number, named by
// issuer (null: by itself), valid over [now + from, now + until].
Certificate makeCertificate(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer,
                            std::chrono::seconds from, std::chrono::seconds until) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "making a certificate");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "drawing a serial number");
  serial[0] &= 0x7f;  // positive
  Number number(BN_bin2bn(serial, sizeof serial, nullptr));
  check(number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())),
        "setting the serial number");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(certificate.get(), 2) == 1, "setting the version");
  X509_NAME* name = X509_get_subject_name(certificate.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1,
        "naming the subject");
  // The subject must be named first, because a self-issued certificate copies that same name as
  // its issuer.
  check(X509_set_issuer_name(certificate.get(),
                             issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1,
        "naming the issuer");
  // Offsets are seconds from the current time, negative for the past: an hour ago is -3600.
  check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), static_cast<long>(from.count())) !=
                nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(certificate.get()),
                            static_cast<long>(until.count())) != nullptr,
        "setting the validity");
  check(X509_set_pubkey(certificate.get(), subjectKey) == 1, "setting the key");
  return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
  // X509_sign returns the signature's length in bytes rather than 1, hence the comparison with
  // zero. Changing the certificate after this would invalidate the signature.
  check(X509_sign(certificate, key, EVP_sha256()) > 0, "signing");
}

}  // namespace

// Valid from an hour ago until 24 hours from now, so a clock slightly behind still accepts it. The
// raw members take ownership only at the very end: the destructor does not run for a constructor
// that throws, so until then the smart pointers must hold the objects.
TestAuthority::TestAuthority() {
  Key key = newKey();
  Certificate certificate = makeCertificate(key.get(), "ota-agent test authority", nullptr,
                                            -std::chrono::hours(1), std::chrono::hours(24));
  addExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() needs this identifier: its "keyid:always" copies it from the authority's certificate
  // and fails when there is none. A certificate loaded from a file must carry one too.
  addExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
  sign(certificate.get(), key.get());
  certificatePem_ = pemOf(certificate.get());
  key_ = key.release();
  certificate_ = certificate.release();
}

TestAuthority::TestAuthority(const std::string& certificatePath, const std::string& keyPath) {
  Bio certificateFile(BIO_new_file(certificatePath.c_str(), "r"));
  Bio keyFile(BIO_new_file(keyPath.c_str(), "r"));
  check(certificateFile && keyFile, ("opening " + certificatePath + " and " + keyPath).c_str());
  Certificate certificate(PEM_read_bio_X509(certificateFile.get(), nullptr, nullptr, nullptr));
  Key key(PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
  check(certificate && key, "reading the authority");
  // With a mismatched pair, issue() would still sign, but the results would not verify against
  // this certificate.
  check(X509_check_private_key(certificate.get(), key.get()) == 1, "matching key and certificate");
  certificatePem_ = pemOf(certificate.get());
  key_ = key.release();
  certificate_ = certificate.release();
}

TestAuthority::~TestAuthority() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

std::string TestAuthority::hashedName() const {
  char name[32];
  // OpenSSL looks up authorities in a certificate directory by this file name: eight hexadecimal
  // digits of the subject's hash, then a counter. A hash of 0x1a2b gives "00001a2b.0".
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate_));
  return name;
}

TlsIdentity TestAuthority::issue(const CertificateRequest& request) const {
  Key key = newKey();
  std::string names;
  for (const std::string& name : request.dnsNames)
    names += (names.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& ip : request.ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  // The first DNS name wins, then the first address. OpenSSL limits a common name to 64
  // characters, so a longer first name makes issue() throw.
  const std::string commonName = !request.dnsNames.empty()      ? request.dnsNames.front()
                                 : !request.ipAddresses.empty() ? request.ipAddresses.front()
                                                                : "test server";
  Certificate certificate =
      makeCertificate(key.get(), commonName, certificate_, request.validFrom, request.validUntil);
  addExtension(certificate.get(), certificate_, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate.get(), certificate_, NID_key_usage, "critical,digitalSignature");
  addExtension(certificate.get(), certificate_, NID_ext_key_usage, "serverAuth");
  addExtension(certificate.get(), certificate_, NID_authority_key_identifier, "keyid:always");
  // An empty list is not a valid value for this extension, so a request without names gets a
  // certificate without it.
  if (!names.empty()) addExtension(certificate.get(), certificate_, NID_subject_alt_name, names);
  // Signed with the authority's key, not the new one, and only after the last extension is in.
  sign(certificate.get(), key_);
  return TlsIdentity{pemOf(certificate.get()), pemOf(key.get())};
}

}  // namespace ota::testing
