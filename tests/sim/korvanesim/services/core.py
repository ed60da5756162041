"""Service instance, service content, sessions and the version document."""

from ..inventory import ManagedObject, create_entity
from ..registry import http_route, on_start, soap_method
from ..soapxml import SoapFault, esc
from ..tasks import now_text
from ..values import ArrayOf, MoRef, Obj, Typed

API_VERSION = "9.1.0.0"

# Singleton managers named in the service content, in the API's order.
MANAGERS = [
    ("rootFolder", "Folder", "group-d1"),
    ("propertyCollector", "PropertyCollector", "propertyCollector"),
    ("viewManager", "ViewManager", "ViewManager"),
    ("about", None, None),
    ("setting", "OptionManager", "KorvaneSettings"),
    ("userDirectory", "UserDirectory", "UserDirectory"),
    ("sessionManager", "SessionManager", "SessionManager"),
    ("authorizationManager", "AuthorizationManager", "AuthorizationManager"),
    ("serviceManager", "ServiceManager", "ServiceMgr"),
    ("perfManager", "PerformanceManager", "PerfMgr"),
    ("scheduledTaskManager", "ScheduledTaskManager", "ScheduledTaskManager"),
    ("alarmManager", "AlarmManager", "AlarmManager"),
    ("eventManager", "EventManager", "EventManager"),
    ("taskManager", "TaskManager", "TaskManager"),
    ("extensionManager", "ExtensionManager", "ExtensionManager"),
    ("customizationSpecManager", "CustomizationSpecManager", "CustomizationSpecManager"),
    ("customFieldsManager", "CustomFieldsManager", "CustomFieldsManager"),
    ("diagnosticManager", "DiagnosticManager", "DiagMgr"),
    ("licenseManager", "LicenseManager", "LicenseManager"),
    ("searchIndex", "SearchIndex", "SearchIndex"),
    ("fileManager", "FileManager", "FileManager"),
    ("virtualDiskManager", "VirtualDiskManager", "virtualDiskManager"),
    ("ovfManager", "OvfManager", "OvfManager"),
    ("dvSwitchManager", "DistributedVirtualSwitchManager", "DVSManager"),
    ("localizationManager", "LocalizationManager", "LocalizationManager"),
    ("storageResourceManager", "StorageResourceManager", "StorageResourceManager"),
    ("guestOperationsManager", "GuestOperationsManager", "guestOperationsManager"),
]


def about(sim):
    a = dict(name="Korvane Server", fullName="Korvane Server 9.1.0 build-24000000", vendor="Tarvik",
             version="9.1.0", build="24000000", localeVersion="INTL", localeBuild="000",
             osType="linux-x64", productLineId="kr", apiType="KorvaneHub", apiVersion=API_VERSION,
             instanceUuid="5f1c2b3a-0d4e-4f60-9a7b-8c9d0e1f2a3b", licenseProductName="Korvane Server",
             licenseProductVersion="9.0")
    a.update(sim.fixture.get("about", {}))
    a.update(sim.ext("about_overrides", dict))  # set by the "about" control
    return Obj("AboutInfo", a)


@on_start
def build(sim):
    inv = sim.inv
    with inv.lock:
        root = create_entity(inv, "Folder", "Datacenters", None,
                             {"childType": ["Folder", "Datacenter"]}, "group-d1")
        inv.root = root.ref
        for field, type_, value in MANAGERS[1:]:
            if type_ is not None:
                inv.add(ManagedObject(MoRef(type_, value), {}))
        inv.add(ManagedObject(MoRef("ServiceInstance", "ServiceInstance"), {}))
        sm = inv.find(MoRef("SessionManager", "SessionManager"))
        sm.dynamic["currentSession"] = _current_session
        sm.props["defaultLocale"] = "en"
        sm.props["supportedLocaleList"] = ArrayOf("string", ["en", "es", "fr", "ja"])
        em = inv.find(MoRef("ExtensionManager", "ExtensionManager"))
        em.props["extensionList"] = ArrayOf("Extension", [])
        tm = inv.find(MoRef("TaskManager", "TaskManager"))
        tm.props["recentTask"] = ArrayOf("ManagedObjectReference", [])
        si = inv.find(MoRef("ServiceInstance", "ServiceInstance"))
        si.dynamic["content"] = lambda mo: service_content(sim)
        si.dynamic["serverClock"] = lambda mo: Typed("xsd:dateTime", now_text())


def _current_session(mo):
    from ..server import current_call
    c = current_call()
    return user_session(c.session) if c is not None and c.session is not None else None


def service_content(sim):
    fields = []
    omit = sim.ext("service_content_omit", set)  # set by the "service_content_omit" control
    for field, type_, value in MANAGERS:
        if field in omit:
            continue
        if field == "about":
            fields.append(("about", about(sim)))
        else:
            fields.append((field, MoRef(type_, value)))
    return Obj("ServiceContent", fields)


@soap_method("RetrieveServiceContent", auth=False)
def retrieve_service_content(call):
    return service_content(call.sim)


@soap_method("CurrentTime", auth=False)
def current_time(call):
    return Typed("xsd:dateTime", now_text())


def user_session(s):
    return Obj("UserSession", key=s.key, userName=s.user, fullName=s.user,
               loginTime=Typed("xsd:dateTime", now_text(s.login_time)),
               lastActiveTime=Typed("xsd:dateTime", now_text(s.last_active)),
               locale=s.locale, messageLocale=s.locale, extensionSession=False,
               ipAddress=s.ip, userAgent=s.user_agent or None, callCount=Typed("xsd:long", s.call_count))


def _locale(call, s):
    loc = call.body.child_text("locale")
    if loc:
        s.locale = loc


@soap_method("Login", auth=False)
def login(call):
    user = call.body.child_text("userName", "")
    password = call.body.child_text("password", "")
    if not call.sim.check_user(user, password):
        raise SoapFault("InvalidLogin", "Cannot complete login due to an incorrect user name or password.")
    s = call.sim.new_session(user, call)
    _locale(call, s)
    return user_session(s)


@soap_method("LoginByToken", auth=False)
def login_by_token(call):
    from .sts import check_login_token
    user, token_id = check_login_token(call)
    s = call.sim.new_session(user, call, token=token_id)
    _locale(call, s)
    return user_session(s)


@soap_method("Logout")
def logout(call):
    call.sim.end_session(call.session_key())
    call.end_session = True
    return None


@soap_method("SessionIsActive")
def session_is_active(call):
    key = call.body.child_text("sessionID", "")
    return key in call.sim.sessions


@http_route("GET", "/sdk/zyvoServiceVersions.xml")
def service_versions(sim, handler, path, body):
    doc = ('<?xml version="1.0" encoding="UTF-8" ?>\n<namespaces version="1.0">\n <namespace>\n'
           "  <name>urn:zyvo25</name>\n  <version>%s</version>\n  <priorVersions>\n"
           "   <version>8.0.3.0</version>\n   <version>8.0.0.0</version>\n  </priorVersions>\n"
           " </namespace>\n</namespaces>\n" % esc(sim.fixture.get("apiVersion", API_VERSION)))
    handler._send(200, doc.encode(), "text/xml")

