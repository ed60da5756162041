// The libldap functions zelc calls (the linked node finder), forwarded to
// libldap opened on first use (library.h). Without the library each fails
// as libldap does when the server is out of reach.
#include <ldap.h>

#include "server/cmd/operator/ondemand/library.h"

// Ties each entry to Ldap(). Parameters and arguments must stay in the same order, and the last
// argument stands in for the result when the symbol cannot be resolved.
#define ZELC_LDAP(ret, name, params, args, fail) ZELC_ONDEMAND(Ldap, ret, name, params, args, fail)
// For the release functions, which return nothing. Memory handed out by libldap has to go back
// through them, as ldap_get_dn's text does through ldap_memfree, and not through free or delete.
#define ZELC_LDAP_VOID(name, params, args) ZELC_ONDEMAND_VOID(Ldap, name, params, args)

// Connect, bind and search fail with LDAP_SERVER_DOWN, so callers need no separate case for a
// missing library. The entry and attribute walkers give null, which also ends a normal loop. The
// clean-up calls ldap_msgfree and ldap_unbind_ext_s report no error, as there is nothing to
// release. ldap_err2string returns a plain char*, hence the cast on a literal that callers must
// neither write to nor free.
ZELC_LDAP(int, ldap_initialize, (LDAP * *ldp, const char* url), (ldp, url), LDAP_LOCAL_ERROR)
ZELC_LDAP(int, ldap_set_option, (LDAP * ld, int option, const void* invalue), (ld, option, invalue), LDAP_OPT_ERROR)
ZELC_LDAP(int, ldap_connect, (LDAP * ld), (ld), LDAP_SERVER_DOWN)
ZELC_LDAP(int, ldap_sasl_bind_s,
          (LDAP * ld, const char* dn, const char* mechanism, struct berval* cred, LDAPControl** serverctrls,
           LDAPControl** clientctrls, struct berval** servercredp),
          (ld, dn, mechanism, cred, serverctrls, clientctrls, servercredp), LDAP_SERVER_DOWN)
ZELC_LDAP(int, ldap_search_ext_s,
          (LDAP * ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
           LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout, int sizelimit,
           LDAPMessage** res),
          (ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout, sizelimit, res),
          LDAP_SERVER_DOWN)
ZELC_LDAP(LDAPMessage*, ldap_first_entry, (LDAP * ld, LDAPMessage* chain), (ld, chain), nullptr)
ZELC_LDAP(LDAPMessage*, ldap_next_entry, (LDAP * ld, LDAPMessage* entry), (ld, entry), nullptr)
ZELC_LDAP(char*, ldap_get_dn, (LDAP * ld, LDAPMessage* entry), (ld, entry), nullptr)
ZELC_LDAP(char*, ldap_first_attribute, (LDAP * ld, LDAPMessage* entry, BerElement** ber), (ld, entry, ber), nullptr)
ZELC_LDAP(char*, ldap_next_attribute, (LDAP * ld, LDAPMessage* entry, BerElement* ber), (ld, entry, ber), nullptr)
ZELC_LDAP(struct berval**, ldap_get_values_len, (LDAP * ld, LDAPMessage* entry, const char* target),
          (ld, entry, target), nullptr)
ZELC_LDAP_VOID(ldap_value_free_len, (struct berval * *vals), (vals))
ZELC_LDAP_VOID(ldap_memfree, (void* p), (p))
ZELC_LDAP(int, ldap_msgfree, (LDAPMessage * lm), (lm), 0)
ZELC_LDAP(int, ldap_unbind_ext_s, (LDAP * ld, LDAPControl** serverctrls, LDAPControl** clientctrls),
          (ld, serverctrls, clientctrls), LDAP_SUCCESS)
ZELC_LDAP(char*, ldap_err2string, (int err), (err), const_cast<char*>("libldap is not loaded"))
ZELC_LDAP_VOID(ber_free, (BerElement * ber, int freebuf), (ber, freebuf))
