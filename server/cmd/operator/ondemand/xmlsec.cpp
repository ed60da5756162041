// The xmlsec functions zelc calls (the check of signed requests), forwarded
// to libxmlsec1-openssl opened on first use (library.h); it brings
// libxmlsec1 and libxslt. Without the library the start functions fail, so
// the check reports the signature as unprocessable and calls nothing else.
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/keys.h>
#include <xmlsec/list.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>

#include "server/cmd/operator/ondemand/library.h"

// Defines the xmlsec calls as forwarders whose signatures are spelled out by hand and checked
// against the included headers. Each keeps the address from its first lookup, and its fallback
// follows the function's own convention: a negative number for a status, null for an object or
// transform, 0 for a list size.
#define ZELC_XMLSEC(ret, name, params, args, fail) ZELC_ONDEMAND(XmlSec, ret, name, params, args, fail)
// Without the library the create functions give null, so the destroy calls have nothing to release
// and can do nothing.
#define ZELC_XMLSEC_VOID(name, params, args) ZELC_ONDEMAND_VOID(XmlSec, name, params, args)
// For the functions that take no arguments and return a transform's identifier; null stands for no
// transform, which the enabling calls above all must not mistake for a real one.
#define ZELC_XMLSEC_KLASS(name) ZELC_XMLSEC(xmlSecTransformId, name, (void), (), nullptr)

// Status functions here use -1 because xmlsec returns 0 for success, so a zero fallback would let
// the start appear to have worked. The parameter list is (void) but the argument list is (), since
// the latter is pasted into the call.
ZELC_XMLSEC(int, xmlSecInit, (void), (), -1)
ZELC_XMLSEC(int, xmlSecOpenSSLAppInit, (const char* config), (config), -1)
ZELC_XMLSEC(int, xmlSecOpenSSLInit, (void), (), -1)
ZELC_XMLSEC_VOID(xmlSecErrorsDefaultCallbackEnableOutput, (int enabled), (enabled))
ZELC_XMLSEC(xmlSecKeyDataPtr, xmlSecOpenSSLEvpKeyAdopt, (EVP_PKEY * pKey), (pKey), nullptr)
ZELC_XMLSEC(xmlSecKeyPtr, xmlSecKeyCreate, (void), (), nullptr)
ZELC_XMLSEC(int, xmlSecKeySetValue, (xmlSecKeyPtr key, xmlSecKeyDataPtr value), (key, value), -1)
ZELC_XMLSEC_VOID(xmlSecKeyDataDestroy, (xmlSecKeyDataPtr data), (data))
ZELC_XMLSEC_VOID(xmlSecKeyDestroy, (xmlSecKeyPtr key), (key))
ZELC_XMLSEC(xmlSecDSigCtxPtr, xmlSecDSigCtxCreate, (xmlSecKeysMngrPtr keysMngr), (keysMngr), nullptr)
ZELC_XMLSEC_VOID(xmlSecDSigCtxDestroy, (xmlSecDSigCtxPtr dsigCtx), (dsigCtx))
ZELC_XMLSEC(int, xmlSecDSigCtxEnableSignatureTransform, (xmlSecDSigCtxPtr dsigCtx, xmlSecTransformId transformId),
            (dsigCtx, transformId), -1)
ZELC_XMLSEC(int, xmlSecDSigCtxEnableReferenceTransform, (xmlSecDSigCtxPtr dsigCtx, xmlSecTransformId transformId),
            (dsigCtx, transformId), -1)
ZELC_XMLSEC(int, xmlSecDSigCtxVerify, (xmlSecDSigCtxPtr dsigCtx, xmlNodePtr node), (dsigCtx, node), -1)
ZELC_XMLSEC(xmlSecSize, xmlSecPtrListGetSize, (xmlSecPtrListPtr list), (list), 0)
ZELC_XMLSEC_KLASS(xmlSecTransformExclC14NGetKlass)
ZELC_XMLSEC_KLASS(xmlSecTransformExclC14NWithCommentsGetKlass)
ZELC_XMLSEC_KLASS(xmlSecTransformInclC14NGetKlass)
ZELC_XMLSEC_KLASS(xmlSecTransformEnvelopedGetKlass)
ZELC_XMLSEC_KLASS(xmlSecOpenSSLTransformRsaSha256GetKlass)
ZELC_XMLSEC_KLASS(xmlSecOpenSSLTransformSha256GetKlass)
ZELC_XMLSEC_KLASS(xmlSecOpenSSLTransformSha384GetKlass)
ZELC_XMLSEC_KLASS(xmlSecOpenSSLTransformSha512GetKlass)
