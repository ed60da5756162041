// The libxml2 and ICU functions zelc calls, forwarded to the libraries
// opened on first use (library.h): the start reads its only XML file (the
// reverse proxy's settings) without libxml2, and ICU serves the password
// rules alone. The definitions are hidden, so xmlsec (opened later) binds to
// the real functions. Without the library each call fails as the library
// reports a failure: no document, node or text, -1 for a count.
#include <cstddef>
#include <tuple>
#include <type_traits>

#pragma GCC visibility push(hidden)
// ICU's headers declare its functions visible unless told otherwise.
#define U_EXPORT
#include <libxml/xmlmemory.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>
#include <unicode/uchar.h>
#pragma GCC visibility pop

#include "server/cmd/operator/ondemand/library.h"

namespace {

template <typename F>
using Sig = zelc::cmd::ondemand::Signature<F>;

template <typename R>
R Missing() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else {
    return R{};
  }
}

}  // namespace

// ICU's names carry its version (u_charType is u_charType_72): the name
// looked up is the one after macro expansion.
#define ZELC_XML_STR2(x) #x
#define ZELC_XML_STR(x) ZELC_XML_STR2(x)
#define ZELC_XML_T(name) decltype(&::name)
#define ZELC_XML_A(name, i) Sig<ZELC_XML_T(name)>::Arg<i> a##i
#define ZELC_XML_P0(n)
#define ZELC_XML_P1(n) ZELC_XML_A(n, 0)
#define ZELC_XML_P2(n) ZELC_XML_P1(n), ZELC_XML_A(n, 1)
#define ZELC_XML_P3(n) ZELC_XML_P2(n), ZELC_XML_A(n, 2)
#define ZELC_XML_P4(n) ZELC_XML_P3(n), ZELC_XML_A(n, 3)
#define ZELC_XML_P5(n) ZELC_XML_P4(n), ZELC_XML_A(n, 4)
#define ZELC_XML_C0
#define ZELC_XML_C1 a0
#define ZELC_XML_C2 ZELC_XML_C1, a1
#define ZELC_XML_C3 ZELC_XML_C2, a2
#define ZELC_XML_C4 ZELC_XML_C3, a3
#define ZELC_XML_C5 ZELC_XML_C4, a4
// Defines `name` of library `lib` with the declared signature and `n`
// parameters; without the library it returns `fail`.
#define ZELC_XML_FAIL(lib, name, n, fail)                                                          \
  extern "C" Sig<ZELC_XML_T(name)>::Ret name(ZELC_XML_P##n(name)) {                                \
    static const auto fn = zelc::cmd::ondemand::lib().Function<ZELC_XML_T(name)>(ZELC_XML_STR(name)); \
    if (fn == nullptr) return fail;                                                                \
    return fn(ZELC_XML_C##n);                                                                      \
  }
#define ZELC_XML(name, n) ZELC_XML_FAIL(Xml, name, n, Missing<Sig<ZELC_XML_T(name)>::Ret>())

ZELC_XML(xmlAddID, 4)
ZELC_XML(xmlAddNextSibling, 2)
ZELC_XML(xmlAddPrevSibling, 2)
ZELC_XML(xmlBufferContent, 1)
ZELC_XML(xmlBufferCreate, 0)
ZELC_XML(xmlBufferFree, 1)
ZELC_XML(xmlBufferLength, 1)
ZELC_XML(xmlCopyDoc, 2)
ZELC_XML(xmlDocCopyNode, 3)
ZELC_XML(xmlDocGetRootElement, 1)
ZELC_XML(xmlDocSetRootElement, 2)
ZELC_XML(xmlFreeDoc, 1)
ZELC_XML(xmlFreeNode, 1)
ZELC_XML(xmlFreeURI, 1)
ZELC_XML(xmlGetID, 2)
ZELC_XML(xmlGetLastError, 0)
ZELC_XML(xmlGetNoNsProp, 2)
ZELC_XML(xmlGetProp, 2)
ZELC_XML(xmlHasNsProp, 3)
ZELC_XML(xmlInitParser, 0)
ZELC_XML(xmlNewDoc, 1)
ZELC_XML(xmlNewText, 1)
ZELC_XML(xmlNewTextChild, 4)
ZELC_XML(xmlNodeAddContent, 2)
ZELC_XML(xmlNodeGetContent, 1)
ZELC_XML(xmlNodeSetContent, 2)
ZELC_XML(xmlNodeSetName, 2)
ZELC_XML(xmlParseURI, 1)
ZELC_XML(xmlReadMemory, 5)
ZELC_XML(xmlUnlinkNode, 1)
ZELC_XML_FAIL(Xml, xmlNodeDump, 5, -1)
ZELC_XML_FAIL(Xml, xmlReconciliateNs, 2, -1)

// The output is emptied rather than left as it was.
extern "C" void xmlDocDumpMemory(xmlDocPtr cur, xmlChar** mem, int* size) {
  static const auto fn = zelc::cmd::ondemand::Xml().Function<ZELC_XML_T(xmlDocDumpMemory)>("xmlDocDumpMemory");
  if (fn != nullptr) return fn(cur, mem, size);
  if (mem != nullptr) *mem = nullptr;
  if (size != nullptr) *size = 0;
}

// xmlFree is the library's variable holding its free function: this one
// calls the library's. Without the library nothing it could free was made.
namespace {
void FreeThroughLibrary(void* p) {
  static xmlFreeFunc* const real = zelc::cmd::ondemand::Xml().Function<xmlFreeFunc*>("xmlFree");
  if (real != nullptr && *real != nullptr) (*real)(p);
}
}  // namespace
xmlFreeFunc xmlFree = FreeThroughLibrary;

// No character has a class without ICU: every password rule of classes
// then fails.
ZELC_XML_FAIL(Icu, u_charType, 1, static_cast<int8_t>(U_UNASSIGNED))
