"""Lookup service, storage-policy service and storage-health service."""

from ..registry import control, soap_method
from ..soapxml import SoapFault
from ..values import MoRef, Obj


def _fill(sim, text):
    return text.replace("{https_url}", sim.info.get("https_url", "")).replace("{http_url}", sim.info.get("http_url", ""))


def _registrations(sim):
    return sim.ext("lookup_regs", lambda: list(sim.fixture.get("lookup", {}).get("registrations", [])))


def _registration(sim, r):
    lk = sim.fixture.get("lookup", {})
    eps = []
    for e in r.get("endpoints", []):
        eps.append(Obj("LookupServiceRegistrationEndpoint", url=_fill(sim, e["url"]),
                       endpointType=Obj("LookupServiceRegistrationEndpointType",
                                        protocol=e.get("protocol"), type=e.get("type")),
                       sslTrust=[sim.info.get("cert_pem", "").replace("-----BEGIN CERTIFICATE-----", "")
                                 .replace("-----END CERTIFICATE-----", "").replace("\n", "")] or None,
                       endpointAttributes=[Obj("LookupServiceRegistrationAttribute", key=k, value=v)
                                           for k, v in e.get("attributes", {}).items()] or None))
    return Obj("LookupServiceRegistrationInfo",
               serviceVersion=r.get("version", "9.1"),
               vendorNameDefault=r.get("vendor", "Tarvik"),
               serviceEndpoints=eps or None,
               serviceAttributes=[Obj("LookupServiceRegistrationAttribute", key=k, value=v)
                                  for k, v in r.get("attributes", {}).items()] or None,
               serviceNameDefault=r.get("name"),
               ownerId=r.get("ownerId", "korvane-sim@" + sim.fixture.get("ssoDomain", "tarvik.local")),
               serviceType=Obj("LookupServiceRegistrationServiceType", product=r["product"], type=r["type"]),
               nodeId=r.get("nodeId", lk.get("nodeId")),
               serviceId=r["serviceId"], siteId=r.get("siteId", lk.get("siteId", "default-site")))


@soap_method("RetrieveServiceContent", endpoint="lookup", auth=False)
def lookup_content(call):
    return Obj("LookupServiceContent",
               lookupService=MoRef("LookupLookupService", "lookupService"),
               serviceRegistration=MoRef("LookupServiceRegistration", "ServiceRegistration"),
               deploymentInformationService=MoRef("LookupDeploymentInformationService", "deploymentInformationService"),
               l10n=MoRef("LookupL10n", "l10n"))


@soap_method("List", endpoint="lookup", auth=False)
def lookup_list(call):
    if call.this is None or call.this.value != "ServiceRegistration":
        raise SoapFault("InvalidArgument", "List goes to the service registration", {"invalidProperty": "_this"})
    f = call.arg("filterCriteria")
    out = []
    lk = call.sim.fixture.get("lookup", {})
    for r in _registrations(call.sim):
        if f is not None:
            site = f.child_text("siteId")
            node = f.child_text("nodeId")
            st = f.child("serviceType")
            et = f.child("endpointType")
            if site and site != r.get("siteId", lk.get("siteId", "default-site")):
                continue
            if node and node != r.get("nodeId", lk.get("nodeId")):
                continue
            if st is not None:
                if st.child_text("product") not in (None, "", r["product"]) or st.child_text("type") not in (None, "", r["type"]):
                    continue
            if et is not None:
                want_p, want_t = et.child_text("protocol"), et.child_text("type")
                if not any((not want_p or e.get("protocol") == want_p) and (not want_t or e.get("type") == want_t)
                           for e in r.get("endpoints", [])):
                    continue
        out.append(_registration(call.sim, r))
    return out or None


@control("lookup_registrations")
def lookup_registrations(sim, args):
    """Replaces the lookup registrations: {"registrations": [...]} as in the fixture."""
    regs = args.get("registrations")
    if not isinstance(regs, list):
        raise ValueError("registrations must be a list")
    for r in regs:
        for k in ("serviceId", "product", "type"):
            if k not in r:
                raise ValueError("registration without %s" % k)
    with sim.lock:
        sim.state["lookup_regs"] = list(regs)
    return len(regs)


# ---- storage policy ----

@soap_method("VexoRetrieveServiceContent", endpoint="vexo")
def vexo_content(call):
    return Obj("VexoServiceInstanceContent",
               aboutInfo=Obj("VexoAboutInfo", name="Vexo", version="9.1.0", instanceUuid="2c8d3e4f-vexo-sim"),
               sessionManager=MoRef("VexoSessionManager", "SessionManager"),
               capabilityMetadataManager=MoRef("VexoCapabilityMetadataManager", "CapabilityMetadataManager"),
               profileManager=MoRef("VexoProfileManager", "ProfileManager"),
               complianceManager=MoRef("VexoComplianceManager", "complianceManager"),
               placementSolver=MoRef("VexoPlacementSolver", "placementSolver"))


@soap_method("VexoRetrieveContent", endpoint="vexo")
def vexo_retrieve_content(call):
    from .planning import constraints_of, profiles_of
    profiles = {p["uniqueId"]: p for p in profiles_of(call.sim)}
    out = []
    for n in call.args("profileIds"):
        uid = n.child_text("uniqueId", "").strip()
        p = profiles.get(uid)
        if p is None:
            raise SoapFault("InvalidArgument", "no storage policy %s" % uid, {"invalidProperty": "profileIds"})
        out.append(Obj("VexoCapabilityProfile",
                       profileId=Obj("VexoProfileId", uniqueId=uid), name=p.get("name", uid),
                       description=p.get("description"), createdBy="Temporary user handle",
                       profileCategory=p.get("category", "REQUIREMENT"),
                       resourceType=Obj("VexoProfileResourceType", resourceType="STORAGE"),
                       constraints=constraints_of(p)))
    return out or None


# ---- storage health ----

@soap_method("QuallQueryKrClusterHealthSummary", endpoint="quall")
def quall_summary(call):
    q = call.sim.state.get("quall_health") or call.sim.fixture.get("quall", {})
    cluster = call.body.child_moref("cluster")
    if cluster is not None:
        with call.sim.lock:
            call.inv.must(cluster)
    if q.get("empty"):
        return Obj("QuallClusterHealthSummary")
    return Obj("QuallClusterHealthSummary", overallHealth=q.get("overallHealth", "green"),
               overallHealthDescription=q.get("description", "Storage cluster is healthy"),
               timestamp=None)
