// Makes the Wine prefix (or Windows machine) the tests run in trust a test CA: adds every
// certificate of a PEM file to the local machine's Root store, as an administrator would
// with the certificate manager. The launcher itself then verifies the test servers exactly
// as it verifies a real channel: through the system store, with no option of its own.
//
//   kex_trust_ca <file.pem>     exit 0 when every certificate was added (or was there)
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: kex_trust_ca <file.pem>\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  if (!in || pem.empty()) {
    std::fputs("kex_trust_ca: cannot read the PEM file\n", stderr);
    return 1;
  }
  HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                    CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT");
  if (root == nullptr) {
    std::fprintf(stderr, "kex_trust_ca: cannot open the Root store (%lu)\n", ::GetLastError());
    return 1;
  }
  int added = 0;
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at + 1)) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + sizeof kEnd - 1 - at);
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr) ||
        !::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                            CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      std::fprintf(stderr, "kex_trust_ca: cannot add a certificate (%lu)\n", ::GetLastError());
      ::CertCloseStore(root, 0);
      return 1;
    }
    ++added;
  }
  ::CertCloseStore(root, 0);
  if (added == 0) {
    std::fputs("kex_trust_ca: no certificate in the file\n", stderr);
    return 1;
  }
  return 0;
}
