#include "server/tls_self_signed.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"

namespace quorvane::server {

namespace {

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

constexpr long kTenYears = 10L * 365 * 24 * 3600;

bool isIPv4(std::string_view host) {
  in_addr a{};
  return inet_pton(AF_INET, std::string(host).c_str(), &a) == 1;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Status addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return fail(errorf("making the certificate: the extension {} is refused", value));
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!added) return fail(Error("making the certificate: an extension could not be added"));
  return {};
}

struct Made {
  std::string certPem, keyPem;
};

ErrorOr<Made> makeCertificate(const std::vector<std::string>& hosts) {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) return fail(Error("making the certificate: out of memory or no EC support"));
  X509_set_version(cert.get(), 2);
  // A random serial, so that a new certificate after the folder was removed never
  // repeats one a browser saw before.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(Error("making the certificate: no randomness"));
  serial[0] &= 0x7f;
  BigNumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return fail(Error("making the certificate: the serial number"));
  }
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kTenYears);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = "Quorvane local service " + hosts.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  std::string altNames;
  for (const std::string& h : hosts) {
    if (!altNames.empty()) altNames += ',';
    altNames += (isIPv4(h) ? "IP:" : "DNS:") + h;
  }
  // A certificate for a server only: it can vouch for no other certificate, so
  // trusting it trusts nothing but this service.
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                                   std::pair{NID_key_usage, std::string("critical,digitalSignature")},
                                   std::pair{NID_ext_key_usage, std::string("serverAuth")},
                                   std::pair{NID_subject_key_identifier, std::string("hash")},
                                   std::pair{NID_subject_alt_name, altNames}}) {
    if (auto st = addExtension(cert.get(), nid, value); !st) return fail(st.error());
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail(Error("making the certificate: signing failed"));

  BioPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(Error("making the certificate: writing PEM failed"));
  }
  return Made{bioText(certBio.get()), bioText(keyBio.get())};
}

ErrorOr<CertPtr> parseCertificate(const std::string& pem, const std::string& file) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return fail(errorf("{} holds no certificate", file));
  return cert;
}

std::string fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i == 0 ? "" : ":", md[i]);
  return out;
}

bool names(X509* cert, const std::string& host) {
  if (isIPv4(host)) return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
  return X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  in_addr a{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

std::string hostOfURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

std::vector<std::string> hostsToCertify(std::string_view listenHost, std::string_view publicURL) {
  std::vector<std::string> hosts;
  auto add = [&](std::string h) {
    if (!h.empty() && std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(std::move(h));
  };
  add(hostOfURL(publicURL));
  if (listenHost == "0.0.0.0") {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        if (!isLoopbackHost(text)) add(text);
      }
      freeifaddrs(list);
    }
  } else {
    add(std::string(listenHost));
  }
  add("127.0.0.1");
  add("localhost");
  return hosts;
}

ErrorOr<SelfSigned> selfSignedCertificate(const std::string& dataDir, const std::vector<std::string>& hosts) {
  if (hosts.empty()) return fail(Error("a certificate needs at least one host"));
  const std::string folder = joinPath(dataDir, "tls");
  SelfSigned s;
  s.certFile = joinPath(folder, "cert.pem");
  s.keyFile = joinPath(folder, "key.pem");
  auto cert = readFile(s.certFile);
  auto key = readFile(s.keyFile);
  if (cert && key) {
    s.certPem = std::move(*cert);
    s.keyPem = std::move(*key);
  } else {
    // Only a missing file means "make one"; any other failure to read stops the start.
    for (const ErrorOr<std::string>* file : {&cert, &key}) {
      if (!*file && !hasErrno(file->error(), ENOENT)) return fail(file->error());
    }
    auto made = makeCertificate(hosts);
    if (!made) return fail(made.error());
    if (auto st = makeDirs(folder, 0700); !st) return fail(st.error());
    // The key first: a certificate on disk always has its key beside it.
    if (auto st = replaceFile(s.keyFile, s.keyFile + ".tmp", made->keyPem, 0600); !st) return fail(st.error());
    if (auto st = replaceFile(s.certFile, s.certFile + ".tmp", made->certPem, 0644); !st) return fail(st.error());
    s.certPem = std::move(made->certPem);
    s.keyPem = std::move(made->keyPem);
    s.made = true;
  }
  auto parsed = parseCertificate(s.certPem, s.certFile);
  if (!parsed) return fail(parsed.error());
  s.fingerprint = fingerprintOf(parsed->get());
  for (const std::string& h : hosts) {
    if (!names(parsed->get(), h)) s.missingHosts.push_back(h);
  }
  return s;
}

}  // namespace quorvane::server
