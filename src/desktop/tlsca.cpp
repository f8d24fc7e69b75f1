#include "desktop/tlsca.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "platform/path.h"
#include "util/atomic_file.h"
#include "util/bytes.h"

namespace bridge::desktop {
namespace {

using util::Error;
using util::Result;
using util::Status;

// --- OpenSSL ownership ---------------------------------------------------------

template <auto FreeFn>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    FreeFn(p);
  }
};

using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free_all>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Freer<BN_free>>;
using Asn1IntPtr = std::unique_ptr<ASN1_INTEGER, Freer<ASN1_INTEGER_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, Freer<ASN1_TIME_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Freer<OSSL_DECODER_CTX_free>>;

// Frees memory OpenSSL handed out with OPENSSL_malloc.
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// Keeps OpenSSL errors raised inside one operation from leaking into the
// thread's error queue, where later TLS calls would misread them.
class ErrorScope {
 public:
  ErrorScope() { ERR_set_mark(); }
  ~ErrorScope() { ERR_pop_to_mark(); }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
};

// "what: <OpenSSL's reason>" for the most recent OpenSSL failure.
Error sslError(std::string_view what) {
  std::string reason = "unknown error";
  if (unsigned long code = ERR_peek_last_error(); code != 0) {
    if (const char* r = ERR_reason_error_string(code); r != nullptr) {
      reason = r;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      reason = buf;
    }
  }
  return Error(std::string(what) + ": " + reason);
}

// --- Profiles -------------------------------------------------------------------

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kBackdateSec = 3600;
constexpr std::int64_t kRenewBeforeSec = 30 * kDay;
constexpr const char* kOrganisation = "Bellwick Playback Bridge";

struct Extension {
  int nid;
  const char* value;
};

struct Profile {
  const char* commonName;
  std::int64_t lifetimeSec;
  std::span<const Extension> extensions;
};

constexpr Extension kCAExtensions[] = {
    {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"},
};

// The authority key identifier lets strict verifiers find the issuer by key.
constexpr Extension kLeafExtensions[] = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
    {NID_authority_key_identifier, "keyid"},
};

constexpr Profile kCAProfile{"Bellwick Playback Bridge Local CA", 3650 * kDay, kCAExtensions};
constexpr Profile kLeafProfile{"localhost", 397 * kDay, kLeafExtensions};

// A certificate with the private key that belongs to it.
struct CertKey {
  X509Ptr cert;
  PKeyPtr key;
};

// --- Building -------------------------------------------------------------------

// A fresh ECDSA key pair on P-256.
Result<PKeyPtr> newKey() {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") <= 0) {
    return std::unexpected(sslError("generate key"));
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) return std::unexpected(sslError("generate key"));
  return PKeyPtr(raw);
}

// A random serial number in [0, 2^128) from the secure random source.
Result<Asn1IntPtr> newSerial() {
  const auto bytes = util::secureRandomBytes(16);
  BigNumPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!bn) return std::unexpected(sslError("generate serial number"));
  Asn1IntPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  if (!serial) return std::unexpected(sslError("generate serial number"));
  return serial;
}

// Sets t to the given Unix time (now plus or minus an offset).
bool setTime(ASN1_TIME* t, std::int64_t unixSec, std::int64_t offsetSec) {
  constexpr std::int64_t kLimit = std::int64_t{1} << 50;  // far beyond year 9999 either way
  if (unixSec < -kLimit || unixSec > kLimit) return false;
  return ASN1_TIME_set(t, static_cast<std::time_t>(unixSec + offsetSec)) != nullptr;
}

// Builds and signs a certificate for subjectKey; a null issuer makes it self-signed.
Result<X509Ptr> buildCert(const Profile& profile, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
                          util::Time now) {
  auto serial = newSerial();
  if (!serial) return std::unexpected(serial.error());
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(sslError("create certificate"));

  X509_NAME* subject = X509_get_subject_name(cert.get());
  const auto* org = reinterpret_cast<const unsigned char*>(kOrganisation);
  const auto* cn = reinterpret_cast<const unsigned char*>(profile.commonName);
  const std::int64_t nowSec = now.unixSec();
  bool built = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
               X509_set_serialNumber(cert.get(), serial->get()) == 1 &&
               X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, org, -1, -1, 0) == 1 &&
               X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, cn, -1, -1, 0) == 1 &&
               X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject) == 1 &&
               setTime(X509_getm_notBefore(cert.get()), nowSec, -kBackdateSec) &&
               setTime(X509_getm_notAfter(cert.get()), nowSec, profile.lifetimeSec) &&
               X509_set_pubkey(cert.get(), subjectKey) == 1;
  if (!built) return std::unexpected(sslError("create certificate"));

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const Extension& e : profile.extensions) {
    ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return std::unexpected(sslError("create certificate"));
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return std::unexpected(sslError("sign certificate"));
  return cert;
}

// --- PEM ------------------------------------------------------------------------

// Drains a memory BIO into a string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Result<std::string> certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::unexpected(sslError("encode certificate"));
  return bioText(bio.get());
}

// The key as one "EC PRIVATE KEY" block holding its SEC 1 encoding.
Result<std::string> keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(sslError("encode key"));
  }
  return bioText(bio.get());
}

// The decoded bytes of the first PEM block of any type; nullopt when there is none.
std::optional<std::string> firstPemBlock(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long len = 0;
  const int okRead = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &len);
  std::unique_ptr<char, OpenSSLFree> name(rawName);
  std::unique_ptr<char, OpenSSLFree> header(rawHeader);
  std::unique_ptr<unsigned char, OpenSSLFree> data(rawData);
  if (okRead != 1 || len < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data.get()), static_cast<std::size_t>(len));
}

// --- Loading --------------------------------------------------------------------

// True for a PKCS #8 PrivateKeyInfo, which OpenSSL's key decoders accept in
// place of the SEC 1 structure the key files hold.
bool isPkcs8(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO_free>> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  return info != nullptr;
}

// Reads a certificate and its key; any failure means "create new ones".
Result<CertKey> loadCertKey(const std::string& certPath, const std::string& keyPath) {
  auto certText = util::readFile(certPath);
  if (!certText) return std::unexpected(certText.error());
  auto keyText = util::readFile(keyPath);
  if (!keyText) return std::unexpected(keyText.error());

  auto certDer = firstPemBlock(*certText);
  if (!certDer) return util::fail("invalid certificate PEM in " + certPath);
  const auto* p = reinterpret_cast<const unsigned char*>(certDer->data());
  const auto* certEnd = p + certDer->size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certDer->size())));
  if (!cert) return std::unexpected(sslError("parse certificate in " + certPath));
  if (p != certEnd) return util::fail("parse certificate in " + certPath + ": trailing data");

  auto keyDer = firstPemBlock(*keyText);
  if (!keyDer) return util::fail("invalid key PEM in " + keyPath);
  if (isPkcs8(*keyDer)) return util::fail("parse EC private key in " + keyPath + ": not in SEC 1 form");
  EVP_PKEY* raw = nullptr;
  DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "EC", "EC", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr,
                                                   nullptr));
  const auto* kp = reinterpret_cast<const unsigned char*>(keyDer->data());
  std::size_t kleft = keyDer->size();
  const bool decoded = dctx && OSSL_DECODER_from_data(dctx.get(), &kp, &kleft) == 1;
  PKeyPtr key(raw);
  if (!decoded || !key) return std::unexpected(sslError("parse EC private key in " + keyPath));
  if (kleft != 0) return util::fail("parse EC private key in " + keyPath + ": trailing data");

  // A key left over from an earlier pair (a write cut short) or put there by
  // hand would be reused forever and never work with the certificate.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return util::fail("key in " + keyPath + " does not belong to certificate " + certPath);
  }
  return CertKey{std::move(cert), std::move(key)};
}

// True when now lies before the certificate's not-after time minus 30 days.
bool freshAt(X509* cert, util::Time now) {
  Asn1TimePtr limit(ASN1_TIME_new());
  if (!limit || !setTime(limit.get(), now.unixSec(), kRenewBeforeSec)) return false;
  return ASN1_TIME_compare(limit.get(), X509_get0_notAfter(cert)) == -1;
}

// --- Writing --------------------------------------------------------------------

// Writes the certificate (0644), then its key (owner-only from creation).
Status writeCertKey(X509* cert, EVP_PKEY* key, const std::string& certPath, const std::string& keyPath) {
  auto certText = certPem(cert);
  if (!certText) return std::unexpected(certText.error());
  auto keyText = keyPem(key);
  if (!keyText) return std::unexpected(keyText.error());
  if (auto st = util::writeFileAtomic(certPath, *certText, /*ownerOnly=*/false); !st) return st;
  return util::writeFileAtomic(keyPath, *keyText, /*ownerOnly=*/true);
}

// --- The two steps --------------------------------------------------------------

struct Files {
  std::string caCert, caKey, leafCert, leafKey;
};

Files filesIn(const std::string& folder) {
  return {platform::joinPath(folder, kCACertFile), platform::joinPath(folder, kCAKeyFile),
          platform::joinPath(folder, kLeafCertFile), platform::joinPath(folder, kLeafKeyFile)};
}

// The CA to sign with: the stored one while it is fresh, else a new one.
Result<CertKey> ensureCA(const Files& files, util::Time now) {
  if (auto loaded = loadCertKey(files.caCert, files.caKey); loaded && freshAt(loaded->cert.get(), now)) {
    return std::move(*loaded);
  }
  auto key = newKey();
  if (!key) return std::unexpected(key.error());
  auto cert = buildCert(kCAProfile, key->get(), nullptr, key->get(), now);
  if (!cert) return std::unexpected(cert.error());
  if (auto st = writeCertKey(cert->get(), key->get(), files.caCert, files.caKey); !st) {
    return std::unexpected(st.error());
  }
  return CertKey{std::move(*cert), std::move(*key)};
}

// Keeps the stored server certificate while it is fresh and signed by ca; else issues a new one.
Status ensureLeaf(const Files& files, const CertKey& ca, util::Time now) {
  if (auto loaded = loadCertKey(files.leafCert, files.leafKey);
      loaded && freshAt(loaded->cert.get(), now) && X509_verify(loaded->cert.get(), X509_get0_pubkey(ca.cert.get())) == 1) {
    return util::ok();
  }
  auto key = newKey();
  if (!key) return std::unexpected(key.error());
  auto cert = buildCert(kLeafProfile, key->get(), ca.cert.get(), ca.key.get(), now);
  if (!cert) return std::unexpected(cert.error());
  return writeCertKey(cert->get(), key->get(), files.leafCert, files.leafKey);
}

}  // namespace

ServerCertResult EnsureServerCert(const std::string& folder) { return EnsureServerCert(folder, *util::systemClock()); }

ServerCertResult EnsureServerCert(const std::string& folder, const util::Clock& clock) {
  ErrorScope scope;
  const Files files = filesIn(folder);
  ServerCertResult out;
  out.paths = Paths{files.leafCert, files.leafKey, files.caCert};
  const util::Time now = clock.now();
  auto ca = ensureCA(files, now);
  if (!ca) {
    out.error = ca.error();
    return out;
  }
  if (auto st = ensureLeaf(files, *ca, now); !st) out.error = st.error();
  return out;
}

Status TEST_LoadCertKey(const std::string& certPath, const std::string& keyPath) {
  ErrorScope scope;
  auto loaded = loadCertKey(certPath, keyPath);
  if (!loaded) return std::unexpected(loaded.error());
  return util::ok();
}

}  // namespace bridge::desktop
