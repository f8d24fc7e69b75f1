#include "desktop/tlsca.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "util/atomic_file.h"
#include "util/error.h"

namespace bridge::desktop {
namespace {

namespace fs = std::filesystem;
using util::ManualClock;
using util::Time;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kStart = 1'700'000'000;  // 2023-11-14

template <auto FreeFn>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    FreeFn(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>>;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

X509Ptr loadCert(const fs::path& p) {
  const std::string text = readText(p);
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PKeyPtr loadKey(const fs::path& p) {
  const std::string text = readText(p);
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return PKeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::int64_t unixOf(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
#if defined(_WIN32)
  return static_cast<std::int64_t>(_mkgmtime(&tm));
#else
  return static_cast<std::int64_t>(timegm(&tm));
#endif
}

// The value of the one entry with the given NID in a name, or "" (and a failure) otherwise.
std::string nameEntry(const X509_NAME* name, int nid) {
  const int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "";
  EXPECT_LT(X509_NAME_get_index_by_NID(name, nid, idx), 0) << "entry appears twice";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// Whether leaf chains to ca as a TLS server certificate for host (a name or an IP address) at time t.
bool verifiesFor(X509* leaf, X509* ca, const std::string& host, bool isIP, std::int64_t t) {
  StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca);
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<std::time_t>(t));
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (isIP) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  return X509_verify_cert(ctx.get()) == 1;
}

const std::vector<std::string> kAllFiles = {kCACertFile, kCAKeyFile, kLeafCertFile, kLeafKeyFile};

class TlsCaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    dir_ = fs::temp_directory_path() /
           ("tlsca-test-" + std::to_string(platform::processId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fresh folder inside the test's own.
  fs::path subdir(const std::string& name) const {
    fs::path p = dir_ / name;
    fs::create_directories(p);
    return p;
  }

  ServerCertResult ensure(const fs::path& folder) {
    auto r = EnsureServerCert(folder.string(), clock_);
    EXPECT_TRUE(r.ok()) << r.error->message();
    return r;
  }

  static std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = readText(e.path());
    return out;
  }

  // Checks that the folder holds a usable pair chained to its CA at the clock's time.
  void expectConsistent(const fs::path& folder) {
    auto ca = loadCert(folder / kCACertFile);
    auto leaf = loadCert(folder / kLeafCertFile);
    auto caKey = loadKey(folder / kCAKeyFile);
    auto leafKey = loadKey(folder / kLeafKeyFile);
    ASSERT_TRUE(ca && leaf && caKey && leafKey);
    EXPECT_EQ(X509_check_private_key(ca.get(), caKey.get()), 1);
    EXPECT_EQ(X509_check_private_key(leaf.get(), leafKey.get()), 1);
    EXPECT_TRUE(verifiesFor(leaf.get(), ca.get(), "localhost", false, clock_.now().unixSec()));
  }

  fs::path dir_;
  ManualClock clock_{Time::fromUnix(kStart)};
};

TEST_F(TlsCaTest, EmptyFolderGetsFourFilesAndLaterCallsChangeNone) {
  auto r = ensure(dir_);
  EXPECT_EQ(r.paths.CACert, (dir_ / "bellwick-bridge-ca.pem").string());
  EXPECT_EQ(r.paths.LeafCert, (dir_ / "bridge-cert.pem").string());
  EXPECT_EQ(r.paths.LeafKey, (dir_ / "bridge-key.pem").string());

  const auto first = snapshot(dir_);
  std::set<std::string> names;
  for (const auto& [name, _] : first) names.insert(name);
  EXPECT_EQ(names, std::set<std::string>(kAllFiles.begin(), kAllFiles.end()));
  expectConsistent(dir_);

  ensure(dir_);
  EXPECT_EQ(snapshot(dir_), first);
  // Still well inside both lifetimes: nothing is renewed.
  clock_.advance(std::chrono::hours(24 * 300));
  ensure(dir_);
  EXPECT_EQ(snapshot(dir_), first);
}

TEST_F(TlsCaTest, KeysAreOwnerOnlyAndCertificatesReadable) {
#if defined(_WIN32)
  GTEST_SKIP() << "file modes: on Windows the user's own profile folder keeps others out";
#endif
  ensure(dir_);
  EXPECT_EQ(platform::fileMode((dir_ / kCAKeyFile).string()) & 0777, 0600u);
  EXPECT_EQ(platform::fileMode((dir_ / kLeafKeyFile).string()) & 0777, 0600u);
  EXPECT_EQ(platform::fileMode((dir_ / kCACertFile).string()) & 0777, 0644u);
  EXPECT_EQ(platform::fileMode((dir_ / kLeafCertFile).string()) & 0777, 0644u);

  // A readable damaged key file is replaced by an owner-only one.
  const fs::path other = subdir("readable");
  for (const auto& name : kAllFiles) writeText(other / name, "damaged");
  for (const auto& name : kAllFiles) fs::permissions(other / name, fs::perms(0644));
  ensure(other);
  EXPECT_EQ(platform::fileMode((other / kCAKeyFile).string()) & 0777, 0600u);
  EXPECT_EQ(platform::fileMode((other / kLeafKeyFile).string()) & 0777, 0600u);
  EXPECT_EQ(platform::fileMode((other / kCACertFile).string()) & 0777, 0644u);
}

TEST_F(TlsCaTest, KeyFilesHoldOneSec1Block) {
  ensure(dir_);
  for (const char* name : {kCAKeyFile, kLeafKeyFile}) {
    SCOPED_TRACE(name);
    const std::string text = readText(dir_ / name);
    EXPECT_TRUE(text.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << text;
    EXPECT_TRUE(text.ends_with("-----END EC PRIVATE KEY-----\n"));
    EXPECT_EQ(text.find("-----BEGIN", 1), std::string::npos);
    auto key = loadKey(dir_ / name);
    ASSERT_TRUE(key);
    char group[64] = {};
    std::size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len), 1);
    EXPECT_STREQ(group, "prime256v1");  // NIST P-256
  }
  for (const char* name : {kCACertFile, kLeafCertFile}) {
    const std::string text = readText(dir_ / name);
    EXPECT_TRUE(text.starts_with("-----BEGIN CERTIFICATE-----\n")) << name;
    EXPECT_EQ(text.find("-----BEGIN", 1), std::string::npos) << name;
  }
}

TEST_F(TlsCaTest, CertificateProfiles) {
  ensure(dir_);
  auto ca = loadCert(dir_ / kCACertFile);
  auto leaf = loadCert(dir_ / kLeafCertFile);
  ASSERT_TRUE(ca && leaf);

  // Common fields.
  for (X509* c : {ca.get(), leaf.get()}) {
    EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(c), NID_ecdsa_with_SHA256);
    EXPECT_EQ(nameEntry(X509_get_subject_name(c), NID_organizationName), "Bellwick Playback Bridge");
    EXPECT_EQ(unixOf(X509_get0_notBefore(c)), kStart - 3600);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(c), X509_get_subject_name(ca.get())), 0);
    EXPECT_EQ(X509_verify(c, X509_get0_pubkey(ca.get())), 1);
    // Serial numbers: non-negative, at most 128 bits.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(c);
    EXPECT_NE(ASN1_STRING_type(serial), V_ASN1_NEG_INTEGER);
    EXPECT_LE(ASN1_STRING_length(serial), 16);
  }
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(leaf.get())), 0);

  // The CA.
  EXPECT_EQ(nameEntry(X509_get_subject_name(ca.get()), NID_commonName), "Bellwick Playback Bridge Local CA");
  EXPECT_EQ(unixOf(X509_get0_notAfter(ca.get())), kStart + 3650 * kDay);
  EXPECT_TRUE(X509_get_extension_flags(ca.get()) & EXFLAG_CA);
  EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_LT(X509_get_ext_by_NID(ca.get(), NID_ext_key_usage, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(ca.get(), NID_subject_alt_name, -1), 0);
  EXPECT_TRUE(X509_get_extension_flags(ca.get()) & EXFLAG_SS);

  // The server certificate.
  EXPECT_EQ(nameEntry(X509_get_subject_name(leaf.get()), NID_commonName), "localhost");
  EXPECT_EQ(unixOf(X509_get0_notAfter(leaf.get())), kStart + 397 * kDay);
  EXPECT_GE(X509_get_ext_by_NID(leaf.get(), NID_basic_constraints, -1), 0);
  EXPECT_FALSE(X509_get_extension_flags(leaf.get()) & EXFLAG_CA);
  EXPECT_EQ(X509_get_key_usage(leaf.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));

  NamesPtr sans(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_TRUE(sans);
  std::vector<std::string> got;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans.get(), i);
    int type = 0;
    const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
    if (type == GEN_DNS) got.push_back("DNS:" + bytes);
    if (type == GEN_IPADD) got.push_back("IP:" + std::to_string(bytes.size()) + ":" + std::to_string(bytes.back()));
  }
  // 127.0.0.1 (4 bytes ending in 1) and ::1 (16 bytes ending in 1).
  EXPECT_EQ(got, (std::vector<std::string>{"DNS:localhost", "IP:4:1", "IP:16:1"}));

  // A second folder draws different serials.
  const fs::path other = subdir("other");
  ensure(other);
  auto ca2 = loadCert(other / kCACertFile);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(ca2.get())), 0);
}

TEST_F(TlsCaTest, ServerCertificateVerifiesForLoopbackNamesOnly) {
  ensure(dir_);
  auto ca = loadCert(dir_ / kCACertFile);
  auto leaf = loadCert(dir_ / kLeafCertFile);
  ASSERT_TRUE(ca && leaf);
  const std::int64_t now = clock_.now().unixSec();
  struct Case {
    std::string host;
    bool isIP;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", false, true},   {"127.0.0.1", true, true},          {"::1", true, true},
      {"example.com", false, false}, {"foo.localhost", false, false},   {"localhost.example", false, false},
      {"127.0.0.2", true, false},   {"0.0.0.0", true, false},          {"::2", true, false},
      {"127.0.0.1", false, false},  // an IP address is not a DNS name in the certificate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(verifiesFor(leaf.get(), ca.get(), c.host, c.isIP, now), c.ok);
    if (c.isIP) {
      EXPECT_EQ(X509_check_ip_asc(leaf.get(), c.host.c_str(), 0), c.ok ? 1 : 0);
    } else {
      EXPECT_EQ(X509_check_host(leaf.get(), c.host.c_str(), c.host.size(), 0, nullptr), c.ok ? 1 : 0);
    }
  }
  // Not against some other authority.
  const fs::path other = subdir("other");
  ensure(other);
  auto otherCA = loadCert(other / kCACertFile);
  EXPECT_FALSE(verifiesFor(leaf.get(), otherCA.get(), "localhost", false, now));
  // The CA itself is no server certificate for localhost.
  EXPECT_FALSE(verifiesFor(ca.get(), ca.get(), "localhost", false, now));
}

TEST_F(TlsCaTest, OpensslVerifyProgramAcceptsTheChain) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl program not installed";
  auto r = EnsureServerCert(dir_.string());  // the real clock, so the program checks today's validity
  ASSERT_TRUE(r.ok()) << r.error->message();
  const std::string base = "openssl verify -purpose sslserver -CAfile '" + r.paths.CACert + "' ";
  const std::string leaf = " '" + r.paths.LeafCert + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system((base + "-verify_hostname localhost" + leaf).c_str()), 0);
  EXPECT_EQ(std::system((base + "-verify_ip 127.0.0.1" + leaf).c_str()), 0);
  EXPECT_EQ(std::system((base + "-verify_ip ::1" + leaf).c_str()), 0);
  EXPECT_EQ(std::system((base + "-x509_strict -verify_hostname localhost" + leaf).c_str()), 0);
  EXPECT_NE(std::system((base + "-verify_hostname example.com" + leaf).c_str()), 0);
  EXPECT_NE(std::system((base + "-verify_ip 10.0.0.1" + leaf).c_str()), 0);
}

TEST_F(TlsCaTest, ServerCertificateNearExpiryIsReplacedAndCAStays) {
  struct Case {
    const char* name;
    std::chrono::seconds after;
    bool replaced;
  };
  const Case cases[] = {
      {"fresh", std::chrono::seconds(367 * kDay - 1), false},
      {"exactly30DaysLeft", std::chrono::seconds(367 * kDay), true},
      {"within30Days", std::chrono::seconds(380 * kDay), true},
      {"expired", std::chrono::seconds(500 * kDay), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set(Time::fromUnix(kStart));
    const fs::path folder = subdir(c.name);
    ensure(folder);
    const auto before = snapshot(folder);
    clock_.advance(c.after);
    ensure(folder);
    const auto after = snapshot(folder);
    EXPECT_EQ(after.at(kCACertFile), before.at(kCACertFile));
    EXPECT_EQ(after.at(kCAKeyFile), before.at(kCAKeyFile));
    EXPECT_EQ(after.at(kLeafCertFile) != before.at(kLeafCertFile), c.replaced);
    EXPECT_EQ(after.at(kLeafKeyFile) != before.at(kLeafKeyFile), c.replaced);
    expectConsistent(folder);
    if (c.replaced) {
      auto leaf = loadCert(folder / kLeafCertFile);
      EXPECT_EQ(unixOf(X509_get0_notAfter(leaf.get())), clock_.now().unixSec() + 397 * kDay);
    }
  }
}

TEST_F(TlsCaTest, CANearExpiryIsReplacedWithANewServerCertificate) {
  ensure(dir_);
  clock_.advance(std::chrono::seconds(3620 * kDay - 1));
  ensure(dir_);  // the server certificate is renewed, the CA kept
  const auto kept = snapshot(dir_);
  clock_.advance(std::chrono::seconds(1));
  ensure(dir_);
  const auto renewed = snapshot(dir_);
  for (const auto& name : kAllFiles) EXPECT_NE(renewed.at(name), kept.at(name)) << name;
  expectConsistent(dir_);
}

TEST_F(TlsCaTest, DeletedCAKeyReplacesCAAndThenServerCertificate) {
  ensure(dir_);
  const auto before = snapshot(dir_);
  auto oldLeaf = loadCert(dir_ / kLeafCertFile);
  fs::remove(dir_ / kCAKeyFile);

  ensure(dir_);
  const auto after = snapshot(dir_);
  for (const auto& name : kAllFiles) EXPECT_NE(after.at(name), before.at(name)) << name;
  auto newCA = loadCert(dir_ / kCACertFile);
  EXPECT_FALSE(verifiesFor(oldLeaf.get(), newCA.get(), "localhost", false, clock_.now().unixSec()));
  expectConsistent(dir_);
}

TEST_F(TlsCaTest, ServerCertificateFromAnotherAuthorityIsReplaced) {
  ensure(dir_);
  const fs::path other = subdir("other");
  ensure(other);
  // (Removed first: MinGW's copy_file refuses to overwrite even when told to.)
  for (const char* name : {kLeafCertFile, kLeafKeyFile}) {
    fs::remove(dir_ / name);
    fs::copy_file(other / name, dir_ / name);
  }
  const auto before = snapshot(dir_);

  ensure(dir_);
  const auto after = snapshot(dir_);
  EXPECT_EQ(after.at(kCACertFile), before.at(kCACertFile));
  EXPECT_NE(after.at(kLeafCertFile), before.at(kLeafCertFile));
  expectConsistent(dir_);
}

// Damage to one file: the pair it belongs to is replaced, the other pair is kept
// (unless the CA changed, which always brings a new server certificate).
TEST_F(TlsCaTest, DamagedOrForeignFilesAreReplaced) {
  const fs::path donor = subdir("donor");
  ensure(donor);
  // A PKCS #8 key in place of the SEC 1 one.
  std::string pkcs8;
  {
    auto key = loadKey(donor / kLeafKeyFile);
    BioPtr bio(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    pkcs8.assign(data, static_cast<std::size_t>(n));
    ASSERT_TRUE(pkcs8.starts_with("-----BEGIN PRIVATE KEY-----"));
  }
  const std::map<std::string, std::string> damages = {
      {"empty", ""},
      {"garbage", "not a pem file\x01\x02\xff"},
      {"badBase64", "-----BEGIN CERTIFICATE-----\n!!!!****\n-----END CERTIFICATE-----\n"},
      {"garbageDer", "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n"},
      {"truncated", readText(donor / kCACertFile).substr(0, 200)},
      {"keyInCertSlotAndCertInKeySlot", ""},  // filled in per file below
      {"foreignKeyOrCert", ""},               // another folder's file of the same kind
      {"pkcs8Key", pkcs8},
  };
  for (const auto& target : kAllFiles) {
    const bool isKey = target == kCAKeyFile || target == kLeafKeyFile;
    const bool isCA = target == kCACertFile || target == kCAKeyFile;
    for (const auto& [damage, text] : damages) {
      SCOPED_TRACE(target + " / " + damage);
      const fs::path folder = subdir(target + "-" + damage);
      ensure(folder);
      const auto before = snapshot(folder);
      std::string content = text;
      if (damage == "keyInCertSlotAndCertInKeySlot") content = readText(donor / (isKey ? kLeafCertFile : kLeafKeyFile));
      if (damage == "foreignKeyOrCert") content = readText(donor / target);
      writeText(folder / target, content);

      auto r = EnsureServerCert(folder.string(), clock_);
      ASSERT_TRUE(r.ok()) << r.error->message();
      const auto after = snapshot(folder);
      EXPECT_EQ(after.size(), 4u);
      // The pair with the damaged file is new; a new CA also renews the server certificate.
      EXPECT_NE(after.at(target), content);
      EXPECT_EQ(after.at(kCACertFile) != before.at(kCACertFile), isCA);
      EXPECT_EQ(after.at(kCAKeyFile) != before.at(kCAKeyFile), isCA);
      EXPECT_NE(after.at(kLeafCertFile), before.at(kLeafCertFile));
      expectConsistent(folder);
    }
  }
}

TEST_F(TlsCaTest, LoadReportsWhyFilesCannotBeUsed) {
  ensure(dir_);
  const std::string cert = (dir_ / kLeafCertFile).string();
  const std::string key = (dir_ / kLeafKeyFile).string();
  ASSERT_TRUE(TEST_LoadCertKey(cert, key).has_value());

  const std::string bad = (dir_ / "bad.pem").string();
  writeText(bad, "no pem block here\n");
  EXPECT_EQ(TEST_LoadCertKey(bad, key).error().message(), "invalid certificate PEM in " + bad);
  EXPECT_EQ(TEST_LoadCertKey(cert, bad).error().message(), "invalid key PEM in " + bad);

  const std::string missing = (dir_ / "missing.pem").string();
  EXPECT_TRUE(TEST_LoadCertKey(missing, key).error().is(util::kNotFound));
  EXPECT_TRUE(TEST_LoadCertKey(cert, missing).error().is(util::kNotFound));

  // A valid key that belongs to another certificate.
  const std::string caKey = (dir_ / kCAKeyFile).string();
  EXPECT_FALSE(TEST_LoadCertKey(cert, caKey).has_value());

  // The right key, but in PKCS #8 form rather than SEC 1.
  {
    auto k = loadKey(key);
    BioPtr bio(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    const std::string pkcs8 = (dir_ / "pkcs8.pem").string();
    writeText(pkcs8, std::string_view(data, static_cast<std::size_t>(n)));
    EXPECT_FALSE(TEST_LoadCertKey(cert, pkcs8).has_value());
  }
  // Text around the PEM block is ignored, as are further blocks.
  const std::string padded = (dir_ / "padded.pem").string();
  writeText(padded, "leading text\n" + readText(cert) + "trailing\n" + readText(dir_ / kCACertFile));
  EXPECT_TRUE(TEST_LoadCertKey(padded, key).has_value());
}

TEST_F(TlsCaTest, FailureStillReturnsThePaths) {
  const fs::path missing = dir_ / "does-not-exist";
  auto r = EnsureServerCert(missing.string(), clock_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->message().find("does-not-exist"), std::string::npos) << r.error->message();
  EXPECT_EQ(r.paths.CACert, (missing / kCACertFile).string());
  EXPECT_EQ(r.paths.LeafCert, (missing / kLeafCertFile).string());
  EXPECT_EQ(r.paths.LeafKey, (missing / kLeafKeyFile).string());
}

}  // namespace
}  // namespace bridge::desktop
