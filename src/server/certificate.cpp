/*
 * Builds an X.509 certificate around a fresh P-256 key with OpenSSL and returns both as PEM text.
 * makeCertificate fills an empty certificate field by field and signs it last, because the
 * signature covers everything before it. Given an issuer's PEM, readIssuer turns it back into
 * OpenSSL objects whose name and key are used for signing; without one, the new certificate names
 * and signs itself. Keys, certificates and BIOs sit in smart pointers, so an early return frees
 * them.
 */
#include "server/certificate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/openssl.h"

namespace quorvane::server {

namespace {

// The free function is part of the type, so a pointer can be declared empty and filled later
// without being handed a deleter.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

Error failure(std::string_view what) { return errorf("making the certificate: {}", what); }

// Copies the bytes, since the buffer belongs to the BIO and goes away with it. The length is
// needed because the data has no terminating zero.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A random serial, so that a certificate made anew never repeats one a client saw
// before (a browser refuses a known issuer and serial with another key).
Status setRandomSerial(X509* cert) {
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(failure("no randomness"));
  serial[0] &= 0x7f;  // positive
  BigNumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  // Writes into the certificate's own serial number, so there is no separate integer to set or
  // free.
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return fail(failure("the serial number"));
  }
  return {};
}

// The context gives OpenSSL the certificates a value may refer to: "hash" is worked out from the
// subject's public key, which must therefore be set before this is called.
Status addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return fail(failure(fmt::format("the extension {} is refused", value)));
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  if (!added) return fail(failure("an extension could not be added"));
  return {};
}

std::string altNames(const std::vector<std::string>& hosts) {
  std::string names;
  for (const std::string& h : hosts) {
    if (!names.empty()) names += ',';
    names += (isIPv4(h) ? "IP:" : "DNS:") + h;
  }
  return names;
}

struct Issuer {
  CertPtr cert;
  KeyPtr key;
};

ErrorOr<Issuer> readIssuer(const IssuedCertificate& pem) {
  // The BIO reads the caller's string in place without copying it, so the PEM must outlive the
  // BIO; here both BIOs end with the function.
  BioPtr certBio(BIO_new_mem_buf(pem.certPem.data(), static_cast<int>(pem.certPem.size())));
  BioPtr keyBio(BIO_new_mem_buf(pem.keyPem.data(), static_cast<int>(pem.keyPem.size())));
  Issuer issuer;
  if (certBio) issuer.cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (keyBio) issuer.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!issuer.cert || !issuer.key) return fail(failure("the issuer's certificate or key does not read"));
  return issuer;
}

}  // namespace

bool isIPv4(std::string_view host) {
  in_addr a{};
  return inet_pton(AF_INET, std::string(host).c_str(), &a) == 1;
}

ErrorOr<IssuedCertificate> makeCertificate(const CertificateRequest& request, const IssuedCertificate* issuerPem) {
  refuseOpenSslConfig();
  std::optional<Issuer> issuer;
  if (issuerPem != nullptr) {
    auto read = readIssuer(*issuerPem);
    if (!read) return fail(read.error());
    issuer = std::move(*read);
  }
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) return fail(failure("out of memory or no EC support"));
  // The version field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  if (auto st = setRandomSerial(cert.get()); !st) return fail(st.error());
  // Both times are offsets in seconds from now. The defaults give -3600 and +86400, a span of 25
  // hours.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -static_cast<long>(request.validBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(request.validFor.count()));
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(request.commonName.c_str()),
                             -1, -1, 0);
  // The name must be filled in by now: a self-signed certificate copies it as its issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509* signer = issuer ? issuer->cert.get() : cert.get();
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : key.get();

  std::vector<std::pair<int, std::string>> extensions;
  // The two kinds exclude each other: an authority may sign certificates and revocation lists,
  // while a server's certificate is marked as no authority and limited to server authentication.
  if (request.authority) {
    extensions = {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  } else {
    extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                  {NID_key_usage, "critical,digitalSignature"},
                  {NID_ext_key_usage, "serverAuth"}};
  }
  extensions.emplace_back(NID_subject_key_identifier, "hash");
  // Left out without hosts, as altNames would give an empty value.
  if (!request.hosts.empty()) extensions.emplace_back(NID_subject_alt_name, altNames(request.hosts));
  for (const auto& [nid, value] : extensions) {
    if (auto st = addExtension(cert.get(), signer, nid, value); !st) return fail(st.error());
  }
  // Nothing in the certificate may change after this, or the signature no longer fits. X509_sign
  // returns the signature's length, so zero is the failure.
  if (X509_sign(cert.get(), signingKey, EVP_sha256()) == 0) return fail(failure("signing failed"));

  BioPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the private key is written unencrypted and the caller must protect the
  // text.
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(failure("writing PEM failed"));
  }
  return IssuedCertificate{bioText(certBio.get()), bioText(keyBio.get())};
}

}  // namespace quorvane::server
