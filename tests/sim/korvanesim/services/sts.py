"""The security token service: WS-Trust 1.3 Issue and Renew with SAML 2.0 tokens.

Assertions are written directly in their exclusive-canonical form (namespace
declarations where first used, attributes in canonical order, no empty-element
tags, no white space), so the digest of the text is the digest a verifier
computes. The signature over SignedInfo is made by the openssl command with
the simulator's own test key, generated at start.
"""

import base64
import calendar
import hashlib
import os
import ssl
import subprocess
import tempfile
import time
import uuid

from ..registry import soap_method
from ..soapxml import RawBody, SoapFault, esc, local

WST = "http://docs.oasis-open.org/ws-sx/ws-trust/200512"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
SAML = "urn:oasis:names:tc:SAML:2.0:assertion"
DS = "http://www.w3.org/2000/09/xmldsig#"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
XS = "http://www.w3.org/2001/XMLSchema"
EXC = "http://www.w3.org/2001/10/xml-exc-c14n#"
RSA_SHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"
ENVELOPED = "http://www.w3.org/2000/09/xmldsig#enveloped-signature"
DEL = "http://www.tarvik.com/schema/saml/delegation"
RSAEXT = "http://www.rsa.com/names/2009/12/std-ext/SAML2.0"
HOK = "urn:oasis:names:tc:SAML:2.0:cm:holder-of-key"
BEARER = "urn:oasis:names:tc:SAML:2.0:cm:bearer"
FAILED = "ns0:FailedAuthentication"


def fmt_time(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def parse_time(s):
    s = s.strip()
    base, _, frac = s.rstrip("Z").partition(".")
    t = calendar.timegm(time.strptime(base, "%Y-%m-%dT%H:%M:%S"))
    return t + (float("0." + frac) if frac else 0.0)


def _tokens(sim):
    return sim.ext("sts_tokens", dict)


def _cert_b64(pem):
    return base64.b64encode(ssl.PEM_cert_to_DER_cert(pem)).decode()


def _cert_subject(sim, der_b64):
    pem = ssl.DER_cert_to_PEM_cert(base64.b64decode(der_b64))
    fd, path = tempfile.mkstemp(dir=sim.tmp, suffix=".pem")
    with os.fdopen(fd, "w") as f:
        f.write(pem)
    try:
        dec = ssl._ssl._test_decode_cert(path)
    except Exception:
        return None
    finally:
        os.unlink(path)
    for rdn in dec.get("subject", ()):
        for k, v in rdn:
            if k == "commonName":
                return v
    return None


def _sign(sim, data):
    p = subprocess.run(["openssl", "dgst", "-sha256", "-sign", sim.sts_key], input=data,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if p.returncode != 0:
        raise SoapFault(None, "token signing failed: %s" % p.stderr.decode(errors="replace"), code="ns0:RequestFailed")
    return base64.b64encode(p.stdout).decode()


def _ds_keyinfo_cert(b64, declare):
    ns = ' xmlns:ds="%s"' % DS if declare else ""
    return "<ds:KeyInfo%s><ds:X509Data><ds:X509Certificate>%s</ds:X509Certificate></ds:X509Data></ds:KeyInfo>" % (ns, b64)


def make_assertion(sim, subject, hok_cert_b64, created, expires, renewable, delegatable, groups, delegate=None):
    aid = "_" + str(uuid.uuid4())
    domain = sim.fixture.get("ssoDomain", "tarvik.local")
    issuer = ('<saml2:Issuer Format="urn:oasis:names:tc:SAML:2.0:nameid-format:entity">'
              "https://localhost/websso/SAML2/Metadata/%s</saml2:Issuer>" % esc(domain))
    if hok_cert_b64:
        conf = ('<saml2:SubjectConfirmation Method="%s"><saml2:SubjectConfirmationData xmlns:xsi="%s" '
                'xsi:type="saml2:KeyInfoConfirmationDataType">%s</saml2:SubjectConfirmationData>'
                "</saml2:SubjectConfirmation>" % (HOK, XSI, _ds_keyinfo_cert(hok_cert_b64, True)))
    else:
        conf = ('<saml2:SubjectConfirmation Method="%s"><saml2:SubjectConfirmationData NotOnOrAfter="%s">'
                "</saml2:SubjectConfirmationData></saml2:SubjectConfirmation>" % (BEARER, fmt_time(expires)))
    subj = ('<saml2:Subject><saml2:NameID Format="http://schemas.xmlsoap.org/claims/UPN">%s</saml2:NameID>%s'
            "</saml2:Subject>" % (esc(subject), conf))
    cond = ['<saml2:Conditions NotBefore="%s" NotOnOrAfter="%s">' % (fmt_time(created), fmt_time(expires))]
    if delegatable:
        cond.append('<saml2:ProxyRestriction Count="10"></saml2:ProxyRestriction>')
    if delegate:
        # Exclusive canonical form: xmlns:del where the prefix is first used.
        cond.append('<saml2:Condition xmlns:xsi="%s" xsi:type="del:DelegationRestrictionType">'
                    '<del:Delegate xmlns:del="%s" DelegationInstant="%s">'
                    '<saml2:NameID Format="http://schemas.xmlsoap.org/claims/UPN">%s</saml2:NameID>'
                    "</del:Delegate></saml2:Condition>" % (XSI, DEL, fmt_time(created), esc(delegate)))
    if renewable:
        cond.append('<saml2:Condition xmlns:rsa="%s" xmlns:xsi="%s" Count="10" xsi:type="rsa:RenewRestrictionType">'
                    "</saml2:Condition>" % (RSAEXT, XSI))
    cond.append("</saml2:Conditions>")
    authn = ('<saml2:AuthnStatement AuthnInstant="%s"><saml2:AuthnContext><saml2:AuthnContextClassRef>'
             "urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport</saml2:AuthnContextClassRef>"
             "</saml2:AuthnContext></saml2:AuthnStatement>" % fmt_time(created))
    attrs = ['<saml2:AttributeStatement>']
    for friendly, name, values in (("Groups", "http://rsa.com/schemas/attr-names/2009/01/GroupIdentity", groups),
                                   ("Subject Type", "http://tarvik.com/schemas/attr-names/2011/07/isSolution",
                                    ["true" if hok_cert_b64 and "@" not in subject else "false"])):
        attrs.append('<saml2:Attribute FriendlyName="%s" Name="%s" NameFormat="urn:oasis:names:tc:SAML:2.0:attrname-format:uri">'
                     % (esc(friendly), esc(name)))
        for v in values:
            attrs.append('<saml2:AttributeValue xmlns:xs="%s" xmlns:xsi="%s" xsi:type="xs:string">%s</saml2:AttributeValue>'
                         % (XS, XSI, esc(v)))
        attrs.append("</saml2:Attribute>")
    attrs.append("</saml2:AttributeStatement>")
    head = '<saml2:Assertion xmlns:saml2="%s" ID="%s" IssueInstant="%s" Version="2.0">' % (SAML, aid, fmt_time(created))
    rest = subj + "".join(cond) + authn + "".join(attrs) + "</saml2:Assertion>"
    # The enveloped signature leaves the assertion without its Signature.
    digest = base64.b64encode(hashlib.sha256((head + issuer + rest).encode()).digest()).decode()
    signed_info_body = ('<ds:CanonicalizationMethod Algorithm="%s"></ds:CanonicalizationMethod>'
                        '<ds:SignatureMethod Algorithm="%s"></ds:SignatureMethod>'
                        '<ds:Reference URI="#%s"><ds:Transforms><ds:Transform Algorithm="%s"></ds:Transform>'
                        '<ds:Transform Algorithm="%s"><ec:InclusiveNamespaces xmlns:ec="%s" PrefixList="rsa xs xsi">'
                        "</ec:InclusiveNamespaces></ds:Transform></ds:Transforms>"
                        '<ds:DigestMethod Algorithm="%s"></ds:DigestMethod><ds:DigestValue>%s</ds:DigestValue>'
                        "</ds:Reference>" % (EXC, RSA_SHA256, aid, ENVELOPED, EXC, EXC, SHA256, digest))
    canon_si = '<ds:SignedInfo xmlns:ds="%s">%s</ds:SignedInfo>' % (DS, signed_info_body)
    sigval = _sign(sim, canon_si.encode())
    with open(sim.sts_cert) as f:
        sts_b64 = _cert_b64(f.read())
    sig = ('<ds:Signature xmlns:ds="%s"><ds:SignedInfo>%s</ds:SignedInfo><ds:SignatureValue>%s</ds:SignatureValue>%s'
           "</ds:Signature>" % (DS, signed_info_body, sigval, _ds_keyinfo_cert(sts_b64, False)))
    return aid, head + issuer + sig + rest


def _security(call):
    return None if call.header is None else call.header.child("Security")


def _failed(msg):
    return SoapFault(None, msg, code=FAILED)


def _token_of(sim, assertion_node):
    aid = assertion_node.attr("ID")
    t = _tokens(sim).get(aid)
    if t is None:
        raise _failed("The token was not issued by this service.")
    if t["expires"] <= time.time():
        raise _failed("The token has expired.")
    return aid, t


@soap_method("RequestSecurityToken", endpoint="sts", auth=False)
def request_security_token(call):
    sim = call.sim
    rst = call.body
    sec = _security(call)
    rtype = rst.child_text("RequestType", "").strip().rstrip("/").rsplit("/", 1)[-1]
    if rtype not in ("Issue", "Renew"):
        raise SoapFault(None, "unsupported request type %s" % rtype, code="ns0:InvalidRequest")
    subject = None
    hok = None
    groups = ["%s\\Users" % sim.fixture.get("ssoDomain", "tarvik.local")]
    if sec is None:
        raise _failed("The request carries no security header.")
    ut = sec.child("UsernameToken")
    bst = sec.child("BinarySecurityToken")
    sig = sec.child("Signature")
    if ut is not None:
        name = ut.child_text("Username", "")
        password = ut.child_text("Password", "")
        u = sim.users.get(name)
        if u is None or u.get("password") != password:
            raise _failed("Authenticate failed: invalid user name or password.")
        if u.get("passwordExpired"):
            raise _failed("Password of the user logging on is expired.")
        subject = name
        groups.append("%s\\Administrators" % sim.fixture.get("ssoDomain", "tarvik.local"))
    if bst is not None:
        if sig is None:
            raise _failed("A certificate without a signature proves nothing.")
        hok = "".join(bst.text.split())
        if subject is None:
            cn = _cert_subject(sim, hok)
            if cn is None:
                raise _failed("The certificate cannot be read.")
            subject = "%s@%s" % (cn, sim.fixture.get("ssoDomain", "tarvik.local"))
    target = rst.child("RenewTarget") if rtype == "Renew" else None
    if target is not None or (subject is None and sec.child("Assertion") is not None):
        a = target.child("Assertion") if target is not None else sec.child("Assertion")
        if a is None:
            raise _failed("Renew without a token.")
        _, t = _token_of(sim, a)
        subject = subject or t["subject"]
        hok = hok or t["cert"]
    if subject is None:
        raise _failed("The request carries no credentials.")
    act = rst.child("ActAs")
    delegate = None
    if act is not None:
        a = act.child("Assertion")
        if a is None:
            raise _failed("ActAs without a token.")
        _, t = _token_of(sim, a)
        delegate = subject  # the requester acts for the token's subject
        subject = t["subject"]
    keytype = rst.child_text("KeyType", "").strip()
    if keytype.endswith("/PublicKey") and not hok:
        raise SoapFault(None, "a holder-of-key token needs the requester's certificate", code="ns0:InvalidRequest")
    if not keytype.endswith("/PublicKey"):
        hok = None
    now = time.time()
    life = 300.0
    lt = rst.child("Lifetime")
    if lt is not None and lt.child("Created") is not None and lt.child("Expires") is not None:
        try:
            life = parse_time(lt.child_text("Expires")) - parse_time(lt.child_text("Created"))
        except ValueError:
            raise SoapFault(None, "the requested lifetime does not parse", code="ns0:InvalidTimeRange")
    life = max(1.0, min(life, float(sim.fixture.get("stsMaxLifetimeSeconds", 86400))))
    renewing = rst.child("Renewing")
    renewable = renewing is not None and renewing.attr("Allow") == "true"
    delegatable = rst.child_bool("Delegatable")
    aid, text = make_assertion(sim, subject, hok, now, now + life, renewable, delegatable, groups, delegate)
    with sim.lock:
        _tokens(sim)[aid] = {"subject": subject, "expires": now + life, "cert": hok, "hok": bool(hok),
                           "groups": list(groups)}
    resp = ('<wst:RequestSecurityTokenResponseCollection xmlns:wst="%s"><wst:RequestSecurityTokenResponse>'
            "<wst:TokenType>%s</wst:TokenType>"
            '<wst:Lifetime><wsu:Created xmlns:wsu="%s">%s</wsu:Created><wsu:Expires xmlns:wsu="%s">%s</wsu:Expires></wst:Lifetime>'
            "<wst:RequestedSecurityToken>%s</wst:RequestedSecurityToken>"
            '<wst:Renewing Allow="%s" OK="false"></wst:Renewing><wst:Delegatable>%s</wst:Delegatable>'
            "<wst:KeyType>%s</wst:KeyType><wst:SignatureAlgorithm>%s</wst:SignatureAlgorithm>"
            "</wst:RequestSecurityTokenResponse></wst:RequestSecurityTokenResponseCollection>"
            % (WST, SAML, WSU, fmt_time(now), WSU, fmt_time(now + life), text,
               "true" if renewable else "false", "true" if delegatable else "false",
               esc(keytype or WST + "/Bearer"), RSA_SHA256))
    return RawBody(resp)


def check_login_token(call):
    """The user of a token login, from the assertion in the security header."""
    sec = _security(call)
    a = None if sec is None else sec.child("Assertion")
    if a is None:
        raise SoapFault("InvalidLogin", "Cannot complete login: the request carries no token.")
    try:
        aid, t = _token_of(call.sim, a)
    except SoapFault as f:
        raise SoapFault("InvalidLogin", "Cannot complete login: %s" % f.message)
    if t["hok"]:
        sig = sec.child("Signature")
        if sig is None:
            raise SoapFault("InvalidLogin", "Cannot complete login: a holder-of-key token needs a signed request.")
        ids = [n.text.strip() for n in _descend(sig, "KeyIdentifier")]
        if aid not in ids:
            raise SoapFault("InvalidLogin", "Cannot complete login: the signature does not refer to the token.")
    return t["subject"], aid


def _descend(node, name):
    return [type(node)(e) for e in node.el.iter() if local(e.tag) == name]


MAX_NONCES = 10000
NONCE_WINDOW_MS = 10 * 60 * 1000


def _sign_parts(value):
    """The name="value" parts of a SIGN header, or None when malformed."""
    parts = {}
    rest = value[len("SIGN "):].strip()
    while rest:
        name, eq, rest = rest.partition("=")
        if not eq or not rest.startswith('"'):
            return None
        end = rest.find('"', 1)
        if end < 0:
            return None
        parts[name.strip()] = rest[1:end]
        rest = rest[end + 1:].lstrip()
        if rest.startswith(","):
            rest = rest[1:].lstrip()
        elif rest:
            return None
    return parts


def verify_sign(sim, handler, path, body, value):
    """Checks an "Authorization: SIGN" header; the reason it fails, or None.

    The token must be one this service issued and has not expired; a
    holder-of-key token needs the request signature by its certificate's
    key over nonce, method, path, host, port and body hash, a fresh nonce and
    the body's own hash."""
    import gzip
    import re
    parts = _sign_parts(value)
    if parts is None or "token" not in parts:
        return "malformed header"
    try:
        assertion = gzip.decompress(base64.b64decode(parts["token"], validate=True)).decode()
    except Exception:
        return "the token does not decode"
    m = re.search(r'<saml2:Assertion[^>]*\sID="([^"]+)"', assertion)
    if m is None:
        return "the token is no assertion"
    with sim.lock:
        t = _tokens(sim).get(m.group(1))
    if t is None:
        return "the token was not issued by this service"
    if t["expires"] <= time.time():
        return "the token has expired"
    if not t["hok"]:
        return None
    for k in ("signature_alg", "signature", "nonce", "bodyhash"):
        if k not in parts:
            return "a holder-of-key token needs a signed request (%s missing)" % k
    if parts["signature_alg"] != "RSA-SHA256":
        return "unsupported signature algorithm"
    digest = hashlib.sha256(body).digest()
    if base64.b64encode(digest).decode() != parts["bodyhash"]:
        return "the body hash does not match"
    nonce = parts["nonce"]
    ms, _, _ = nonce.partition(":")
    if not ms.isdigit() or abs(int(ms) - time.time() * 1000) > NONCE_WINDOW_MS:
        return "stale nonce"
    host = handler.headers.get("Host", "")
    hname, port = host, "80"
    if host.startswith("["):
        hname, _, rest = host.partition("]")
        hname += "]"
        if rest.startswith(":"):
            port = rest[1:]
    elif ":" in host:
        hname, _, port = host.rpartition(":")
    signed = ("%s\n%s\n%s\n%s\n%s\n" % (nonce, handler.command, path, hname.lower(), port)).encode() + digest + b"\n"
    try:
        sig = base64.b64decode(parts["signature"], validate=True)
    except Exception:
        return "the signature does not decode"
    pem = ssl.DER_cert_to_PEM_cert(base64.b64decode(t["cert"]))
    with tempfile.TemporaryDirectory(dir=sim.tmp) as d:
        cert, pub, data, sigf = (os.path.join(d, n) for n in ("cert.pem", "pub.pem", "data", "sig"))
        with open(cert, "w") as f:
            f.write(pem)
        with open(data, "wb") as f:
            f.write(signed)
        with open(sigf, "wb") as f:
            f.write(sig)
        p = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout", "-out", pub],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        if p.returncode != 0:
            return "the token's certificate does not read"
        p = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pub, "-signature", sigf, data],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        if p.returncode != 0:
            return "the signature does not verify"
    with sim.lock:
        seen = sim.ext("sign_nonces", dict)
        if nonce in seen:
            return "the nonce was used before"
        seen[nonce] = True
        while len(seen) > MAX_NONCES:
            seen.pop(next(iter(seen)))
    return None
