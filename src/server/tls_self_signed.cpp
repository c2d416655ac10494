/*
 * Provides the certificate and key the service uses when it has to make its own. hostsToCertify
 * collects the names and addresses clients may use; selfSignedCertificate then reads the stored
 * pair or makes one for those hosts. Either way the certificate is parsed again to get its
 * fingerprint and to find the hosts it does not cover. A stored certificate is kept even when
 * hosts are missing, since a new one would have to be trusted again on each device.
 */
#include "server/tls_self_signed.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"
#include "server/certificate.h"

namespace quorvane::server {

namespace {

// Makes a deleter type out of an OpenSSL free function, so that the unique_ptr types below release
// their object on each way out.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// Years of 365 days, without leap days: 3650 days in all.
constexpr std::chrono::seconds kTenYears = std::chrono::hours(24 * 365 * 10);

// A certificate for a server only: it can vouch for no other certificate, so trusting
// it trusts nothing but this service.
ErrorOr<IssuedCertificate> makeOwnCertificate(const std::vector<std::string>& hosts) {
  CertificateRequest request;
  // hosts must not be empty here; selfSignedCertificate checks that. The first host also becomes
  // part of the certificate's name, so the order of the list matters.
  request.commonName = "Quorvane local service " + hosts.front();
  request.hosts = hosts;
  request.validFor = kTenYears;
  return makeCertificate(request);
}

ErrorOr<CertPtr> parseCertificate(const std::string& pem, const std::string& file) {
  // The BIO reads straight from pem without a copy, so pem has to outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return fail(errorf("{} holds no certificate", file));
  return cert;
}

// Upper-case hex pairs joined by colons: the 32 bytes of SHA-256 give 64 digits and 31 colons, 95
// characters.
std::string fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i == 0 ? "" : ":", md[i]);
  return out;
}

// Addresses and DNS names are separate kinds of entry in a certificate, each with its own check.
// The comparison with 1 matters: OpenSSL returns negative values for errors, which would count as
// true.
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
  // An IPv6 address contains colons itself, so its brackets mark the end: "[::1]:8443" gives
  // "::1".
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
        // An interface without an address has a null ifa_addr.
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
      // A file that was read passes too, so when just one of the two is missing, both are made
      // anew and match each other.
      if (!*file && !hasErrno(file->error(), ENOENT)) return fail(file->error());
    }
    auto made = makeOwnCertificate(hosts);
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
