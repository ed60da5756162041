// The system's trusted roots for TLS peers, shared by the clients that check
// a chain themselves.
#pragma once

struct x509_store_st;

namespace zelc::tlsroots {

// The system's roots, loaded again only when OpenSSL's location variables or
// the bundle file change: parsing the whole bundle for every connection cost
// about 20 ms, and over half a second under the sanitizers. The folder of
// hashed certificates is read at each verification anyway. The caller owns a
// reference (X509_STORE_free); nullptr if the roots cannot be loaded.
x509_store_st* SystemRoots();

}  // namespace zelc::tlsroots
